#include "lumo/core/discovery/ptcp_admission.h"

#include <string.h>

#include "lumo/core/entities/participant.h"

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
void refill(ptcp_admission_source& s, const participant_admission_attr& a, uint32_t now_ms)
{
    const uint64_t credit = s.credit + (uint64_t)(uint32_t)(now_ms - s.at_ms) * a.rate;
    s.credit = credit > full_credit(a) ? full_credit(a) : (uint32_t)credit;
    s.at_ms = now_ms;
}

void open_account(ptcp_admission_source& s, const participant_admission_attr& a, uint32_t src,
                  uint32_t now_ms)
{
    s.used = 1;
    s.addr = src;
    s.at_ms = now_ms;
    s.credit = full_credit(a);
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
        if (!s.used || s.credit >= full_credit(a)) {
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

} // namespace

extern "C" {

bool ptcp_admission_allowed(const struct participant* ptcp, const char* name, uint32_t src_addr)
{
    const participant_admission_attr* a = attr_of(ptcp);
    if (a == nullptr || a->allow_num == 0 || a->allow == nullptr) return true;
    for (size_t i = 0; i < a->allow_num; ++i) {
        if (entry_matches(a->allow[i], name, src_addr)) return true;
    }
    return false;
}

bool ptcp_admission_ready(struct participant* ptcp, uint32_t src_addr, uint32_t now_ms)
{
    const participant_admission_attr* a = attr_of(ptcp);
    if (a == nullptr || a->rate == 0) return true;
    return account_of(ptcp, *a, src_addr, now_ms).credit >= MILLI;
}

void ptcp_admission_charge(struct participant* ptcp, uint32_t src_addr, uint32_t now_ms)
{
    const participant_admission_attr* a = attr_of(ptcp);
    if (a == nullptr || a->rate == 0) return;
    ptcp_admission_source& s = account_of(ptcp, *a, src_addr, now_ms);
    s.credit = s.credit >= MILLI ? s.credit - MILLI : 0;
}

void ptcp_admission_reset(struct participant* ptcp)
{
    if (ptcp != nullptr) memset(&ptcp->admission, 0, sizeof(ptcp->admission));
}

} // extern "C"
