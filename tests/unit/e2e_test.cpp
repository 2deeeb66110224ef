// test-labels: cross
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/core/messages/rx_fault.h"
#include "lumo/core/qos/e2e.h"

namespace
{

using Bytes = std::vector<uint8_t>;

/* Independent bit-by-bit form: reflect each input byte, shift MSB first with
 * the plain polynomial, reflect the result. */
uint32_t reflect(uint32_t v, int bits)
{
    // Bit i of the input lands at position bits - 1 - i, so reflect(0x01, 8) gives 0x80 and
    // reflect(0x03, 8) gives 0xC0. Input bits at or above `bits` are dropped.
    uint32_t r = 0;
    for (int i = 0; i < bits; ++i)
        if (v & (1u << i)) r |= 1u << (bits - 1 - i);
    return r;
}

uint32_t crc_bitwise(const Bytes& data)
{
    // Starting from all ones makes leading zero bytes count. Empty data leaves the register
    // untouched, and the final XOR turns it into 0, the same value e2e_crc32P4 is expected to give
    // for zero length.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        // The register shifts out at the top, so the reflected byte goes into the top eight bits:
        // 0x01 becomes 0x80 and enters as 0x80000000. The lowest bit of each byte is therefore
        // handled first.
        crc ^= reflect(byte, 8) << 24;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0xF4ACFB13u : crc << 1;
    }
    return reflect(crc, 32) ^ 0xFFFFFFFFu;
}

// Lays out the bytes the CRC has to cover: payload, reader id, writer id, high and low half of the
// sequence number, then payload length. That is 20 bytes after the payload. The order matters,
// because the tests compare a CRC over this buffer with the one e2e_calculate_crc32P4 builds from
// separate arguments.
Bytes protected_bytes(const Bytes& data, rtps_entity_id r, rtps_entity_id w, rtps_sn sn)
{
    Bytes out = data;
    // Shifting instead of copying memory gives the low byte first on any host: 0x10002 is appended
    // as 02 00 01 00.
    auto le32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back((uint8_t)(v >> (8 * i)));
    };
    out.insert(out.end(), {r.entity_key[0], r.entity_key[1], r.entity_key[2], r.entity_kind});
    out.insert(out.end(), {w.entity_key[0], w.entity_key[1], w.entity_key[2], w.entity_kind});
    // The high half is signed, and the cast keeps its bit pattern, so -2 goes in as FE FF FF FF.
    le32((uint32_t)sn.high);
    le32(sn.low);
    le32((uint32_t)data.size());
    return out;
}

TEST(E2eCrc, ReferenceVectors)
{
    struct Case {
        Bytes data;
        uint32_t crc;
    };
    const Case cases[] = {
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x1697D06Au},
        {{0x00, 0x00, 0x00, 0x00}, 0x6FB32240u},
        {{0xF2, 0x01, 0x83}, 0x4F721A25u},
        {{0x0F, 0xAA, 0x00, 0x55}, 0x20662DF8u},
        {{0x00, 0xFF, 0x55, 0x11}, 0x9BD7996Eu},
        {{0x33, 0x22, 0x55, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, 0xA65A343Du},
        {{0x92, 0x6B, 0x55}, 0xEE688A78u},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu},
    };
    // Each vector is checked against the library and against crc_bitwise, so the bitwise form is
    // itself proven before other tests rely on it.
    for (const Case& c : cases) {
        EXPECT_EQ(e2e_crc32P4(c.data.data(), (uint32_t)c.data.size()), c.crc);
        EXPECT_EQ(crc_bitwise(c.data), c.crc);
    }
    EXPECT_EQ(e2e_crc32P4(nullptr, 0), 0u);
}

TEST(E2eCrc, TableMatchesBitwiseOverAllByteValues)
{
    Bytes all;
    // The buffer grows by one byte per round, so the comparison covers each length from 1 to 256
    // as well as each byte value. The printed index i tells the failing length, which is i + 1.
    for (int i = 0; i < 256; ++i) {
        all.push_back((uint8_t)i);
        EXPECT_EQ(e2e_crc32P4(all.data(), (uint32_t)all.size()), crc_bitwise(all)) << i;
    }
}

TEST(E2eCrc, CoversDataAndAddressing)
{
    const rtps_entity_id zero = {{0, 0, 0}, 0};
    const rtps_sn sn0 = {0, 0};
    // A real byte is passed with length 0 because a null data pointer is a parameter error, not an
    // empty payload. The 20 zero bytes are two ids, two sequence number halves and the length,
    // four bytes each.
    const uint8_t dummy = 0;
    // Empty data, zero ids and sequence number: the CRC of 20 zero bytes.
    EXPECT_EQ(e2e_calculate_crc32P4(&dummy, 0, &zero, &zero, &sn0), crc_bitwise(Bytes(20, 0)));

    struct Case {
        Bytes data;
        rtps_entity_id r, w;
        rtps_sn sn;
    };
    // The rows put non-zero values in both halves of the sequence number, use a longer payload,
    // and include a negative high half with ids whose bytes all differ, so swapped or skipped
    // fields change the result.
    const Case cases[] = {
        {{'a', 'b', 'c'}, {{0, 0, 1}, 0x04}, {{0, 1, 2}, 0x03}, {1, 0x10002}},
        {Bytes(80, 0x5A), {{0, 0, 2}, 0x04}, {{0, 0, 1}, 0x03}, {0, 70000}},
        {{0x01}, {{0xAA, 0xBB, 0xCC}, 0xDD}, {{0x11, 0x22, 0x33}, 0x44}, {-2, 0xFFFFFFFFu}},
    };
    for (const Case& c : cases) {
        const uint32_t crc =
            e2e_calculate_crc32P4(c.data.data(), (uint32_t)c.data.size(), &c.r, &c.w, &c.sn);
        EXPECT_EQ(crc, crc_bitwise(protected_bytes(c.data, c.r, c.w, c.sn)));
        // The writer patches the CRC per destination: the reader id must count.
        rtps_entity_id other = c.r;
        // One flipped bit is enough, since a CRC of this kind changes for every single-bit
        // difference. EXPECT_NE can therefore not fail by chance collision.
        other.entity_key[2] ^= 0x01;
        EXPECT_NE(crc, e2e_calculate_crc32P4(c.data.data(), (uint32_t)c.data.size(), &other, &c.w,
                                             &c.sn));
    }
}

TEST(E2eCrc, MissingArgumentsGiveZero)
{
    const rtps_entity_id id = {{0, 0, 1}, 0x04};
    const rtps_sn sn = {0, 1};
    const uint8_t data[4] = {1, 2, 3, 4};
    // Earlier output must be dropped here, as the two log checks at the end count lines. Four
    // matching lines out of a total of four mean one error per call and nothing else.
    logcap::clear();
    EXPECT_EQ(e2e_calculate_crc32P4(nullptr, 4, &id, &id, &sn), 0u);
    EXPECT_EQ(e2e_calculate_crc32P4(data, 4, nullptr, &id, &sn), 0u);
    EXPECT_EQ(e2e_calculate_crc32P4(data, 4, &id, nullptr, &sn), 0u);
    EXPECT_EQ(e2e_calculate_crc32P4(data, 4, &id, &id, nullptr), 0u);
    EXPECT_EQ(logcap::count("Invalid e2e crc parameter.\n"), 4u);
    EXPECT_EQ(logcap::size(), 4u);
}

// A ten-byte payload with addressing and limits that pass the check unchanged. Tests alter one
// thing at a time, so a different status can be traced to that change.
struct CheckFixture : ::testing::Test {
    Bytes data = Bytes(10, 0x33);
    rtps_entity_id rid = {{0, 0, 1}, 0x04};
    rtps_entity_id wid = {{0, 0, 1}, 0x03};
    rtps_sn sn = {0, 42};
    e2e_p04_cfg cfg = {0, 0, 4090, 2};

    // Length and CRC are taken from the fixture's fields at the time of the call. A test that
    // wants another payload must change `data` first and build the header afterwards.
    e2e_header good_header() const
    {
        e2e_header h{};
        h.length = (uint32_t)data.size();
        h.crc = e2e_calculate_crc32P4(data.data(), (uint32_t)data.size(), &rid, &wid, &sn);
        h.enable = true;
        return h;
    }
};

TEST_F(CheckFixture, LengthAndCrcStatuses)
{
    // `mutate` receives the header, the config and the received size by reference, so a row can
    // spoil any of the three without a separate test body.
    struct Case {
        const char* name;
        void (*mutate)(e2e_header& h, e2e_p04_cfg& c, uint32_t& size);
        uint32_t status;
        const char* log; // the whole message, null for none; "crc" for the CRC line
    };
    const Case cases[] = {
        {"ok", [](e2e_header&, e2e_p04_cfg&, uint32_t&) {}, E2E_P04STATUS_OK, nullptr},
        {"no INFO_E2E", [](e2e_header& h, e2e_p04_cfg&, uint32_t&) { h.enable = false; },
         E2E_P04STATTUS_NODATAAVAILABLE, nullptr},
        {"below min", [](e2e_header&, e2e_p04_cfg& c, uint32_t&) { c.min_data_length = 11; },
         E2E_P04STATTUS_NODATAAVAILABLE,
         "Error status:E2E_P04STATTUS_NODATAAVAILABLE![header_src->length:10]\n"},
        // One above the maximum is refused even though the CRC would match.
        {"above max", [](e2e_header&, e2e_p04_cfg& c, uint32_t&) { c.max_data_length = 9; },
         E2E_P04STATTUS_NODATAAVAILABLE,
         "Error status:E2E_P04STATTUS_NODATAAVAILABLE![header_src->length:10]\n"},
        // The wire length is 32 bits; 0x1000A must not pass as 10.
        {"length over 16 bits", [](e2e_header& h, e2e_p04_cfg&, uint32_t&) { h.length += 0x10000; },
         E2E_P04STATTUS_NODATAAVAILABLE,
         "Error status:E2E_P04STATTUS_NODATAAVAILABLE![header_src->length:65546]\n"},
        {"length over 16 bits, wide range",
         [](e2e_header& h, e2e_p04_cfg& c, uint32_t&) {
             // 0x1000A is 65546, still above a maximum of 65535, so the refusal must hold even
             // with the widest 16-bit limit.
             h.length += 0x10000;
             c.max_data_length = 0xFFFF;
         },
         E2E_P04STATTUS_NODATAAVAILABLE,
         "Error status:E2E_P04STATTUS_NODATAAVAILABLE![header_src->length:65546]\n"},
        {"size differs", [](e2e_header&, e2e_p04_cfg&, uint32_t& s) { s = 9; }, E2E_P04STATUS_ERROR,
         "Error status:E2E_P04STATUS_ERROR! [data_size:9][header_src->length:10]\n"},
        {"crc differs", [](e2e_header& h, e2e_p04_cfg&, uint32_t&) { h.crc ^= 1; },
         E2E_P04STATUS_ERROR, "crc"},
    };
    for (const Case& c : cases) {
        // Header, config and size are rebuilt for each row, so a mutation cannot carry over into
        // the next one.
        e2e_header h = good_header();
        e2e_p04_cfg conf = cfg;
        uint32_t size = (uint32_t)data.size();
        c.mutate(h, conf, size);
        logcap::clear();
        rx_faults_reset(nullptr); /* each case is the first of its kind */
        EXPECT_EQ(e2e_do_checkP04(&h, data.data(), &rid, &wid, &sn, conf, size), c.status)
            << c.name;
        std::vector<std::string> want;
        if (c.log != nullptr && std::string(c.log) == "crc") {
            // Computed after the mutation, from the unchanged payload. In the CRC row the header
            // value differs from it only in the lowest bit, and the log must show both numbers.
            const uint32_t crc = e2e_calculate_crc32P4(data.data(), size, &rid, &wid, &sn);
            want.push_back(logcap::format(
                "Error status:E2E_P04STATUS_ERROR! [header_src->crc:%u] [data_crc:%u]\n", h.crc,
                crc));
        } else if (c.log != nullptr) {
            want.push_back(c.log);
        }
        // The whole list is compared. A row without an expected message leaves `want` empty, so
        // any logged line fails it.
        EXPECT_EQ(logcap::texts(), want) << c.name;
    }
}

TEST_F(CheckFixture, CrcBindsAddressing)
{
    const e2e_header h = good_header();
    rtps_entity_id other_reader = rid;
    // Payload, size and header still agree in the calls below, so a wrong reader id or sequence
    // number can only show up through the CRC, as an error status.
    other_reader.entity_key[2] = 2;
    rtps_sn next = sn;
    next.low++;
    EXPECT_EQ(e2e_do_checkP04(&h, data.data(), &other_reader, &wid, &sn, cfg, 10),
              (uint32_t)E2E_P04STATUS_ERROR);
    EXPECT_EQ(e2e_do_checkP04(&h, data.data(), &rid, &wid, &next, cfg, 10),
              (uint32_t)E2E_P04STATUS_ERROR);
    // The two missing inputs are told apart: no header means no data is available, while a header
    // without its payload is an error.
    EXPECT_EQ(e2e_do_checkP04(nullptr, data.data(), &rid, &wid, &sn, cfg, 10),
              (uint32_t)E2E_P04STATTUS_NODATAAVAILABLE);
    EXPECT_EQ(e2e_do_checkP04(&h, nullptr, &rid, &wid, &sn, cfg, 10),
              (uint32_t)E2E_P04STATUS_ERROR);
}

TEST_F(CheckFixture, EmptyPayloadWithinRange)
{
    // Clearing comes before good_header, so the header carries length 0 and a CRC over the 20
    // addressing bytes alone.
    data.clear();
    const e2e_header h = good_header();
    EXPECT_EQ(e2e_do_checkP04(&h, data.data(), &rid, &wid, &sn, cfg, 0),
              (uint32_t)E2E_P04STATUS_OK);
}

TEST(E2eCounter, DeltaTable)
{
    // The delta is counter minus last, modulo 65536: 10 to 9 gives 65535 and 0xFFFE to 1 gives 3.
    // Delta 0 is a repeat, 1 is fine, 2 up to max_delta + 1 means some lost, and more is a wrong
    // sequence. With max_delta 2, delta 3 still passes as lost and 4 does not. Rows with status OK
    // log nothing, so their delta column is unused.
    struct Case {
        uint16_t last, counter, max_delta;
        uint16_t status;
        uint16_t delta; /* as logged */
    };
    const Case cases[] = {
        {10, 11, 2, E2E_P04STATUS_OK, 0},
        {10, 12, 2, E2E_P04STATUS_OKSOMELOST, 2},
        {10, 13, 2, E2E_P04STATUS_OKSOMELOST, 3},
        {10, 14, 2, E2E_P04STATUS_WRONGSEQUENCE, 4},
        {10, 10, 2, E2E_P04STATUS_REPEATED, 0},
        {10, 9, 2, E2E_P04STATUS_WRONGSEQUENCE, 65535}, // went backwards
        {0xFFFF, 0, 2, E2E_P04STATUS_OK, 0},            // wrap is delta 1
        {0xFFFE, 1, 2, E2E_P04STATUS_OKSOMELOST, 3},
        {0, 1, 0, E2E_P04STATUS_OK, 0},
        {0, 2, 0, E2E_P04STATUS_WRONGSEQUENCE, 2},
        // The bound max_delta + 1 is formed wide: 0xFFFF must not wrap to 0.
        {0, 0xFFFF, 0xFFFF, E2E_P04STATUS_OKSOMELOST, 65535},
        {5, 6, 0xFFFF, E2E_P04STATUS_OK, 0},
    };
    for (const Case& c : cases) {
        // The second field is first_rcv. It has to be false, or the sample would be accepted
        // without looking at the delta.
        e2e_counter_state st = {c.last, false};
        logcap::clear();
        rx_faults_reset(nullptr); /* each case is the first of its kind */
        EXPECT_EQ(e2e_judge_counter(&st, c.max_delta, c.counter, E2E_P04STATUS_OK), c.status)
            << c.last << " -> " << c.counter;
        // The received counter becomes the new reference whatever the verdict, even after a repeat
        // or a backward step.
        EXPECT_EQ(st.last_count, c.counter);
        const char* kind = c.status == E2E_P04STATUS_OKSOMELOST      ? "OKSOMELOST"
                           : c.status == E2E_P04STATUS_WRONGSEQUENCE ? "WRONGSEQUENCE"
                           : c.status == E2E_P04STATUS_REPEATED      ? "REPEATED"
                                                                     : nullptr;
        std::vector<std::string> want;
        if (kind != nullptr)
            want.push_back(
                logcap::format("Error status:E2E_P04STATUS_%s! "
                               "[profile04_cfg.max_delta_counter:%u] [counter_delta:%u]\n",
                               kind, c.max_delta, c.delta));
        EXPECT_EQ(logcap::texts(), want) << c.last << " -> " << c.counter;
    }
}

TEST(E2eCounter, FirstSampleAndStoredErrors)
{
    // First sample after matching: never flagged, stored status kept.
    for (uint16_t stored : {(uint16_t)E2E_P04STATUS_OK, (uint16_t)E2E_P04STATUS_ERROR}) {
        // From 0 to 500 would be far beyond a max_delta of 2, so keeping the stored status shows
        // that first_rcv skips the delta check. The call also clears the flag.
        e2e_counter_state st = {0, true};
        logcap::clear();
        EXPECT_EQ(e2e_judge_counter(&st, 2, 500, stored), stored);
        EXPECT_FALSE(st.first_rcv);
        EXPECT_EQ(st.last_count, 500);
        EXPECT_TRUE(logcap::empty());
    }
    // A sample that already failed its CRC keeps that status; its counter
    // still becomes the reference for the next one.
    e2e_counter_state st = {7, false};
    // Counter 7 after last_count 7 would normally be judged a repeat, but the stored status wins.
    // The following 8 is then delta 1.
    EXPECT_EQ(e2e_judge_counter(&st, 2, 7, E2E_P04STATTUS_NODATAAVAILABLE),
              (uint16_t)E2E_P04STATTUS_NODATAAVAILABLE);
    EXPECT_EQ(st.last_count, 7);
    EXPECT_EQ(e2e_judge_counter(&st, 2, 8, E2E_P04STATUS_OK), (uint16_t)E2E_P04STATUS_OK);

    // Without a state there is nothing to compare, so the stored status comes back unchanged.
    EXPECT_EQ(e2e_judge_counter(nullptr, 2, 1, E2E_P04STATUS_ERROR), (uint16_t)E2E_P04STATUS_ERROR);
}

TEST(E2eCounter, SequenceNumberAndIncrement)
{
    // The counter is the low 16 bits of sn.low, and the high half plays no part: {3, 0x1234ABCD}
    // gives 0xABCD and 0x10000 gives 0.
    const rtps_sn a = {0, 0xFFFF}, b = {0, 0x10000}, c = {3, 0x1234ABCD};
    EXPECT_EQ(e2e_counter_of_sn(&a), 0xFFFF);
    EXPECT_EQ(e2e_counter_of_sn(&b), 0);
    EXPECT_EQ(e2e_counter_of_sn(&c), 0xABCD);
    EXPECT_EQ(e2e_counter_of_sn(nullptr), 0);

    // Counter of sn 0x10000 after 0xFFFF is delta 1.
    e2e_counter_state st = {e2e_counter_of_sn(&a), false};
    EXPECT_EQ(e2e_judge_counter(&st, 2, e2e_counter_of_sn(&b), 0), (uint16_t)E2E_P04STATUS_OK);

    uint16_t n = 0xFFFE;
    e2e_increment_counter(&n);
    EXPECT_EQ(n, 0xFFFF);
    e2e_increment_counter(&n);
    EXPECT_EQ(n, 0);
    // Only has to return without touching memory, so there is no value to check.
    e2e_increment_counter(nullptr);
}

TEST(E2eCfg, FromPolicy)
{
    e2e_policy p{};
    p.e2e_protection = true;
    p.e2e_p04_min_data_length = 4;
    p.e2e_p04_max_data_length = 4090;
    p.e2e_p04_max_delta_counter = 10;
    // The starting values differ from those in the policy, so each equality below proves that the
    // field was really written.
    e2e_p04_cfg cfg = {99, 1, 1, 1};
    e2e_p04_cfg_from_policy(&cfg, &p);
    EXPECT_EQ(cfg.min_data_length, 4);
    EXPECT_EQ(cfg.max_data_length, 4090);
    EXPECT_EQ(cfg.max_delta_counter, 10);
    e2e_p04_cfg_from_policy(nullptr, &p);
    e2e_p04_cfg_from_policy(&cfg, nullptr);
}

} // namespace
