/* Reassembly buffers of fragmented samples. */
#include "lumo/core/history/frag.h"

#include <string.h>

namespace
{

// Gathers the fragments of samples in equal slots cut from memory the caller supplies, each with a
// record, a bitmap of the fragments present and the sample's bytes. frag_pool_init comes first;
// then frag_add checks a submessage, finds or takes a slot by writer and number, and copies in
// what is new. A null src marks a slot free, so releasing, dropping and expiring only clear that
// field. frag_missing reads the same bitmap to list the gaps. Nothing here locks, so calls on one
// pool must not overlap.
bool bit_is_set(const frag_slot* s, uint32_t i)
{
    return (s->bits[i / 32u] & (1u << (i % 32u))) != 0;
}

void set_bit(frag_slot* s, uint32_t i)
{
    s->bits[i / 32u] |= 1u << (i % 32u);
}

uint16_t held_by(const frag_pool* p, const void* src)
{
    uint16_t n = 0;
    for (uint16_t i = 0; i < p->count; ++i)
        if (frag_at(const_cast<frag_pool*>(p), i)->src == src) n++;
    return n;
}

/* The buffer of src (any writer for null) whose sample began first. */
frag_slot* oldest(frag_pool* p, const void* src, uint32_t now)
{
    frag_slot* best = nullptr;
    for (uint16_t i = 0; i < p->count; ++i) {
        frag_slot* s = frag_at(p, i);
        if (s->src == nullptr || (src != nullptr && s->src != src)) continue;
        // The unsigned difference gives the right age across a wrap of the clock: born at
        // 0xFFFFFFF0 and now 0x10 make 32 ms. On equal ages the lower index wins.
        if (best == nullptr || (uint32_t)(now - s->born_ms) > (uint32_t)(now - best->born_ms))
            best = s;
    }
    return best;
}

/* The oldest sample of a writer holding more than its share. */
frag_slot* oldest_of_greedy(frag_pool* p, uint32_t now)
{
    frag_slot* best = nullptr;
    for (uint16_t i = 0; i < p->count; ++i) {
        frag_slot* s = frag_at(p, i);
        // A writer at exactly its share is spared: with a share of 2, only one holding 3 or more
        // can lose a slot here.
        if (s->src == nullptr || held_by(p, s->src) <= p->per_src) continue;
        if (best == nullptr || (uint32_t)(now - s->born_ms) > (uint32_t)(now - best->born_ms))
            best = s;
    }
    return best;
}

/* A free buffer; or, none being free, the writer's own oldest once it holds
 * its share, else the oldest of a writer holding more than its share, else
 * the oldest of all once it is stale. */
frag_slot* take(frag_pool* p, const void* src, uint32_t now)
{
    for (uint16_t i = 0; i < p->count; ++i)
        if (frag_at(p, i)->src == nullptr) return frag_at(p, i);
    // With 4 slots and a share of 2, let A hold 3 and B 1. A new sample of A replaces A's oldest,
    // and one of B also replaces A's oldest. If A and B hold 2 each, a third writer gets a slot
    // only when the oldest of all is stale.
    frag_slot* s = held_by(p, src) >= p->per_src ? oldest(p, src, now) : oldest_of_greedy(p, now);
    if (s == nullptr) {
        s = oldest(p, nullptr, now);
        if (s == nullptr || (uint32_t)(now - s->born_ms) < LUMO_FRAG_STALE_MS) return nullptr;
    }
    p->given_up++;
    return s;
}

} // namespace

extern "C" {

uint16_t frag_pool_init(struct frag_pool* pool, void* mem, size_t mem_size, uint16_t n,
                        uint32_t cap)
{
    if (pool == nullptr) return 0;
    // Cleared before the other checks, so a failed init leaves count 0 and the loops over the pool
    // do nothing.
    memset(pool, 0, sizeof(*pool));
    if (mem == nullptr || n == 0 || cap == 0) return 0;
    const size_t stride = FRAG_SLOT_BYTES(cap);
    // Short memory lowers the count instead of failing: 10 slots of 1000 bytes in 3500 bytes
    // become 3, which the return value tells.
    if ((size_t)n * stride > mem_size) n = (uint16_t)(mem_size / stride);
    if (n == 0 || stride > UINT32_MAX) return 0;
    pool->mem = (uint8_t*)mem;
    pool->stride = (uint32_t)stride;
    pool->capacity = cap;
    pool->max_frags = (uint32_t)FRAG_MAX_FRAGS(cap);
    pool->count = n;
    // Half the slots, rounded down but at least one: 5 slots give a share of 2.
    pool->per_src = n > 1 ? (uint16_t)(n / 2) : 1;
    const size_t bits_off = FRAG_ROUND8(sizeof(struct frag_slot));
    // One bit per fragment in whole 32-bit words: 33 fragments need two words. The sample bytes
    // start behind them.
    const size_t data_off = bits_off + FRAG_ROUND8(4u * ((pool->max_frags + 31u) / 32u));
    for (uint16_t i = 0; i < n; ++i) {
        uint8_t* base = pool->mem + (size_t)i * stride;
        frag_slot* s = (frag_slot*)(void*)base;
        memset(s, 0, sizeof(*s));
        s->bits = (uint32_t*)(void*)(base + bits_off);
        s->data = base + data_off;
    }
    return n;
}

// The index is not checked; it must be below count.
struct frag_slot* frag_at(struct frag_pool* pool, uint16_t i)
{
    return (frag_slot*)(void*)(pool->mem + (size_t)i * pool->stride);
}

struct frag_slot* frag_find(struct frag_pool* pool, const void* src, struct rtps_sn sn)
{
    if (pool == nullptr || src == nullptr) return nullptr;
    for (uint16_t i = 0; i < pool->count; ++i) {
        frag_slot* s = frag_at(pool, i);
        if (s->src == src && rtps_sn_equal(&s->sn, &sn)) return s;
    }
    return nullptr;
}

void frag_release(struct frag_slot* slot)
{
    if (slot != nullptr) slot->src = nullptr;
}

// The limit is included: upto 7 frees 6 and 7 and keeps 8.
void frag_drop_upto(struct frag_pool* pool, const void* src, struct rtps_sn upto)
{
    if (pool == nullptr || src == nullptr) return;
    for (uint16_t i = 0; i < pool->count; ++i) {
        frag_slot* s = frag_at(pool, i);
        if (s->src == src && rtps_sn_lessequal(&s->sn, &upto)) s->src = nullptr;
    }
}

// Age runs from the fragment that opened the slot; later ones do not renew it. A complete sample
// not yet released expires too.
uint16_t frag_expire(struct frag_pool* pool, uint32_t now_ms)
{
    if (pool == nullptr) return 0;
    uint16_t n = 0;
    for (uint16_t i = 0; i < pool->count; ++i) {
        frag_slot* s = frag_at(pool, i);
        if (s->src != nullptr && (uint32_t)(now_ms - s->born_ms) >= LUMO_FRAG_STALE_MS) {
            s->src = nullptr;
            n++;
        }
    }
    return n;
}

// Slots know a writer only by its address, so this must run before that address can stand for
// another writer.
void frag_drop_src(struct frag_pool* pool, const void* src)
{
    if (pool == nullptr || src == nullptr) return;
    for (uint16_t i = 0; i < pool->count; ++i) {
        frag_slot* s = frag_at(pool, i);
        if (s->src == src) s->src = nullptr;
    }
}

// On FRAG_COMPLETE the slot stays taken until the caller releases it. On every error the returned
// slot is null.
enum frag_result frag_add(struct frag_pool* pool, const struct frag_in* in, uint32_t now_ms,
                          struct frag_slot** slot)
{
    if (slot != nullptr) *slot = nullptr;
    if (pool == nullptr || in == nullptr || in->src == nullptr || pool->count == 0)
        return FRAG_NO_ROOM;
    if (in->first == 0 || in->count == 0 || in->frag_size == 0 || in->sample_size == 0)
        return FRAG_BAD_NUMBER;
    if (in->sample_size > pool->capacity) return FRAG_TOO_BIG;
    // Rounds up in 64 bits, so the sum cannot wrap: 2500 bytes in fragments of 1000 make 3.
    const uint64_t total = ((uint64_t)in->sample_size + in->frag_size - 1u) / in->frag_size;
    if (total > pool->max_frags) return FRAG_TOO_BIG;
    const uint64_t last = (uint64_t)in->first + in->count - 1u;
    if (last > total) return FRAG_BAD_NUMBER;
    /* Every fragment is frag_size bytes but the sample's last. */
    const uint64_t off = (uint64_t)(in->first - 1u) * in->frag_size;
    // For fragments 2 to 3 of that sample, off is 1000, end_full 3000 and end 2500, so at least
    // 1500 bytes must be present.
    const uint64_t end_full = last * in->frag_size;
    const uint64_t end = end_full < in->sample_size ? end_full : in->sample_size;
    if (in->data == nullptr || in->len < end - off) return FRAG_BAD_LENGTH;

    frag_slot* s = frag_find(pool, in->src, in->sn);
    if (s != nullptr) {
        if (s->sample_size != in->sample_size || s->frag_size != in->frag_size)
            return FRAG_BAD_LENGTH;
    } else {
        // Reached only after all checks on the input, so a malformed submessage cannot push out
        // another sample.
        s = take(pool, in->src, now_ms);
        if (s == nullptr) return FRAG_NO_ROOM;
        s->src = in->src;
        s->sn = in->sn;
        s->sample_size = in->sample_size;
        s->frag_size = in->frag_size;
        s->frag_total = (uint32_t)total;
        s->frag_have = 0;
        s->born_ms = now_ms;
        s->nacked = 0;
        s->flags = 0;
        s->src_time = RTPS_TIME_ZERO;
        memset(&s->e2e, 0, sizeof(s->e2e));
        // Clears only the words this sample uses. Bits beyond may be left from an earlier one, so
        // no reader may look past frag_total.
        memset(s->bits, 0, 4u * ((total + 31u) / 32u));
    }

    bool added = false;
    for (uint64_t n = in->first; n <= last; ++n) {
        const uint32_t i = (uint32_t)(n - 1u);
        const uint64_t fo = (uint64_t)i * in->frag_size;
        const uint64_t fe =
            fo + in->frag_size < in->sample_size ? fo + in->frag_size : (uint64_t)in->sample_size;
        const uint8_t* from = in->data + (fo - off);
        if (bit_is_set(s, i)) {
            // A repeat must carry the same bytes. If not, the whole sample is given up, including
            // fragments stored earlier in this call.
            if (memcmp(s->data + fo, from, (size_t)(fe - fo)) != 0) {
                frag_release(s);
                return FRAG_CONFLICT;
            }
            continue;
        }
        memcpy(s->data + fo, from, (size_t)(fe - fo));
        set_bit(s, i);
        s->frag_have++;
        added = true;
    }
    if (slot != nullptr) *slot = s;
    if (s->frag_have == s->frag_total) return FRAG_COMPLETE;
    return added ? FRAG_STORED : FRAG_DUPLICATE;
}

// With 5 fragments, 1 and 3 present and upto 5, base is 2, the bitmap starts with 0xB0000000 (2, 4
// and 5), num_bits is 4 and the result 3.
uint32_t frag_missing(const struct frag_slot* slot, uint32_t upto, struct frag_number_set* set)
{
    if (set == nullptr) return 0;
    memset(set, 0, sizeof(*set));
    if (slot == nullptr || slot->src == nullptr) return 0;
    if (upto > slot->frag_total) upto = slot->frag_total;
    uint32_t i = 0;
    while (i < upto && bit_is_set(slot, i))
        ++i;
    if (i == upto) return 0;
    set->base = i + 1u;
    uint32_t n = 0;
    // Gaps beyond the window are not counted; they show up in a later call once base has moved on.
    for (uint32_t b = 0; b < FRAG_NUMBER_SET_BITS && i + b < upto; ++b) {
        if (bit_is_set(slot, i + b)) continue;
        set->bitmap[b / 32u] |= 0x80000000u >> (b % 32u);
        set->num_bits = b + 1u;
        n++;
    }
    return n;
}

} // extern "C"
