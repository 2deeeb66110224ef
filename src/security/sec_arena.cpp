/*
 * A first-fit allocator over one fixed array, which sec_arena_init installs as OpenSSL's memory
 * functions. Blocks lie end to end, each behind its own header; allocating walks them and splits,
 * freeing merges neighbours. The alloc, realloc, free and stats calls hold one spin lock and leave
 * the work to the _locked functions, which must not call back into them. sec_arena_init has to run
 * before OpenSSL allocates anything, since CRYPTO_set_mem_functions refuses after that.
 */
#include "lumo/security/sec_arena.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>

#include "lumo/lumo_opts.h"

namespace
{

/* Every block starts with this header; sizes are multiples of UNIT and
 * count the payload only. The neighbours are found through size and
 * prev_size, so that a freed block merges with both. */
struct block {
    uint32_t size;
    uint32_t prev_size; /* payload of the block before; 0 for the first */
    uint32_t used;
    // MAGIC in a live header; zeroed when a merge swallows the block, so that block_of turns down
    // an old pointer to it.
    uint32_t magic;
};
constexpr uint32_t UNIT = 16;
constexpr uint32_t MAGIC = 0x5ec0a7e4u;
static_assert(sizeof(block) == UNIT, "a header is one unit, so payloads stay aligned");

alignas(16) unsigned char arena[LUMO_SEC_ARENA_SIZE];
bool ready = false;
bool active = false;
// Guarded by lock, like the blocks. used_bytes counts headers as well as payloads.
uint32_t used_bytes = 0, peak_bytes = 0, failures = 0;
uint32_t first_free = 0; /* no free block starts below this offset */
std::atomic_flag lock = ATOMIC_FLAG_INIT;

// Not recursive: taking it twice on one thread would spin forever.
struct guard {
    guard()
    {
        while (lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~guard()
    {
        lock.clear(std::memory_order_release);
    }
};

block* at(uint32_t off)
{
    return reinterpret_cast<block*>(arena + off);
}

uint32_t off_of(const block* b)
{
    return (uint32_t)(reinterpret_cast<const unsigned char*>(b) - arena);
}

block* next_of(block* b)
{
    const uint32_t n = off_of(b) + UNIT + b->size;
    return n < LUMO_SEC_ARENA_SIZE ? at(n) : nullptr;
}

// Runs at the first allocation. An earlier free does no harm, because the zeroed array holds no
// MAGIC.
void setup()
{
    block* b = at(0);
    b->size = LUMO_SEC_ARENA_SIZE - UNIT;
    b->prev_size = 0;
    b->used = 0;
    b->magic = MAGIC;
    ready = true;
}

/* Merges b with a free block after it. */
void merge_next(block* b)
{
    block* n = next_of(b);
    if (n == nullptr || n->used) return;
    // The swallowed header becomes payload too: 32 and 48 bytes merge into 32 + 16 + 48 = 96.
    b->size += UNIT + n->size;
    n->magic = 0;
    // free_locked steps back by prev_size, so the block behind must learn the new size.
    if (block* nn = next_of(b)) nn->prev_size = b->size;
}

/* Splits b so that it keeps size bytes, when the rest can hold a block. */
void split(block* b, uint32_t size)
{
    // The rest needs a header and one unit. Keeping 48 of 64 bytes does not split (64 < 80);
    // keeping 48 of 80 leaves a block of 16.
    if (b->size < size + 2 * UNIT) return;
    block* r = reinterpret_cast<block*>(reinterpret_cast<unsigned char*>(b) + UNIT + size);
    r->size = b->size - size - UNIT;
    r->prev_size = size;
    r->used = 0;
    r->magic = MAGIC;
    b->size = size;
    if (block* n = next_of(r)) n->prev_size = r->size;
    merge_next(r);
}

// Gives 0 only for a request larger than the arena: 0 becomes 16 and 17 becomes 32.
uint32_t round_up(uint32_t size)
{
    if (size == 0) size = 1;
    if (size > LUMO_SEC_ARENA_SIZE) return 0;
    return (size + UNIT - 1) / UNIT * UNIT;
}

void* alloc_locked(uint32_t size)
{
    if (!ready) setup();
    const uint32_t want = round_up(size);
    if (want == 0) {
        failures++;
        return nullptr;
    }
    bool seen_free = false;
    for (uint32_t off = first_free; off < LUMO_SEC_ARENA_SIZE;) {
        block* b = at(off);
        if (!b->used) {
            // The first free block met becomes the hint even if too small. If it is then taken,
            // the hint still holds, as nothing free starts below it.
            if (!seen_free) {
                first_free = off;
                seen_free = true;
            }
            if (b->size >= want) {
                split(b, want);
                b->used = 1;
                used_bytes += UNIT + b->size;
                if (used_bytes > peak_bytes) peak_bytes = used_bytes;
                return b + 1;
            }
        }
        off += UNIT + b->size;
    }
    failures++;
    return nullptr;
}

/* The block of a pointer handed out, or null for anything else. */
block* block_of(void* p)
{
    unsigned char* c = static_cast<unsigned char*>(p);
    // The range is tested before any header is read; null fails here too.
    if (c < arena + UNIT || c >= arena + LUMO_SEC_ARENA_SIZE || (c - arena) % UNIT != 0)
        return nullptr;
    block* b = reinterpret_cast<block*>(c) - 1;
    return b->magic == MAGIC && b->used ? b : nullptr;
}

void free_locked(void* p)
{
    block* b = block_of(p);
    if (b == nullptr) return;
    // Must precede the merges, while size is still what was counted in.
    used_bytes -= UNIT + b->size;
    b->used = 0;
    merge_next(b);
    if (off_of(b) != 0) {
        // A block at 112 with prev_size 48 has its neighbour at 112 - 16 - 48 = 48.
        block* prev = at(off_of(b) - UNIT - b->prev_size);
        if (!prev->used) {
            merge_next(prev);
            b = prev;
        }
    }
    if (off_of(b) < first_free) first_free = off_of(b);
}

void* realloc_locked(void* p, uint32_t size)
{
    if (p == nullptr) return alloc_locked(size);
    block* b = block_of(p);
    if (b == nullptr) return nullptr;
    const uint32_t want = round_up(size);
    if (want == 0) {
        failures++;
        return nullptr;
    }
    // Shrinking returns the same block and gives nothing back.
    if (b->size >= want) return p;
    block* n = next_of(b);
    if (n && !n->used && b->size + UNIT + n->size >= want) {
        used_bytes -= UNIT + b->size;
        merge_next(b);
        /* the hint may have named the block just taken in */
        if (first_free > off_of(b)) first_free = off_of(b);
        split(b, want);
        used_bytes += UNIT + b->size;
        if (used_bytes > peak_bytes) peak_bytes = used_bytes;
        return p;
    }
    // The old block stays allocated meanwhile, and stays valid if this fails.
    void* q = alloc_locked(size);
    if (q == nullptr) return nullptr;
    // b->size is below want here, so the whole old payload fits.
    std::memcpy(q, p, b->size);
    free_locked(p);
    return q;
}

void* crypto_malloc(size_t n, const char*, int)
{
    // The cast would cut a larger size down to a block that is too small. This refusal is not
    // counted in failures.
    return n > UINT32_MAX ? nullptr : sec_arena_alloc((uint32_t)n);
}

void* crypto_realloc(void* p, size_t n, const char*, int)
{
    return n > UINT32_MAX ? nullptr : sec_arena_realloc(p, (uint32_t)n);
}

void crypto_free(void* p, const char*, int)
{
    sec_arena_free(p);
}

} // namespace

int32_t sec_arena_init(void)
{
    if (active) return 0;
    if (!CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free)) return -1;
    active = true;
    return 0;
}

bool sec_arena_active(void)
{
    return active;
}

void sec_arena_stats_get(sec_arena_stats* out)
{
    guard g;
    out->size = LUMO_SEC_ARENA_SIZE;
    out->used = used_bytes;
    out->peak = peak_bytes;
    out->failures = failures;
}

void* sec_arena_alloc(uint32_t size)
{
    guard g;
    return alloc_locked(size);
}

void* sec_arena_realloc(void* p, uint32_t size)
{
    guard g;
    return realloc_locked(p, size);
}

void sec_arena_free(void* p)
{
    guard g;
    free_locked(p);
}
