/* UDP/IPv4 transport: per interface the SPDP multicast socket and a unicast
 * pair whose ports encode the participant id; received RTPS messages cross
 * from the socket thread to the main thread through a packet ring. Also
 * hosts the in-process local channel. C++ only (the rings use atomics). */
#ifndef LUMO_CORE_TRANSPORT_UDP_TRANSPORT_H
#define LUMO_CORE_TRANSPORT_UDP_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "lumo/core/transport/transport.h"
#include "lumo/lumo_opts.h"
#include "lumo/utils/log_limit.h"
#include "lumo/utils/rx_buffer.h"
#include "mcdr/mcdr_common.h"

/* Socket ids of one interface; SOCKET_FD_INVALID where none is open.
 * sock_user_mc is never opened. */
struct udp_rtps_link {
    int32_t sock_meta_mc;
    int32_t sock_user_mc;
    int32_t sock_meta_uc;
    int32_t sock_user_uc;
};

/* Names of the losses in their summary log lines (utils/log_limit.h). */
#define UDP_TRANS_OVERSIZE_WHAT "UDP: datagrams longer than the receive buffer dropped"
#define UDP_TRANS_RING_FULL_WHAT "UDP: receive ring full, datagrams dropped"
#define LOCAL_TRANS_RING_FULL_WHAT "Local: ring full, messages dropped"

/* Provided by the static configuration and filled in by the transport. */
struct udp_transport {
    struct transport ops; /* first: the object is used as a struct transport */
    struct lumo_cdr cdr;  /* transmit cursor over tx_buf */
    const struct transport_info_local* cfg_local; /* set while the local channel is on */
    const struct transport_info_udp* cfg_udp;
    struct udp_rx_buffer ringbuf_udp;
    struct udp_rx_buffer ringbuf_local;
    uint8_t* recv_buff; /* one message on its way to the callback */
    size_t recv_size;
    uint16_t domain_id;
    uint8_t ptcp_id;
    transport_rx_cb recv_callback;
    struct participant* ptcp;
    int32_t max_rate_udp_buf; /* highest ring usage seen, per mille */
    int32_t max_rate_local_buf;
    struct udp_rtps_link links[UDP_TRANS_LINK_MAX];
    /* Messages lost on arrival, counted and logged at a limited rate: UDP
     * datagrams longer than recv_size or finding the packet ring full (socket
     * thread), in-process messages finding the local ring full. */
    struct lumo_log_limit rx_oversize;
    struct lumo_log_limit rx_ring_full;
    struct lumo_log_limit local_ring_full;
    uint32_t rx_src;      /* source address of the message udp_trans_recv took last */
    uint16_t rx_src_port; /* and its source port, in network order */
    bool rx_src_held;     /* that message is with the receive callback */
};

extern "C" {

/* Participant seam: the transport object of the configuration, the domain,
 * and where the participant keeps its id (read as the first id to try,
 * written with the id claimed). The participant attaches before
 * transport_create; transport_udp_create and the ring statistics find the
 * transport through it. 0, -ERR_INVALID for null arguments, -ERR_NOMEM when
 * UDP_TRANS_OWNER_MAX participants are attached. Attaching again replaces. */
int32_t udp_trans_attach(struct participant* ptcp, struct udp_transport* trans, uint16_t domain_id,
                         uint8_t* ptcp_id);
void udp_trans_detach(struct participant* ptcp);
/* The UDP transport of an attached participant whose transport was created
 * and not destroyed; null otherwise. */
struct udp_transport* udp_trans_of(const struct participant* ptcp);

/* Host hook: sets cfg_udp and cfg_local from the configuration. */
void udp_trans_setup_cfg(struct udp_transport* trans, const struct transport_info* trans_info);

/* Socket on interface ipv4_addr (network-order word) and port with the
 * transport's receive callback: the id, or negative. */
int32_t udp_trans_init_socket(uint32_t ipv4_addr, uint16_t port, void* priv);
/* Receive callback of every transport socket (socket thread); priv is the
 * transport. */
void udp_trans_recv_indication(int32_t sockfd, const uint8_t* buf, uint32_t len, uint32_t src_addr,
                               uint16_t src_port, void* priv);
/* Takes the next message from a known socket into buffer and names the
 * socket in dst: the length, or <= 0 when none is left. Its source address
 * is left in rx_src. */
int32_t udp_trans_recv(struct udp_transport* trans, uint8_t* buffer, uint32_t max_size,
                       locator_t* dst);

/* Operation table entries. */
struct lumo_cdr* udp_trans_get_tx_buffer(struct transport* self);
int32_t udp_trans_sendto(struct transport* self, const locator_t* dst, const uint8_t* buf,
                         uint32_t length);
void udp_trans_recv_handle(struct transport* self, uint32_t recv_max_pkg);
int32_t udp_trans_serialize_locator(struct transport* self, struct lumo_cdr* cdr,
                                    const struct endpoint_attr* attr, uint16_t pid);
bool udp_trans_detect_master_link(struct transport* self, const locator_t* loc);
/* 1-based index of the first interface whose subnet holds the address; 0 for
 * a non-UDPv4 locator or the SPDP group; -ERR_NOENT when unreachable; -1 for
 * null arguments. */
int32_t udp_trans_detect_reachable(struct transport* self, const locator_t* loc);
void udp_trans_destroy(struct transport* self);
/* Source address of the datagram the receive callback holds, 0 otherwise. */
uint32_t udp_trans_rx_source(const struct transport* self);
uint16_t udp_trans_rx_source_port(const struct transport* self);
/* Closes every socket the transport opened. */
void udp_trans_link_destory(struct udp_transport* trans);

/* Datagrams dropped because they were longer than the receive buffer. */
uint32_t udp_trans_rx_oversize_drops(const struct udp_transport* trans);
/* Datagrams dropped because the packet ring was full. */
uint32_t udp_trans_rx_ring_full_drops(const struct udp_transport* trans);
/* In-process messages dropped because the local ring was full. */
uint32_t udp_trans_local_ring_full_drops(const struct udp_transport* trans);

/* UDP ring of a participant's transport; 0 or nothing for a participant
 * without a UDP transport. */
uint32_t lumo_udp_rx_buffer_unuse_size(struct participant* ptcp);
uint32_t lumo_udp_rx_buffer_pkg_cnt(struct participant* ptcp);
uint32_t lumo_udp_rx_buffer_cur_usage_rate(struct participant* ptcp);
uint32_t lumo_udp_rx_buffer_max_usage_rate(struct participant* ptcp);
void lumo_udp_rx_buffer_max_usage_rate_update(struct participant* ptcp);

} /* extern "C" */

#endif
