/* Transport operation table and the transport configuration records. The
 * participant talks to the network only through one `struct transport`. */
#ifndef LUMO_CORE_TRANSPORT_TRANSPORT_H
#define LUMO_CORE_TRANSPORT_TRANSPORT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lumo/core/transport/locator.h"

#ifdef __cplusplus
extern "C" {
#endif

struct lumo_cdr;
struct participant;
struct endpoint_attr;

/* One local network interface. The *_uint32_le words are the four bytes as
 * an IPV4_WORD (the little-endian reading on a little-endian host),
 * comparable with locator_get_ipv4_addr(). */
struct udp_info {
    uint8_t addr[4]; /* network order */
    uint8_t mask[4];
    uint32_t addr_uint32_le;
    uint32_t mask_uint32_le;
};

/* A buffer owned by the configuration. */
struct trans_buf_info {
    uint32_t buffer_size;
    uint8_t* buffer;
};

struct transport_info_local {
    struct trans_buf_info buf_info; /* receive ring of the in-process channel */
};

struct transport_info_udp {
    struct trans_buf_info buf_info; /* receive ring storage, a power of two */
    struct trans_buf_info rx_buf;   /* one datagram */
    struct trans_buf_info tx_buf;   /* one message */
    uint32_t info_cnt;
    const struct udp_info* info; /* entry 0 is the main link, the rest backups */
    uint32_t socket_rcvbuf;      /* host receive buffer of each socket, 0: the system's */
};

struct transport_info_ipc_j6m {
    struct trans_buf_info buf_info; /* receive ring storage, a power of two */
    struct trans_buf_info rx_buf;   /* one message; longer ones are dropped */
    struct trans_buf_info tx_buf;   /* one message */
    /* The channel's two ends, handed to the host when the transport opens
     * it (lumo/port/ipc.h); null where the platform sets its driver up. */
    const char* local_name;
    const char* peer_name;
};

/* A null entry means that transport is not used; ipc_j6m selects the IPC
 * transport over UDP. */
struct transport_info {
    const struct transport_info_local* local_comm;
    const struct transport_info_udp* udp;
    const struct transport_info_ipc_j6m* ipc_j6m;
};

/* Called for each received message; dst is the local locator at which it
 * arrived. */
typedef void (*transport_rx_cb)(struct participant* ptcp, const uint8_t* data, size_t len,
                                locator_t* dst);

struct transport {
    /* Transmit cursor over the transport's tx_buf. */
    struct lumo_cdr* (*get_tx_buffer)(struct transport* self);
    /* 0 on success, negative on failure. */
    int32_t (*sendto)(struct transport* self, const locator_t* dst, const uint8_t* buf,
                      uint32_t length);
    /* Hands at most recv_max_pkg received messages (all when 0) to the
     * receive callback. */
    void (*recv)(struct transport* self, uint32_t recv_max_pkg);
    /* 0, -1 for an unknown pid, -2 when the cursor failed. */
    int32_t (*serialize_locator)(struct transport* self, struct lumo_cdr* cdr,
                                 const struct endpoint_attr* attr, uint16_t pid);
    bool (*detect_master_link)(struct transport* self, const locator_t* loc);
    int32_t (*detect_reachable)(struct transport* self, const locator_t* loc);
    void (*destroy)(struct transport* self);
    /* Source address (network order) of the message the receive callback
     * holds; 0 when the channel has none. Null: no channel has one. */
    uint32_t (*rx_source)(const struct transport* self);
    /* Its source port (host order); 0 when unknown. Null: none known. */
    uint16_t (*rx_source_port)(const struct transport* self);
};

/* Builds the IPC transport when trans_info->ipc_j6m is set, else the UDP
 * transport. Null on failure. */
struct transport* transport_create(struct participant* ptcp,
                                   const struct transport_info* trans_info, transport_rx_cb fn);

/* The concrete transports behind transport_create. */
struct transport* transport_udp_create(struct participant* ptcp,
                                       const struct transport_info* trans_info, transport_rx_cb fn);
struct transport* transport_ipc_j6m_create(struct participant* ptcp,
                                           const struct transport_info* trans_info,
                                           transport_rx_cb fn);

#ifdef __cplusplus
}
#endif

#endif
