#include "lumo/core/discovery/ptcp_admission.h"

#include <string.h>

#include "lumo/core/entities/participant.h"
#include "lumo/utils/time.h"

namespace
{

constexpr uint32_t MILLI = 1000; /* credit is kept in thousandths of an admission */

const participant_admission_attr* attr_of(const participant* ptcp)
{
    return ptcp != nullptr && ptcp->attr != nullptr ? &ptcp->attr->admission : nullptr;
}

bool in_network(const ptcp_admission_entry& e, uint32_t src)
{
    if (src == 0) return false; /* no address: no network holds it */
    uint8_t b[4];
    memcpy(b, &src, sizeof(b));
    unsigned bits = e.prefix_len > 32 ? 32u : e.prefix_len;
    for (unsigned i = 0; i < 4 && bits > 0; ++i) {
        const unsigned take = bits < 8 ? bits : 8u;
        const uint8_t mask = (uint8_t)(0xFFu << (8 - take));
        if ((b[i] & mask) != (e.network[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

bool entry_matches(const ptcp_admission_entry& e, const char* name, uint32_t src)
{
    if (e.name == nullptr && !e.has_network) return false;
    if (e.name != nullptr && (name == nullptr || strncmp(e.name, name, MAX_PCTP_NAME_LEN) != 0))
        return false;
    return !e.has_network || in_network(e, src);
}

uint32_t full_credit(const participant_admission_attr& a)
{
    return (a.burst != 0 ? (uint32_t)a.burst : 1u) * MILLI;
}

/* Brings a source's credit up to now: `rate` admissions a second, never
 * more than its burst. */
uint32_t refilled(uint32_t credit, const participant_admission_attr& a, uint32_t elapsed_ms)
{
    const uint64_t c = credit + (uint64_t)elapsed_ms * a.rate;
    return c > full_credit(a) ? full_credit(a) : (uint32_t)c;
}

void refill(ptcp_admission_source& s, const participant_admission_attr& a, uint32_t now_ms)
{
    const uint32_t elapsed = now_ms - s.at_ms;
    s.credit = refilled(s.credit, a, elapsed);
    s.credit_repeat = refilled(s.credit_repeat, a, elapsed);
    s.at_ms = now_ms;
}

void open_account(ptcp_admission_source& s, const participant_admission_attr& a, uint32_t src,
                  uint32_t now_ms)
{
    s.used = 1;
    s.addr = src;
    s.at_ms = now_ms;
    s.credit = full_credit(a);
    s.credit_repeat = full_credit(a);
}

/* The account of a source: its own, a fresh one in place of a free or
 * quiet account (whose credit is full and so tells nothing), or the shared
 * one when every account is busy. */
ptcp_admission_source& account_of(participant* ptcp, const participant_admission_attr& a,
                                  uint32_t src, uint32_t now_ms)
{
    ptcp_admission_source* src_tab = ptcp->admission.src;
    for (unsigned i = 0; i < PTCP_ADMISSION_SOURCES; ++i) {
        if (src_tab[i].used && src_tab[i].addr == src) {
            refill(src_tab[i], a, now_ms);
            return src_tab[i];
        }
    }
    for (unsigned i = 0; i < PTCP_ADMISSION_SOURCES; ++i) {
        ptcp_admission_source& s = src_tab[i];
        if (s.used) refill(s, a, now_ms);
        if (!s.used || (s.credit >= full_credit(a) && s.credit_repeat >= full_credit(a))) {
            open_account(s, a, src, now_ms);
            return s;
        }
    }
    ptcp_admission_source& shared = src_tab[PTCP_ADMISSION_SOURCES];
    if (shared.used)
        refill(shared, a, now_ms);
    else
        open_account(shared, a, 0, now_ms);
    return shared;
}

constexpr uint32_t SEEN_BITS = LUMO_ADMISSION_SEEN_BITS;
constexpr uint32_t SEEN_HASHES = 3;
/* Beyond this many prefixes a generation would pass too many one-off ones
 * for repeating: 3 bits each fill a quarter of it at most, and a
 * one-off prefix finds all three set in about 1.7 % of cases. */
constexpr uint32_t SEEN_BUDGET = SEEN_BITS / 10;

uint32_t mix32(uint32_t h)
{
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

/* The bits of a prefix: double hashing of two salted FNV-1a words. */
void seen_bits(uint32_t salt, const uint8_t prefix[12], uint32_t out[SEEN_HASHES])
{
    uint32_t h = 2166136261u ^ salt;
    for (unsigned i = 0; i < 12; ++i)
        h = (h ^ prefix[i]) * 16777619u;
    const uint32_t h1 = mix32(h);
    const uint32_t h2 = mix32(h ^ salt ^ 0x9E3779B9u) | 1u;
    for (uint32_t i = 0; i < SEEN_HASHES; ++i)
        out[i] = (h1 + i * h2) & (SEEN_BITS - 1);
}

bool all_set(const uint8_t* gen, const uint32_t bits[SEEN_HASHES])
{
    for (uint32_t i = 0; i < SEEN_HASHES; ++i)
        if ((gen[bits[i] / 8] & (1u << (bits[i] % 8))) == 0) return false;
    return true;
}

/* A salt an observer of the announcements cannot know: the fine part of the
 * clock when the first newcomer came, so that no flood can aim at the bits
 * of a given prefix. */
uint32_t draw_salt()
{
    int32_t sec = 0;
    uint32_t ns = 0;
    lumo_get_time(&sec, &ns);
    const uint32_t s = mix32(ns ^ mix32((uint32_t)sec));
    return s != 0 ? s : 1u;
}

/* Brings the generations up to now: the older is cleared and filled anew
 * once the current one is LUMO_ADMISSION_SEEN_MS old; after two such
 * spans both are. */
void seen_rotate(ptcp_admission& ad, uint32_t now_ms)
{
    if (ad.seen_salt == 0) {
        ad.seen_salt = draw_salt();
        ad.seen_at_ms = now_ms;
        return;
    }
    const uint32_t age = now_ms - ad.seen_at_ms;
    if (age < LUMO_ADMISSION_SEEN_MS) return;
    if (age >= 2u * LUMO_ADMISSION_SEEN_MS) memset(ad.seen, 0, sizeof(ad.seen));
    ad.seen_cur ^= 1u;
    memset(ad.seen[ad.seen_cur], 0, sizeof(ad.seen[0]));
    ad.seen_count = 0;
    ad.seen_at_ms = now_ms;
}

} // namespace

extern "C" {

bool ptcp_admission_repeats(struct participant* ptcp, const uint8_t prefix[12], uint32_t now_ms)
{
    if (ptcp == nullptr || prefix == nullptr) return false;
    ptcp_admission& ad = ptcp->admission;
    seen_rotate(ad, now_ms);
    uint32_t bits[SEEN_HASHES];
    seen_bits(ad.seen_salt, prefix, bits);
    uint8_t* cur = ad.seen[ad.seen_cur];
    if (!all_set(cur, bits) && ad.seen_count < SEEN_BUDGET) {
        for (uint32_t i = 0; i < SEEN_HASHES; ++i)
            cur[bits[i] / 8] = (uint8_t)(cur[bits[i] / 8] | (1u << (bits[i] % 8)));
        ++ad.seen_count;
    }
    return all_set(ad.seen[ad.seen_cur ^ 1u], bits);
}

bool ptcp_admission_allowed(const struct participant* ptcp, const char* name, uint32_t src_addr)
{
    const participant_admission_attr* a = attr_of(ptcp);
    if (a == nullptr || a->allow_num == 0 || a->allow == nullptr) return true;
    for (size_t i = 0; i < a->allow_num; ++i) {
        if (entry_matches(a->allow[i], name, src_addr)) return true;
    }
    return false;
}

bool ptcp_admission_ready(struct participant* ptcp, uint32_t src_addr, uint32_t now_ms,
                          bool repeats)
{
    const participant_admission_attr* a = attr_of(ptcp);
    if (a == nullptr || a->rate == 0) return true;
    const ptcp_admission_source& s = account_of(ptcp, *a, src_addr, now_ms);
    return s.credit >= MILLI || (repeats && s.credit_repeat >= MILLI);
}

void ptcp_admission_charge(struct participant* ptcp, uint32_t src_addr, uint32_t now_ms,
                           bool repeats)
{
    const participant_admission_attr* a = attr_of(ptcp);
    if (a == nullptr || a->rate == 0) return;
    ptcp_admission_source& s = account_of(ptcp, *a, src_addr, now_ms);
    uint32_t& c = repeats && s.credit_repeat >= MILLI ? s.credit_repeat : s.credit;
    c = c >= MILLI ? c - MILLI : 0;
}

void ptcp_admission_reset(struct participant* ptcp)
{
    if (ptcp != nullptr) memset(&ptcp->admission, 0, sizeof(ptcp->admission));
}

} // extern "C"
