#include "lumo/lumo.h"

#include "lumo/core/discovery/participant_proxy.h"
#include "lumo/core/entities/participant.h"
#include "lumo/core/entities/ptcp_lookup.h"
#include "lumo/core/entities/reader.h"
#include "lumo/core/entities/writer.h"
#include "lumo/core/transport/local_transport.h"
#include "lumo/core/transport/udp_transport.h"
#include "lumo/errno.h"
#include "lumo/utils/log.h"

namespace
{

constexpr uint16_t RTPS_HEADER_SIZE = 20;

const char* ptcp_name(const participant* ptcp)
{
    return ptcp->attr != nullptr ? ptcp->attr->name : "null";
}

/* Endpoint timers live in the participant's wheel, so endpoints go down
 * before the participant does. */
void readers_deinit(participant* ptcp, uint32_t count)
{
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

int32_t lumo_core_init(participant* ptcp)
{
    if (ptcp == nullptr) {
        pr_err(ERR_INVALID, "participant hasn't provided!\n");
        return -1;
    }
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
    return !lumo_local_rx_buffer_is_empty(ptcp);
}

} /* extern "C" */
