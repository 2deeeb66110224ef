/*
 * Checks samples end to end by a CRC and a message counter. The CRC runs over the payload and then
 * over a 20-byte trailer of entity ids, sequence number and length; e2e_do_checkP04 compares it
 * with the header and returns a status. e2e_check_counter then refines the status held in a cache
 * change, comparing its counter with the last one remembered in the writer proxy. The lookup table
 * behind the CRC is computed at compile time.
 */
#include "lumo/core/qos/e2e.h"

#include <stddef.h>

#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/writer_proxy.h"
#include "lumo/core/history/reader_cache.h"
#include "lumo/core/messages/rx_fault.h"
#include "lumo/utils/log.h"

namespace
{

// Mirrors the bit order by moving the lowest bit of v into r on each round, so bit 0 ends up as
// bit 31: reflect32(1) is 0x80000000.
constexpr uint32_t reflect32(uint32_t v)
{
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i) {
        r = (r << 1) | (v & 1u);
        v >>= 1;
    }
    return r;
}

/* Input and output are reflected, so the table works on the mirrored
 * polynomial and shifts right. */
constexpr uint32_t REFLECTED_POLY = reflect32(Crc_32P4_Polynomial);

struct crc_table {
    uint32_t v[256];
};

// Entry i is what eight single-bit steps make of a register holding i. For i = 128, seven shifts
// bring the set bit down to bit 0 and the eighth step xors in the polynomial, so the entry is the
// polynomial itself, as asserted below.
constexpr crc_table make_table()
{
    crc_table t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1u) ? (crc >> 1) ^ REFLECTED_POLY : crc >> 1;
        t.v[i] = crc;
    }
    return t;
}

constexpr crc_table CRC_TABLE = make_table();
static_assert(REFLECTED_POLY == 0xC8DF352Fu, "mirrored CRC-32P4 polynomial");
static_assert(CRC_TABLE.v[128] == REFLECTED_POLY, "table entry of the top bit");

// Writes byte by byte so that the result does not depend on the host's byte order: 0x01020304 is
// stored as 04 03 02 01.
void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

} // namespace

extern "C" {

// An array cannot be initialised from another array, so the macros spell out all 256 elements, 64
// at a time, from CRC_TABLE.
const uint32_t crc_32P4_tab[256] = {
#define E(i) CRC_TABLE.v[i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define E64(i)                                                                                     \
    E8(i), E8(i + 8), E8(i + 16), E8(i + 24), E8(i + 32), E8(i + 40), E8(i + 48), E8(i + 56)
    E64(0), E64(64), E64(128), E64(192)
#undef E64
#undef E8
#undef E
};

// Applies neither the start value nor the final xor, so calls can be chained over separate pieces
// of data. Null data leaves the register as it was, whatever the length.
uint32_t e2e_crc32P4_update(uint32_t crc, const uint8_t* data, uint32_t length)
{
    if (data == NULL) return crc;
    // The low register byte xored with the data byte selects the entry that stands for eight
    // single-bit steps.
    for (uint32_t i = 0; i < length; ++i)
        crc = crc_32P4_tab[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    return crc;
}

uint32_t e2e_crc32P4(const uint8_t* data, uint32_t length)
{
    return e2e_crc32P4_update(Crc_32P4_StartValue, data, length) ^ Crc_32P4_Xor;
}

// Null data is accepted with length 0, and the CRC then covers the trailer alone. Other null
// arguments are logged and give 0.
uint32_t e2e_calculate_crc32P4(const uint8_t* data, uint32_t length,
                               const struct rtps_entity_id* reader_id,
                               const struct rtps_entity_id* writer_id, const struct rtps_sn* sn)
{
    if ((data == NULL && length != 0) || reader_id == NULL || writer_id == NULL || sn == NULL) {
        pr_err(ERR_INVALID, "Invalid e2e crc parameter.\n");
        return 0;
    }

    /* Addressing trailer: reader id, writer id, sn high, sn low, length. */
    uint8_t tail[20];
    // With these fields under the CRC, an intact payload still fails the check if it is attributed
    // to another reader, writer or sequence number. Their order and width are part of the computed
    // value and cannot change on one side alone.
    tail[0] = reader_id->entity_key[0];
    tail[1] = reader_id->entity_key[1];
    tail[2] = reader_id->entity_key[2];
    tail[3] = reader_id->entity_kind;
    tail[4] = writer_id->entity_key[0];
    tail[5] = writer_id->entity_key[1];
    tail[6] = writer_id->entity_key[2];
    tail[7] = writer_id->entity_kind;
    put_le32(&tail[8], (uint32_t)sn->high);
    put_le32(&tail[12], sn->low);
    put_le32(&tail[16], length);

    // The register is carried from payload to trailer and the final xor comes once, at the end.
    // This equals the CRC of both laid out back to back, without copying the payload.
    uint32_t crc = e2e_crc32P4_update(Crc_32P4_StartValue, data, length);
    crc = e2e_crc32P4_update(crc, tail, sizeof(tail));
    return crc ^ Crc_32P4_Xor;
}

// Stops at the first check that fails: header enabled, length within limits, length equal to the
// received size, then the CRC. With limits 8 to 64, a header length of 100 gives NODATAAVAILABLE,
// while 32 with 30 bytes received gives ERROR. The counter is not judged here, and cfg supplies
// just the two length limits.
uint32_t e2e_do_checkP04(const struct e2e_header* header, const uint8_t* data,
                         const struct rtps_entity_id* reader_id,
                         const struct rtps_entity_id* writer_id, const struct rtps_sn* sn,
                         struct e2e_p04_cfg cfg, uint32_t data_size)
{
    if (header == NULL || !header->enable) return E2E_P04STATTUS_NODATAAVAILABLE;

    /* Range check on the full wire value: a truncated length could fall back
     * into range and then match a short payload. */
    if (header->length < cfg.min_data_length || header->length > cfg.max_data_length) {
        pr_rx(rx_faults_current(), RX_FAULT_E2E_CHECK,
              "Error status:E2E_P04STATTUS_NODATAAVAILABLE![header_src->length:%u]\n",
              (unsigned)header->length);
        return E2E_P04STATTUS_NODATAAVAILABLE;
    }
    if (data_size != header->length) {
        pr_rx(rx_faults_current(), RX_FAULT_E2E_CHECK,
              "Error status:E2E_P04STATUS_ERROR! [data_size:%u][header_src->length:%u]\n",
              (unsigned)data_size, (unsigned)header->length);
        return E2E_P04STATUS_ERROR;
    }
    if (data == NULL && data_size != 0) {
        pr_err(ERR_INVALID, "Invalid e2e check parameter.\n");
        return E2E_P04STATUS_ERROR;
    }

    uint32_t crc = e2e_calculate_crc32P4(data, data_size, reader_id, writer_id, sn);
    if (crc != header->crc) {
        pr_rx(rx_faults_current(), RX_FAULT_E2E_CHECK,
              "Error status:E2E_P04STATUS_ERROR! [header_src->crc:%u] [data_crc:%u]\n",
              (unsigned)header->crc, (unsigned)crc);
        return E2E_P04STATUS_ERROR;
    }
    return E2E_P04STATUS_OK;
}

void e2e_p04_cfg_from_policy(struct e2e_p04_cfg* cfg, const struct e2e_policy* policy)
{
    if (cfg == NULL || policy == NULL) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return;
    }
    cfg->data_id = 0;
    cfg->min_data_length = policy->e2e_p04_min_data_length;
    cfg->max_data_length = policy->e2e_p04_max_data_length;
    cfg->max_delta_counter = policy->e2e_p04_max_delta_counter;
}

// Compares counter with the previous one and returns the status, changed if the step is not
// exactly 1. With a max_delta_counter of 2, a step of 0 is REPEATED, 1 keeps OK, 2 and 3 are
// OKSOMELOST, and 4 or more is WRONGSEQUENCE.
uint16_t e2e_judge_counter(struct e2e_counter_state* state, uint16_t max_delta_counter,
                           uint16_t counter, uint16_t status)
{
    if (state == NULL) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return status;
    }
    // The first sample has no predecessor to measure against, so it just sets the reference and
    // keeps its status.
    if (state->first_rcv) {
        state->first_rcv = false;
        state->last_count = counter;
        return status;
    }
    // An earlier failure is not overwritten by a counter result, but the counter still becomes the
    // reference for the next sample.
    if (status != E2E_P04STATUS_OK) {
        state->last_count = counter;
        return status;
    }

    // The operands are promoted to int, so the cast is what makes the difference wrap modulo
    // 65536: from 0xFFFE to 1 is a step of 3. A counter that goes back by one gives 0xFFFF.
    const uint16_t delta = (uint16_t)(counter - state->last_count);
    /* 32-bit sum: max_delta_counter 0xFFFF must not wrap the bound to 0. */
    const uint32_t bound = (uint32_t)max_delta_counter + 1u;
    if (delta > bound) {
        status = E2E_P04STATUS_WRONGSEQUENCE;
        pr_rx(rx_faults_current(), RX_FAULT_E2E_COUNTER,
              "Error status:E2E_P04STATUS_WRONGSEQUENCE! [profile04_cfg.max_delta_counter:%hu] "
              "[counter_delta:%hu]\n",
              max_delta_counter, delta);
    } else if (delta == 0) {
        status = E2E_P04STATUS_REPEATED;
        pr_rx(rx_faults_current(), RX_FAULT_E2E_COUNTER,
              "Error status:E2E_P04STATUS_REPEATED! [profile04_cfg.max_delta_counter:%hu] "
              "[counter_delta:%hu]\n",
              max_delta_counter, delta);
    } else if (delta > 1) {
        status = E2E_P04STATUS_OKSOMELOST;
        pr_rx(rx_faults_current(), RX_FAULT_E2E_COUNTER,
              "Error status:E2E_P04STATUS_OKSOMELOST! [profile04_cfg.max_delta_counter:%hu] "
              "[counter_delta:%hu]\n",
              max_delta_counter, delta);
    }
    // Also stored after a wrong sequence, so judging resumes from the new position: after 10, a 50
    // may be out of bounds, but a following 51 is again a step of 1.
    state->last_count = counter;
    return status;
}

uint16_t e2e_counter_of_sn(const struct rtps_sn* sn)
{
    // Just the low word of the sequence number takes part.
    return sn == NULL ? 0 : (uint16_t)(sn->low & MAX_P04_COUNTER_MASK);
}

void e2e_increment_counter(uint16_t* counter)
{
    if (counter == NULL) return;
    *counter = (uint16_t)((*counter + 1u) & MAX_P04_COUNTER_MASK);
}

} // extern "C"

// Needs rcc->counter and rcc->e2e_status filled in beforehand, and replaces the status with the
// judged one.
extern "C" void e2e_check_counter(struct reader* r, struct reader_cache_change* rcc,
                                  struct writer_proxy* wproxy)
{
    if (r == NULL || r->attr == NULL || rcc == NULL) {
        pr_err(ERR_INVALID, "Invaild parameter.\n");
        return;
    }
    if (wproxy == NULL) {
        pr_err(ERR_FAULT,
               "The remote writer has offline, can't get counter and e2e_status from writer");
        return;
    }
    const struct e2e_policy* policy = &r->attr->ep_attr.e2e;
    // Without protection both fields are zeroed and the proxy's state stays as it was.
    if (!policy->e2e_protection) {
        rcc->counter = 0;
        rcc->e2e_status = 0;
        return;
    }
    // The reference is kept per writer proxy, so counters from different writers are not compared
    // with each other. The judge works on this local copy, which has to be written back below for
    // the next sample.
    struct e2e_counter_state state = {wproxy->last_e2e_count, wproxy->e2e_first_rcv != 0};
    rcc->e2e_status =
        e2e_judge_counter(&state, policy->e2e_p04_max_delta_counter, rcc->counter, rcc->e2e_status);
    wproxy->last_e2e_count = state.last_count;
    wproxy->e2e_first_rcv = state.first_rcv ? 1 : 0;
}
