// test-labels: cross
/* Message receiver against recording consumers: what reaches which endpoint,
 * and what hostile messages never reach any. */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "log_capture.h"
#include "lumo/core/discovery/ptcp_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/messages/message_receiver.h"
#include "receiver_wire.h"
#include "test_config.h"

namespace
{

// The low part of each id is its entity number and the recorder prints readers by array index, so
// R1 shows up as r0 and R2 as r1. Writers and the reader ids of ACKNACK and NACK_FRAG are printed
// by number instead: W1 is w1, and R1 is r1 there.
const rtps_entity_id R1 = wire_eid(1, USER_DEFINED_READER_WITHOUT_KEY);
const rtps_entity_id R2 = wire_eid(2, USER_DEFINED_READER_WITH_KEY);
const rtps_entity_id W1 = wire_eid(1, USER_DEFINED_WRITER_WITHOUT_KEY);
// The entity number of a writer that neither reader is matched with. It is used with
// ENTITYID_UNKNOWN, where the reader has to be found through its writer.
const rtps_entity_id W7 = wire_eid(7, USER_DEFINED_WRITER_WITHOUT_KEY);
// The SPDP pair has entity number 1, the same as R1 and W1. Only the kind differs, so code that
// looked up endpoints by number alone would wrongly hand these submessages to reader 0.
const rtps_entity_id SPDP_R = wire_eid(1, BUILD_IN_READER_WITH_KEY);
const rtps_entity_id SPDP_W = wire_eid(1, BUILD_IN_WRITER_WITH_KEY);

struct recorder;
// The consumers are plain functions without a user argument, so they reach the running test's
// recorder through this pointer. SetUp points it at the fixture's recorder and TearDown clears it.
recorder* rec = nullptr;

/* Every consumer call as one line of text. */
struct recorder {
    // Not owned. It must be set before the first message, since both reader_idx and check_sender
    // go through it.
    test_config* cfg;
    // Events in call order. Tests compare the whole vector, so an extra, missing or reordered call
    // fails as well as a wrong field.
    std::vector<std::string> ev;
    // Return value of the built-in DATA consumer. With false the DATA goes on to the user readers,
    // which is why a "B-DATA" line is normally followed by a "DATA" line; with true it stops
    // there.
    bool builtin_consumes = false;
    /* What the built-in DATA consumer does to the sender's proxy. */
    enum { KEEP, DESTROY, CREATE } builtin_action = KEEP;
    bool sender_tracked = true; /* msg_sender pointed at the sender in every call */

    // Works by pointer difference, so r must be an element of cfg->readers. The result counts from
    // 0.
    int reader_idx(const reader* r) const
    {
        return (int)(r - cfg->readers);
    }
    // msg_sender must hold the address of the receiver's own proxy pointer, not a copy of its
    // value, so that it follows when the sender is looked up again. The flag is never set back to
    // true here, so one bad call anywhere in a test is still visible at its end.
    void check_sender(const message_receiver* mr)
    {
        if (cfg->ptcp.msg_sender != &const_cast<message_receiver*>(mr)->ptcp_proxy)
            sender_tracked = false;
    }
    void add(const std::string& s)
    {
        ev.push_back(s);
    }
};

// Declared separately to carry the format attribute, which lets the compiler check the arguments
// against the format string.
std::string str(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string str(const char* fmt, ...)
{
    // vsnprintf cuts a longer line off at 255 characters and still terminates it. The return
    // builds a std::string from the buffer, so nothing refers to the stack afterwards.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

// Declared ahead because on_builtin_data creates proxies and comes before the definition.
participant_proxy* make_proxy(participant* p, uint8_t tag);

// First stop of every DATA that passes the checks. It records the call, then optionally changes
// the set of known senders, as discovery would, while the receiver is still in the middle of the
// message.
bool on_builtin_data(message_receiver* mr, const submessage_data* d, const uint8_t*, uint16_t size)
{
    rec->check_sender(mr);
    // Recorded before the action below, because "known" reads a proxy pointer that DESTROY leaves
    // pointing at a released block.
    rec->add(str("B-DATA sn%lld n%u %s", (long long)rtps_sn_to_int64(&d->writer_sn), size,
                 mr->ptcp_proxy ? "known" : "unknown"));
    if (!rec->builtin_consumes) return false;
    // The null check counts when one message holds two DATA: the first destroys the sender, and
    // the second arrives with no proxy, so there is nothing left to destroy.
    if (rec->builtin_action == recorder::DESTROY && mr->ptcp_proxy) {
        ptcp_proxy_destroy(mr->ptcp_proxy);
    } else if (rec->builtin_action == recorder::CREATE) {
        participant_proxy* np = make_proxy(mr->ptcp, 0);
        // Takes over the prefix from the message header in place of the one make_proxy sets.
        // Otherwise a new lookup of this sender would not find the proxy.
        np->guid.prefix = mr->rtps_hdr.ptcp_guid_prefix;
    }
    return true;
}

// Records no line, so heartbeat cases list only the "HB" event of the reader. Returning false lets
// the heartbeat go on to the user readers.
bool on_builtin_hb(message_receiver* mr, const submessage_heartbeat*)
{
    rec->check_sender(mr);
    return false;
}

// Puts all fields of interest into one line. The nanoseconds are printed without leading zeros, so
// "ts7.9" means 7 s and 9 ns, not 7.9 s. The part after "e2e" is enable flag, length and CRC, the
// last two in hex.
void on_data(reader* r, reader_data* d)
{
    rec->add(str("DATA r%d w%u sn%lld n%u f%02x ts%d.%u e2e%d:%x/%x", rec->reader_idx(r),
                 rtps_entity_id_get_key(&d->writer_id), (long long)rtps_sn_to_int64(&d->sn),
                 d->size, d->data_flags, d->src_time.seconds, d->src_time.nanosec,
                 d->e2e_new->enable, d->e2e_new->length, d->e2e_new->crc));
    // Skipped for an empty sample, where data[size - 1] would index outside the payload. First and
    // last byte are enough to show a payload that starts or ends at the wrong place.
    if (d->size) rec->add(str("  payload %02x..%02x", d->data[0], d->data[d->size - 1]));
}

bool on_hb(reader* r, const submessage_heartbeat* hb, participant_proxy*)
{
    rec->add(str("HB r%d %lld..%lld c%d", rec->reader_idx(r),
                 (long long)rtps_sn_to_int64(&hb->first_sn),
                 (long long)rtps_sn_to_int64(&hb->last_sn), hb->msg_count));
    return true;
}

// Prints only the first bitmap word, which is enough for the GAP cases here as they deliver at
// most 3 bits.
bool on_gap(reader* r, const submessage_gap* g, participant_proxy*)
{
    rec->add(str("GAP r%d %lld base%lld bits%u %08x", rec->reader_idx(r),
                 (long long)rtps_sn_to_int64(&g->gap_start),
                 (long long)rtps_sn_to_int64(&g->gap_list.base), g->gap_list.num_bits,
                 g->gap_list.bitmap[0]));
    return true;
}

// Names the reader the submessage came from, not the writer it was sent to. The second bitmap word
// is printed to show the masking beyond bit 32, and the count shows that the parser stepped over
// the right number of words to reach it.
void on_acknack(writer*, const submessage_acknack* a, participant_proxy*)
{
    const rtps_sn_set& s = a->reader_sn_state;
    rec->add(str("ACKNACK r%u base%lld bits%u %08x %08x c%d", rtps_entity_id_get_key(&a->reader_id),
                 (long long)rtps_sn_to_int64(&s.base), s.num_bits, s.bitmap[0], s.bitmap[1],
                 a->msg_count));
}

void on_record(reader*, message_processing_info*, const uint8_t*, uint16_t size)
{
    rec->add(str("  record n%u", size));
}

// Shared by the built-in and the user consumer, so the same fragment must give the same text from
// both apart from the leading name.
void frag_line(const char* who, const submessage_data_frag* f)
{
    rec->add(str("%s w%u sn%lld frag%u+%u size%u of%u", who, rtps_entity_id_get_key(&f->writer_id),
                 (long long)rtps_sn_to_int64(&f->writer_sn), f->fragment_starting_num,
                 f->fragments_in_submessage, f->fragment_size, f->sample_size));
}

bool on_builtin_frag(message_receiver* mr, const submessage_data_frag* f, const data_body* body)
{
    (void)body;
    rec->check_sender(mr);
    frag_line("B-FRAG", f);
    return false;
}

void on_frag(reader* r, const reader_frag* f)
{
    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // stays valid for the whole call to frag_line.
    frag_line(str("FRAG r%d", rec->reader_idx(r)).c_str(), f->df);
    rec->add(str("  bytes n%u", f->size));
}

bool on_hb_frag(reader* r, const submessage_heartbeat_frag* h, participant_proxy*)
{
    rec->add(str("HBFRAG r%d w%u sn%lld last%u c%d", rec->reader_idx(r),
                 rtps_entity_id_get_key(&h->writer_id), (long long)rtps_sn_to_int64(&h->writer_sn),
                 h->last_fragment_num, h->count));
    return true;
}

void on_nack_frag(writer*, const submessage_nack_frag* n, participant_proxy*)
{
    const frag_number_set& s = n->fragment_number_state;
    rec->add(str("NACK_FRAG r%u sn%lld base%u bits%u %08x %08x c%d",
                 rtps_entity_id_get_key(&n->reader_id), (long long)rtps_sn_to_int64(&n->writer_sn),
                 s.base, s.num_bits, s.bitmap[0], s.bitmap[1], n->count));
}

// Initialized by position, so the order must match the fields of msg_recv_ops. A field added or
// moved there needs the same change here, or a consumer with a matching signature could land in
// the wrong slot.
const msg_recv_ops ops = {
    on_builtin_data, on_builtin_hb, nullptr,   nullptr,         on_data, on_hb,      on_gap,
    on_acknack,      nullptr,       on_record, on_builtin_frag, on_frag, on_hb_frag, on_nack_frag,
};

// Creates a remote participant in p whose prefix starts with 0xAA and ends with tag. The first
// byte keeps it apart from p's own prefix, which is filled with 0x11. Returns null when no proxy
// can be created.
participant_proxy* make_proxy(participant* p, uint8_t tag)
{
    participant_proxy* proxy = ptcp_proxy_create(p, false);
    if (proxy == nullptr) return nullptr;
    proxy->ptcp = p;
    proxy->guid.prefix.id[0] = 0xAA;
    proxy->guid.prefix.id[11] = tag;
    proxy->lease_duration = {100, 0};
    return proxy;
}

// Sets up one participant with one known peer for each test. Messages are built with from_peer,
// fed in with run, and the resulting calls are read from r.ev.
class MessageReceiver : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        cfg = test_config_make();
        p = &cfg->ptcp;
        // Fatal assertions, so a failed setup keeps the test body from running with a half-built
        // participant.
        ASSERT_EQ(0, lumo_timer_init(p, LUMO_TIMER_DEFAULT_RESOLUTION));
        ASSERT_EQ(0, mem_pool_reset(&p->proxies));
        // Must differ from the peer's prefix: run discards messages that carry the participant's
        // own prefix, and the peer's would then never be processed.
        memset(p->guid_prefix.id, 0x11, GUID_PREFIX_SIZE);
        peer = make_proxy(p, 1);
        ASSERT_NE(nullptr, peer);
        r.cfg = cfg.get();
        rec = &r;
    }
    void TearDown() override
    {
        // The recorder dies with the fixture, so the pointer must not outlive the test.
        rec = nullptr;
    }

    // Starts a message with the peer's prefix, so the sender is found and reported as "known". The
    // vendor id matters for INFO_TS and INFO_E2E, which are treated differently when they come
    // from another vendor.
    wire_msg from_peer(uint8_t v0 = LUMO_VENDOR_ID_HIGH, uint8_t v1 = LUMO_VENDOR_ID_LOW)
    {
        wire_msg m;
        m.header(peer->guid.prefix, v0, v1);
        return m;
    }
    /* Runs an exact-size copy, so any over-read shows under the sanitizer. */
    bool run(const wire_msg& m, bool discard_own = true)
    {
        std::vector<uint8_t> copy(m.b);
        return ptcp_recv_process(&ops, p, copy.data(), (uint16_t)copy.size(), discard_own);
    }

    // Owns the participant; p and the recorder's cfg point into it.
    std::unique_ptr<test_config> cfg;
    participant* p = nullptr;
    // Points to a released proxy once a test has let the built-in consumer destroy the sender.
    // from_peer must not be called after that, as it reads the prefix through this pointer.
    participant_proxy* peer = nullptr;
    recorder r;
};

using events = std::vector<std::string>;
// All parts differ, so a wrong payload offset is visible: the full payload prints as 00..a4 with
// n8, and one starting 4 bytes later as a1..a4 with n4.
const std::vector<uint8_t> PL = {0x00, 0x01, 0x00, 0x00, 0xA1, 0xA2, 0xA3, 0xA4};

TEST_F(MessageReceiver, SubmessagesReachTheirConsumers)
{
    // Sequence number 0x100000002 has different high and low words, so swapped words or a wrong
    // byte order cannot give 4294967298. Bitmaps count from the top bit and are cut to num_bits:
    // 33 bits of ones give ffffffff 80000000, and 3 bits give e0000000.
    struct {
        const char* what;
        // A captureless lambda converts to this plain pointer. Each case is thus built on a fresh
        // header when it runs, but it can use only its argument and the constants of this file.
        wire_msg (*body)(wire_msg);
        bool result;
        events ev;
    } const cases[] = {
        {"DATA to reader 1",
         [](wire_msg m) { return m.data(R1, W1, 5, PL); },
         true,
         {"B-DATA sn5 n8 known", "DATA r0 w1 sn5 n8 f05 ts0.0 e2e0:0/0", "  payload 00..a4",
          "  record n8"}},
        {"DATA big-endian",
         [](wire_msg m) { return m.data(R2, W1, 0x100000002LL, PL, false); },
         true,
         {"B-DATA sn4294967298 n8 known", "DATA r1 w1 sn4294967298 n8 f04 ts0.0 e2e0:0/0",
          "  payload 00..a4", "  record n8"}},
        {"HEARTBEAT big-endian",
         [](wire_msg m) { return m.heartbeat(R1, W1, 1, 9, 3, false); },
         true,
         {"HB r0 1..9 c3"}},
        {"ACKNACK 33 bits: 2 words, count behind them",
         [](wire_msg m) { return m.acknack(R1, W1, 4, 33, 0xFFFFFFFF, 7); },
         true,
         {"ACKNACK r1 base4 bits33 ffffffff 80000000 c7"}},
        {"NACK_FRAG 33 bits: 2 words, count behind them",
         [](wire_msg m) { return m.nack_frag(R1, W1, 9, 3, 33, 0xFFFFFFFF, 5); },
         true,
         {"NACK_FRAG r1 sn9 base3 bits33 ffffffff 80000000 c5"}},
        {"NACK_FRAG big-endian",
         [](wire_msg m) { return m.nack_frag(R1, W1, 0x100000002LL, 1, 8, 0xA5000000, 2, false); },
         true,
         {"NACK_FRAG r1 sn4294967298 base1 bits8 a5000000 00000000 c2"}},
        {"ACKNACK big-endian 256 bits",
         [](wire_msg m) { return m.acknack(R1, W1, 4, 256, 0x01020304, 2, false); },
         true,
         {"ACKNACK r1 base4 bits256 01020304 01020304 c2"}},
        {"GAP 3 bits",
         [](wire_msg m) { return m.gap(R1, W1, 3, 5, 3, 0xFFFFFFFF); },
         true,
         {"GAP r0 3 base5 bits3 e0000000"}},
        {"GAP big-endian",
         [](wire_msg m) { return m.gap(R2, W1, 3, 5, 0, 0, false); },
         true,
         {"GAP r1 3 base5 bits0 00000000"}},
        {"unknown id between two DATA",
         [](wire_msg m) { return m.data(R1, W1, 1, PL).other(0x80, 12).data(R1, W1, 2, PL); },
         true,
         {"B-DATA sn1 n8 known", "DATA r0 w1 sn1 n8 f05 ts0.0 e2e0:0/0", "  payload 00..a4",
          "  record n8", "B-DATA sn2 n8 known", "DATA r0 w1 sn2 n8 f05 ts0.0 e2e0:0/0",
          "  payload 00..a4", "  record n8"}},
        {"inline QoS: payload at 8 + octetsToInlineQos",
         [](wire_msg m) { return m.data(R1, W1, 1, PL, true, 0x06, 20); },
         true,
         {"B-DATA sn1 n4 known", "DATA r0 w1 sn1 n4 f07 ts0.0 e2e0:0/0", "  payload a1..a4",
          "  record n4"}},
        {"D flag clear: settled, no bytes, no inline QoS",
         [](wire_msg m) { return m.data(R1, W1, 4, PL, true, 0x02); },
         true,
         {"B-DATA sn4 n8 known", "DATA r0 w1 sn4 n0 f01 ts0.0 e2e0:0/0"}},
        {"key-only DATA: settled, no bytes",
         [](wire_msg m) { return m.data(R1, W1, 4, PL, true, 0x08); },
         true,
         {"B-DATA sn4 n8 known", "DATA r0 w1 sn4 n0 f09 ts0.0 e2e0:0/0"}},
        {"DATA_FRAG: its header only",
         [](wire_msg m) { return m.data_frag(R1, W1, 2, 1, 1, 16, 76, PL); },
         true,
         {"B-FRAG w1 sn2 frag1+1 size16 of76", "FRAG r0 w1 sn2 frag1+1 size16 of76", "  bytes n8"}},
        {"DATA_FRAG big-endian, last fragment, inline QoS skipped",
         [](wire_msg m) {
             // A sample of 76 bytes in fragments of 16 has five: four cover 64 bytes and the fifth
             // the remaining 12. Number 5 is therefore the last one allowed, and number 6 is
             // rejected in the malformed cases.
             return m.data_frag(R2, W1, 0x100000002LL, 5, 1, 16, 76, {1, 0, 0, 0, 0xA1, 0xA2},
                                false, 28);
         },
         true,
         {"B-FRAG w1 sn4294967298 frag5+1 size16 of76",
          "FRAG r1 w1 sn4294967298 frag5+1 size16 of76", "  bytes n6"}},
        {"HEARTBEAT_FRAG: both byte orders",
         [](wire_msg m) {
             // The byte order flag belongs to each submessage, so two orders in one message must
             // not influence each other.
             return m.heartbeat_frag(R1, W1, 7, 12, 3).heartbeat_frag(R2, W1, 8, 1, 4, false);
         },
         true,
         {"HBFRAG r0 w1 sn7 last12 c3", "HBFRAG r1 w1 sn8 last1 c4"}},
        {"HEARTBEAT_FRAG of number 0, of fragment 0, or cut short: dropped",
         [](wire_msg m) {
             // Three different faults in one message. Each is dropped on its own and the walk goes
             // on, hence the result true with no event.
             return m.heartbeat_frag(R1, W1, 0, 12, 3)
                 .heartbeat_frag(R1, W1, 7, 0, 4)
                 .heartbeat_frag(R1, W1, 7, 5, 5, true, 20);
         },
         true,
         {}},
        {"reader id of a built-in kind is no user reader's",
         [](wire_msg m) { return m.data(SPDP_R, SPDP_W, 1, PL).heartbeat(SPDP_R, W1, 1, 1, 1); },
         true,
         {"B-DATA sn1 n8 known"}},
        {"ACKNACK for a built-in writer is no user writer's",
         [](wire_msg m) { return m.acknack(R1, SPDP_W, 1, 0, 0, 1); },
         true,
         {}},
        {"reader number with no reader",
         [](wire_msg m) { return m.heartbeat(wire_eid(3, 4), W1, 1, 1, 1); },
         true,
         {}},
        {"ENTITYID_UNKNOWN and no reader has the writer",
         [](wire_msg m) { return m.heartbeat(ENTITYID_UNKNOWN, W7, 1, 1, 1); },
         true,
         {}},
    };
    for (const auto& c : cases) {
        // The recorder is shared by all cases, so events of the previous one must go first.
        r.ev.clear();
        EXPECT_EQ(c.result, run(c.body(from_peer()))) << c.what;
        EXPECT_EQ(c.ev, r.ev) << c.what;
    }
    // Checked once after the loop, which covers the built-in calls of all cases because the flag
    // keeps a failure.
    EXPECT_TRUE(r.sender_tracked);
    // During processing it points into the message receiver, so it must be cleared before the call
    // returns.
    EXPECT_EQ(nullptr, p->msg_sender);
}

TEST_F(MessageReceiver, MalformedSubmessagesAreDropped)
{
    // A malformed submessage must reach no consumer, and well-formed ones before and after it must
    // still arrive. Several cases therefore put a good DATA or HEARTBEAT next to the bad one.
    struct {
        const char* what;
        wire_msg (*body)(wire_msg);
        // False where the message ends in fewer bytes than the 4 of a submessage header; a
        // submessage dropped for its content alone leaves it true. A HEARTBEAT body has 28 bytes:
        // claiming 27 leaves one byte over and gives false, claiming 32 runs past the end and
        // gives true.
        bool result;
        events ev;
    } const cases[] = {
        {"DATA body 19, one byte left behind it: false",
         [](wire_msg m) { return m.data(R1, W1, 1, {}, true, 4, 16, 19); },
         false,
         {}},
        {"DATA claims 4 bytes past the end",
         [](wire_msg m) { return m.data(R1, W1, 1, PL, true, 4, 16, 32); },
         true,
         {}},
        {"DATA claims too little: no payload, then its bytes as an unknown submessage",
         [](wire_msg m) {
             // The body has 20 fixed bytes and 8 of payload but claims only 20, so the DATA is
             // empty. The walk continues inside the payload and reads id 0x80, flags 1 and length
             // 4; the remaining 4 bytes are its body and end the message exactly.
             return m.data(R1, W1, 1, {0x80, 1, 4, 0, 0, 0, 0, 0}, true, 4, 16, 20);
         },
         true,
         {"B-DATA sn1 n0 known", "DATA r0 w1 sn1 n0 f05 ts0.0 e2e0:0/0"}},
        {"octetsToInlineQos past the submessage",
         [](wire_msg m) { return m.data(R1, W1, 1, PL, true, 4, 29); },
         true,
         {}},
        {"octetsToInlineQos inside the fixed part",
         [](wire_msg m) { return m.data(R1, W1, 1, PL, true, 4, 12); },
         true,
         {}},
        {"DATA_FRAG body 31, one byte left behind it: false",
         [](wire_msg m) { return m.data_frag(R1, W1, 1, 1, 1, 16, 76, {}, true, 28, 31); },
         false,
         {}},
        {"DATA_FRAG claims 4 bytes past the end",
         [](wire_msg m) { return m.data_frag(R1, W1, 1, 1, 1, 16, 76, PL, true, 28, 44); },
         true,
         {}},
        {"DATA_FRAG octetsToInlineQos inside the fragment fields",
         [](wire_msg m) { return m.data_frag(R1, W1, 1, 1, 1, 16, 76, PL, true, 24); },
         true,
         {}},
        {"DATA_FRAG octetsToInlineQos past the submessage",
         [](wire_msg m) { return m.data_frag(R1, W1, 1, 1, 1, 16, 76, PL, true, 37); },
         true,
         {}},
        {"DATA_FRAG fragment number 0",
         [](wire_msg m) { return m.data_frag(R1, W1, 1, 0, 1, 16, 76, PL); },
         true,
         {}},
        {"DATA_FRAG no fragments in it",
         [](wire_msg m) { return m.data_frag(R1, W1, 1, 1, 0, 16, 76, PL); },
         true,
         {}},
        {"DATA_FRAG fragment size 0",
         [](wire_msg m) { return m.data_frag(R1, W1, 1, 1, 1, 0, 76, PL); },
         true,
         {}},
        {"DATA_FRAG sample size 0",
         [](wire_msg m) { return m.data_frag(R1, W1, 1, 1, 1, 16, 0, PL); },
         true,
         {}},
        {"DATA_FRAG first fragment behind the sample's end",
         [](wire_msg m) { return m.data_frag(R1, W1, 1, 6, 1, 16, 76, PL); },
         true,
         {}},
        {"DATA_FRAG largest numbers: no overflow into the sample",
         [](wire_msg m) {
             // The fragment would start at (0xFFFFFFFF - 1) * 0xFFFF. In 32 bits that wraps to
             // 4294836226, just below the sample size of 4294967295, and would look valid. The
             // case fails unless the check is done without wrapping.
             return m.data_frag(R1, W1, 1, 0xFFFFFFFF, 0xFFFF, 0xFFFF, 0xFFFFFFFF, PL);
         },
         true,
         {}},
        {"malformed DATA_FRAG, then a DATA: the DATA arrives",
         [](wire_msg m) { return m.data_frag(R1, W1, 1, 0, 1, 16, 76, PL).data(R1, W1, 2, PL); },
         true,
         {"B-DATA sn2 n8 known", "DATA r0 w1 sn2 n8 f05 ts0.0 e2e0:0/0", "  payload 00..a4",
          "  record n8"}},
        {"HEARTBEAT body 27",
         [](wire_msg m) { return m.heartbeat(R1, W1, 1, 2, 1, true, 27); },
         false,
         {}},
        {"HEARTBEAT claims past the end",
         [](wire_msg m) { return m.heartbeat(R1, W1, 1, 2, 1, true, 32); },
         true,
         {}},
        {"ACKNACK body 23",
         [](wire_msg m) { return m.acknack(R1, W1, 1, 0, 0, 1, true, 23); },
         false,
         {}},
        {"ACKNACK 33 bits but one word",
         [](wire_msg m) { return m.acknack(R1, W1, 1, 33, 0, 1, true, -1, 1); },
         true,
         {}},
        {"ACKNACK 257 bits", [](wire_msg m) { return m.acknack(R1, W1, 1, 257, 0, 1); }, true, {}},
        {"ACKNACK 2^32-1 bits",
         [](wire_msg m) { return m.acknack(R1, W1, 1, 0xFFFFFFFF, 0, 1, true, -1, 8); },
         true,
         {}},
        {"ACKNACK negative base",
         [](wire_msg m) { return m.acknack(R1, W1, -5, 0, 0, 1); },
         true,
         {}},
        {"NACK_FRAG body 27",
         [](wire_msg m) { return m.nack_frag(R1, W1, 1, 1, 0, 0, 1, true, 27); },
         false,
         {}},
        {"NACK_FRAG claims past the end",
         [](wire_msg m) { return m.nack_frag(R1, W1, 1, 1, 0, 0, 1, true, 32); },
         true,
         {}},
        {"NACK_FRAG 33 bits but one word",
         [](wire_msg m) { return m.nack_frag(R1, W1, 1, 1, 33, 0, 1, true, -1, 1); },
         true,
         {}},
        {"NACK_FRAG 257 bits",
         [](wire_msg m) { return m.nack_frag(R1, W1, 1, 1, 257, 0, 1); },
         true,
         {}},
        {"NACK_FRAG 2^32-1 bits",
         [](wire_msg m) { return m.nack_frag(R1, W1, 1, 1, 0xFFFFFFFF, 0, 1, true, -1, 8); },
         true,
         {}},
        {"NACK_FRAG fragment base 0",
         [](wire_msg m) { return m.nack_frag(R1, W1, 1, 0, 8, 0xFF000000, 1); },
         true,
         {}},
        {"NACK_FRAG for a built-in writer",
         [](wire_msg m) {
             // Well formed apart from its target, so the empty event list shows that the writer's
             // built-in kind keeps it away from on_nack_frag.
             return m.nack_frag(wire_eid(3, BUILD_IN_READER_WITH_KEY),
                                wire_eid(3, BUILD_IN_WRITER_WITH_KEY), 1, 1, 8, 0xFF000000, 1);
         },
         true,
         {}},
        {"malformed NACK_FRAG, then a DATA: the DATA arrives",
         [](wire_msg m) { return m.nack_frag(R1, W1, 1, 0, 8, 0, 1).data(R1, W1, 2, PL); },
         true,
         {"B-DATA sn2 n8 known", "DATA r0 w1 sn2 n8 f05 ts0.0 e2e0:0/0", "  payload 00..a4",
          "  record n8"}},
        {"GAP body 27", [](wire_msg m) { return m.gap(R1, W1, 1, 2, 0, 0, true, 27); }, false, {}},
        {"GAP 64 bits but body for one word",
         [](wire_msg m) { return m.gap(R1, W1, 1, 2, 64, 0, true, 32); },
         true,
         {}},
        {"GAP 257 bits", [](wire_msg m) { return m.gap(R1, W1, 1, 2, 257, 0); }, true, {}},
        {"INFO_E2E body 7",
         [](wire_msg m) {
             // Length and CRC take 8 bytes. With one missing, neither may be used: the DATA behind
             // it still arrives, but with e2e0:0/0 and not with length 8.
             return m.raw(INFO_E2E, 1, {8, 0, 0, 0, 1, 2, 3}).data(R1, W1, 1, PL);
         },
         true,
         {"B-DATA sn1 n8 known", "DATA r0 w1 sn1 n8 f05 ts0.0 e2e0:0/0", "  payload 00..a4",
          "  record n8"}},
        {"INFO_TS body 7: no time",
         [](wire_msg m) {
             // Also one byte short of its 8. The 5 seconds are complete in the message but must
             // not be taken alone, so the DATA shows ts0.0.
             return m.raw(INFO_TS, 1, {5, 0, 0, 0, 6, 0, 0}).data(R1, W1, 1, PL);
         },
         true,
         {"B-DATA sn1 n8 known", "DATA r0 w1 sn1 n8 f05 ts0.0 e2e0:0/0", "  payload 00..a4",
          "  record n8"}},
        {"length 0xFFFC ends the walk",
         [](wire_msg m) { return m.other(0x80, 0, 0xFFFC).data(R1, W1, 1, PL); },
         true,
         {}},
        {"last submessage header cut short: false, earlier ones handled",
         [](wire_msg m) { return m.heartbeat(R1, W1, 1, 2, 1).u8(0x07).u8(0x01); },
         false,
         {"HB r0 1..2 c1"}},
        {"length 0 stretches a DATA to the end",
         [](wire_msg m) { return m.data(R1, W1, 9, PL, true, 4, 16, 0); },
         true,
         {"B-DATA sn9 n8 known", "DATA r0 w1 sn9 n8 f05 ts0.0 e2e0:0/0", "  payload 00..a4",
          "  record n8"}},
    };
    for (const auto& c : cases) {
        r.ev.clear();
        // Result and events are checked separately, since a message can return false after earlier
        // submessages were delivered, as with the HEARTBEAT before a cut header.
        EXPECT_EQ(c.result, run(c.body(from_peer()))) << c.what;
        EXPECT_EQ(c.ev, r.ev) << c.what;
    }
}

/* A stream of malformed submessages: counted in the participant that
 * received them, the first logged with its own line, the rest summed up at
 * most once a second; a lone one after a quiet second gets its own line. */
TEST_F(MessageReceiver, FaultsOfAStreamAreCountedAndLoggedAtALimitedRate)
{
    // Both sets are cleared, the participant's and the program's, which null stands for. The
    // absolute counts below depend on starting from 0.
    rx_faults_reset(&p->rx_faults);
    rx_faults_reset(nullptr);
    logcap::clear();
    // Two faults a round, 1000 in all. ACKNACK and GAP both exceed 256 bits and count as the same
    // kind, so they share one counter and one log limit.
    for (int i = 0; i < 500; ++i) {
        run(from_peer().acknack(R1, W1, 1, 257, 0, 1));
        run(from_peer().gap(R1, W1, 1, 2, 300, 0));
    }
    EXPECT_EQ(logcap::texts(), std::vector<std::string>{"bitmap info error!"});
    EXPECT_EQ(1000u, rx_faults_count(&p->rx_faults, RX_FAULT_BITMAP));
    // A fault counted here would mean the receiver had not selected the participant's set while it
    // parsed the message.
    EXPECT_EQ(0u, rx_faults_count(nullptr, RX_FAULT_BITMAP)) << "none in the program's set";
    lumo_drop_stat d;
    ASSERT_EQ(0, ptcp_get_drop_stats(p, &d));
    // The participant's drop statistics must report the same faults as the counter read directly.
    EXPECT_EQ(1000u, d.bad_submessages);

    logcap::clear();
    rx_faults_flush(&p->rx_faults);
    EXPECT_TRUE(logcap::empty()) << "within the second: " << logcap::dump();
    // Moves the last log time back by one period, which lets the second pass without a sleep.
    p->rx_faults.rec[RX_FAULT_BITMAP].last_ms -= LUMO_LOG_LIMIT_PERIOD_MS;
    rx_faults_flush(&p->rx_faults);
    // The first flush reports the 999 faults that got no line of their own. The second has nothing
    // new to report and must stay silent.
    rx_faults_flush(&p->rx_faults);
    EXPECT_EQ(logcap::texts(),
              std::vector<std::string>{
                  "sequence number sets over 256 bits dropped: 999 more (1000 in all)"});

    logcap::clear();
    // Needed again because the summary also counts as logging and restarted the period. With
    // nothing left to sum up, the next fault is logged with its own line.
    p->rx_faults.rec[RX_FAULT_BITMAP].last_ms -= LUMO_LOG_LIMIT_PERIOD_MS;
    run(from_peer().acknack(R1, W1, 1, 257, 0, 1));
    EXPECT_EQ(logcap::texts(), std::vector<std::string>{"bitmap info error!"});
    /* Parsed outside any participant's receive work: the program's set. */
    EXPECT_EQ(nullptr, rx_faults_current());
}

// INFO_TS and INFO_E2E apply to the DATA behind them, up to the next one of their kind or the end
// of the message. The DATA here are empty, so each gives a single "DATA" line.
TEST_F(MessageReceiver, TimeAndE2eScopeWithinOneMessage)
{
    struct {
        const char* what;
        wire_msg (*body)(wire_msg);
        events ev;
    } const cases[] = {
        {"INFO_TS, DATA, DATA: both timed",
         [](wire_msg m) { return m.info_ts(7, 9).data(R1, W1, 1, {}).data(R1, W1, 2, {}); },
         {"DATA r0 w1 sn1 n0 f05 ts7.9 e2e0:0/0", "DATA r0 w1 sn2 n0 f05 ts7.9 e2e0:0/0"}},
        {"DATA, INFO_TS (big-endian), DATA: only the second",
         [](wire_msg m) { return m.data(R1, W1, 1, {}).info_ts(7, 9, false).data(R1, W1, 2, {}); },
         {"DATA r0 w1 sn1 n0 f05 ts0.0 e2e0:0/0", "DATA r0 w1 sn2 n0 f05 ts7.9 e2e0:0/0"}},
        {"INFO_TS with I flag clears the time",
         [](wire_msg m) {
             // The invalidate form must reset the stored time. Merely ignoring it would leave 7.9
             // on the second DATA.
             return m.info_ts(7, 9).data(R1, W1, 1, {}).info_ts_invalidate().data(R1, W1, 2, {});
         },
         {"DATA r0 w1 sn1 n0 f05 ts7.9 e2e0:0/0", "DATA r0 w1 sn2 n0 f05 ts0.0 e2e0:0/0"}},
        {"INFO_E2E before two DATA, full 32-bit length",
         [](wire_msg m) {
             // The length needs more than 16 bits, so a parser that cut it to 16 would report 5
             // and not 10005.
             return m.e2e(0x10005, 0xDEADBEEF).data(R1, W1, 1, {}).data(R1, W1, 2, {});
         },
         {"DATA r0 w1 sn1 n0 f05 ts0.0 e2e1:10005/deadbeef",
          "DATA r0 w1 sn2 n0 f05 ts0.0 e2e1:10005/deadbeef"}},
        {"INFO_E2E big-endian",
         [](wire_msg m) { return m.e2e(12, 0x01020304, false).data(R1, W1, 1, {}); },
         {"DATA r0 w1 sn1 n0 f05 ts0.0 e2e1:c/1020304"}},
    };
    for (const auto& c : cases) {
        r.ev.clear();
        wire_msg m = c.body(from_peer());
        EXPECT_TRUE(run(m)) << c.what;
        std::vector<std::string> got;
        for (const auto& e : r.ev)
            if (e.rfind("DATA", 0) == 0) got.push_back(e);
        EXPECT_EQ(c.ev, got) << c.what;
    }

    /* Nothing carries over into the next message. */
    r.ev.clear();
    // The last case in the loop left an E2E length and CRC behind, and earlier ones a time. A new
    // message must start with neither.
    EXPECT_TRUE(run(from_peer().data(R1, W1, 3, {})));
    EXPECT_EQ(events({"B-DATA sn3 n0 known", "DATA r0 w1 sn3 n0 f05 ts0.0 e2e0:0/0"}), r.ev);
}

/* Other vendors send the sub-second part in 2^-32 s; ours is nanoseconds. */
TEST_F(MessageReceiver, ForeignInfoTsFractionBecomesNanoseconds)
{
    // Nanoseconds are frac * 10^9 / 2^32, rounded down: 0x40000000 gives 250000000. 0xFFFFFFFF
    // gives 999999999, where rounding up would yield a full second, and 1 gives 0. Within the own
    // vendor the value passes unchanged, even 0x80000000, which is 2147483648 and more than a
    // second.
    struct {
        const char* what;
        uint8_t v0, v1;
        int32_t sec;
        uint32_t frac;
        const char* ev;
    } const cases[] = {
        {"own vendor: taken as nanoseconds", LUMO_VENDOR_ID_HIGH, LUMO_VENDOR_ID_LOW, 5,
         0x80000000u, "DATA r0 w1 sn1 n0 f05 ts5.2147483648 e2e0:0/0"},
        {"foreign half second", 0x01, 0x10, 5, 0x80000000u,
         "DATA r0 w1 sn1 n0 f05 ts5.500000000 e2e0:0/0"},
        {"foreign quarter second", 0x01, 0x0F, 1797306486, 0x40000000u,
         "DATA r0 w1 sn1 n0 f05 ts1797306486.250000000 e2e0:0/0"},
        {"foreign largest fraction stays below a second", 0x01, 0x10, 3, 0xFFFFFFFFu,
         "DATA r0 w1 sn1 n0 f05 ts3.999999999 e2e0:0/0"},
        {"foreign smallest fraction rounds to nothing", 0x01, 0x10, 3, 1,
         "DATA r0 w1 sn1 n0 f05 ts3.0 e2e0:0/0"},
    };
    for (const auto& c : cases) {
        r.ev.clear();
        EXPECT_TRUE(run(from_peer(c.v0, c.v1).info_ts(c.sec, c.frac).data(R1, W1, 1, {})))
            << c.what;
        std::vector<std::string> got;
        for (const auto& e : r.ev)
            if (e.rfind("DATA", 0) == 0) got.push_back(e);
        EXPECT_EQ(events({c.ev}), got) << c.what;
    }
}

TEST_F(MessageReceiver, VendorAndDestinationScoping)
{
    // Neither the participant's own prefix nor the peer's, so it serves both as a foreign
    // destination and as an unknown source.
    rtps_guid_prefix other;
    memset(other.id, 0x22, GUID_PREFIX_SIZE);
    const rtps_guid_prefix own = p->guid_prefix;
    struct {
        const char* what;
        // Holds the finished message and not a lambda, because the cases use the local prefixes,
        // which a captureless lambda cannot reach.
        wire_msg m;
        events ev;
    } const cases[] = {
        {"INFO_E2E from a foreign vendor is an unknown submessage",
         from_peer(0x01, 0x10).e2e(8, 1).data(R1, W1, 1, {}),
         {"DATA r0 w1 sn1 n0 f05 ts0.0 e2e0:0/0"}},
        {"INFO_DST to another participant skips the rest",
         from_peer()
             .data(R1, W1, 1, {})
             .info_dst(other)
             .data(R1, W1, 2, {})
             .heartbeat(R1, W1, 1, 2, 1),
         {"DATA r0 w1 sn1 n0 f05 ts0.0 e2e0:0/0"}},
        {"INFO_DST to this participant",
         from_peer().info_dst(own).data(R1, W1, 1, {}),
         {"DATA r0 w1 sn1 n0 f05 ts0.0 e2e0:0/0"}},
        {"INFO_DST back to unknown resumes",
         from_peer()
             .info_dst(other)
             .data(R1, W1, 1, {})
             .info_dst(GUIDPREFIX_UNKNOWN)
             .data(R1, W1, 2, {}),
         {"DATA r0 w1 sn2 n0 f05 ts0.0 e2e0:0/0"}},
        {"INFO_SRC of an unknown participant: its submessages are dropped",
         from_peer().info_src(other).data(R1, W1, 1, {}).heartbeat(R1, W1, 1, 2, 1),
         {}},
    };
    for (const auto& c : cases) {
        r.ev.clear();
        EXPECT_TRUE(run(c.m)) << c.what;
        std::vector<std::string> got;
        for (const auto& e : r.ev)
            if (e.rfind("B-", 0) != 0) got.push_back(e);
        EXPECT_EQ(c.ev, got) << c.what;
    }
}

// Covers the checks made before any submessage is read: header length, protocol version, own
// prefix and null arguments.
TEST_F(MessageReceiver, HeaderChecksAndOwnMessages)
{
    wire_msg own;
    own.header(p->guid_prefix).data(R1, W1, 1, {});
    const wire_msg hdr = from_peer();
    struct {
        const char* what;
        // Raw bytes, since one case cuts the 20-byte header to 19. These cases bypass run, which
        // takes a whole wire_msg.
        std::vector<uint8_t> bytes;
        bool discard_own;
        bool result;
        // The count alone tells the cases apart: an accepted empty DATA from the peer gives 2
        // events, one from the built-in consumer and one from the reader.
        size_t events;
    } cases[] = {
        {"19 bytes", std::vector<uint8_t>(hdr.b.begin(), hdr.b.begin() + 19), true, false, 0},
        {"header alone", from_peer().b, true, true, 0},
        {"version 1.0", wire_msg().header(peer->guid.prefix, 1, 2, 1, 0).data(R1, W1, 1, {}).b,
         true, false, 0},
        {"version 2.5", wire_msg().header(peer->guid.prefix, 1, 2, 2, 5).data(R1, W1, 1, {}).b,
         true, true, 2},
        {"own echo", own.b, true, false, 0},
        {"own on the local channel", own.b, false, true, 1}, /* built-in only: no proxy */
    };
    for (auto& c : cases) {
        r.ev.clear();
        EXPECT_EQ(c.result, ptcp_recv_process(&ops, p, c.bytes.data(), (uint16_t)c.bytes.size(),
                                              c.discard_own))
            << c.what;
        EXPECT_EQ(c.events, r.ev.size()) << c.what;
    }
    // In each of these three calls one pointer is null. The length is exactly one header and own
    // messages are allowed, so neither a short message nor the own prefix can be the reason for
    // the refusal.
    EXPECT_FALSE(ptcp_recv_process(&ops, nullptr, own.b.data(), 20, false));
    EXPECT_FALSE(ptcp_recv_process(&ops, p, nullptr, 20, false));
    EXPECT_FALSE(ptcp_recv_process(nullptr, p, own.b.data(), 20, false));
    // The entry point without a consumer table must accept a plain message too. The 52 bytes are
    // 20 of message header, 4 of submessage header and 28 of HEARTBEAT body.
    EXPECT_TRUE(msg_recv_process(p, from_peer().heartbeat(R1, W1, 1, 1, 1).b.data(), 52, true));
}

// The built-in consumer may remove or add the sender's proxy, so a proxy pointer found at the
// start of the message cannot be used for the submessages behind it.
TEST_F(MessageReceiver, SenderLookedUpAgainAfterBuiltinData)
{
    // The built-in consumer now keeps every DATA, so no "DATA" line can appear and delivery to the
    // readers is judged by the HEARTBEAT.
    r.builtin_consumes = true;

    /* Discovery destroys the sender: what follows is dropped, nothing
     * touches the freed block. */
    r.builtin_action = recorder::DESTROY;
    EXPECT_TRUE(run(
        from_peer().data(SPDP_R, SPDP_W, 1, PL).data(R1, W1, 2, {}).heartbeat(R1, W1, 1, 2, 1)));
    // The second DATA still reaches the built-in consumer, now as "unknown", while the HEARTBEAT
    // leaves no line because its sender is gone.
    EXPECT_EQ(events({"B-DATA sn1 n8 known", "B-DATA sn2 n0 unknown"}), r.ev);
    EXPECT_EQ(nullptr, p->msg_sender);

    /* An unknown sender announces itself: what follows is delivered. */
    r.ev.clear();
    r.builtin_action = recorder::CREATE;
    // A new prefix with its own header, as the peer was destroyed above and can no longer supply
    // one.
    rtps_guid_prefix fresh;
    memset(fresh.id, 0x33, GUID_PREFIX_SIZE);
    wire_msg m;
    m.header(fresh).data(SPDP_R, SPDP_W, 1, PL).heartbeat(R1, W1, 1, 2, 1);
    EXPECT_TRUE(run(m));
    // The DATA is seen as "unknown" because the proxy is created only inside that call. The
    // HEARTBEAT in the same message already finds it and is delivered.
    EXPECT_EQ(events({"B-DATA sn1 n8 unknown", "HB r0 1..2 c1"}), r.ev);
    EXPECT_TRUE(r.sender_tracked);
}

} // namespace
