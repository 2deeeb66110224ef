/*
 * Brings a participant up and down behind a C interface and reports how full its receive buffers
 * are. Start-up checks the endpoint numbers, then initialises the participant, its readers and its
 * writers in that order; the first endpoint that fails makes it undo, in reverse, what is already
 * up and return the error. Shutdown does its work only for a participant marked as initialised.
 * Both a failed endpoint and a shutdown end by clearing the same four marks, so the next attempt
 * starts with none of them set.
 */
#include "lumo/lumo.h"

#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/writer.h"
#include "lumo/core/transport/local_transport.h"
#include "lumo/core/transport/udp_transport.h"
#include "lumo/errno.h"
#include "lumo/rtps/wire.h"
#include "lumo/utils/log.h"

namespace
{

// The failure log after ptcp_init uses this, at a point where attr may still be null.
const char* ptcp_name(const participant* ptcp)
{
    return ptcp->attr != nullptr ? ptcp->attr->name : "null";
}

/* Endpoint timers live in the participant's wheel, so endpoints go down
 * before the participant does. */
void readers_deinit(participant* ptcp, uint32_t count)
{
    // During a failed start-up, count is the index of the endpoint that failed, so only those
    // before it are taken down.
    for (uint32_t i = 0; i < count; ++i)
        reader_deinit(ptcp_get_reader_by_index(ptcp, i));
}

void writers_deinit(participant* ptcp, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        writer_deinit(ptcp_get_writer_by_index(ptcp, i));
}

void clear_marks(participant* ptcp)
{
    ptcp->inited = false;
    ptcp->started = false;
    ptcp->dpde_started = false;
    ptcp->dpse_started = false;
}

/* Received submessages find their endpoint by its number: a number 0 or
 * one used twice would leave an endpoint matched and reported online that
 * never receives, so such a configuration is refused. */
template <typename Ep> bool numbers_usable(const Ep* eps, uint32_t count, const char* kind)
{
    if (eps == nullptr) return true;
    for (uint32_t i = 0; i < count; ++i) {
        // An entry without attributes has no number to compare, so it is passed over here and in
        // the inner loop.
        if (eps[i].attr == nullptr) continue;
        const endpoint_attr& a = eps[i].attr->ep_attr;
        if (a.entity_id == 0) {
            pr_err(ERR_INVALID, "%s [%s] has entity_id 0: endpoint numbers start at 1.", kind,
                   a.topic_name);
            return false;
        }
        // Comparing with earlier entries only covers each pair once: with numbers 3, 5, 3 the
        // third entry meets the first and is refused. Readers and writers are checked in separate
        // calls, so a reader and a writer may share a number.
        for (uint32_t j = 0; j < i; ++j) {
            if (eps[j].attr == nullptr || eps[j].attr->ep_attr.entity_id != a.entity_id) continue;
            pr_err(ERR_INVALID, "%s [%s] and %s [%s] have the same entity_id %u.", kind,
                   eps[j].attr->ep_attr.topic_name, kind, a.topic_name, (unsigned)a.entity_id);
            return false;
        }
    }
    return true;
}

int32_t lumo_core_init(participant* ptcp)
{
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "participant hasn't provided!\n");
        return -1;
    }
    const participant_attr* pa = ptcp->attr;
    // Checked before ptcp_init, so a refusal leaves nothing to undo.
    if (pa != nullptr && (!numbers_usable(pa->readers, pa->reader_num, "Reader") ||
                          !numbers_usable(pa->writers, pa->writer_num, "Writer")))
        return -ERR_INVALID;
    int32_t ret = ptcp_init(ptcp, ptcp->attr);
    if (ret < 0) {
        pr_err(ret, "Fail to initialized ptcp: %s", ptcp_name(ptcp));
        return ret;
    }

    const uint32_t readers = ptcp->attr->reader_num;
    for (uint32_t i = 0; i < readers; ++i) {
        ret = reader_init(ptcp_get_reader_by_index(ptcp, i));
        if (ret != 0) {
            pr_err(ret, "Fail to create user reader: %d/%d.\n", (int)i, (int)readers);
            /* Readers already up would keep descriptors into a wheel that is
             * about to go away. */
            readers_deinit(ptcp, i);
            ptcp_deinit(ptcp);
            clear_marks(ptcp);
            return ret;
        }
    }

    const uint32_t writers = ptcp->attr->writer_num;
    for (uint32_t i = 0; i < writers; ++i) {
        ret = writer_init(ptcp_get_writer_by_index(ptcp, i));
        if (ret != 0) {
            pr_err(ret, "Fail to create user writer: %d/%d\n", (int)i, (int)writers);
            // If writer 2 fails, writers 0 and 1 go down first, then all readers, and the
            // participant with its wheel last.
            writers_deinit(ptcp, i);
            readers_deinit(ptcp, readers);
            ptcp_deinit(ptcp);
            clear_marks(ptcp);
            return ret;
        }
    }
    return 0;
}

int32_t clamp_size(uint32_t n)
{
    // A plain cast would turn 3000000000 negative; here it becomes 2147483647.
    return n > (uint32_t)INT32_MAX ? INT32_MAX : (int32_t)n;
}

} // namespace

extern "C" {

int32_t lumo_participant_init(struct participant* ptcp)
{
    return lumo_core_init(ptcp);
}

void lumo_participant_deinit(struct participant* ptcp)
{
    if (ptcp == nullptr) return;
    /* Nothing is up: tearing down again would touch a released wheel. */
    if (!ptcp->inited) {
        clear_marks(ptcp);
        return;
    }
    ptcp_shutdown(ptcp);
    /* A caller retrying initialisation must not be told it already ran. */
    clear_marks(ptcp);
}

uint16_t lumo_get_rtps_header_size(void)
{
    return RTPS_HEADER_SIZE;
}

int32_t lumo_get_udp_rx_buffer_unuse_size(struct participant* ptcp)
{
    return clamp_size(lumo_udp_rx_buffer_unuse_size(ptcp));
}

int32_t lumo_get_local_rx_buffer_unuse_size(struct participant* ptcp)
{
    return clamp_size(lumo_local_rx_buffer_unuse_size(ptcp));
}

int32_t lumo_get_local_rx_buffer_total_size(struct participant* ptcp)
{
    return clamp_size(lumo_local_rx_buffer_total_size(ptcp));
}

bool lumo_recv_should_rework(struct participant* ptcp)
{
    // True as long as the local receive buffer still holds something to process.
    return !lumo_local_rx_buffer_is_empty(ptcp);
}

} /* extern "C" */
