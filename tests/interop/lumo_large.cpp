/* lumo peer of the fragmentation matrix: publishes or receives LUMO::Large
 * samples of one size on "large_topic" through the application API and checks
 * every byte (large_pattern.h). Options, ending and exit status as
 * cyc_large's; the same RESULT line. Built once per configuration: a writer
 * (lumo_large_pub*) or a reader (lumo_large_sub*) of the 1 MB type of
 * Large.idl, each keeping the default 1,500-byte datagrams, so samples above
 * a fragment go as DATA_FRAG. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include LUMO_LARGE_TYPE_HEADER
#include "large_pattern.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"
#include "lumo_aux/lumo_aux.h"
#include "lumo_aux/lumo_cmdline.h"
#include LUMO_LARGE_CONFIG_HEADER

namespace
{

/* The participant's timers count one tick per period of this loop: a shorter
 * period would run them (heartbeats, announcements, pacing) that much faster. */
constexpr uint32_t LOOP_MS = LUMO_SCHED_PERIOD_MS;

/* Two records of 1 MB: static, not on the stack. */
LUMO_Large tx, rx_sample;

// Milliseconds on the monotonic clock, so the deadlines built from it do not shift when the wall
// clock is set.
long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void usage(FILE* out)
{
    fprintf(out, "usage: lumo_large pub|sub --size S --count N [--reliable|--best-effort]\n"
                 "                 [--period MS] [--min M] [--late K] [--timeout S]\n");
}

lumo_event_loop* loop;
Rte_Dds_Participant ptcp;

// One pass of the event loop, with received data handled before the timers. The waits in main all
// go through it: a wait that only slept would hold up matching, acknowledgements and repairs.
void pump()
{
    const uint32_t f = lumo_event_loop_wait(loop);
    if (f & LUMO_EV_RECV) (void)Rte_Dds_Ptcp_Recv_Handler(ptcp, 0);
    if (f & LUMO_EV_TIMER) {
        // More than one period can have gone by in a single wait. The handler runs once for each
        // period the loop reports, so the participant's tick count keeps up with real time.
        for (uint32_t n = lumo_event_loop_periods(loop); n > 0; n--)
            (void)Rte_Dds_Ptcp_Timer_Handler(ptcp);
    }
}

// Number of matched peers of whichever handle is set; the writer is asked if w is not NULL. A
// failed query counts as 0, so a caller waiting for a peer just goes on waiting.
size_t online(Rte_Dds_Writer w, Rte_Dds_Reader r)
{
    Rte_Dds_TopicStats st;
    memset(&st, 0, sizeof st);
    if (w != NULL)
        return Rte_Dds_GetWriterStats(w, &st) == RTE_DDS_RETCODE_OK ? st.remotes_online : 0;
    return Rte_Dds_GetReaderStats(r, &st) == RTE_DDS_RETCODE_OK ? st.remotes_online : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || (strcmp(argv[1], "pub") != 0 && strcmp(argv[1], "sub") != 0)) {
        usage(stderr);
        return 2;
    }
    const bool pub = strcmp(argv[1], "pub") == 0;
    bool reliable = true;
    uint32_t size = 0, count = 0, period = 10, min = 1, timeout = 60, late = 0;
    for (int i = 2; i < argc; i++) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        bool ok = true;
        // The two reliability flags take no value, so they continue here and miss the i++ at the
        // end of the loop, which steps over the value of the other options.
        if (strcmp(a, "--reliable") == 0) {
            reliable = true;
            continue;
        }
        if (strcmp(a, "--best-effort") == 0) {
            reliable = false;
            continue;
        }
        if (strcmp(a, "--size") == 0)
            ok = large_parse_size(v, &size);
        else if (strcmp(a, "--count") == 0)
            ok = lumo_parse_u32(v, 1, 1000000, &count);
        else if (strcmp(a, "--period") == 0)
            ok = lumo_parse_u32(v, 0, 60000, &period);
        else if (strcmp(a, "--min") == 0)
            ok = lumo_parse_u32(v, 0, 1000000, &min);
        else if (strcmp(a, "--late") == 0)
            ok = lumo_parse_u32(v, 0, 1000000, &late);
        else if (strcmp(a, "--timeout") == 0)
            ok = lumo_parse_u32(v, 1, 3600, &timeout);
        else
            ok = false;
        if (!ok) {
            fprintf(stderr, "lumo_large: bad option '%s'\n", a);
            usage(stderr);
            return 2;
        }
        i++;
    }
    // --count has to be given: its parser is told to accept 1 and up, so 0 can only mean that the
    // option was absent.
    if (count == 0) {
        usage(stderr);
        return 2;
    }
    // Unbuffered, so each line is out at once even when stdout is a pipe and the process is killed
    // later.
    setvbuf(stdout, NULL, _IONBF, 0);
#if LUMO_CFG_READER_NUM > 0
    if (pub) {
        fprintf(stderr, "lumo_large: this build has a reader only\n");
        return 2;
    }
    // Changed in the attribute table before Rte_Dds_Init below brings the participant up.
    lumo_reader_attrs[0].ep_attr.qos.reliability_kind = reliable ? RELIABLE : BEST_EFFORT;
#else
    if (!pub) {
        fprintf(stderr, "lumo_large: this build has a writer only\n");
        return 2;
    }
    lumo_writer_attrs[0].ep_attr.qos.reliability_kind = reliable ? RELIABLE : BEST_EFFORT;
#endif
    // size is the length that large_fill gets for tx.data.value, so it must not exceed that array.
    if (size > sizeof(tx.data.value)) {
        fprintf(stderr, "lumo_large: at most %u bytes in this build\n",
                (unsigned)sizeof(tx.data.value));
        return 2;
    }

    // From here on a failure ends with 1; a bad option or a role this build lacks has ended with
    // 2.
    loop = lumo_event_loop_create(LOOP_MS);
    if (loop == NULL) return 1;
    ptcp = Rte_Dds_GetParticipant();
    if (Rte_Dds_Init(ptcp) != RTE_DDS_RETCODE_OK) return 1;
    Rte_Dds_Writer w = pub ? Rte_Dds_GetWriter(ptcp, LARGE_TOPIC) : NULL;
    Rte_Dds_Reader r = pub ? NULL : Rte_Dds_GetReader(ptcp, LARGE_TOPIC);
    if (w == NULL && r == NULL) return 1;
    // One deadline for the whole run, not one per phase: with --timeout 60, a match that takes 50
    // s leaves 10 s for sending and acknowledgements.
    const long long end = now_ms() + 1000LL * timeout;
    /* A reliable reader waits out a writer's heartbeat period (Fast DDS's is
     * 3 s) before it gives up on a repair; a best-effort one does not. */
    const int idle_s = reliable ? 10 : 3;
    int rc = 1;

    if (pub) {
        while (online(w, NULL) == 0 && now_ms() < end)
            pump();
        if (online(w, NULL) == 0) {
            fprintf(stderr, "lumo_large: no reader\n");
            return 1;
        }
        // The writer has matched a reader, but the reader may not have matched the writer yet.
        // Pumping for 300 ms more lets its side finish before the first sample.
        for (long long settle = now_ms() + 300; now_ms() < settle;)
            pump();
        Rte_Dds_TopicData d;
        // Packed once, ahead of the loop: the loop changes tx itself and d goes on standing for
        // it.
        Rte_Dds_PackData(&d, &tx);
        Rte_Dds_SequenceNumber sn;
        for (uint32_t n = 1; n <= count; n++) {
            // Numbers start at 1 and also select the pattern, so each sample has its own contents.
            // The check is taken over the filled bytes and must follow large_fill.
            tx.seq = n;
            tx.data.length = size;
            large_fill(tx.data.value, n, size);
            tx.check = large_check(tx.data.value, size);
            /* a full keep-all history waits for acknowledgements */
            while (Rte_Dds_TxData(w, &d, &sn) != RTE_DDS_RETCODE_OK) {
                if (now_ms() >= end) {
                    fprintf(stderr, "lumo_large: sample %u not taken\n", (unsigned)n);
                    return 1;
                }
                pump();
            }
            // Pacing pumps instead of sleeping, so acknowledgements and repairs go on between
            // samples. With --period 0 the loop body does not run, and only a refused write pumps.
            for (long long next = now_ms() + period; now_ms() < next;)
                pump();
        }
        rc = 0;
        // Only the last sample's status is asked for; count is at least 1, so sn has been set by
        // then. Leaving without this wait would end the process while the reader may still need
        // repairs.
        if (reliable) {
            Rte_Dds_TransferStatus st = TRANSFER_STATUS_INVALID;
            while (now_ms() < end &&
                   !(Rte_Dds_Get_Sample_TxStatus(w, sn, &st) == RTE_DDS_RETCODE_OK &&
                     (st == TRANS_CODE_ALL_SUCCESS || st == TRANS_CODE_NO_STATUS_CC_DELETED)))
                pump();
            // Looked at again because the loop also ends at the deadline. If that had passed
            // before the first query, st is still TRANSFER_STATUS_INVALID and the result is 1.
            rc = st == TRANS_CODE_ALL_SUCCESS || st == TRANS_CODE_NO_STATUS_CC_DELETED ? 0 : 1;
        }
        printf("lumo_large: wrote %u samples of %u bytes%s\n", (unsigned)count, (unsigned)size,
               rc ? ", not all acknowledged" : "");
    } else {
        Rte_Dds_TopicData d;
        Rte_Dds_PackData(&d, &rx_sample);
        large_rx rx = {0, 0, 0, 0, 0, 0};
        long long last_rx = 0;
        // Ends at the deadline, once the sample numbered count has been seen, or after idle_s
        // seconds of silence. The silence only counts after a first sample: while last_rx is 0,
        // the deadline alone limits the wait.
        while (now_ms() < end && rx.last < count &&
               (last_rx == 0 || now_ms() - last_rx < 1000LL * idle_s)) {
            pump();
            // One pass can make several samples available, so the reader is emptied before the
            // next wait.
            while (Rte_Dds_RxData(r, true, &d, NULL) == RTE_DDS_RETCODE_OK) {
                large_account(&rx, rx_sample.seq,
                              large_ok(rx_sample.seq, rx_sample.check, rx_sample.data.value,
                                       rx_sample.data.length, size));
                last_rx = now_ms();
            }
        }
        // Samples missing at the tail have no later one to reveal the gap, so count - rx.last is
        // added: with count 10, last 8 and one lost before that, lost=3 is printed.
        printf("RESULT received=%u wrong=%u ooo=%u lost=%u first=%u\n", rx.received, rx.wrong,
               rx.ooo, rx.lost + (count - rx.last), rx.first);
        // A reliable reader may miss only the samples before its first, at most late of them. With
        // count 10 and --late 2, first 3 passes with 8 received, 2 lost and last 10; first 4
        // fails. A best-effort reader needs min samples and no wrong one; gaps and order do not
        // matter.
        if (reliable)
            rc = rx.first >= 1 && rx.first <= late + 1 && rx.received == count - (rx.first - 1) &&
                         rx.last == count && rx.lost == rx.first - 1 && rx.wrong == 0 && rx.ooo == 0
                     ? 0
                     : 1;
        else
            rc = rx.received >= min && rx.wrong == 0 ? 0 : 1;
    }
    return rc;
}
