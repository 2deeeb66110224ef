/* A lumo participant of the discovery-at-scale runs (tools/discovery-scale):
 * 4 writers and 4 readers over 8 topics (scale_layout.h), named
 * "scale_<index>", on the given address. Sends no samples: it only
 * discovers. Prints, with the wall clock in ms so that the driver can
 * compare programs on different hosts:
 *   scale: started t=...
 *   scale: matched t=... cpu=... remotes=...   every endpoint has all its peers
 *   scale: end t=... cpu=... remotes=... ...   on TERM/INT or after --seconds
 * cpu is the process's user + system time in ms. */
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include "lumo/lumo.h"
#include "lumo/port/sys.h"
#include "lumo/rte/Rte_Dds_Adaptor.h"
#include "lumo_aux/lumo_aux.h"
#include "lumo_aux/lumo_cmdline.h"
#include "scale_config.h"
#include "scale_layout.h"

#define SCALE_LOOP_PERIOD_MS 5
#define SCALE_MAX_PARTICIPANTS 250u

static_assert(LUMO_CFG_WRITER_NUM == SCALE_ENDPOINTS && LUMO_CFG_READER_NUM == SCALE_ENDPOINTS,
              "the configuration has the layout's endpoints");

namespace
{

uint32_t want_w[SCALE_ENDPOINTS], want_r[SCALE_ENDPOINTS];
uint32_t have_w[SCALE_ENDPOINTS], have_r[SCALE_ENDPOINTS];
bool surplus; /* a match the layout does not have */

long long now_ms()
{
    uint32_t s = 0, ns = 0;
    (void)lumo_get_current_time(&s, &ns);
    return (long long)s * 1000 + ns / 1000000;
}

long long cpu_ms()
{
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return -1;
    return ((long long)ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
}

bool all_matched()
{
    for (uint32_t j = 0; j < SCALE_ENDPOINTS; j++)
        if (have_w[j] != want_w[j] || have_r[j] != want_r[j]) return false;
    return true;
}

unsigned used(const struct mem_pool* mp)
{
    return (unsigned)(mp->blk_total - mp->blk_free);
}

} // namespace

extern "C" void Rte_Dds_Reader_OnMatch(Rte_Dds_Reader r, Rte_Dds_Reader_MatchStatus* st)
{
    for (uint32_t j = 0; j < SCALE_ENDPOINTS; j++)
        if (r == &lumo_readers[j]) {
            have_r[j] = st->current_count;
            if (have_r[j] > want_r[j]) surplus = true;
        }
}

extern "C" void Rte_Dds_Writer_OnMatch(Rte_Dds_Writer w, Rte_Dds_Writer_MatchStatus* st)
{
    for (uint32_t j = 0; j < SCALE_ENDPOINTS; j++)
        if (w == &lumo_writers[j]) {
            have_w[j] = st->current_count;
            if (have_w[j] > want_w[j]) surplus = true;
        }
}

int main(int argc, char** argv)
{
    uint32_t index = UINT32_MAX, count = 0, seconds = 0;
    struct in_addr addr = {};
    bool have_addr = false;
    for (int i = 1; i < argc; i += 2) {
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        bool ok = false;
        if (strcmp(argv[i], "--index") == 0)
            ok = lumo_parse_u32(v, 0, SCALE_MAX_PARTICIPANTS - 1, &index);
        else if (strcmp(argv[i], "--count") == 0)
            ok = lumo_parse_u32(v, 1, SCALE_MAX_PARTICIPANTS, &count);
        else if (strcmp(argv[i], "--seconds") == 0)
            ok = lumo_parse_u32(v, 0, 86400, &seconds);
        else if (strcmp(argv[i], "--address") == 0)
            ok = have_addr = inet_pton(AF_INET, v, &addr) == 1;
        if (!ok) {
            fprintf(stderr,
                    "usage: %s --index I --count N --address A.B.C.D [--seconds S]\n"
                    "  participant I (0..N-1) of N, on the local address A; S: end after S s\n",
                    argv[0]);
            return 2;
        }
    }
    if (index >= count || !have_addr) {
        fprintf(stderr, "%s: needs --index below --count, and --address\n", argv[0]);
        return 2;
    }

    /* One unit for every participant: name, address and topics are this
     * run's. The attribute records are copied; the core reads them through
     * the participant. */
    static struct participant_attr attr;
    static struct transport_info_udp udp;
    static struct udp_info link;
    attr = lumo_ptcp_attr;
    udp = *attr.trans_info.udp;
    link = udp.info[0];
    memcpy(link.addr, &addr.s_addr, 4);
    memcpy(&link.addr_uint32_le, link.addr, 4); /* the bytes in memory order */
    udp.info = &link;
    attr.trans_info.udp = &udp;
    snprintf(attr.name, sizeof(attr.name), "scale_%u", (unsigned)index);
    lumo_ptcp.attr = &attr;
    for (uint32_t j = 0; j < SCALE_ENDPOINTS; j++) {
        const uint32_t wt = scale_writer_topic(index, j), rt = scale_reader_topic(index, j);
        scale_topic_name(lumo_writer_attrs[j].ep_attr.topic_name,
                         sizeof(lumo_writer_attrs[j].ep_attr.topic_name), wt);
        scale_topic_name(lumo_reader_attrs[j].ep_attr.topic_name,
                         sizeof(lumo_reader_attrs[j].ep_attr.topic_name), rt);
        want_w[j] = scale_peers_of(index, count, wt, 0);
        want_r[j] = scale_peers_of(index, count, rt, 1);
    }

    if (lumo_stop_on_signals() != 0) return 1;
    lumo_event_loop* loop = lumo_event_loop_create(SCALE_LOOP_PERIOD_MS);
    if (loop == NULL) return 1;
    Rte_Dds_Participant ptcp = Rte_Dds_GetParticipant();
    while (Rte_Dds_Init(ptcp) != RTE_DDS_RETCODE_OK) {
        if (lumo_stop_requested()) return 1;
        while ((lumo_event_loop_wait(loop) & LUMO_EV_TIMER) == 0) {
        }
    }
    printf("scale: started t=%lld\n", now_ms());
    fflush(stdout);

    const long long end = seconds != 0 ? now_ms() + (long long)seconds * 1000 : 0;
    bool reported = false, surplus_reported = false;
    unsigned remotes_max = 0;
    while (!lumo_stop_requested() && (end == 0 || now_ms() < end)) {
        const uint32_t flags = lumo_event_loop_wait(loop);
        if (flags & LUMO_EV_RECV) (void)Rte_Dds_Ptcp_Recv_Handler(ptcp, 0);
        if (flags & LUMO_EV_TIMER) (void)Rte_Dds_Ptcp_Timer_Handler(ptcp);
        if (used(&lumo_ptcp.proxies) > remotes_max) remotes_max = used(&lumo_ptcp.proxies);
        if (!reported && all_matched()) {
            reported = true;
            /* What the generator must give a participant of this run. */
            unsigned wmax = 0, rmax = 0;
            for (uint32_t j = 0; j < SCALE_ENDPOINTS; j++) {
                if (used(&lumo_writers[j].proxies) > wmax) wmax = used(&lumo_writers[j].proxies);
                if (used(&lumo_readers[j].proxies) > rmax) rmax = used(&lumo_readers[j].proxies);
            }
            printf("scale: matched t=%lld cpu=%lld remotes=%u timers=%u matched_readers_max=%u "
                   "matched_writers_max=%u\n",
                   now_ms(), cpu_ms(), used(&lumo_ptcp.proxies), used(&lumo_ptcp.timers), wmax,
                   rmax);
            fflush(stdout);
        }
        if (surplus && !surplus_reported) {
            surplus_reported = true;
            printf("scale: more matches than the layout has t=%lld\n", now_ms());
            fflush(stdout);
        }
    }
    /* Block sizes of the participant's pools on this host. */
    printf("scale: end t=%lld cpu=%lld remotes_max=%u remote_block=%u timer_block=%u "
           "writer_proxy_block=%u reader_proxy_block=%u%s\n",
           now_ms(), cpu_ms(), remotes_max, (unsigned)mp_get_blk_size(&lumo_ptcp.proxies),
           (unsigned)mp_get_blk_size(&lumo_ptcp.timers),
           (unsigned)mp_get_blk_size(&lumo_readers[0].proxies),
           (unsigned)mp_get_blk_size(&lumo_writers[0].proxies), reported ? "" : " unmatched");
    fflush(stdout);
    lumo_participant_deinit(ptcp);
    return reported && !surplus ? 0 : 1;
}
