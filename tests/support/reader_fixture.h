/* A participant without sockets for reader tests: timer wheel, a fake
 * transport that records every message sent, one reader with its history
 * and writer-proxy pools (64-number windows), and remote participants whose
 * writers can be matched. Time is driven with lumo_timer_tick.
 *
 *   auto f = std::make_unique<reader_fixture>();
 *   f->setup({.reliable = true});
 *   writer_proxy* a = f->match(0, 1);          // remote 0, writer number 1
 *   f->deliver(a, 1);                          // DATA sn 1
 *   rf_sample s; f->take(&s);
 */
#ifndef LUMO_TESTS_SUPPORT_READER_FIXTURE_H
#define LUMO_TESTS_SUPPORT_READER_FIXTURE_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/writer_proxy.h"
#include "lumo/core/history/reader_cache.h"
#include "lumo/rtps/message.h"
#include "lumo/utils/timer.h"
#include "mcdr/mcdr.h"

/* Bounds hist, so rf_opts::depth may not exceed 8 unless large_payload moves the slots to the
   heap, where they are sized from depth itself. */
#define RF_DEPTH_MAX 8
#define RF_PAYLOAD 64
#define RF_WRITERS 4
#define RF_REMOTES 3
#define RF_TIMERS 16
#define RF_TX_SIZE 1500
/* frag_mem has room for this many buffers of RF_PAYLOAD + 16 = 80 sample bytes each, so a larger
   rf_opts::frag_slots needs large_payload. */
#define RF_FRAG_SLOTS_MAX 4

/* The test type keeps the raw serialized bytes; a payload starting with 0xBA
 * fails to deserialize. */
struct rf_sample {
    uint32_t seen_size; /* recv_size the plug-in was given */
    uint8_t bytes[256];
};

/* seen_size is set before any check, so a test can read the size it was given even when the call
   fails. An empty payload succeeds and copies nothing; more than 256 bytes, or a recv_size above
   length, is refused before bytes is written. */
inline bool rf_deserialize(void* sample, struct serialized_payload* p)
{
    rf_sample* s = static_cast<rf_sample*>(sample);
    s->seen_size = p->recv_size;
    if (p->recv_size > sizeof(s->bytes) || p->recv_size > p->length) return false;
    if (p->recv_size > 0 && p->data[0] == 0xBA) return false;
    memcpy(s->bytes, p->data, p->recv_size);
    return true;
}

inline uint32_t rf_type_size(void)
{
    return RF_PAYLOAD;
}

/* A message handed to the fake transport, with its destination. The bytes are a copy because the
   one tx buffer is used again for later messages. */
struct rf_sent {
    locator_t loc;
    std::vector<uint8_t> bytes;
};

/* One ACKNACK as found in a sent message. */
struct rf_acknack {
    bool found = false;
    uint8_t flags = 0;
    rtps_entity_id reader_id{};
    rtps_entity_id writer_id{};
    int64_t base = 0;
    uint32_t num_bits = 0;
    std::vector<int64_t> missing; /* the numbers whose bits are set */
    int32_t count = 0;
    rtps_guid_prefix dst{}; /* of the INFO_DST before it; zero without */
};

/* Assembles the value byte by byte, so neither the alignment of p nor the host byte order matters:
   01 02 00 00 gives 0x0201 = 513. Four readable bytes are required. */
inline uint32_t rf_le32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The first ACKNACK of a message written by the system (little-endian). */
inline rf_acknack rf_parse_acknack(const std::vector<uint8_t>& m)
{
    rf_acknack a;
    /* Submessages start behind the 20-byte RTPS header: 4 bytes of magic, 2 of version, 2 of
       vendor and 12 of GUID prefix. */
    size_t pos = 20;
    while (pos + 4 <= m.size()) {
        const uint8_t id = m[pos];
        const uint16_t len = (uint16_t)(m[pos + 2] | m[pos + 3] << 8);
        /* INFO_DST applies to the submessages behind it, so its prefix is remembered until an
           ACKNACK turns up; a later INFO_DST replaces it. */
        if (id == 0x0e && pos + 4 + len <= m.size() && len >= 12) memcpy(a.dst.id, &m[pos + 4], 12);
        /* 24 bytes is an ACKNACK with an empty bitmap: two entity ids (8), base number (8), bit
           count (4) and count (4). */
        if (id == 0x06 && pos + 4 + len <= m.size() && len >= 24) {
            const uint8_t* p = &m[pos + 4];
            a.found = true;
            a.flags = m[pos + 1];
            memcpy(&a.reader_id, p, 4);
            memcpy(&a.writer_id, p + 4, 4);
            /* A sequence number travels as its high word, then its low word, each little-endian:
               words 1 and 2 give 4294967298. */
            a.base = (int64_t)((uint64_t)rf_le32(p + 8) << 32 | rf_le32(p + 12));
            a.num_bits = rf_le32(p + 16);
            const uint32_t words = (a.num_bits + 31) / 32;
            for (uint32_t i = 0; i < a.num_bits; ++i) {
                const uint32_t w = rf_le32(p + 20 + 4 * (i / 32));
                /* Bit 0 is the most significant bit of the first word. With base 5, num_bits 3 and
                   the word 0xA0000000, bits 0 and 2 are set and missing becomes 5, 7. */
                if (w & (0x80000000u >> (i % 32))) a.missing.push_back(a.base + i);
            }
            /* The count sits behind the bitmap, so its place moves with the word count: 0 bits put
               it at p + 20, 1 to 32 bits at p + 24, 33 bits at p + 28. */
            a.count = (int32_t)rf_le32(p + 20 + 4 * words);
            return a;
        }
        pos += 4 + len;
    }
    return a;
}

/* One NACK_FRAG as found in a sent message. */
struct rf_nack_frag {
    bool found = false;
    int64_t sn = 0;
    std::vector<uint32_t> missing; /* fragment numbers */
    int32_t count = 0;
};

/* The NACK_FRAGs of a message written by the system (little-endian). */
inline std::vector<rf_nack_frag> rf_parse_nack_frags(const std::vector<uint8_t>& m)
{
    std::vector<rf_nack_frag> v;
    size_t pos = 20;
    while (pos + 4 <= m.size()) {
        const uint8_t id = m[pos];
        const uint16_t len = (uint16_t)(m[pos + 2] | m[pos + 3] << 8);
        /* 28 bytes is a NACK_FRAG with no bitmap words: two entity ids (8), sequence number (8),
           fragment base (4), bit count (4) and count (4). */
        if (id == 0x12 && pos + 4 + len <= m.size() && len >= 28) {
            const uint8_t* p = &m[pos + 4];
            rf_nack_frag n;
            n.found = true;
            n.sn = (int64_t)((uint64_t)rf_le32(p + 8) << 32 | rf_le32(p + 12));
            const uint32_t base = rf_le32(p + 16);
            const uint32_t bits = rf_le32(p + 20);
            const uint32_t words = (bits + 31) / 32;
            /* Stops when the bitmap does not fit the submessage and returns the records found
               before it. 40 bits need 2 words, so len must be at least 36. */
            if (len < 28 + 4 * words) break;
            for (uint32_t i = 0; i < bits; ++i)
                if (rf_le32(p + 24 + 4 * (i / 32)) & (0x80000000u >> (i % 32)))
                    n.missing.push_back(base + i);
            n.count = (int32_t)rf_le32(p + 24 + 4 * words);
            v.push_back(n);
        }
        pos += 4 + len;
    }
    return v;
}

struct rf_opts {
    bool reliable = false;
    bool exclusive = false;
    bool e2e = false;
    uint16_t depth = 5; /* history slots */
    duration_t deadline = RTPS_TIME_INFINITE_INIT;
    duration_t lifespan = RTPS_TIME_INFINITE_INIT;
    uint16_t period_ms = 0;
    uint16_t frag_slots = 2; /* reassembly buffers; 0: fragmented samples are not kept */
    /* Non-zero: history slots and reassembly buffers of this many sample
     * bytes on the heap instead of the fixture's small ones, and samples
     * taken into an rf_large_sample. */
    uint32_t large_payload = 0;
};

/* A sample of a large reader: the bytes the plug-in was given. */
struct rf_large_sample {
    std::vector<uint8_t> bytes;
};

/* Unlike rf_deserialize it has no size limit of its own and no failing first byte. The sample
   pointer must be a constructed rf_large_sample, since assign works on its live vector. */
inline bool rf_large_deserialize(void* sample, struct serialized_payload* p)
{
    if (p->recv_size > p->length) return false;
    static_cast<rf_large_sample*>(sample)->bytes.assign(p->data, p->data + p->recv_size);
    return true;
}

/* One history slot: pool header, change, then room for the serialized bytes. The large layout in
   prepare adds up the same three parts, so a change here has to be made there too. */
struct rf_hist_blk {
    struct mp_blk_hdr hdr;
    struct reader_cache_change rcc;
    uint8_t payload[RF_PAYLOAD];
};

typedef WRITER_PROXY_BLOCK(2) rf_wp_blk; /* 64-number window */

struct rf_timer_blk {
    struct mp_blk_hdr hdr;
    struct timer_handler timer;
};

struct rf_remote {
    struct participant_proxy pp;
    struct ptcp_locator_pair pair[1];
};

struct reader_fixture;

/* get_tx and sendto are given only the transport pointer and cast it back to rf_transport to reach
   owner. That cast holds only while ops is at offset zero. */
struct rf_transport {
    struct transport ops; /* first: the participant holds a pointer to it */
    reader_fixture* owner;
};

struct rf_e2e_event {
    int64_t sn;
    uint32_t status;
};

/* After prepare the members point at each other: ptcp.attr, rattr.ptcp, r.attr, r.priv_data,
   tr.owner and the pools all hold addresses inside this object. It must therefore stay where it
   was built; a copy or move would leave those pointers aimed at the old object. Call setup first,
   then match, and pass the returned proxies to the delivery methods. */
struct reader_fixture {
    struct participant ptcp {
    };
    struct participant_attr attr {
    };
    struct transport_info_udp udp {
    };
    struct udp_info info[1]{};
    rf_transport tr{};
    lumo_cdr_t tx_cdr{};
    uint8_t tx[RF_TX_SIZE]{};
    rf_timer_blk timers[RF_TIMERS]{};
    struct type_plugin type {
    };
    struct reader_attr rattr {
    };
    struct reader r {
    };
    rf_hist_blk hist[RF_DEPTH_MAX]{};
    rf_wp_blk wps[RF_WRITERS]{};
    rf_remote remotes[RF_REMOTES]{};
    alignas(8) uint8_t frag_mem[FRAG_POOL_BYTES(RF_FRAG_SLOTS_MAX, RF_PAYLOAD + 16)]{};
    /* Elements of 8 bytes give the heap storage the alignment that frag_mem gets from alignas,
       which is why prepare divides its byte counts by 8. The pools point into these vectors, so
       they must not be resized after prepare. */
    std::vector<uint64_t> large_hist, large_frag; /* rf_opts::large_payload */

    std::vector<rf_sent> sent;
    std::vector<rf_e2e_event> e2e_events;
    std::vector<uint32_t> deadline_totals;
    int data_events = 0;
    struct e2e_header e2e {
    }; /* INFO_E2E handed with the next deliveries */

    static reader_fixture* self_of(struct reader* r)
    {
        return static_cast<reader_fixture*>(r->priv_data);
    }
    static struct lumo_cdr* get_tx(struct transport* self)
    {
        return &reinterpret_cast<rf_transport*>(self)->owner->tx_cdr;
    }
    static int32_t sendto(struct transport* self, const locator_t* dst, const uint8_t* buf,
                          uint32_t len)
    {
        reader_fixture* f = reinterpret_cast<rf_transport*>(self)->owner;
        f->sent.push_back({*dst, std::vector<uint8_t>(buf, buf + len)});
        return 0;
    }
    static void on_e2e(struct reader* r, int64_t sn, uint32_t status)
    {
        self_of(r)->e2e_events.push_back({sn, status});
    }
    static void on_deadline(struct reader* r, struct reader_deadline_missed_status* st)
    {
        self_of(r)->deadline_totals.push_back(st->total_count);
    }
    /* Counts listener calls. Only a path that runs the listener, such as receive, is meant to move
       it; deliver appends to the history directly. */
    static void on_data(struct reader* r, instance_id)
    {
        self_of(r)->data_events++;
    }

    /* Participant and reader objects as the configuration leaves them. */
    int32_t prepare(const rf_opts& o = {})
    {
        /* Address and mask appear twice, as bytes and as IPv4 words; both forms have to name the
           same address. */
        info[0] = {
            {127, 0, 0, 1}, {255, 0, 0, 0}, IPV4_WORD(127, 0, 0, 1), IPV4_WORD(255, 0, 0, 0)};
        udp.info_cnt = 1;
        udp.info = info;
        strcpy(attr.name, "rf_ptcp");
        attr.trans_info.udp = &udp;
        ptcp.attr = &attr;
        for (int i = 0; i < 12; ++i)
            ptcp.guid_prefix.id[i] = (uint8_t)(i + 1);
        /* The timer pool must be in place before lumo_timer_init receives the participant. */
        ptcp.timers = MEM_POOL_STATIC_INIT(timers);
        if (lumo_timer_init(&ptcp, 5000) != 0) return -1;
        tr.owner = this;
        tr.ops.get_tx_buffer = get_tx;
        tr.ops.sendto = sendto;
        ptcp.ptransport = &tr.ops;
        mcdr_init_buffer(&tx_cdr, tx, RF_TX_SIZE);
        /* The two parse functions read little-endian without looking at the endianness flag of a
           submessage, so messages have to be written in that order. */
        mcdr_buffer_set_little_endian(&tx_cdr, true);

        type.name = "Rf::Sample";
        type.deserialize = rf_deserialize;
        type.type_size = rf_type_size;

        /* Runs before the assignments below so that nothing it sets can replace the options chosen
           by the test. */
        ep_attr_init(&rattr.ep_attr, "rf_topic");
        rattr.key = "r0";
        rattr.type = &type;
        rattr.ep_attr.type = &type;
        rattr.ep_attr.entity_id = 0x0102;
        rattr.ep_attr.qos.reliability_kind = o.reliable ? RELIABLE : BEST_EFFORT;
        rattr.ep_attr.qos.ownership_kind =
            o.exclusive ? OWNERSHIP_KIND_EXCLUSIVE : OWNERSHIP_KIND_SHARED;
        rattr.ep_attr.e2e.e2e_protection = o.e2e;
        rattr.ep_attr.e2e.e2e_p04_min_data_length = 1;
        rattr.ep_attr.e2e.e2e_p04_max_data_length = 200;
        rattr.ep_attr.e2e.e2e_p04_max_delta_counter = 2;
        rattr.ep_attr.deadline.duration = o.deadline;
        rattr.ep_attr.lifespan.duration = o.lifespan;
        rattr.ep_attr.period_ms = o.period_ms;
        rattr.ptcp = &ptcp;
        rattr.max_matched_writers = RF_WRITERS;
        rattr.listener.on_e2e_exception = on_e2e;
        rattr.listener.on_deadline_missed = on_deadline;
        rattr.listener.on_data = on_data;
        rattr.frag_slots = o.frag_slots;
        rattr.frag_buf = frag_mem;
        rattr.frag_buf_size = sizeof(frag_mem);

        r.attr = &rattr;
        r.priv_data = this;
        r.proxies = MEM_POOL_STATIC_INIT(wps);
        r.history.cache_change = MEM_POOL_STATIC_INIT(hist);
        /* Cuts the pool over hist down to the wanted depth. Total, free count and memory size
           change together, or the pool would disagree with itself; the default depth of 5 leaves
           the last 3 blocks of hist unused. */
        r.history.cache_change.blk_total = r.history.cache_change.blk_free = o.depth;
        r.history.cache_change.mem_size = (uint16_t)(o.depth * sizeof(hist[0]));
        if (o.large_payload != 0) {
            /* Rounding to a multiple of 8 keeps each block aligned and makes the division below
               exact: a block of 1008 bytes at depth 5 takes 5040 bytes, or 630 elements. */
            const size_t blk = FRAG_ROUND8(MP_BLK_HDR_SIZE + sizeof(reader_cache_change) +
                                           (size_t)o.large_payload);
            large_hist.assign(blk * o.depth / 8, 0);
            struct mem_pool* mp = &r.history.cache_change;
            mp->mem_addr = large_hist.data();
            mp->mem_size = (uint32_t)(blk * o.depth);
            /* blk_size counts only what a caller may use, so the pool header is taken off, while
               mem_size above includes it. */
            mp->blk_size = (uint32_t)(blk - MP_BLK_HDR_SIZE);
            large_frag.assign(FRAG_POOL_BYTES(o.frag_slots, o.large_payload) / 8, 0);
            rattr.frag_buf = reinterpret_cast<uint8_t*>(large_frag.data());
            /* Passes the bytes the vector really holds, not the macro's result, because the
               division by 8 would drop a remainder. */
            rattr.frag_buf_size = (uint32_t)(large_frag.size() * 8);
            type.deserialize = rf_large_deserialize;
        }
        r.lifespan_td = r.deadline_td = r.liveliness_td = TIMER_DESC_INVALID;

        /* Each remote gets its own prefix, twelve bytes of 0xA0 + i, and its own ports, so a test
           can tell from rf_sent::loc or rf_acknack::dst whom a message was for. Remote 2 has user
           port 7415 and metatraffic port 7414. */
        for (int i = 0; i < RF_REMOTES; ++i) {
            rf_remote* rm = &remotes[i];
            for (int k = 0; k < 12; ++k)
                rm->pp.guid.prefix.id[k] = (uint8_t)(0xA0 + i);
            snprintf(rm->pp.ptcp_name, sizeof(rm->pp.ptcp_name), "remote%d", i);
            rm->pp.ptcp = &ptcp;
            locator_init(&rm->pair[0].dfl_uc_loc, LOCATOR_KIND_UDPv4, 127, 0, 0, 1,
                         (uint16_t)(7411 + 2 * i));
            locator_init(&rm->pair[0].meta_uc_loc, LOCATOR_KIND_UDPv4, 127, 0, 0, 1,
                         (uint16_t)(7410 + 2 * i));
        }
        return 0;
    }

    /* An error from prepare is returned without calling reader_init. A test that needs other
       attributes can call prepare, change them and then call reader_init itself. */
    int32_t setup(const rf_opts& o = {})
    {
        const int32_t ret = prepare(o);
        return ret != 0 ? ret : reader_init(&r);
    }

    ~reader_fixture()
    {
        /* The reader goes first, while the participant's timer wheel it was set up with still
           exists. */
        reader_deinit(&r);
        lumo_timer_deinit(&ptcp);
    }

    static rtps_entity_id writer_eid(uint16_t number)
    {
        /* The number is stored high byte first: 0x0102 becomes key bytes 0, 1, 2. Kind 0x03 is the
           RTPS value for a user-defined writer without key. */
        rtps_entity_id e = {{0, (uint8_t)(number >> 8), (uint8_t)number}, 0x03};
        return e;
    }

    /* Matches writer `number` of remote `remote` as discovery would. */
    writer_proxy* match(int remote, uint16_t number, int32_t strength = 0)
    {
        /* Null means that all RF_WRITERS proxies are in use or, below, that the reader refused the
           writer. remote must be 0 to RF_REMOTES - 1. */
        writer_proxy* wp = static_cast<writer_proxy*>(mem_pool_alloc(&r.proxies));
        if (wp == nullptr) return nullptr;
        writer_proxy_init(wp, &remotes[remote].pp, writer_eid(number), strength);
        if (!reader_add_proxy(&r, wp)) return nullptr;
        r.total_matched_count++;
        r.matched_count++;
        r.matched_count_change = 0;
        /* Comes last, so that ownership is worked out with the new proxy already in the reader's
           list. */
        reader_ownership_update(&r, wp, true);
        return wp;
    }

    bool unmatch(writer_proxy* wp)
    {
        return reader_remove_proxy(&r, wp->ptcp_proxy, wp->eid);
    }

    /* A DATA of writer wp with sequence number sn and `payload`. */
    struct reader_data data_of(writer_proxy* wp, int64_t sn, const std::vector<uint8_t>& payload,
                               rtps_time src = {0, 0}, uint8_t flags = 0x05)
    {
        struct reader_data d {
        };
        d.ptcp_proxy = wp->ptcp_proxy;
        d.reader_id = reader_get_eid(&r);
        d.writer_id = wp->eid;
        d.sn = rtps_sn_from_int64(sn);
        d.src_time = src;
        /* The result points into payload and at the fixture's e2e member, so both must outlive its
           use. That is why deliver and receive keep the vector in a local until the reader
           returns. */
        d.data = payload.data();
        d.size = (uint16_t)payload.size();
        d.e2e_new = &e2e;
        d.data_flags = flags;
        msg_des_data_body(d.data, d.size, flags, &d.body);
        return d;
    }

    static std::vector<uint8_t> payload_for(int64_t sn, size_t n = 8)
    {
        std::vector<uint8_t> p(n);
        for (size_t i = 0; i < n; ++i)
            p[i] = (uint8_t)(sn + (int64_t)i);
        /* The mask clears the top bit: sn 186 (0xBA) starts with 0x3A, which rf_deserialize
           accepts. The other bytes count up from sn, so sn 3 gives 3 to 10. n must be at least 1
           for this write. */
        p[0] = (uint8_t)(sn & 0x7F); /* never 0xBA */
        return p;
    }

    /* Offers DATA sn; true when it was stored. */
    bool deliver(writer_proxy* wp, int64_t sn, rtps_time src = {0, 0})
    {
        std::vector<uint8_t> p = payload_for(sn);
        struct reader_data d = data_of(wp, sn, p, src);
        instance_id inst = 0;
        return reader_append_new_change(&r, &d, &inst) != nullptr;
    }

    /* Hands DATA sn to the reader as the message receiver does, listener
     * included. */
    void receive(writer_proxy* wp, int64_t sn)
    {
        std::vector<uint8_t> p = payload_for(sn);
        struct reader_data d = data_of(wp, sn, p);
        reader_on_new_data(&r, &d);
    }

    bool heartbeat(writer_proxy* wp, int64_t first, int64_t last, int32_t count,
                   uint8_t flags = 0x01)
    {
        struct submessage_heartbeat hb {
        };
        hb.header.submessage_id = 0x07;
        hb.header.flags = flags;
        /* The fixed body of a HEARTBEAT: two entity ids (8), first and last number (16) and count
           (4). */
        hb.header.octets_to_next_header = 28;
        hb.reader_id = reader_get_eid(&r);
        hb.writer_id = wp->eid;
        hb.first_sn = rtps_sn_from_int64(first);
        hb.last_sn = rtps_sn_from_int64(last);
        /* RTPS lets a reader ignore a heartbeat whose count is not newer than the last one, so a
           test should raise it with each call, as frag_fuzz::run does. */
        hb.msg_count = count;
        return reader_on_new_heartbeat(&r, &hb, wp->ptcp_proxy);
    }

    bool gap(writer_proxy* wp, int64_t start, int64_t base, std::vector<uint32_t> bits = {},
             uint32_t num_bits = 0)
    {
        struct submessage_gap g {
        };
        g.header.submessage_id = 0x08;
        g.reader_id = reader_get_eid(&r);
        g.writer_id = wp->eid;
        g.gap_start = rtps_sn_from_int64(start);
        g.gap_list.base = rtps_sn_from_int64(base);
        g.gap_list.num_bits = num_bits;
        /* Bits are offsets from base, most significant first. By the RTPS meaning of GAP, start 3,
           base 5, bits {0, 2} and num_bits 3 declare 3, 4, 5 and 7 irrelevant; with the default
           arguments only start to base - 1 are. */
        for (uint32_t b : bits)
            g.gap_list.bitmap[b / 32] |= 0x80000000u >> (b % 32);
        return reader_on_new_gap(&r, &g, wp->ptcp_proxy);
    }

    /* One DATA_FRAG of sample sn (fragment `frag` of five). */
    void frag(writer_proxy* wp, int64_t sn, uint32_t frag = 1)
    {
        std::vector<uint8_t> bytes(16, 0x11);
        /* 76 bytes in fragments of 16 make five, so one call leaves the sample incomplete. */
        frag_of(wp, sn, frag, 1, 16, 76, bytes);
    }

    /* A DATA_FRAG as announced, carrying `bytes` (flags: little-endian). */
    void frag_of(writer_proxy* wp, int64_t sn, uint32_t first, uint16_t count, uint16_t frag_size,
                 uint32_t sample_size, const std::vector<uint8_t>& bytes, uint8_t flags = 0x01)
    {
        struct submessage_data_frag df {
        };
        df.header.submessage_id = 0x16;
        df.header.flags = flags;
        /* Distance from behind this field to the inline QoS: entity ids (8), sequence number (8),
           first fragment (4), fragments and fragment size (4), sample size (4). */
        df.octets_to_inlineqos = 28;
        df.reader_id = reader_get_eid(&r);
        df.writer_id = wp->eid;
        df.writer_sn = rtps_sn_from_int64(sn);
        df.fragment_starting_num = first;
        df.fragments_in_submessage = count;
        df.fragment_size = frag_size;
        df.sample_size = sample_size;
        struct reader_frag f {
        };
        f.ptcp_proxy = wp->ptcp_proxy;
        f.df = &df;
        struct data_body body;
        /* Only these two flags mean the same in DATA and DATA_FRAG; 0x04, for example, marks a key
           in DATA_FRAG but present data in DATA. Inline QoS at the front of bytes is parsed off
           here, so f.data and f.size cover the fragment data alone. */
        msg_des_data_body(bytes.data(), (uint16_t)bytes.size(),
                          (uint8_t)(flags & (FLAG_ENDIANESS | FLAG_INLINE_QOS)), &body);
        f.data = body.payload;
        f.size = body.payload_size;
        f.inline_qos_bad = body.inline_qos_bad;
        f.e2e_new = &e2e;
        reader_on_new_data_frag(&r, &f);
    }

    /* Fragments first..first+count-1 of `sample` cut into frag_size pieces. */
    void frag_cut(writer_proxy* wp, int64_t sn, const std::vector<uint8_t>& sample,
                  uint16_t frag_size, uint32_t first, uint16_t count = 1)
    {
        /* Fragment numbers start at 1. For a sample of 40 bytes cut by 16, first 2 and count 2
           give offset 16 and end 48, cut back to 40, so 24 bytes are sent. First 4 starts at 48,
           past the end, and sends a DATA_FRAG with no bytes. */
        const size_t off = (size_t)(first - 1) * frag_size;
        size_t end = off + (size_t)count * frag_size;
        if (end > sample.size()) end = sample.size();
        std::vector<uint8_t> bytes;
        if (off < end) bytes.assign(sample.begin() + (long)off, sample.begin() + (long)end);
        frag_of(wp, sn, first, count, frag_size, (uint32_t)sample.size(), bytes);
    }

    bool heartbeat_frag(writer_proxy* wp, int64_t sn, uint32_t last, int32_t count)
    {
        struct submessage_heartbeat_frag h {
        };
        h.header.submessage_id = 0x13;
        h.header.flags = 0x01;
        h.reader_id = reader_get_eid(&r);
        h.writer_id = wp->eid;
        h.writer_sn = rtps_sn_from_int64(sn);
        h.last_fragment_num = last;
        h.count = count;
        return reader_on_new_heartbeat_frag(&r, &h, wp->ptcp_proxy);
    }

    /* Sequence numbers of the stored changes, oldest first. */
    std::vector<int64_t> stored() const
    {
        std::vector<int64_t> v;
        const lumo_list* head = &r.history.caches;
        /* The list is circular and ends on returning to head; the null test covers a reader whose
           list has not been initialised yet. */
        for (const lumo_list* n = head->next; n != nullptr && n != head; n = n->next)
            v.push_back(rtps_sn_to_int64(&hc_entry(n)->sn));
        return v;
    }

    /* Takes (or reads) the oldest sample: its sequence number, or -1. */
    int64_t get(bool take, sample_info* info = nullptr)
    {
        /* The local buffer suits rf_deserialize only. With large_payload set, call
           reader_get_sample with an rf_large_sample instead. */
        rf_sample s{};
        sample_info local{};
        sample_info* i = info != nullptr ? info : &local;
        if (!reader_get_sample(&r, &s, 0, i, take)) return -1;
        return rtps_sn_to_int64(&i->sn_info);
    }

    void tick(int n)
    {
        for (int i = 0; i < n; ++i)
            lumo_timer_tick(&ptcp);
    }

    rf_acknack last_acknack() const
    {
        /* Looks at the newest message alone: found stays false when nothing was sent or when that
           message has no ACKNACK, even if an earlier one had. */
        return sent.empty() ? rf_acknack{} : rf_parse_acknack(sent.back().bytes);
    }
};

#endif
