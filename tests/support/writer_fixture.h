/* A participant without sockets for writer tests: timer wheel, a fake
 * transport that records every message sent (and can fail chosen sends), one
 * writer with its history and reader-proxy pools, and remote participants to
 * match readers of. Time is driven with lumo_timer_tick.
 *
 *   auto f = std::make_unique<writer_fixture>();
 *   f->setup({.reliable = true});
 *   rtps_sn sn = f->submit(42);
 *   f->sent  // one record per message: destination and bytes
 */
#ifndef LUMO_TESTS_SUPPORT_WRITER_FIXTURE_H
#define LUMO_TESTS_SUPPORT_WRITER_FIXTURE_H

#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/reader_proxy.h"
#include "lumo/core/entities/stateful_writer.h"
#include "lumo/core/entities/writer.h"
#include "lumo/rtps/message.h"
#include "lumo/utils/timer.h"
#include "mcdr/mcdr.h"

/* Upper bound for wf_opts::depth, which prepare writes into the pool without clamping. */
#define WF_DEPTH_MAX 24
#define WF_PAYLOAD 400
#define WF_READERS 4
#define WF_REMOTES 3
#define WF_TIMERS 16
/* Size of both the transmit and the batch buffer, and the upper bound for wf_opts::tx_size. */
#define WF_TX_SIZE 1500
/* Slots of the `big` history: samples that go out in fragments, beyond the
 * 16 bits of one DATA. */
#define WF_BIG_DEPTH 3
/* 143360 bytes, more than twice the 65535 that a 16-bit length can express. */
#define WF_BIG_PAYLOAD (140u * 1024u)

/* Sample of the test type: serialized as the encapsulation header 00 01 00 00,
 * `value` little-endian, then filler bytes up to `size` bytes in all. */
struct wf_sample {
    uint32_t value;
    uint32_t size; /* serialized bytes, at least 8 */
};

/* Produces the bytes from the sample alone, so a test can work out the expected payload. Value 42
   with size 10 gives 00 01 00 00, 2A 00 00 00, then the filler 38 3F. */
inline bool wf_serialize(void* sample, struct serialized_payload* p)
{
    const wf_sample* s = static_cast<const wf_sample*>(sample);
    /* Sizes below 8 are raised to 8, because the header and the value are always written. */
    const uint32_t n = s->size < 8 ? 8 : s->size;
    /* Checked before the first write, so a payload that does not fit leaves the buffer untouched. */
    if (n > p->length) return false;
    const uint8_t head[4] = {0x00, 0x01, 0x00, 0x00};
    memcpy(p->data, head, 4);
    for (int i = 0; i < 4; ++i)
        p->data[4 + i] = (uint8_t)(s->value >> (8 * i));
    /* The filler depends on the position only and repeats after 256 bytes, so bytes put at a wrong
       offset usually show up in a comparison. */
    for (uint32_t i = 8; i < n; ++i)
        p->data[i] = (uint8_t)(i * 7);
    p->recv_size = n;
    return true;
}

/* Size of the sample struct in memory, not of its serialized form, which varies with `size`. */
inline uint32_t wf_type_size(void)
{
    return sizeof(wf_sample);
}

/* Owns a copy of the bytes, since the transmit buffer is reused for later messages. */
struct wf_sent {
    locator_t loc;
    std::vector<uint8_t> bytes;
};

struct wf_opts {
    bool reliable = false;
    bool transient_local = false; /* durability of the writer */
    bool e2e = false;
    /* Ignored when `big` is set; must not exceed WF_DEPTH_MAX otherwise. */
    uint16_t depth = 5;   /* history slots */
    uint8_t hb_every = 5; /* heartbeats_per_max_samples */
    uint8_t hb_period_sec = 1;
    duration_t deadline = RTPS_TIME_INFINITE_INIT;
    duration_t lifespan = RTPS_TIME_INFINITE_INIT;
    /* Room the writer gets for one message. A smaller value than the default makes messages fill
       up earlier; a larger one would run past the `tx` array. */
    uint32_t tx_size = WF_TX_SIZE;
    bool keep_all = false;
    uint32_t batch_us = 0; /* batching delay, 0: off */
    uint16_t nack_suppression_ms = 0;
    bool big = false;       /* WF_BIG_DEPTH slots of WF_BIG_PAYLOAD bytes */
    uint16_t frag_size = 0; /* the writer's fragment size, 0: the default */
};

/* A history slot: header, change and payload storage lie in one block, so taking a block from the
   pool also provides the room for the sample. */
struct wf_hist_blk {
    struct mp_blk_hdr hdr;
    struct writer_cache_change wcc;
    uint8_t payload[WF_PAYLOAD];
};

struct wf_big_blk {
    struct mp_blk_hdr hdr;
    struct writer_cache_change wcc;
    uint8_t payload[WF_BIG_PAYLOAD];
};

struct wf_rp_blk {
    struct mp_blk_hdr hdr;
    struct reader_proxy rp;
    uint32_t map[2]; /* 64 numbers per reader */
};

struct wf_timer_blk {
    struct mp_blk_hdr hdr;
    struct timer_handler timer;
};

/* A remote participant with one locator pair placed behind the proxy. It stands outside any pool,
   as the tests neither discover nor release remotes. */
struct wf_remote {
    struct participant_proxy pp;
    struct ptcp_locator_pair pair[1];
};

struct writer_fixture;

struct wf_transport {
    struct transport ops; /* first: the participant holds a pointer to it */
    writer_fixture* owner;
};

/* Once prepared, the members hold pointers to each other and tr.owner points back at the fixture,
   so it must not be copied or moved. Create it on the heap: the big history alone takes 420 KiB. */
struct writer_fixture {
    struct participant ptcp {
    };
    struct participant_attr attr {
    };
    struct transport_info_udp udp {
    };
    struct udp_info info[1]{};
    wf_transport tr{};
    lumo_cdr_t tx_cdr{};
    uint8_t tx[WF_TX_SIZE]{};
    wf_timer_blk timers[WF_TIMERS]{};
    struct type_plugin type {
    };
    struct writer_attr wattr {
    };
    struct writer w {
    };
    uint8_t batch[WF_TX_SIZE]{};
    wf_hist_blk hist[WF_DEPTH_MAX]{};
    wf_big_blk big_hist[WF_BIG_DEPTH]{};
    wf_rp_blk rps[WF_READERS]{};
    wf_remote remotes[WF_REMOTES]{};

    std::vector<wf_sent> sent;
    /* Result of each send; 0 when unset. */
    std::function<int32_t(const locator_t*)> send_result;

    /* The writer passes back the pointer to `ops`. Because that is the first member of
       wf_transport, the cast recovers the surrounding object and, through it, the fixture. */
    static struct lumo_cdr* get_tx(struct transport* self)
    {
        return &reinterpret_cast<wf_transport*>(self)->owner->tx_cdr;
    }
    static int32_t sendto(struct transport* self, const locator_t* dst, const uint8_t* buf,
                          uint32_t len)
    {
        /* The message is recorded before the result is chosen, so sends that are made to fail
           appear in `sent` too. */
        writer_fixture* f = reinterpret_cast<wf_transport*>(self)->owner;
        f->sent.push_back({*dst, std::vector<uint8_t>(buf, buf + len)});
        return f->send_result ? f->send_result(dst) : 0;
    }

    int32_t setup(const wf_opts& o = {})
    {
        /* A test that needs settings beyond wf_opts can call prepare, change the attributes and
           then call writer_init itself. */
        if (prepare(o) != 0) return -1;
        return writer_init(&w);
    }

    /* Everything up to the writer's initialisation; -1 without a timer wheel. */
    int32_t prepare(const wf_opts& o = {})
    {
        info[0] = {
            {127, 0, 0, 1}, {255, 0, 0, 0}, IPV4_WORD(127, 0, 0, 1), IPV4_WORD(255, 0, 0, 0)};
        udp.info_cnt = 1;
        udp.info = info;
        strcpy(attr.name, "wf_ptcp");
        attr.trans_info.udp = &udp;
        attr.discovery.hb_policy.heartbeats_per_max_samples = o.hb_every;
        attr.discovery.hb_policy.period_sec = o.hb_period_sec;
        attr.discovery.hb_policy.period_msec = 0;
        ptcp.attr = &attr;
        /* Prefix bytes 01 to 0C, different from those of the remotes, which repeat one byte from
           A0 upwards. */
        for (int i = 0; i < 12; ++i)
            ptcp.guid_prefix.id[i] = (uint8_t)(i + 1);
        /* The pool is filled in before the timer wheel is started on this participant. */
        ptcp.timers = MEM_POOL_STATIC_INIT(timers);
        if (lumo_timer_init(&ptcp, 5000) != 0) return -1;
        tr.owner = this;
        tr.ops.get_tx_buffer = get_tx;
        tr.ops.sendto = sendto;
        ptcp.ptransport = &tr.ops;
        /* Limited to o.tx_size instead of the array size, so a test can force small messages. The
           byte order is fixed to little-endian because the wf_ readers below decode nothing else. */
        mcdr_init_buffer(&tx_cdr, tx, o.tx_size);
        mcdr_buffer_set_little_endian(&tx_cdr, true);

        type.name = "Wf::Sample";
        type.serialize = wf_serialize;
        type.type_size = wf_type_size;

        ep_attr_init(&wattr.ep_attr, "wf_topic");
        wattr.key = "w0";
        wattr.type = &type;
        wattr.ep_attr.type = &type;
        wattr.ep_attr.entity_id = 1;
        wattr.ep_attr.qos.reliability_kind = o.reliable ? RELIABLE : BEST_EFFORT;
        wattr.ep_attr.qos.durability_kind =
            o.transient_local ? DURABILITY_KIND_TRANSIENT_LOCAL : DURABILITY_KIND_VOLATILE;
        wattr.ep_attr.e2e.e2e_protection = o.e2e;
        wattr.ep_attr.qos.history_kind =
            o.keep_all ? HISTORY_KIND_KEEP_ALL : HISTORY_KIND_KEEP_LAST;
        /* Without a delay all three batching fields stay zero, so the writer has no batch buffer
           either. */
        if (o.batch_us != 0) {
            wattr.batch_max_delay_us = o.batch_us;
            wattr.batch_buf = batch;
            wattr.batch_buf_size = sizeof(batch);
        }
        wattr.ep_attr.deadline.duration = o.deadline;
        wattr.ep_attr.lifespan.duration = o.lifespan;
        wattr.ptcp = &ptcp;
        wattr.max_matched_readers = WF_READERS;
        wattr.nack_suppression_ms = o.nack_suppression_ms;

        w.attr = &wattr;
        w.proxies = MEM_POOL_STATIC_INIT(rps);
        wattr.frag_size = o.frag_size;
        /* The big history uses its whole array of three slots. The normal one is cut to `depth`,
           with total, free count and byte size changed together: depth 5 means five free blocks
           and five block sizes of memory. */
        if (o.big) {
            w.history.cache_change = MEM_POOL_STATIC_INIT(big_hist);
        } else {
            w.history.cache_change = MEM_POOL_STATIC_INIT(hist);
            w.history.cache_change.blk_total = w.history.cache_change.blk_free = o.depth;
            w.history.cache_change.mem_size = (uint32_t)(o.depth * sizeof(hist[0]));
        }
        /* No timer is running yet; the descriptors must say so before writer_init or writer_deinit
           looks at them. */
        w.lifespan_td = w.deadline_td = w.liveliness_td = TIMER_DESC_INVALID;
        w.writer_status.heartbeat_td = TIMER_DESC_INVALID;

        /* Each remote gets its own prefix, name and ports, so a test can tell by the destination
           whom a message was for. Remote 1 has prefix bytes A1, user port 7413 and metatraffic
           port 7412. The multicast locator is the same for all remotes, so one multicast send can
           stand for several readers. */
        for (int i = 0; i < WF_REMOTES; ++i) {
            wf_remote* r = &remotes[i];
            for (int k = 0; k < 12; ++k)
                r->pp.guid.prefix.id[k] = (uint8_t)(0xA0 + i);
            snprintf(r->pp.ptcp_name, sizeof(r->pp.ptcp_name), "remote%d", i);
            r->pp.ptcp = &ptcp;
            r->pp.dfl_uc_selector = 0;
            locator_init(&r->pair[0].dfl_uc_loc, LOCATOR_KIND_UDPv4, 127, 0, 0, 1,
                         (uint16_t)(7411 + 2 * i));
            locator_init(&r->pair[0].meta_uc_loc, LOCATOR_KIND_UDPv4, 127, 0, 0, 1,
                         (uint16_t)(7410 + 2 * i));
            locator_init(&r->pp.dfl_mc_loc, LOCATOR_KIND_UDPv4, 239, 255, 0, 1, 7401);
        }
        return 0;
    }

    ~writer_fixture()
    {
        /* A null attr means prepare never ran, and there is nothing to undo. The writer goes
           first, while the timer wheel still exists. */
        if (ptcp.attr != nullptr) {
            writer_deinit(&w);
            lumo_timer_deinit(&ptcp);
        }
    }

    /* Puts `n` into the last key byte, so n = 5 gives the key 00 00 05. Readers of different
       remotes may share a number, since their prefixes differ. */
    static struct rtps_entity_id reader_eid(uint8_t n)
    {
        struct rtps_entity_id e = {{0x00, 0x00, n}, USER_DEFINED_READER_WITHOUT_KEY};
        return e;
    }

    /* Matches reader `n` of remote `remote` as discovery does. */
    struct reader_proxy* add_reader(int remote, uint8_t n, bool reliable,
                                    uint8_t durability = DURABILITY_KIND_VOLATILE)
    {
        /* Takes a block from the pool of WF_READERS proxies; the caller gets null when none can be
           had, and the writer is left unchanged. */
        struct reader_proxy* rp = reader_proxy_alloc(&w);
        if (rp == nullptr) return nullptr;
        /* The map is cleared and the proxy filled in before writer_add_proxy links it, so the
           writer does not come across a half-built reader. */
        reader_proxy_clear_sent_map(rp);
        reader_proxy_init(rp, &remotes[remote].pp, reader_eid(n), reliable, durability);
        writer_add_proxy(&w, rp);
        /* The fixture raises the counters itself, as it matches the reader directly without
           running discovery. */
        w.total_matched_count++;
        w.matched_count++;
        return rp;
    }

    /* The default of 8 bytes is the header and the value without filler. The returned sequence
       number can be passed on to change() after conversion to an integer. */
    struct rtps_sn submit(uint32_t value, uint32_t size = 8)
    {
        wf_sample s = {value, size};
        return writer_submit_sample(&w, &s, 0);
    }

    /* Advances the timer wheel by `n` ticks; timers that fall due run inside this call, so their
       messages are in `sent` when it returns. */
    void tick(int n)
    {
        for (int i = 0; i < n; ++i)
            lumo_timer_tick(&ptcp);
    }

    /* Sequence numbers in list order, not sorted, so a test can check the order as well. The list
       is circular and ends at its head; the null check covers a list head that is still zeroed
       because writer_init has not run. */
    std::vector<int64_t> history_sns() const
    {
        std::vector<int64_t> out;
        const lumo_list* head = &w.history.caches;
        for (const lumo_list* p = head->next; p != nullptr && p != head; p = p->next)
            out.push_back(rtps_sn_to_int64(&hc_entry(const_cast<lumo_list*>(p))->sn));
        return out;
    }

    /* Null when the history does not hold the number, for example after the change was replaced by
       a newer one. */
    struct writer_cache_change* change(int64_t sn)
    {
        cache_change* cc = writer_cache_get_cc(&w, rtps_sn_from_int64(sn));
        return cc != nullptr ? to_writer_cache_change(cc) : nullptr;
    }
};

/* ---- reading sent messages ---- */

struct wf_submsg {
    uint8_t id;
    uint8_t flags;
    size_t off; /* of the submessage header */
    /* Length of the body without the 4-byte submessage header. */
    uint16_t len;
};

/* Little-endian, so 2A 00 00 00 reads as 42. The bytes are widened before shifting, as a shift by
   24 could overflow a signed int. There is no bounds check: `off + 3` has to lie within the
   message. */
inline uint32_t wf_u32(const std::vector<uint8_t>& b, size_t off)
{
    return (uint32_t)b[off] | (uint32_t)b[off + 1] << 8 | (uint32_t)b[off + 2] << 16 |
           (uint32_t)b[off + 3] << 24;
}

/* The high word comes first, each word little-endian. High 0 and low 5 give 5; high 1 and low 0
   give 4294967296. */
inline int64_t wf_sn(const std::vector<uint8_t>& b, size_t off)
{
    return (int64_t)((uint64_t)wf_u32(b, off) << 32 | wf_u32(b, off + 4));
}

/* The submessages of a little-endian message; empty when the framing is off. */
inline std::vector<wf_submsg> wf_parse(const std::vector<uint8_t>& b)
{
    std::vector<wf_submsg> out;
    /* The RTPS header takes 20 bytes: 4 for the magic, 2 for the version, 2 for the vendor and 12
       for the GUID prefix. */
    if (b.size() < 20 || memcmp(b.data(), "RTPS", 4) != 0) return out;
    size_t off = 20;
    while (off + 4 <= b.size()) {
        wf_submsg s{b[off], b[off + 1], off, (uint16_t)(b[off + 2] | b[off + 3] << 8)};
        /* A body that runs past the end discards the submessages already found as well, so a
           broken message cannot pass for a shorter valid one. A length of 0 is taken literally and
           moves on by the header only. */
        if (off + 4 + s.len > b.size()) return {};
        out.push_back(s);
        /* A submessage at offset 20 with length 24 is followed by one at 48. Fewer than 4 bytes
           left at the end are ignored. */
        off += 4 + s.len;
    }
    return out;
}

/* `listed` holds just the numbers marked in the set; the run from `start` up to `base - 1` is also
   part of the gap and has to be checked through those two fields. */
struct wf_gap {
    int64_t start;
    int64_t base;
    uint32_t num_bits;
    std::vector<int64_t> listed; /* numbers marked in the set */
};

inline wf_gap wf_read_gap(const std::vector<uint8_t>& b, const wf_submsg& s)
{
    wf_gap g{};
    /* Skips the submessage header and the two 4-byte entity ids of reader and writer. */
    const size_t p = s.off + 4 + 8;
    g.start = wf_sn(b, p);
    g.base = wf_sn(b, p + 8);
    g.num_bits = wf_u32(b, p + 16);
    /* Bits count from the most significant one. With base 10 and a first word of 0x40000000, bit 1
       is set and 11 is listed. */
    for (uint32_t i = 0; i < g.num_bits; ++i) {
        uint32_t word = wf_u32(b, p + 20 + 4 * (i / 32));
        if (word & (0x80000000u >> (i % 32))) g.listed.push_back(g.base + i);
    }
    return g;
}

struct wf_hb {
    int64_t first, last;
    uint32_t count;
    uint8_t flags;
    struct rtps_entity_id reader;
};

inline wf_hb wf_read_hb(const std::vector<uint8_t>& b, const wf_submsg& s)
{
    wf_hb h{};
    /* Offset of the body: reader id, writer id (not read here), first, last, then the count at
       byte 24. */
    const size_t p = s.off + 4;
    memcpy(&h.reader, &b[p], 4);
    h.first = wf_sn(b, p + 8);
    h.last = wf_sn(b, p + 16);
    h.count = wf_u32(b, p + 24);
    h.flags = s.flags;
    return h;
}

/* Sequence number of a DATA submessage. */
inline int64_t wf_data_sn(const std::vector<uint8_t>& b, const wf_submsg& s)
{
    /* Behind the submessage header come 2 bytes of extra flags, 2 of offset and two entity ids, 12
       in all. A DATA at offset 20 therefore has its number at 36. */
    return wf_sn(b, s.off + 4 + 12);
}

inline struct rtps_entity_id wf_data_reader(const std::vector<uint8_t>& b, const wf_submsg& s)
{
    struct rtps_entity_id e;
    /* Past the 4-byte header and the 4 bytes of extra flags and offset. */
    memcpy(&e, &b[s.off + 8], 4);
    return e;
}

/* Every submessage of kind `id` in the recorded messages, with its message. */
inline std::vector<std::pair<const wf_sent*, wf_submsg>> wf_find(const std::vector<wf_sent>& sent,
                                                                 uint8_t id)
{
    /* The pointers lead into `sent`. A later send may make that vector reallocate, so use the
       result before submitting or ticking again, or search anew. Messages whose framing is off
       contribute nothing. */
    std::vector<std::pair<const wf_sent*, wf_submsg>> out;
    for (const wf_sent& m : sent)
        for (const wf_submsg& s : wf_parse(m.bytes))
            if (s.id == id) out.push_back({&m, s});
    return out;
}

#endif
