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
 * a publisher the way its count would), so peers see it leave at once.
 *
 * This file holds the run: the event loop, the four modes and the report.
 * The command line is in perf_options, the samples in perf_samples, the
 * receive bookkeeping in perf_rx, the histogram in perf_hist and the
 * resource figures in perf_heap. */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "lumo/errno.h"
#include "lumo/lumo.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"
#include "lumo/utils/log.h"
#include "lumo_aux/lumo_aux.h"
#include "lumo_perf_config.h"
#include "perf_clock.h"
#include "perf_heap.h"
#include "perf_hist.h"
#include "perf_options.h"
#include "perf_rx.h"
#include "perf_samples.h"

using namespace perf;

namespace
{

constexpr uint64_t NS = PERF_NS;
/* A ping without its pong after this long is counted lost and the next one
 * goes out. */
constexpr uint64_t PING_TIMEOUT_NS = NS;
/* Samples written between two looks at the network while publishing flat out. */
constexpr uint32_t PUB_CHUNK = 64;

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
void take_all()
{
    Rte_Dds_SampleInfo info;
    while (Rte_Dds_RxData(run.r, true, &run.rxd, &info) == RTE_DDS_RETCODE_OK) {
        const sample_view* s = &rx_sample.v;
        const bool ok = sample_ok(s, run.e);
        switch (run.o.mode) {
        case MODE_SUB:
            if (run.o.restarts) rx_follow_writer(info.info_src.guid, s->seq);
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

/* Start-up figures: milliseconds from the instant in LUMO_T0_NS (wall
 * clock, set by the caller just before it starts this process) to
 * Rte_Dds_Init done and to the first match; the line is printed only when
 * the caller gave the instant. */
struct startup_times {
    long long t0_ns;
    double init_ms;
} startup = {-1, -1};

double startup_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ((double)ts.tv_sec * 1e9 + (double)ts.tv_nsec - (double)startup.t0_ns) / 1e6;
}

bool wait_match()
{
    const uint64_t end = now_ns() + (uint64_t)(run.o.match_wait_s * 1e9);
    while (now_ns() < end && !interrupted) {
        const bool ok = run.o.mode == MODE_PING
                            ? matched(run.w) > 0 && matched_r(run.r) > 0
                            : (run.o.mode == MODE_PUB ? matched(run.w) > 0 : true);
        if (ok) {
            if (startup.t0_ns >= 0)
                printf("STARTUP init_ms=%.2f match_ms=%.2f\n", startup.init_ms, startup_ms());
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
    if (const char* t0 = getenv("LUMO_T0_NS")) startup.t0_ns = atoll(t0);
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
    if (startup.t0_ns >= 0) startup.init_ms = startup_ms();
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
