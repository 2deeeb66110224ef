/* lumo publisher of the large test types (Blob.idl): waits for a matched
 * reader, then writes N samples of one size, byte i of sample id being
 * (id + 7 * i) mod 256, one every period ms. A sample the writer cannot take
 * yet (a fragmented one still going out, or a reliable history full of
 * unacknowledged samples) is offered again at the next tick. Lingers a while
 * afterwards so that reliable readers can still ask for repairs. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "BlobPlugin.h"
#include "blob_pub_config.h"
#include "lumo/lumo.h"
#include "lumo/port/sys.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"
#include "lumo_aux/lumo_aux.h"
#include "lumo_aux/lumo_cmdline.h"

namespace
{

uint64_t now_ms()
{
    return lumo_hr_counter() / (lumo_hr_frequency() / 1000u);
}

LUMO_Blob2K b2k;
LUMO_Blob64K b64k;
LUMO_Blob256K b256k;
LUMO_Blob1M b1m;

struct kind {
    uint32_t kib;
    const char* topic;
    void* sample;
    int32_t* id;
    uint8_t* data;
    size_t len;
};

const kind KINDS[] = {
    {2, "Blob2K", &b2k, &b2k.id, b2k.data, sizeof(b2k.data)},
    {64, "Blob64K", &b64k, &b64k.id, b64k.data, sizeof(b64k.data)},
    {256, "Blob256K", &b256k, &b256k.id, b256k.data, sizeof(b256k.data)},
    {1024, "Blob1M", &b1m, &b1m.id, b1m.data, sizeof(b1m.data)},
};

int usage(const char* prog)
{
    fprintf(stderr,
            "usage: %s --size KIB [--reliable] [--count N] [--period MS] [--linger MS]\n"
            "  --size KIB  2, 64, 256 or 1024\n",
            prog);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    uint32_t kib = 0, count = 5, period_ms = 50, linger_ms = 3000;
    bool reliable = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        bool ok = true;
        if (strcmp(a, "--reliable") == 0)
            reliable = true;
        else if (strcmp(a, "--size") == 0 && i + 1 < argc)
            ok = lumo_parse_u32(argv[++i], 1, 1024, &kib);
        else if (strcmp(a, "--count") == 0 && i + 1 < argc)
            ok = lumo_parse_u32(argv[++i], 1, 100000, &count);
        else if (strcmp(a, "--period") == 0 && i + 1 < argc)
            ok = lumo_parse_u32(argv[++i], 1, 60000, &period_ms);
        else if (strcmp(a, "--linger") == 0 && i + 1 < argc)
            ok = lumo_parse_u32(argv[++i], 0, 60000, &linger_ms);
        else
            ok = false;
        if (!ok) return usage(argv[0]);
    }
    const kind* k = nullptr;
    for (const kind& c : KINDS)
        if (c.kib == kib) k = &c;
    if (k == nullptr) return usage(argv[0]);
    setvbuf(stdout, NULL, _IOLBF, 0);
    (void)lumo_stop_on_signals();

    for (uint32_t i = 0; i < LUMO_CFG_WRITER_NUM; ++i) {
        struct endpoint_attr* ep = &lumo_writer_attrs[i].ep_attr;
        ep->qos.reliability_kind = reliable ? RELIABLE : BEST_EFFORT;
        if (reliable) ep->qos.history_kind = HISTORY_KIND_KEEP_ALL;
    }
    lumo_event_loop* loop = lumo_event_loop_create(LUMO_SCHED_PERIOD_MS);
    if (loop == nullptr) return 1;
    Rte_Dds_Participant ptcp = Rte_Dds_GetParticipant();
    if (Rte_Dds_Init(ptcp) != RTE_DDS_RETCODE_OK) return 1;
    Rte_Dds_Writer w = Rte_Dds_GetWriter(ptcp, k->topic);
    if (w == nullptr) return 1;
    Rte_Dds_TopicData data;
    Rte_Dds_PackData(&data, k->sample);

    uint32_t sent = 0;
    bool matched = false;
    uint64_t next = 0, linger_end = 0;
    while (lumo_stop_requested() == 0) {
        const uint32_t flags = lumo_event_loop_wait(loop);
        if (flags & LUMO_EV_RECV) (void)Rte_Dds_Ptcp_Recv_Handler(ptcp, 0);
        if ((flags & LUMO_EV_TIMER) == 0) continue;
        (void)Rte_Dds_Ptcp_Timer_Handler(ptcp);
        const uint64_t now = now_ms();
        if (sent == count) {
            if (linger_end == 0) linger_end = now + linger_ms;
            if (now >= linger_end) break;
            continue;
        }
        if (!matched) {
            Rte_Dds_TopicStats st;
            if (Rte_Dds_GetWriterStats(w, &st) != RTE_DDS_RETCODE_OK || st.remotes_online == 0)
                continue;
            /* the reader's side of the match may need a moment longer */
            matched = true;
            next = now + 500;
        }
        if (now < next) continue;
        const int32_t id = (int32_t)(sent + 1);
        *k->id = id;
        for (size_t i = 0; i < k->len; ++i)
            k->data[i] = (uint8_t)(id + 7u * i);
        Rte_Dds_SequenceNumber sn;
        if (Rte_Dds_TxData(w, &data, &sn) != RTE_DDS_RETCODE_OK) continue;
        printf("sent id=%d t=%llu\n", (int)id, (unsigned long long)now);
        sent++;
        next = now + period_ms;
    }
    printf("lumo_blob_pub: sent %u samples of %s\n", (unsigned)sent, k->topic);
    lumo_participant_deinit(ptcp);
    return sent == count ? 0 : 1;
}
