/* lumo_perf: round trips and throughput through the application API, in the
 * manner of ddsperf. ping/pong measure round trips (one ping outstanding at a
 * time, or pings at a fixed rate), pub/sub throughput. Every sample carries
 * its sequence number, a check value derived from it and a fill derived from
 * both; the receiver verifies every byte and counts lost, out-of-order,
 * duplicate and wrong samples. At the end each side prints its figures, CPU
 * time, resident memory and the heap statistics taken when the measurement
 * started and when it ended (they must not move: nothing is allocated on the
 * data path), and one "RESULT key=value ..." line for scripts.
 *
 * For long runs beside restarting peers (tools/soak): --peers N waits for N
 * remote participants and compares heap and pool use at that number;
 * --restarts counts each writer's samples from the first one received. The
 * participant is torn down at the end (also after SIGINT/SIGTERM, which stop
 * a publisher the way its count would), so peers see it leave at once. */
#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "LumoPerfPlugin.h"
#include "lumo/errno.h"
#include "lumo/lumo.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"
#include "lumo/utils/log.h"
#include "lumo/utils/mm_stat.h"
#include "lumo_aux/lumo_aux.h"
#include "lumo_perf_config.h"
#include "perf_clock.h"

namespace
{

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_CHECK = 1; /* lost, out-of-order or wrong samples where none may be */
constexpr uint64_t NS = PERF_NS;
/* A ping without its pong after this long is counted lost and the next one
 * goes out. */
constexpr uint64_t PING_TIMEOUT_NS = NS;
/* Samples written between two looks at the network while publishing flat out. */
constexpr uint32_t PUB_CHUNK = 64;

enum perf_mode { MODE_PING, MODE_PONG, MODE_PUB, MODE_SUB };

struct perf_opts {
    perf_mode mode = MODE_PING;
    uint32_t size = 64;
    bool reliable = true;
    bool keep_all = false;
    uint32_t depth = 0; /* keep-last depth; 0: the configured one */
    double duration_s = 10.0;
    uint32_t rate = 0;  /* samples (pings) per second; 0: flat out */
    uint32_t count = 0; /* pub: samples to send; sub: samples expected; 0: no limit */
    double idle_exit_s = 2.0;
    double match_wait_s = 10.0;
    uint32_t loop_mode = LUMO_LOOP_INLINE;
    bool batch = false;
    bool strict = false; /* exit status EXIT_CHECK on any loss, disorder or corruption */
    uint32_t peers = 0;  /* remote participants to wait for and to compare statistics at */
    bool restarts = false;
    const char* name = nullptr; /* participant name; null: the configured one */
    double linger_s = 5.0;      /* pub, reliable: longest wait for the last acknowledgement */
};

/* ---- samples of every size through one layout: seq, check, fill ---- */

struct size_entry {
    uint32_t size;
    uint32_t fill_len;
    const char* ping_topic;
    const char* pong_topic;
};

template <typename T> constexpr uint32_t fill_len_of()
{
    return (uint32_t)sizeof(((T*)nullptr)->fill);
}

const size_entry sizes[] = {
    {16, fill_len_of<LumoPerf_Sample16>(), "perf_ping_16", "perf_pong_16"},
    {64, fill_len_of<LumoPerf_Sample64>(), "perf_ping_64", "perf_pong_64"},
    {256, fill_len_of<LumoPerf_Sample256>(), "perf_ping_256", "perf_pong_256"},
    {1024, fill_len_of<LumoPerf_Sample1024>(), "perf_ping_1024", "perf_pong_1024"},
    {8192, fill_len_of<LumoPerf_Sample8192>(), "perf_ping_8192", "perf_pong_8192"},
};

/* Every generated sample type is {uint32 seq; uint32 check; uint8 fill[N]}. */
struct sample_view {
    uint32_t seq;
    uint32_t check;
    uint8_t fill[1];
};
static_assert(offsetof(LumoPerf_Sample64, fill) == offsetof(sample_view, fill), "common layout");
static_assert(offsetof(LumoPerf_Sample8192, fill) == offsetof(sample_view, fill), "common layout");

/* Large enough for the largest type; one for writing, one for taking. */
union sample_store {
    LumoPerf_Sample8192 big;
    sample_view v;
};
sample_store tx_sample, rx_sample;

uint32_t check_of(uint32_t seq, uint32_t size)
{
    return (seq * 2654435761u) ^ (size << 16) ^ 0x5A5AA5A5u;
}

/* fill[i] = check + i (mod 256): a window of this ramp, so that filling and
 * checking are one memcpy and one memcmp, not a loop over the bytes. */
uint8_t ramp[sizeof(LumoPerf_Sample8192) + 256];

void ramp_init()
{
    for (size_t i = 0; i < sizeof(ramp); i++)
        ramp[i] = (uint8_t)i;
}

void fill_sample(sample_view* s, uint32_t seq, const size_entry* e)
{
    s->seq = seq;
    s->check = check_of(seq, e->size);
    memcpy(s->fill, ramp + (s->check & 0xFFu), e->fill_len);
}

bool sample_ok(const sample_view* s, const size_entry* e)
{
    return s->check == check_of(s->seq, e->size) &&
           memcmp(s->fill, ramp + (s->check & 0xFFu), e->fill_len) == 0;
}

/* ---- clocks, resources ---- */

/* VmRSS and VmHWM in kB. */
void rss_kb(long* now, long* peak)
{
    *now = *peak = -1;
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return;
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0) *now = strtol(line + 6, nullptr, 10);
        if (strncmp(line, "VmHWM:", 6) == 0) *peak = strtol(line + 6, nullptr, 10);
    }
    fclose(f);
}

struct heap_snapshot {
    size_t lumo_allocs, lumo_frees, lumo_used; /* the middleware's private heap */
    size_t sys_used, sys_mmapped;              /* the C library's heap */
};

heap_snapshot heap_now()
{
    struct mallinfo2 mi = mallinfo2();
    return {dynamic_mem_info.alloc_cnt, dynamic_mem_info.free_cnt, dynamic_mem_info.cur_used_size,
            mi.uordblks, mi.hblkhd};
}

void print_heap(const char* when, const heap_snapshot& h)
{
    printf("heap at %-5s: private %zu allocations, %zu releases, %zu B in use; "
           "system %zu B in use, %zu B mapped\n",
           when, h.lumo_allocs, h.lumo_frees, h.lumo_used, h.sys_used, h.sys_mmapped);
}

bool heap_flat(const heap_snapshot& a, const heap_snapshot& b)
{
    return a.lumo_allocs == b.lumo_allocs && a.lumo_used == b.lumo_used &&
           a.sys_used == b.sys_used && a.sys_mmapped == b.sys_mmapped;
}

/* Slots in use of the participant's pools. Histories follow the traffic (a
 * keep-last writer keeps its last samples): shown, never compared. */
struct pool_snapshot {
    uint32_t remote_ptcps, timers, reader_proxies, writer_proxies, histories;
};

/* Heap and pools together, for runs where peers come and go: allocations
 * made for one peer and released with it do not count, bytes in use do. */
struct stat_snapshot {
    heap_snapshot heap;
    pool_snapshot pools;
};

pool_snapshot pools_now(const struct participant* p)
{
    pool_snapshot u{};
    u.remote_ptcps = mem_pool_avail_blk_cnt(&p->proxies);
    u.timers = mem_pool_avail_blk_cnt(&p->timers);
    for (uint32_t i = 0; i < LUMO_CFG_READER_NUM; i++) {
        u.writer_proxies += mem_pool_avail_blk_cnt(&lumo_readers[i].proxies);
        u.histories += mem_pool_avail_blk_cnt(&lumo_readers[i].history.cache_change);
    }
    for (uint32_t i = 0; i < LUMO_CFG_WRITER_NUM; i++) {
        u.reader_proxies += mem_pool_avail_blk_cnt(&lumo_writers[i].proxies);
        u.histories += mem_pool_avail_blk_cnt(&lumo_writers[i].history.cache_change);
    }
    return u;
}

void print_stats(const char* when, const stat_snapshot& s)
{
    printf("statistics at %-5s: private heap %zu B in use, system heap %zu B in use, %zu B "
           "mapped; pools in use: remote participants %u, timers %u, reader proxies %u, "
           "writer proxies %u, history slots %u\n",
           when, s.heap.lumo_used, s.heap.sys_used, s.heap.sys_mmapped,
           (unsigned)s.pools.remote_ptcps, (unsigned)s.pools.timers,
           (unsigned)s.pools.reader_proxies, (unsigned)s.pools.writer_proxies,
           (unsigned)s.pools.histories);
}

bool stats_grew(const stat_snapshot& a, const stat_snapshot& b)
{
    return b.heap.lumo_used > a.heap.lumo_used || b.heap.sys_used > a.heap.sys_used ||
           b.heap.sys_mmapped > a.heap.sys_mmapped || b.pools.timers > a.pools.timers ||
           b.pools.reader_proxies > a.pools.reader_proxies ||
           b.pools.writer_proxies > a.pools.writer_proxies;
}

/* ---- round-trip histogram: 100 ns steps to 1 ms, 10 us steps to 100 ms ---- */

constexpr uint32_t FINE_STEPS = 10000, COARSE_STEPS = 9900;
struct latency_hist {
    uint32_t fine[FINE_STEPS];
    uint32_t coarse[COARSE_STEPS];
    uint32_t beyond;
    uint64_t n, min_ns, max_ns, sum_ns;
} hist;

void hist_add(uint64_t ns)
{
    if (hist.n == 0 || ns < hist.min_ns) hist.min_ns = ns;
    if (ns > hist.max_ns) hist.max_ns = ns;
    hist.n++;
    hist.sum_ns += ns;
    if (ns < 1000000u)
        hist.fine[ns / 100u]++;
    else if (ns < 100000000u)
        hist.coarse[(ns - 1000000u) / 10000u]++;
    else
        hist.beyond++;
}

/* Upper edge of the step holding the q-quantile, in microseconds. */
double hist_quantile_us(double q)
{
    if (hist.n == 0) return 0.0;
    uint64_t want = (uint64_t)(q * (double)(hist.n - 1)) + 1, seen = 0;
    for (uint32_t i = 0; i < FINE_STEPS; i++) {
        seen += hist.fine[i];
        if (seen >= want) return (i + 1) * 0.1;
    }
    for (uint32_t i = 0; i < COARSE_STEPS; i++) {
        seen += hist.coarse[i];
        if (seen >= want) return 1000.0 + (i + 1) * 10.0;
    }
    return hist.max_ns / 1000.0;
}

/* ---- receive bookkeeping: order, gaps, late arrivals ---- */

constexpr uint32_t MISSING_BITS = 1u << 16; /* late arrivals recognised this far back */
struct rx_books {
    uint64_t received, lost, out_of_order, duplicates, wrong;
    uint32_t next; /* next sequence number expected */
    uint32_t missing[MISSING_BITS / 32];
    uint64_t first_ns, last_ns;
    /* --restarts: the writer whose samples are being counted, and how many
     * writers were followed; each one's count starts at its first sample */
    struct rtps_guid writer;
    uint32_t segments;
} rx;

bool missing_test_clear(uint32_t seq)
{
    uint32_t* w = &rx.missing[(seq % MISSING_BITS) / 32];
    const uint32_t bit = 1u << (seq % 32);
    const bool was = (*w & bit) != 0;
    *w &= ~bit;
    return was;
}

void missing_set(uint32_t seq)
{
    rx.missing[(seq % MISSING_BITS) / 32] |= 1u << (seq % 32);
}

void rx_account(uint32_t seq, bool ok)
{
    const uint64_t t = now_ns();
    if (rx.received == 0) rx.first_ns = t;
    rx.last_ns = t;
    rx.received++;
    if (!ok) rx.wrong++;
    if (seq == rx.next) {
        rx.next++;
    } else if (seq > rx.next) {
        const uint32_t gap = seq - rx.next;
        rx.lost += gap;
        for (uint32_t s = rx.next; s != seq && seq - s <= MISSING_BITS; s++)
            missing_set(s);
        rx.next = seq + 1;
    } else if (rx.next - seq <= MISSING_BITS && missing_test_clear(seq)) {
        rx.lost--;
        rx.out_of_order++;
    } else {
        rx.duplicates++;
    }
}

/* ---- the run ---- */

struct perf_run {
    perf_opts o;
    const size_entry* e;
    Rte_Dds_Participant ptcp;
    Rte_Dds_Writer w;
    Rte_Dds_Reader r;
    lumo_event_loop* loop;
    Rte_Dds_TopicData txd, rxd;
    /* ping */
    bool ping_out;
    uint32_t ping_seq;
    uint64_t ping_sent_ns;
    uint64_t pings_lost;
    /* pub */
    uint64_t sent, refused;
    Rte_Dds_SequenceNumber last_sn;
    /* pong */
    uint64_t answered;
    /* --peers: statistics when the measurement started, and the latest taken
     * with as many remote participants */
    stat_snapshot s0, s1;
    bool have_s1;
    uint64_t next_sample_ns;
    bool acked; /* pub, reliable: the last sample acknowledged by every reader */
} run;

/* Only a flag: the loop sees it and ends in order. A second signal also cuts
 * a publisher's wait for acknowledgements short. */
volatile sig_atomic_t interrupted;

void on_signal(int)
{
    interrupted = interrupted < 2 ? interrupted + 1 : 2;
}

void usage(FILE* out, const char* prog)
{
    fprintf(out,
            "usage: %s ping|pong|pub|sub [options]\n"
            "  --size N           sample size in bytes: 16, 64, 256, 1024 or 8192 (default 64)\n"
            "  --reliable         reliable endpoints (default)\n"
            "  --best-effort      best-effort endpoints\n"
            "  --keep-all         keep-all histories (a reliable writer then waits for\n"
            "                     acknowledgements instead of dropping samples)\n"
            "  --keep-last N      keep-last histories of depth N (default: as configured)\n"
            "  --duration S       seconds of measurement (default 10; pong/sub: the limit)\n"
            "  --rate R           pings or samples per second, 0 for flat out (default 0)\n"
            "  --count N          pub: samples to send; sub: samples expected (0: no limit)\n"
            "  --idle-exit S      pong/sub: end S seconds after the last sample (default 2,\n"
            "                     0: never)\n"
            "  --match-wait S     seconds to wait for the peer (default 10)\n"
            "  --loop inline|threads  event loop mode (default inline)\n"
            "  --batch            pub: batch samples into datagrams\n"
            "  --strict           exit status 1 on any lost (reliable keep-all), out-of-order\n"
            "                     (reliable) or wrong sample\n"
            "  --peers N          wait for N remote participants before measuring; heap and\n"
            "                     pools are compared at that number of participants\n"
            "  --restarts         sub: peers may restart; each writer's samples are counted\n"
            "                     from the first one received\n"
            "  --name NAME        participant name (default: the configured one); more than\n"
            "                     two programs of a domain need names of their own\n"
            "  --linger S         pub, reliable: wait up to S seconds at the end for the\n"
            "                     last sample's acknowledgement (default 5)\n",
            prog);
}

bool parse_num(const char* s, double lo, double hi, double* out)
{
    if (s == nullptr || *s == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const double v = strtod(s, &end);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

int parse(int argc, char** argv, perf_opts* o)
{
    const char* prog = argv[0];
    if (argc < 2) {
        usage(stderr, prog);
        return EXIT_USAGE;
    }
    const char* m = argv[1];
    if (strcmp(m, "--help") == 0 || strcmp(m, "-h") == 0) {
        usage(stdout, prog);
        return 1;
    }
    if (strcmp(m, "ping") == 0)
        o->mode = MODE_PING;
    else if (strcmp(m, "pong") == 0)
        o->mode = MODE_PONG;
    else if (strcmp(m, "pub") == 0)
        o->mode = MODE_PUB;
    else if (strcmp(m, "sub") == 0)
        o->mode = MODE_SUB;
    else {
        fprintf(stderr, "%s: unknown mode '%s'\n", prog, m);
        usage(stderr, prog);
        return EXIT_USAGE;
    }
    for (int i = 2; i < argc; i++) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        double d = 0;
        auto need = [&](double lo, double hi) {
            if (!parse_num(v, lo, hi, &d)) {
                fprintf(stderr, "%s: bad value '%s' for %s\n", prog, v ? v : "", a);
                return false;
            }
            i++;
            return true;
        };
        if (strcmp(a, "--size") == 0) {
            if (!need(1, 65536)) return EXIT_USAGE;
            o->size = (uint32_t)d;
        } else if (strcmp(a, "--reliable") == 0) {
            o->reliable = true;
        } else if (strcmp(a, "--best-effort") == 0) {
            o->reliable = false;
        } else if (strcmp(a, "--keep-all") == 0) {
            o->keep_all = true;
        } else if (strcmp(a, "--keep-last") == 0) {
            if (!need(1, 65535)) return EXIT_USAGE;
            o->keep_all = false;
            o->depth = (uint32_t)d;
        } else if (strcmp(a, "--duration") == 0) {
            if (!need(0.01, 86400)) return EXIT_USAGE;
            o->duration_s = d;
        } else if (strcmp(a, "--rate") == 0) {
            if (!need(0, 1e8)) return EXIT_USAGE;
            o->rate = (uint32_t)d;
        } else if (strcmp(a, "--count") == 0) {
            if (!need(0, 4e9)) return EXIT_USAGE;
            o->count = (uint32_t)d;
        } else if (strcmp(a, "--idle-exit") == 0) {
            if (!need(0, 86400)) return EXIT_USAGE;
            o->idle_exit_s = d;
        } else if (strcmp(a, "--match-wait") == 0) {
            if (!need(0.1, 3600)) return EXIT_USAGE;
            o->match_wait_s = d;
        } else if (strcmp(a, "--loop") == 0 && v != nullptr && strcmp(v, "inline") == 0) {
            o->loop_mode = LUMO_LOOP_INLINE;
            i++;
        } else if (strcmp(a, "--loop") == 0 && v != nullptr && strcmp(v, "threads") == 0) {
            o->loop_mode = LUMO_LOOP_THREADS;
            i++;
        } else if (strcmp(a, "--batch") == 0) {
            o->batch = true;
        } else if (strcmp(a, "--strict") == 0) {
            o->strict = true;
        } else if (strcmp(a, "--peers") == 0) {
            if (!need(1, LUMO_CFG_MAX_PROXIES)) return EXIT_USAGE;
            o->peers = (uint32_t)d;
        } else if (strcmp(a, "--linger") == 0) {
            if (!need(0, 3600)) return EXIT_USAGE;
            o->linger_s = d;
        } else if (strcmp(a, "--restarts") == 0) {
            o->restarts = true;
        } else if (strcmp(a, "--name") == 0 && v != nullptr && *v != '\0' &&
                   strlen(v) < MAX_PARTICIPANT_NAME_LENGTH) {
            o->name = v;
            i++;
        } else {
            fprintf(stderr, "%s: unknown option '%s'\n", prog, a);
            usage(stderr, prog);
            return EXIT_USAGE;
        }
    }
    bool known = false;
    for (const auto& s : sizes)
        known = known || s.size == o->size;
    if (!known) {
        fprintf(stderr, "%s: size %u is not one of 16, 64, 256, 1024, 8192\n", prog,
                (unsigned)o->size);
        return EXIT_USAGE;
    }
    return 0;
}

/* QoS from the command line, for every endpoint alike: the peer program
 * chooses the same, and endpoints of other sizes stay unused. */
void apply_qos(const perf_opts& o)
{
    auto set = [&](struct endpoint_attr* ep, bool data_topic) {
        ep->qos.reliability_kind = o.reliable ? RELIABLE : BEST_EFFORT;
        if (!data_topic) return;
        ep->qos.history_kind = o.keep_all ? 1 : 0;
        if (!o.keep_all && o.depth != 0) ep->history.depth = (uint16_t)o.depth;
    };
    /* A keep-last depth below the configured one: the history uses only that
     * many slots of its pool. */
    auto limit = [&](struct mem_pool* pool) {
        if (!o.keep_all && o.depth != 0 && o.depth < pool->blk_total)
            pool->blk_total = (uint16_t)o.depth;
    };
    for (uint32_t i = 0; i < LUMO_CFG_READER_NUM; i++) {
        const bool data = strncmp(lumo_reader_attrs[i].ep_attr.topic_name, "perf_ping_", 10) == 0;
        set(&lumo_reader_attrs[i].ep_attr, data);
        if (data) limit(&lumo_readers[i].history.cache_change);
    }
    for (uint32_t i = 0; i < LUMO_CFG_WRITER_NUM; i++) {
        const bool data = strncmp(lumo_writer_attrs[i].ep_attr.topic_name, "perf_ping_", 10) == 0;
        set(&lumo_writer_attrs[i].ep_attr, data);
        if (data) limit(&lumo_writers[i].history.cache_change);
        if (data && !(o.batch && o.mode == MODE_PUB)) lumo_writer_attrs[i].batch_max_delay_us = 0;
    }
}

size_t matched(Rte_Dds_Writer w)
{
    Rte_Dds_TopicStats st;
    return w != nullptr && Rte_Dds_GetWriterStats(w, &st) == RTE_DDS_RETCODE_OK ? st.remotes_online
                                                                                : 0;
}

size_t matched_r(Rte_Dds_Reader r)
{
    Rte_Dds_TopicStats st;
    return r != nullptr && Rte_Dds_GetReaderStats(r, &st) == RTE_DDS_RETCODE_OK ? st.remotes_online
                                                                                : 0;
}

/* Set after a wake-up that brought only timer ticks: the loop may then sleep
 * through the ticks that have nothing to do. Any traffic, or a sample
 * written, returns to one wake-up per tick. */
bool quiet;

/* One pass of the loop: waits when `block`, then runs what was raised. */
void pump(bool block)
{
    if (block) lumo_event_loop_idle(run.loop, quiet ? Rte_Dds_Ptcp_Timer_Idle(run.ptcp) : 1);
    const uint32_t f = block ? lumo_event_loop_wait(run.loop) : lumo_event_loop_poll(run.loop);
    if (f & LUMO_EV_RECV) (void)Rte_Dds_Ptcp_Recv_Handler(run.ptcp, 0);
    if (f & LUMO_EV_TIMER) {
        for (uint32_t n = lumo_event_loop_periods(run.loop); n > 0; n--)
            (void)Rte_Dds_Ptcp_Timer_Handler(run.ptcp);
    }
    quiet = f == LUMO_EV_TIMER;
    if (run.o.peers != 0 && run.next_sample_ns != 0 && now_ns() >= run.next_sample_ns) {
        run.next_sample_ns += NS;
        if (mem_pool_avail_blk_cnt(&run.ptcp->proxies) == run.o.peers) {
            run.s1 = {heap_now(), pools_now(run.ptcp)};
            run.have_s1 = true;
        }
    }
}

void pump_for(double seconds)
{
    const uint64_t end = now_ns() + (uint64_t)(seconds * 1e9);
    while (now_ns() < end && !interrupted)
        pump(true);
}

/* Samples are taken as they arrive (the reader's data hook): a reader's
 * history never fills behind a slow application loop. */
/* --restarts: a sample of another writer than the last one starts that
 * writer's count at its number. */
void follow_writer(const Rte_Dds_SampleInfo& info, uint32_t seq)
{
    if (rx.segments != 0 && memcmp(&info.info_src.guid, &rx.writer, sizeof(rx.writer)) == 0) return;
    rx.writer = info.info_src.guid;
    rx.segments++;
    rx.next = seq;
    memset(rx.missing, 0, sizeof(rx.missing));
}

void take_all()
{
    Rte_Dds_SampleInfo info;
    while (Rte_Dds_RxData(run.r, true, &run.rxd, &info) == RTE_DDS_RETCODE_OK) {
        const sample_view* s = &rx_sample.v;
        const bool ok = sample_ok(s, run.e);
        switch (run.o.mode) {
        case MODE_SUB:
            if (run.o.restarts) follow_writer(info, s->seq);
            rx_account(s->seq, ok);
            break;
        case MODE_PONG:
            rx_account(s->seq, ok);
            /* the ping comes back as it came */
            memcpy(&tx_sample, &rx_sample, offsetof(sample_view, fill) + run.e->fill_len);
            if (Rte_Dds_TxData(run.w, &run.txd, nullptr) == RTE_DDS_RETCODE_OK) run.answered++;
            quiet = false;
            break;
        case MODE_PING:
            if (run.ping_out && s->seq == run.ping_seq) {
                hist_add(now_ns() - run.ping_sent_ns);
                run.ping_out = false;
                if (!ok) rx.wrong++;
                rx.received++;
            } else {
                rx.duplicates++;
            }
            break;
        case MODE_PUB:
            break;
        }
    }
}

void send_ping()
{
    quiet = false;
    run.ping_seq++;
    fill_sample(&tx_sample.v, run.ping_seq, run.e);
    run.ping_sent_ns = now_ns();
    if (Rte_Dds_TxData(run.w, &run.txd, nullptr) == RTE_DDS_RETCODE_OK) {
        run.ping_out = true;
        run.sent++;
    } else {
        run.refused++;
    }
}

/* Writes one sample; false when the writer refused it (history full of
 * unacknowledged samples, or out of resources). */
bool publish_one()
{
    quiet = false;
    fill_sample(&tx_sample.v, (uint32_t)(run.sent + 1), run.e);
    Rte_Dds_SequenceNumber sn;
    if (Rte_Dds_TxData(run.w, &run.txd, &sn) != RTE_DDS_RETCODE_OK) {
        run.refused++;
        return false;
    }
    run.last_sn = sn;
    run.sent++;
    return true;
}

/* --peers: every expected participant known (and, for a reader, a writer
 * matched), then a moment for the last discovery round. */
bool wait_peers()
{
    const uint64_t end = now_ns() + (uint64_t)(run.o.match_wait_s * 1e9);
    while (now_ns() < end && !interrupted) {
        if (mem_pool_avail_blk_cnt(&run.ptcp->proxies) >= run.o.peers &&
            (run.r == nullptr || matched_r(run.r) > 0)) {
            pump_for(0.3);
            return true;
        }
        pump(true);
    }
    return false;
}

bool wait_match()
{
    const uint64_t end = now_ns() + (uint64_t)(run.o.match_wait_s * 1e9);
    while (now_ns() < end && !interrupted) {
        const bool ok = run.o.mode == MODE_PING
                            ? matched(run.w) > 0 && matched_r(run.r) > 0
                            : (run.o.mode == MODE_PUB ? matched(run.w) > 0 : true);
        if (ok) {
            /* the peer's side of the match comes with its own discovery
             * round: give it a moment */
            pump_for(0.3);
            return true;
        }
        pump(true);
    }
    return false;
}

int run_ping(uint64_t t_end)
{
    const uint64_t gap = run.o.rate != 0 ? NS / run.o.rate : 0;
    uint64_t next = now_ns();
    while (!interrupted && now_ns() < t_end) {
        const uint64_t t = now_ns();
        if (run.ping_out && t - run.ping_sent_ns > PING_TIMEOUT_NS) {
            run.ping_out = false;
            run.pings_lost++;
        }
        if (!run.ping_out && t >= next) {
            send_ping();
            next = gap != 0 ? next + gap : t;
        }
        pump(true);
    }
    return 0;
}

uint64_t pub_end_ns;

int run_pub(uint64_t t_start, uint64_t t_end)
{
    while (!interrupted && now_ns() < t_end && (run.o.count == 0 || run.sent < run.o.count)) {
        uint64_t due = UINT64_MAX;
        if (run.o.rate != 0) {
            const uint64_t elapsed = now_ns() - t_start;
            const uint64_t target = (uint64_t)((double)elapsed * run.o.rate / 1e9) + 1;
            due = target > run.sent ? target - run.sent : 0;
        }
        if (run.o.count != 0 && due > run.o.count - run.sent) due = run.o.count - run.sent;
        uint32_t n = 0;
        bool refused = false;
        while (n < PUB_CHUNK && n < due && !(refused = !publish_one()))
            n++;
        /* wait for the network only when there is nothing to write now */
        pump(refused || due == 0 || n == 0);
    }
    pub_end_ns = now_ns();
    /* a batch still being filled leaves at the next timer tick */
    pump_for(0.02);
    /* reliable: stay until every reader has acknowledged the last sample (a
     * first signal ends the writing, not this) */
    const uint64_t linger_end = now_ns() + (uint64_t)(run.o.linger_s * 1e9);
    while (interrupted < 2 && now_ns() < linger_end) {
        Rte_Dds_TransferStatus st = TRANSFER_STATUS_INVALID;
        if (!run.o.reliable || run.sent == 0 ||
            (Rte_Dds_Get_Sample_TxStatus(run.w, run.last_sn, &st) == RTE_DDS_RETCODE_OK &&
             /* a volatile writer drops what every reader has acknowledged */
             (st == TRANS_CODE_ALL_SUCCESS || st == TRANS_CODE_NO_STATUS_CC_DELETED))) {
            run.acked = true;
            break;
        }
        pump(true);
    }
    return 0;
}

int run_receiver(uint64_t t_start, uint64_t t_limit)
{
    (void)t_start;
    while (!interrupted && now_ns() < t_limit) {
        if (run.o.count != 0 && rx.next > run.o.count) break;
        if (run.o.idle_exit_s > 0 && rx.received > 0 &&
            now_ns() - rx.last_ns > (uint64_t)(run.o.idle_exit_s * 1e9))
            break;
        pump(true);
    }
    return 0;
}

} // namespace

/* Reader data hook: every sample is taken right away. */
extern "C" void Rte_Dds_RxIndication(Rte_Dds_Reader r, Rte_Dds_Instance instance)
{
    (void)instance;
    if (r == run.r && r != nullptr) take_all();
}

int main(int argc, char** argv)
{
    perf_opts o;
    const int p = parse(argc, argv, &o);
    if (p == 1) return 0;
    if (p != 0) return p;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    run.o = o;
    ramp_init();
    for (const auto& s : sizes)
        if (s.size == o.size) run.e = &s;
    apply_qos(o);

    run.loop = lumo_event_loop_create_mode(LUMO_SCHED_PERIOD_MS, o.loop_mode);
    if (run.loop == nullptr) {
        fprintf(stderr, "lumo_perf: event loop not created\n");
        return 1;
    }
    run.ptcp = Rte_Dds_GetParticipant();
    /* A participant seeing two others of one name takes the second for a
     * restart of the first. */
    static struct participant_attr named;
    if (o.name != nullptr) {
        named = *run.ptcp->attr;
        snprintf(named.name, sizeof(named.name), "%s", o.name);
        run.ptcp->attr = &named;
    }
    if (Rte_Dds_Init(run.ptcp) != RTE_DDS_RETCODE_OK) {
        fprintf(stderr, "lumo_perf: Rte_Dds_Init failed\n");
        return 1;
    }
    const bool pings = o.mode == MODE_PING || o.mode == MODE_PUB;
    const char* wtopic =
        o.mode == MODE_PING || o.mode == MODE_PUB ? run.e->ping_topic : run.e->pong_topic;
    const char* rtopic = o.mode == MODE_PING ? run.e->pong_topic : run.e->ping_topic;
    run.w = Rte_Dds_GetWriter(run.ptcp, wtopic);
    run.r = o.mode == MODE_PUB ? nullptr : Rte_Dds_GetReader(run.ptcp, rtopic);
    (void)pings;
    Rte_Dds_PackData(&run.txd, &tx_sample);
    Rte_Dds_PackData(&run.rxd, &rx_sample);
    rx.next = 1;

    const char* mode_name[] = {"ping", "pong", "pub", "sub"};
    printf("lumo_perf %s: size %u, %s, %s, loop %s%s\n", mode_name[o.mode], (unsigned)o.size,
           o.reliable ? "reliable" : "best-effort",
           o.keep_all ? "keep-all" : (o.depth ? "keep-last (set)" : "keep-last (configured)"),
           o.loop_mode == LUMO_LOOP_INLINE ? "inline" : "threads",
           o.batch && o.mode == MODE_PUB ? ", batching" : "");
    if (o.mode == MODE_PING || o.mode == MODE_PUB) {
        if (!wait_match()) {
            fprintf(stderr, "lumo_perf: no peer matched within %.1f s\n", o.match_wait_s);
            return 1;
        }
    }
    if (o.peers != 0) {
        if (!wait_peers()) {
            fprintf(stderr, "lumo_perf: %u remote participants not seen within %.1f s\n",
                    (unsigned)o.peers, o.match_wait_s);
            return 1;
        }
        run.s0 = {heap_now(), pools_now(run.ptcp)};
        run.next_sample_ns = now_ns() + NS;
    }

    const heap_snapshot h0 = heap_now();
    const double cpu0 = cpu_s();
    const uint64_t t0 = now_ns();
    const uint64_t t_end = t0 + (uint64_t)(o.duration_s * 1e9);
    switch (o.mode) {
    case MODE_PING:
        run_ping(t_end);
        break;
    case MODE_PUB:
        run_pub(t0, t_end);
        break;
    case MODE_PONG:
    case MODE_SUB:
        run_receiver(t0, t_end);
        break;
    }
    const uint64_t t1 = now_ns();
    const double cpu = cpu_s() - cpu0;
    const heap_snapshot h1 = heap_now();
    if (o.peers != 0 && mem_pool_avail_blk_cnt(&run.ptcp->proxies) == o.peers) {
        run.s1 = {h1, pools_now(run.ptcp)};
        run.have_s1 = true;
    }
    const double wall = (double)(t1 - t0) / 1e9;
    /* pub: the rate over the time it wrote, without waiting for the last
     * acknowledgements */
    const double pub_wall =
        o.mode == MODE_PUB && pub_end_ns > t0 ? (double)(pub_end_ns - t0) / 1e9 : wall;
    long rss = 0, rss_peak = 0;
    rss_kb(&rss, &rss_peak);

    /* pong/sub: the rate over the time samples flowed */
    const double flow =
        rx.received > 1 ? (double)(rx.last_ns - rx.first_ns) / 1e9 : (rx.received ? 1e-9 : 0);
    const double rx_rate = flow > 0 ? (double)rx.received / flow : 0;
    switch (o.mode) {
    case MODE_PING:
        printf("round trips: %llu, lost %llu, wrong %llu\n", (unsigned long long)hist.n,
               (unsigned long long)run.pings_lost, (unsigned long long)rx.wrong);
        printf("round trip us: min %.1f  median %.1f  p90 %.1f  p99 %.1f  max %.1f\n",
               hist.min_ns / 1000.0, hist_quantile_us(0.5), hist_quantile_us(0.9),
               hist_quantile_us(0.99), hist.max_ns / 1000.0);
        break;
    case MODE_PUB:
        printf("sent %llu samples in %.2f s: %.0f samples/s; refused %llu times (flow control)\n",
               (unsigned long long)run.sent, pub_wall, run.sent / pub_wall,
               (unsigned long long)run.refused);
        break;
    case MODE_PONG:
    case MODE_SUB:
        printf("received %llu samples: %.0f samples/s; lost %llu, out of order %llu, "
               "duplicates %llu, wrong %llu\n",
               (unsigned long long)rx.received, rx_rate, (unsigned long long)rx.lost,
               (unsigned long long)rx.out_of_order, (unsigned long long)rx.duplicates,
               (unsigned long long)rx.wrong);
        break;
    }
    /* sub with an expected count: what never came is lost too */
    uint64_t lost = o.mode == MODE_PING ? run.pings_lost : rx.lost;
    if (o.mode == MODE_SUB && o.count != 0 && rx.next <= o.count) lost += o.count + 1 - rx.next;
    printf("cpu %.2f s in %.2f s (%.1f %% of a core); resident %ld kB, peak %ld kB\n", cpu, wall,
           wall > 0 ? 100.0 * cpu / wall : 0.0, rss, rss_peak);
    print_heap("start", h0);
    print_heap("end", h1);
    /* With peers coming and going, allocations for them are expected; what
     * counts is the use at the same number of participants. */
    const bool flat =
        o.peers != 0 ? !run.have_s1 || !stats_grew(run.s0, run.s1) : heap_flat(h0, h1);
    if (o.peers != 0) {
        print_stats("start", run.s0);
        if (run.have_s1) print_stats("end", run.s1);
        const char* verdict =
            flat ? "back to their level at the same number of participants" : "GREW";
        if (!run.have_s1) verdict = "not compared (never again at that number of participants)";
        printf("statistics %s\n", verdict);
    } else {
        printf("heap %s during the run\n", flat ? "flat" : "MOVED");
    }
    const struct writer* wr = run.w;
    const uint32_t resent = wr != nullptr ? wr->writer_status.resent : 0;
    const uint32_t heartbeats =
        wr != nullptr && wr->writer_status.hb_count != 0 ? wr->writer_status.hb_count - 1 : 0;
    if (o.mode == MODE_PUB)
        printf("repair: %u samples resent on request, %u heartbeats; last sample %s\n",
               (unsigned)resent, (unsigned)heartbeats,
               !o.reliable ? "not acknowledged (best-effort)"
               : run.acked ? "acknowledged by every reader"
                           : "NOT acknowledged");
    printf("RESULT mode=%s size=%u reliable=%d keep_all=%d wall=%.3f cpu=%.3f rss_kb=%ld "
           "rss_peak_kb=%ld heap_flat=%d sent=%llu refused=%llu received=%llu rx_rate=%.0f "
           "tx_rate=%.0f lost=%llu ooo=%llu dup=%llu wrong=%llu rtt_n=%llu rtt_min=%.1f "
           "rtt_med=%.1f rtt_p90=%.1f rtt_p99=%.1f rtt_max=%.1f resent=%u heartbeats=%u acked=%d "
           "segments=%u stats_compared=%d\n",
           mode_name[o.mode], (unsigned)o.size, o.reliable, o.keep_all, wall, cpu, rss, rss_peak,
           flat, (unsigned long long)run.sent, (unsigned long long)run.refused,
           (unsigned long long)rx.received, rx_rate, pub_wall > 0 ? run.sent / pub_wall : 0,
           (unsigned long long)lost, (unsigned long long)rx.out_of_order,
           (unsigned long long)rx.duplicates, (unsigned long long)rx.wrong,
           (unsigned long long)hist.n, hist.min_ns / 1000.0, hist_quantile_us(0.5),
           hist_quantile_us(0.9), hist_quantile_us(0.99), hist.max_ns / 1000.0, (unsigned)resent,
           (unsigned)heartbeats, run.acked, (unsigned)rx.segments, run.have_s1);

    int status = 0;
    if (o.strict) {
        const bool keep_all_reliable = o.reliable && o.keep_all;
        if (rx.wrong != 0 || (o.reliable && rx.out_of_order != 0) ||
            (keep_all_reliable && lost != 0) || !flat)
            status = EXIT_CHECK;
        if (o.mode == MODE_SUB && o.count != 0 && rx.received == 0) status = EXIT_CHECK;
        if (o.mode == MODE_PING && hist.n == 0) status = EXIT_CHECK;
    }
    /* Discovery is torn down, so peers see this participant leave now rather
     * than at the end of its lease. */
    lumo_participant_deinit(run.ptcp);
    fflush(stdout);
    _exit(status);
}
