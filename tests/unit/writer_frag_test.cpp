// test-labels: cross
/* Writer, samples larger than a fragment: the DATA_FRAG layout of every
 * datagram against a model of how fragments are packed, pacing of a sample
 * larger than a burst with HEARTBEAT_FRAG, and repairs of single fragments
 * on NACK_FRAG. */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "writer_fixture.h"

namespace
{

/* One DATA_FRAG as sent. */
struct frag_seen {
    size_t dgram; /* index in fixture.sent */
    rtps_entity_id reader;
    int64_t sn;
    uint32_t num;
    uint16_t in_submsg, frag_size;
    uint32_t sample_size;
    std::vector<uint8_t> bytes; /* the fragment, padding cut off */
    bool e2e_before;            /* an INFO_E2E is the submessage in front of it */
};

// Reads little-endian, low byte first. The index is unchecked, so off + 1 must lie inside b.
uint16_t u16_at(const std::vector<uint8_t>& b, size_t off)
{
    return (uint16_t)(b[off] | b[off + 1] << 8);
}

// Collects the fragments in the order they were sent, across datagrams and within each one. The
// checks are EXPECTs because gtest's ASSERT macros need a function returning void.
std::vector<frag_seen> frags(const std::vector<wf_sent>& sent)
{
    std::vector<frag_seen> out;
    for (size_t i = 0; i < sent.size(); ++i) {
        const std::vector<uint8_t>& b = sent[i].bytes;
        const std::vector<wf_submsg> subs = wf_parse(b);
        for (size_t j = 0; j < subs.size(); ++j) {
            const wf_submsg& s = subs[j];
            if (s.id != DATA_FRAG) continue;
            frag_seen f{};
            f.dgram = i;
            // p is the first byte behind the 4-byte submessage header, so p - 2 is the submessage
            // length and p + 32 the fragment's data.
            const size_t p = s.off + 4;
            memcpy(&f.reader, &b[p + 4], 4);
            f.sn = wf_sn(b, p + 12);
            f.num = wf_u32(b, p + 20);
            f.in_submsg = u16_at(b, p + 24);
            f.frag_size = u16_at(b, p + 26);
            f.sample_size = wf_u32(b, p + 28);
            // Fragment numbers start at 1. With a sample of 1950 bytes and fragments of 100,
            // fragment 20 starts at 1900 and its length comes out as the remaining 50.
            const uint32_t off = (f.num - 1) * f.frag_size;
            const uint32_t len =
                f.sample_size - off < f.frag_size ? f.sample_size - off : f.frag_size;
            // The length field leaves out the submessage header but includes the padding: a
            // 50-byte fragment is padded to 52 and gives 84.
            EXPECT_EQ(u16_at(b, p - 2), 32u + ((len + 3) & ~3u)) << "length of fragment " << f.num;
            // Counted from the end of the field itself, at p + 4, so 28 leads to p + 32, where the
            // data starts as there is no inline QoS.
            EXPECT_EQ(u16_at(b, p + 2), 28u) << "octetsToInlineQos";
            EXPECT_EQ(s.flags, 0x01) << "no inline QoS, no key";
            // Takes len bytes and not the padded length, so the fragments of a sample can be
            // joined and compared with its serialized form.
            f.bytes.assign(b.begin() + (long)p + 32, b.begin() + (long)p + 32 + len);
            f.e2e_before = j > 0 && subs[j - 1].id == INFO_E2E;
            out.push_back(f);
        }
    }
    return out;
}

/* The serialized sample wf_serialize makes. */
std::vector<uint8_t> serialized(uint32_t value, uint32_t size)
{
    std::vector<uint8_t> b(size);
    // p points into b, so what wf_serialize writes lands in the returned vector. Tests compare
    // received bytes with this result.
    wf_sample s = {value, size};
    serialized_payload p = {0, size, b.data()};
    EXPECT_TRUE(wf_serialize(&s, &p));
    return b;
}

/* How fragments are packed: a datagram holds the RTPS header, INFO_TS, an
 * INFO_E2E in front of fragment 1 when protected, and fragments of
 * 36 + padded length bytes each while they fit. */
std::vector<std::vector<uint32_t>> model(uint32_t size, uint32_t f, uint32_t tx, bool e2e)
{
    std::vector<std::vector<uint32_t>> out;
    // Rounds up: 1950 bytes in fragments of 100 make 20, the last one short.
    const uint32_t n = (size + f - 1) / f;
    uint32_t k = 1;
    while (k <= n) {
        // 20 bytes of RTPS header and 12 of INFO_TS, paid again in each datagram.
        uint32_t used = 20 + 12;
        std::vector<uint32_t> d;
        while (k <= n) {
            const uint32_t len = k < n ? f : size - (n - 1) * f;
            // The 36 is the 4-byte submessage header plus the 32 bytes in front of the data that
            // frags() skips.
            const uint32_t need = (e2e && k == 1 ? 12 : 0) + 36 + ((len + 3) & ~3u);
            // An exact fit still counts: three fragments of 400 need 32 + 3 * 436 = 1340 bytes.
            // With tx at 1339 the third one opens the next datagram.
            if (used + need > tx) break;
            used += need;
            d.push_back(k++);
        }
        // A fragment too large for an empty datagram would leave k where it is and the outer loop
        // would never end. The empty result then fails the caller's comparison.
        if (d.empty()) return {};
        out.push_back(d);
    }
    return out;
}

TEST(WriterFrag, LayoutFollowsThePackingModel)
{
    struct {
        const char* what;
        uint32_t size;
        uint16_t frag; /* 0: the default */
        uint32_t tx;
        bool e2e;
    } const cases[] = {
        {"one byte above the default fragment", LUMO_FRAG_SIZE_DEFAULT + 1, 0, 1500, false},
        {"two whole fragments", 2 * LUMO_FRAG_SIZE_DEFAULT, 0, 1500, false},
        {"two fragments and one byte", 2 * LUMO_FRAG_SIZE_DEFAULT + 1, 0, 1500, false},
        {"E2E: its INFO_E2E before fragment 1 only", 3 * LUMO_FRAG_SIZE_DEFAULT - 1, 0, 1500, true},
        {"beyond the 16 bits of one DATA", 70001, 0, 1500, false},
        {"small fragments, several per datagram", 1000, 100, 1500, false},
        {"fragments filling a datagram exactly", 3 * 400, 400, 32 + 3 * 436, false},
        {"one byte short of a third fragment per datagram", 3 * 400, 400, 32 + 3 * 436 - 1, false},
        {"odd fragment size: every fragment padded", 999, 102, 600, false},
        {"fragment size above the tx buffer's: cut to fit", 5000, 2000, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fixture per case starts the sequence numbers over, which is why each sample below
        // is expected to have number 1.
        auto f = std::make_unique<writer_fixture>();
        wf_opts o;
        o.big = true;
        o.tx_size = c.tx;
        o.e2e = c.e2e;
        o.frag_size = c.frag;
        ASSERT_EQ(0, f->setup(o));
        f->add_reader(0, 1, false);
        // The size is read back from the writer because c.frag may be 0 for the default, or 2000
        // where the buffer holds only 1000. The model has to work with the size really used.
        const uint16_t fs = writer_frag_size(&f->w);
        // With a multiple of 4, only the last fragment of a sample can need padding.
        EXPECT_EQ(0, fs % 4);
        // Room for INFO_E2E is demanded even when the case has no protection. For a tx size of
        // 1000 the limit is 1000 - 80 = 920.
        EXPECT_LE(20u + 12 + 12 + 36 + fs, c.tx) << "a fragment and its heads fit";
        // Nothing flushes the writer after this, so a case added here must be small enough to
        // leave completely within one submit.
        const rtps_sn sn = f->submit(7, c.size);
        ASSERT_FALSE(rtps_sn_is_invalid(&sn));

        const std::vector<std::vector<uint32_t>> want = model(c.size, fs, c.tx, c.e2e);
        const std::vector<frag_seen> got = frags(f->sent);
        ASSERT_EQ(want.size(), f->sent.size());
        // One list per datagram sent, so both the grouping and the order of the fragments are
        // compared with the model.
        std::vector<std::vector<uint32_t>> packed(f->sent.size());
        std::vector<uint8_t> joined;
        for (const frag_seen& g : got) {
            packed[g.dgram].push_back(g.num);
            EXPECT_EQ(1, g.sn);
            EXPECT_EQ(1u, g.in_submsg);
            EXPECT_EQ(fs, g.frag_size);
            EXPECT_EQ(c.size, g.sample_size);
            EXPECT_EQ(c.e2e && g.num == 1, g.e2e_before) << "fragment " << g.num;
            const rtps_entity_id r1 = writer_fixture::reader_eid(1);
            EXPECT_EQ(0, memcmp(&g.reader, &r1, 4));
            // Joined in sending order without sorting, so a repeated, missing or misplaced
            // fragment shows up in the comparison with the serialized sample.
            joined.insert(joined.end(), g.bytes.begin(), g.bytes.end());
        }
        EXPECT_EQ(want, packed);
        EXPECT_EQ(serialized(7, c.size), joined);
        for (const wf_sent& m : f->sent) {
            EXPECT_LE(m.bytes.size(), c.tx);
            const std::vector<wf_submsg> subs = wf_parse(m.bytes);
            // Has to stop the test here, as subs[0] is read next.
            ASSERT_FALSE(subs.empty());
            EXPECT_EQ(INFO_TS, subs[0].id) << "every datagram carries the source time";
        }
        EXPECT_TRUE(f->history_sns().empty()) << "best-effort keeps nothing";
    }
}

// The other side of the limit from the first layout case, which is one byte larger and must be
// fragmented.
TEST(WriterFrag, SampleUpToTheFragmentSizeGoesAsOneData)
{
    auto f = std::make_unique<writer_fixture>();
    wf_opts o;
    o.big = true;
    ASSERT_EQ(0, f->setup(o));
    f->add_reader(0, 1, false);
    f->submit(1, LUMO_FRAG_SIZE_DEFAULT);
    ASSERT_EQ(1u, f->sent.size());
    EXPECT_EQ(1u, wf_find(f->sent, DATA).size());
    EXPECT_TRUE(wf_find(f->sent, DATA_FRAG).empty());
}

TEST(WriterFrag, EveryReaderGetsEveryDatagramWithItsOwnId)
{
    auto f = std::make_unique<writer_fixture>();
    wf_opts o;
    o.big = true;
    ASSERT_EQ(0, f->setup(o));
    f->add_reader(0, 1, false);
    f->add_reader(1, 2, false);
    f->submit(3, 5000);
    ASSERT_EQ(8u, f->sent.size()); /* 4 datagrams, each to both readers */
    // Relies on the two readers alternating: each datagram goes to reader 1 and then to reader 2
    // before the next one is built.
    for (size_t i = 0; i < f->sent.size(); i += 2) {
        const std::vector<frag_seen> a = frags({f->sent[i]}), b = frags({f->sent[i + 1]});
        ASSERT_EQ(1u, a.size());
        ASSERT_EQ(1u, b.size());
        EXPECT_EQ(a[0].num, b[0].num);
        const rtps_entity_id r1 = writer_fixture::reader_eid(1), r2 = writer_fixture::reader_eid(2);
        EXPECT_EQ(0, memcmp(&a[0].reader, &r1, 4));
        EXPECT_EQ(0, memcmp(&b[0].reader, &r2, 4));
        EXPECT_EQ(a[0].bytes, b[0].bytes);
        EXPECT_NE(f->sent[i].loc.port, f->sent[i + 1].loc.port);
    }
}

/* A sample above one burst leaves over several ticks: the readers hear how
 * far it has come, the application is held back meanwhile, and each
 * fragment leaves once. */
TEST(WriterFrag, LargeSampleIsPacedOverTicks)
{
    auto f = std::make_unique<writer_fixture>();
    wf_opts o;
    o.big = true;
    o.reliable = true;
    o.hb_every = 100;
    ASSERT_EQ(0, f->setup(o));
    f->add_reader(0, 1, true);
    // Drops anything sent while the reader was added, so the byte and heartbeat counts below cover
    // the sample alone.
    f->sent.clear();
    const uint32_t size = WF_BIG_PAYLOAD;
    static_assert(WF_BIG_PAYLOAD > LUMO_FRAG_BURST_BYTES, "more than one burst");
    f->submit(9, size);
    const uint32_t n = (size + LUMO_FRAG_SIZE_DEFAULT - 1) / LUMO_FRAG_SIZE_DEFAULT;

    std::vector<frag_seen> first = frags(f->sent);
    ASSERT_FALSE(first.empty());
    ASSERT_LT(first.size(), n);
    uint32_t bytes = 0;
    for (const wf_sent& m : f->sent)
        bytes += (uint32_t)m.bytes.size();
    // The burst ends with the datagram that reaches the limit, so it may overshoot by less than
    // one datagram. The sum covers whole datagrams, heads and HEARTBEAT_FRAG included.
    EXPECT_GE(bytes, LUMO_FRAG_BURST_BYTES);
    EXPECT_LT(bytes, LUMO_FRAG_BURST_BYTES + 1500);
    const auto hbf = wf_find(f->sent, HEARTBEAT_FRAG);
    ASSERT_EQ(1u, hbf.size());
    const std::vector<uint8_t>& hb = hbf[0].first->bytes;
    // Offsets count from the submessage header: 4 bytes of header and two entity ids of 4 put the
    // sequence number at 12, and the 8 bytes of that put the fragment number at 20.
    EXPECT_EQ(1, wf_sn(hb, hbf[0].second.off + 12));
    EXPECT_EQ(first.back().num, wf_u32(hb, hbf[0].second.off + 20)) << "last fragment sent";
    EXPECT_TRUE(wf_find(f->sent, HEARTBEAT).empty()) << "the sample is not announced yet";
    EXPECT_TRUE(writer_flow_blocked(&f->w));

    // frag_next is 0 once nothing is left to send. The bound of 10 ticks makes a stuck writer fail
    // the checks below instead of hanging the test.
    for (int i = 0; i < 10 && f->w.frag_next != 0; ++i)
        writer_batch_flush_due(&f->w);
    EXPECT_FALSE(writer_flow_blocked(&f->w));
    // sent was not cleared after the first burst, so this covers the whole sample. The count n
    // together with the numbers 1 to n in order rules out a fragment sent twice.
    const std::vector<frag_seen> all = frags(f->sent);
    ASSERT_EQ(n, all.size());
    for (uint32_t k = 0; k < n; ++k)
        EXPECT_EQ(k + 1, all[k].num);
    const auto hbs = wf_find(f->sent, HEARTBEAT);
    ASSERT_EQ(1u, hbs.size()) << "announced once out";
    EXPECT_EQ(1, wf_read_hb(hbs[0].first->bytes, hbs[0].second).last);

    /* the next sample follows normally */
    f->sent.clear();
    f->submit(10, 8);
    EXPECT_EQ(1u, wf_find(f->sent, DATA).size());
}

/* A sample written while the previous one is still being paced: the rest of
 * that one goes first, so the order on the wire is kept. */
TEST(WriterFrag, SubmittingBehindAPacedSampleFinishesItFirst)
{
    auto f = std::make_unique<writer_fixture>();
    wf_opts o;
    o.big = true;
    ASSERT_EQ(0, f->setup(o));
    f->add_reader(0, 1, false);
    f->submit(1, WF_BIG_PAYLOAD);
    // Without a remainder pending here the rest of the test would prove nothing.
    ASSERT_NE(0u, f->w.frag_next);
    // No tick runs in between, so this submit itself has to send what is left of sample 1.
    f->submit(2, 8);
    EXPECT_EQ(0u, f->w.frag_next);
    const std::vector<frag_seen> all = frags(f->sent);
    const uint32_t n = (WF_BIG_PAYLOAD + LUMO_FRAG_SIZE_DEFAULT - 1) / LUMO_FRAG_SIZE_DEFAULT;
    ASSERT_EQ(n, all.size());
    const auto data = wf_find(f->sent, DATA);
    ASSERT_EQ(1u, data.size());
    // wf_find points into f->sent, so comparing addresses shows that the DATA is in the last
    // datagram. Changing f->sent before this line would invalidate the pointer.
    EXPECT_EQ(&f->sent.back(), data[0].first) << "behind every fragment";
    EXPECT_TRUE(f->history_sns().empty());
}

// bits are offsets from base, not fragment numbers: base 3 with {0, 2, 5, 39} asks for 3, 5, 8 and
// 42. num_bits is set separately and must cover the largest offset.
submessage_nack_frag nack_frag(uint8_t reader, int64_t sn, uint32_t base, uint32_t num_bits,
                               std::vector<uint32_t> bits, int32_t count)
{
    submessage_nack_frag m{};
    m.header.submessage_id = NACK_FRAG;
    m.header.flags = 0x01;
    m.reader_id = writer_fixture::reader_eid(reader);
    m.writer_id = {{0, 0, 1}, USER_DEFINED_WRITER_WITHOUT_KEY};
    m.writer_sn = rtps_sn_from_int64(sn);
    m.fragment_number_state.base = base;
    m.fragment_number_state.num_bits = num_bits;
    // The first bit of a word is its most significant: offset 39 becomes word 1, 0x80000000 >> 7 =
    // 0x01000000.
    for (uint32_t b : bits)
        m.fragment_number_state.bitmap[b / 32] |= 0x80000000u >> (b % 32);
    m.count = count;
    return m;
}

std::vector<uint32_t> nums(const std::vector<frag_seen>& fs)
{
    std::vector<uint32_t> out;
    for (const frag_seen& f : fs)
        out.push_back(f.num);
    return out;
}

TEST(WriterFrag, NackFragResendsExactlyTheMissingFragments)
{
    /* 20 fragments of 100 bytes, several per datagram */
    const uint32_t size = 1950;
    struct step {
        const char* what;
        submessage_nack_frag m;
        // Left empty for the step of reader 2, which the loop checks against all 20 fragments and
        // the packing model instead.
        std::vector<uint32_t> resent;
        size_t gaps;
    };
    // The steps run in order against one writer and build on each other: a count is old only
    // because of the steps before it, and fragment 3 is suppressed because the first step resent
    // it.
    const std::vector<step> steps = {
        {"fragments 3, 5, 8; 42 is past the sample",
         nack_frag(1, 1, 3, 40, {0, 2, 5, 39}, 1),
         {3, 5, 8},
         0},
        {"the same count again: ignored", nack_frag(1, 1, 1, 8, {0}, 1), {}, 0},
        {"older count: ignored", nack_frag(1, 1, 1, 8, {0}, 0), {}, 0},
        {"3 again within the suppression time, 4 new", nack_frag(1, 1, 3, 2, {0, 1}, 2), {4}, 0},
        {"last fragment, from a base at it", nack_frag(1, 1, 20, 1, {0}, 3), {20}, 0},
        {"base past the last fragment", nack_frag(1, 1, 21, 8, {0, 1}, 4), {}, 0},
        {"empty set", nack_frag(1, 1, 1, 0, {}, 5), {}, 0},
        {"a number never given out", nack_frag(1, 7, 1, 8, {0}, 6), {}, 0},
        {"an unknown reader", nack_frag(3, 1, 1, 8, {0}, 7), {}, 0},
        {"all 20 and more from reader 2: packed",
         nack_frag(2, 1, 1, 64,
                   {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 63},
                   1),
         {},
         0},
    };
    auto f = std::make_unique<writer_fixture>();
    wf_opts o;
    o.big = true;
    o.reliable = true;
    o.frag_size = 100;
    // A minute, so that even a slow run cannot get past the suppression time between two steps.
    o.nack_suppression_ms = 60000;
    ASSERT_EQ(0, f->setup(o));
    f->add_reader(0, 1, true);
    f->add_reader(1, 2, true);
    f->submit(5, size);
    // The sample must be out completely, since fragments that have not left yet are not repaired.
    ASSERT_EQ(0u, f->w.frag_next);
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        f->sent.clear();
        // The last key byte selects the remote: reader 1 is remotes[0]. Reader 3 maps to
        // remotes[2], for which no reader was added.
        writer_on_new_nack_frag(&f->w, &s.m, &f->remotes[s.m.reader_id.entity_key[2] - 1].pp);
        const std::vector<frag_seen> got = frags(f->sent);
        // Reader 2 gets all 20 although some were just resent to reader 1, and its count of 1 is
        // accepted after reader 1 went higher: suppression and counts are kept per reader. Offsets
        // 20 and 63 mean fragments 21 and 64, past the end.
        if (s.m.reader_id.entity_key[2] == 2) {
            std::vector<uint32_t> want;
            for (uint32_t k = 1; k <= 20; ++k)
                want.push_back(k);
            EXPECT_EQ(want, nums(got));
            EXPECT_EQ(model(size, 100, WF_TX_SIZE, false).size(), f->sent.size());
            continue;
        }
        EXPECT_EQ(s.resent, nums(got));
        EXPECT_LE(f->sent.size(), 1u) << "a few fragments share one datagram";
        for (const frag_seen& g : got) {
            EXPECT_EQ(0, memcmp(&g.reader, &s.m.reader_id, 4));
            const std::vector<uint8_t> whole = serialized(5, size);
            // Fragment 20 holds only 50 bytes, so the end of the range comes from the received
            // size and stays within the 1950.
            EXPECT_EQ(std::vector<uint8_t>(whole.begin() + (g.num - 1) * 100,
                                           whole.begin() + (g.num - 1) * 100 + g.bytes.size()),
                      g.bytes);
        }
        EXPECT_EQ(s.gaps, wf_find(f->sent, GAP).size());
    }
}

TEST(WriterFrag, NackFragForASampleNoLongerHeldGetsAGap)
{
    auto f = std::make_unique<writer_fixture>();
    wf_opts o;
    o.big = true;
    o.reliable = true;
    o.frag_size = 100;
    ASSERT_EQ(0, f->setup(o));
    f->add_reader(0, 1, true);
    // One sample more than the history holds, so sequence number 1 is pushed out. The list
    // expected below is written for a depth of 3.
    for (uint32_t v = 0; v < WF_BIG_DEPTH + 1; ++v)
        f->submit(v, 500);
    ASSERT_EQ(std::vector<int64_t>({2, 3, 4}), f->history_sns());
    f->sent.clear();
    const submessage_nack_frag m = nack_frag(1, 1, 1, 2, {0, 1}, 1);
    writer_on_new_nack_frag(&f->w, &m, &f->remotes[0].pp);
    EXPECT_TRUE(frags(f->sent).empty());
    const auto g = wf_find(f->sent, GAP);
    ASSERT_EQ(1u, g.size());
    const wf_gap gap = wf_read_gap(g[0].first->bytes, g[0].second);
    EXPECT_EQ(1, gap.start);
    // A GAP covers start up to base - 1 plus the bits set, so start 1, base 2 and no bits declare
    // just sample 1 gone.
    EXPECT_EQ(2, gap.base);
    EXPECT_EQ(0u, gap.num_bits);
}

/* While a sample is still being paced only fragments that have left may be
 * repaired; an ACKNACK for it waits for the rest. */
TEST(WriterFrag, RepairsOfASampleStillGoingOutStopAtWhatHasLeft)
{
    auto f = std::make_unique<writer_fixture>();
    wf_opts o;
    o.big = true;
    o.reliable = true;
    o.hb_every = 100;
    ASSERT_EQ(0, f->setup(o));
    f->add_reader(0, 1, true);
    f->submit(1, WF_BIG_PAYLOAD);
    // The first fragment still to be sent; everything below it has left.
    const uint32_t next = f->w.frag_next;
    // Keeps next - 2 at 1 or more, the lowest valid fragment number.
    ASSERT_GT(next, 2u);
    f->sent.clear();
    // Asks for two fragments on each side of the limit: with next at 10 these are 8 to 11, and
    // only 8 and 9 may come back.
    const submessage_nack_frag m = nack_frag(1, 1, next - 2, 4, {0, 1, 2, 3}, 1);
    writer_on_new_nack_frag(&f->w, &m, &f->remotes[0].pp);
    EXPECT_EQ(std::vector<uint32_t>({next - 2, next - 1}), nums(frags(f->sent)));

    f->sent.clear();
    submessage_acknack a{};
    a.header.flags = 0x01 | FLAG_FINAL;
    a.reader_id = writer_fixture::reader_eid(1);
    // Base 1 with the first bit set reports sample 1 itself as missing.
    a.reader_sn_state.base = rtps_sn_from_int64(1);
    a.reader_sn_state.num_bits = 1;
    a.reader_sn_state.bitmap[0] = 0x80000000u;
    a.msg_count = 1;
    writer_on_new_acknack(&f->w, &a, &f->remotes[0].pp);
    EXPECT_TRUE(frags(f->sent).empty());
}

/* An ACKNACK for a fragmented sample: a reader that never asked for
 * fragments gets it whole; one that does gets its first datagram and asks
 * for the rest itself. */
TEST(WriterFrag, AcknackRepairOfAFragmentedSample)
{
    auto f = std::make_unique<writer_fixture>();
    wf_opts o;
    o.big = true;
    o.reliable = true;
    o.frag_size = 100;
    ASSERT_EQ(0, f->setup(o));
    f->add_reader(0, 1, true);
    f->submit(1, 1950);
    // Clears sent first, so the numbers returned belong to this one answer.
    auto acknack = [&](int32_t count) {
        submessage_acknack a{};
        a.header.flags = 0x01 | FLAG_FINAL;
        a.reader_id = writer_fixture::reader_eid(1);
        a.reader_sn_state.base = rtps_sn_from_int64(1);
        a.reader_sn_state.num_bits = 1;
        a.reader_sn_state.bitmap[0] = 0x80000000u;
        a.msg_count = count;
        f->sent.clear();
        writer_on_new_acknack(&f->w, &a, &f->remotes[0].pp);
        return nums(frags(f->sent));
    };
    std::vector<uint32_t> whole;
    for (uint32_t k = 1; k <= 20; ++k)
        whole.push_back(k);
    EXPECT_EQ(whole, acknack(1));

    // Its only purpose is to show the writer that this reader asks for fragments. What it resends
    // is dropped when acknack clears sent.
    const submessage_nack_frag m = nack_frag(1, 1, 7, 1, {0}, 1);
    writer_on_new_nack_frag(&f->w, &m, &f->remotes[0].pp);
    const std::vector<uint32_t> first = acknack(2);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(1u, first.front());
    EXPECT_LT(first.size(), 20u);
    // Datagrams with a HEARTBEAT are taken off the total, which assumes each one travels in a
    // datagram of its own.
    EXPECT_EQ(1u, f->sent.size() - wf_find(f->sent, HEARTBEAT).size()) << "one datagram";
}

} // namespace
