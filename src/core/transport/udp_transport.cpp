/*
 * Runs the UDP transport of a participant over sockets on up to UDP_TRANS_LINK_MAX interfaces. The
 * caller attaches storage for the transport, then creates it, which opens the sockets and claims a
 * participant id whose unicast ports are free. The socket thread only checks incoming messages and
 * queues them in a ring; the receive pass on the application thread takes them out, derives the
 * destination from the socket id and calls the callback. Sends go straight to a socket, or to the
 * local channel for a local locator. Destroying closes the sockets but keeps the attachment, so
 * the transport can be created again.
 */
#include "lumo/core/transport/udp_transport.h"

#include <string.h>

#include <new>

#include "lumo/core/entities/ep_attr.h"
#include "lumo/core/netio/socket.h"
#include "lumo/core/netio/udp.h"
#include "lumo/core/netio/utils.h"
#include "lumo/core/transport/local_transport.h"
#include "lumo/rtps/discovery.h"
#include "lumo/rtps/message.h"
#include "lumo/utils/log.h"
#include "lumo/utils/tracepoint.h"
#include "mcdr/mcdr.h"

namespace
{

/* Who owns which transport object. Touched on the application thread only. */
struct udp_trans_owner {
    struct participant* ptcp;
    // Storage that belongs to the caller. The table only points to it, and nothing here frees it.
    struct udp_transport* trans;
    // Read as the first id to try and overwritten with the id that was claimed, so it must stay
    // valid while the entry is attached.
    uint8_t* ptcp_id;
    uint16_t domain_id;
    bool live; /* created and not destroyed */
};

// Static storage starts zeroed, and a null ptcp marks a free slot.
udp_trans_owner owners[UDP_TRANS_OWNER_MAX];

udp_trans_owner* owner_of(const struct participant* ptcp)
{
    // Without this test a null participant would match the first free slot.
    if (ptcp == nullptr) return nullptr;
    for (auto& o : owners)
        if (o.ptcp == ptcp) return &o;
    return nullptr;
}

udp_trans_owner* owner_of_trans(const struct udp_transport* trans)
{
    for (auto& o : owners)
        if (o.ptcp != nullptr && o.trans == trans) return &o;
    return nullptr;
}

uint32_t udp_trans_rx_room(int32_t sockfd, void* priv)
{
    (void)sockfd;
    auto* trans = static_cast<udp_transport*>(priv);
    // Free space in the receive ring, offered to the socket layer through the callback table
    // below.
    return trans != nullptr ? lumo_fifo_unused(&trans->ringbuf_udp.buffer) : 0;
}

// One table serves all sockets; the priv pointer registered with a socket says which transport it
// feeds.
const lumo_socket_ops rtps_recv_callbks = {udp_trans_recv_indication, nullptr, udp_trans_rx_room};

udp_transport* udp_of(struct transport* self)
{
    /* ops is the first member */
    return reinterpret_cast<udp_transport*>(self);
}

bool is_meta_multicast_port(uint32_t port)
{
    // The lower bound comes first because the subtraction is unsigned and would wrap for smaller
    // ports. What remains must be a whole number of domain steps, so this matches only while the
    // metatraffic multicast offset is 0.
    return port >= RTPS_PORT_BASE && (port - RTPS_PORT_BASE) % RTPS_PORT_DG == 0;
}

uint32_t link_count(const udp_transport* trans)
{
    if (trans->cfg_udp == nullptr) return 0;
    const uint32_t n = trans->cfg_udp->info_cnt;
    // Capped at the size of the links array, so loops that use this count stay inside it.
    return n < UDP_TRANS_LINK_MAX ? n : UDP_TRANS_LINK_MAX;
}

void link_reset(udp_rtps_link* link)
{
    // Zero could be a real socket id, so an unopened socket needs this explicit mark.
    link->sock_meta_mc = SOCKET_FD_INVALID;
    link->sock_user_mc = SOCKET_FD_INVALID;
    link->sock_meta_uc = SOCKET_FD_INVALID;
    link->sock_user_uc = SOCKET_FD_INVALID;
}

void close_socket(int32_t* id)
{
    // Together with the reset after closing, this makes it harmless to close a link more than
    // once.
    if (*id == SOCKET_FD_INVALID) return;
    lumo_udp_socket_close(*id);
    *id = SOCKET_FD_INVALID;
}

void close_unicast(udp_rtps_link* link)
{
    close_socket(&link->sock_meta_uc);
    close_socket(&link->sock_user_uc);
}

/* Both unicast sockets of id on every interface, or none of them. A link's
 * sockets must all use the id that is advertised and filtered on. */
bool claim_unicast(udp_transport* trans, uint32_t count, uint8_t id)
{
    const int32_t meta = locator_port_meta_unicast(trans->domain_id, id);
    const int32_t user = locator_port_user_unicast(trans->domain_id, id);
    if (meta < 0 || user < 0) return false;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t addr = trans->cfg_udp->info[i].addr_uint32_le;
        udp_rtps_link* link = &trans->links[i];
        link->sock_meta_uc = udp_trans_init_socket(addr, (uint16_t)meta, trans);
        // The user socket is tried only after the metatraffic one has opened; otherwise it keeps
        // its invalid mark and is caught by the test below.
        if (link->sock_meta_uc >= 0)
            link->sock_user_uc = udp_trans_init_socket(addr, (uint16_t)user, trans);
        if (link->sock_meta_uc < 0 || link->sock_user_uc < 0) {
            // Error codes are negative but need not equal the invalid mark. They are replaced so
            // that close_socket does not try to close an error code as a socket.
            if (link->sock_meta_uc < 0) link->sock_meta_uc = SOCKET_FD_INVALID;
            if (link->sock_user_uc < 0) link->sock_user_uc = SOCKET_FD_INVALID;
            // Includes link i, whose first socket may be open. With three interfaces and a failure
            // on the second, links 0 and 1 are closed, while link 2 was not touched for this id.
            for (uint32_t k = 0; k <= i; k++)
                close_unicast(&trans->links[k]);
            return false;
        }
    }
    return true;
}

struct transport* create_failed(udp_transport* trans)
{
    // Closes whatever was opened so far. The owner entry is not live at this point, so
    // udp_trans_of does not hand out the half-built object.
    udp_trans_link_destory(trans);
    return nullptr;
}

void set_locator(locator_t* loc, const uint8_t addr[4], uint16_t port)
{
    locator_init(loc, LOCATOR_KIND_UDPv4, addr[0], addr[1], addr[2], addr[3], port);
}

} // namespace

extern "C" {

int32_t udp_trans_attach(struct participant* ptcp, struct udp_transport* trans, uint16_t domain_id,
                         uint8_t* ptcp_id)
{
    if (ptcp == nullptr || trans == nullptr || ptcp_id == nullptr) {
        pr_err(ERR_INVALID, "Invaild parameter.");
        return -ERR_INVALID;
    }
    // An entry the participant already has is reused; otherwise the loop takes the first free
    // slot. Attaching twice therefore never uses two slots.
    udp_trans_owner* o = owner_of(ptcp);
    for (auto& e : owners) {
        if (o != nullptr) break;
        if (e.ptcp == nullptr) o = &e;
    }
    if (o == nullptr) {
        pr_err(ERR_NOMEM, "no room to attach participant (%d in use)", UDP_TRANS_OWNER_MAX);
        return -ERR_NOMEM;
    }
    /* attaching the same object again keeps it known as created, so that a
     * second creation still releases its sockets */
    const bool live = o->ptcp == ptcp && o->trans == trans && o->live;
    *o = udp_trans_owner{ptcp, trans, ptcp_id, domain_id, live};
    return 0;
}

void udp_trans_detach(struct participant* ptcp)
{
    udp_trans_owner* o = owner_of(ptcp);
    // Only clears the table entry. The sockets are closed by udp_trans_destroy, not here.
    if (o != nullptr) *o = udp_trans_owner{};
}

struct udp_transport* udp_trans_of(const struct participant* ptcp)
{
    const udp_trans_owner* o = owner_of(ptcp);
    // An attached transport stays hidden until its creation has succeeded, and is hidden again
    // after destroy.
    return o != nullptr && o->live ? o->trans : nullptr;
}

struct transport* transport_udp_create(struct participant* ptcp,
                                       const struct transport_info* trans_info, transport_rx_cb fn)
{
    // All checks of the arguments and the configuration come before the object is touched, so a
    // refused call leaves a transport that is already running as it was.
    udp_trans_owner* owner = owner_of(ptcp);
    if (owner == nullptr || fn == nullptr) {
        pr_err(ERR_INVALID, "No transport object attached to the participant.");
        return nullptr;
    }
    const transport_info_udp* cfg = trans_info != nullptr ? trans_info->udp : nullptr;
    if (cfg == nullptr || cfg->info_cnt == 0 || cfg->info == nullptr) {
        pr_err(ERR_INVALID, "Invalid locator setting...");
        return nullptr;
    }
    /* the transport holds UDP_TRANS_LINK_MAX links; clipping would silently
     * drop an interface the configuration asked for */
    if (cfg->info_cnt > UDP_TRANS_LINK_MAX) {
        pr_err(ERR_INVALID, "Invalid locator setting: %u interfaces, at most %d.",
               (unsigned)cfg->info_cnt, UDP_TRANS_LINK_MAX);
        return nullptr;
    }
    // Checked once here, so the later casts of this port to 16 bits lose nothing.
    const int32_t mc_port = locator_port_meta_multicast(owner->domain_id);
    if (mc_port < 0) {
        pr_err(ERR_INVALID, "Invalid domain id %u.", (unsigned)owner->domain_id);
        return nullptr;
    }
    if (cfg->rx_buf.buffer == nullptr || cfg->rx_buf.buffer_size == 0) {
        pr_err(ERR_INVALID, "Invalid receive buffer.");
        return nullptr;
    }
    const uint32_t count = cfg->info_cnt;

    udp_transport* trans = owner->trans;
    /* created again without destroy: its sockets still feed the ring that
     * is about to be reset */
    if (owner->live) udp_trans_link_destory(trans);
    // Stays false until the sockets are open, so an early return through create_failed leaves the
    // entry marked as not created.
    owner->live = false;
    // Constructs the object in the caller's storage. No memory is allocated, so the failure paths
    // only have sockets to give back.
    new (trans) udp_transport();
    // Has to come before the first create_failed, which closes every id in the links that is not
    // marked invalid.
    for (auto& link : trans->links)
        link_reset(&link);
    udp_trans_setup_cfg(trans, trans_info);
    mcdr_init_buffer(&trans->cdr, cfg->tx_buf.buffer, cfg->tx_buf.buffer_size);
    // Buffer, size and ring are in place before a socket is opened, because the socket thread may
    // call udp_trans_recv_indication as soon as one is bound.
    trans->recv_buff = cfg->rx_buf.buffer;
    trans->recv_size = cfg->rx_buf.buffer_size;
    trans->domain_id = owner->domain_id;

    const int32_t rc =
        udp_rx_buffer_init(&trans->ringbuf_udp, cfg->buf_info.buffer, cfg->buf_info.buffer_size);
    if (rc < 0) {
        pr_err(rc, "Failed to init UDP ring buffer.");
        return create_failed(trans);
    }

    trans->ops.get_tx_buffer = udp_trans_get_tx_buffer;
    trans->ops.sendto = udp_trans_sendto;
    trans->ops.recv = udp_trans_recv_handle;
    trans->ops.serialize_locator = udp_trans_serialize_locator;
    trans->ops.detect_master_link = udp_trans_detect_master_link;
    trans->ops.detect_reachable = udp_trans_detect_reachable;
    trans->ops.destroy = udp_trans_destroy;
    trans->ops.rx_source = udp_trans_rx_source;
    trans->ops.rx_source_port = udp_trans_rx_source_port;
    trans->recv_callback = fn;
    trans->ptcp = ptcp;

    // One multicast socket per interface, all on the same port. A failure here ends the creation,
    // unlike a busy unicast port, which only leads to the next id.
    for (uint32_t i = 0; i < count; i++) {
        trans->links[i].sock_meta_mc =
            udp_trans_init_socket(cfg->info[i].addr_uint32_le, (uint16_t)mc_port, trans);
        if (trans->links[i].sock_meta_mc < 0) {
            trans->links[i].sock_meta_mc = SOCKET_FD_INVALID;
            pr_err(ERR_FAULT, "Fail to create lumo rtps link.");
            return create_failed(trans);
        }
    }

    // The search starts at the caller's id and wraps round, trying PARTICIPANT_ID_MAX ids at most.
    // If the limit were 10 and the start 8, the order would be 8, 9, 0, 1 and so on up to 7. A
    // start beyond the limit begins at 0.
    uint8_t id = *owner->ptcp_id;
    bool found = false;
    for (int attempt = 0; attempt < PARTICIPANT_ID_MAX; attempt++, id++) {
        if (id >= PARTICIPANT_ID_MAX) id = 0;
        if (claim_unicast(trans, count, id)) {
            found = true;
            break;
        }
    }
    if (!found) {
        pr_err(ERR_BIND, "No available ports!");
        pr_err(ERR_FAULT, "Fail to create lumo rtps link.");
        return create_failed(trans);
    }

    // Kept in the transport because the receive and discovery paths rebuild the unicast ports from
    // it, and written back so that the participant knows its final id.
    trans->ptcp_id = id;
    *owner->ptcp_id = id;
    owner->live = true;
    // Comes last and returns no result: a local channel that cannot be set up does not undo the
    // UDP transport.
    transport_local_create(trans, ptcp, trans_info);
    // The caller holds only the operations table. Since it is the first member, udp_of can cast
    // the pointer back to the whole transport.
    return &trans->ops;
}

int32_t udp_trans_init_socket(uint32_t ipv4_addr, uint16_t port, void* priv)
{
    // Returns a usable socket id or a negative value, and closes the socket itself on a later
    // failure, so the caller has nothing to clean up.
    const int32_t id = lumo_udp_socket_open();
    if (id < 0) {
        pr_err(id, "create socket fail!");
        return -1;
    }
    // Registered before the bind, so that a message arriving right after it already finds its
    // callback.
    const int32_t rc = lumo_socket_setup_ops((lumo_socket_id_t)id, &rtps_recv_callbks, priv);
    if (rc < 0) {
        pr_err(ERR_SOCK, "set socket callback fail!");
        lumo_udp_socket_close(id);
        return rc;
    }
    /* the host delivers what the receive buffer takes, and buffers what the
     * configuration asks for */
    const auto* trans = static_cast<const udp_transport*>(priv);
    // The result is ignored on purpose: a socket without these limits still works, and
    // udp_trans_recv_indication checks the length again.
    if (trans != nullptr && trans->cfg_udp != nullptr)
        (void)lumo_udp_socket_set_rx_limits(id, (uint32_t)trans->recv_size,
                                            trans->cfg_udp->socket_rcvbuf);
    // The port number alone decides between the two kinds of bind, so a unicast port must not fall
    // on a whole domain step from the base.
    const int32_t bound =
        is_meta_multicast_port(port)
            ? lumo_udp_socket_bind_multicast(id, mulicast_ip_uint32_le, ipv4_addr, port)
            : lumo_udp_socket_bind(id, ipv4_addr, port);
    if (bound < 0) {
        // Logged as information only, since a taken port is normal while claim_unicast looks for a
        // free id.
        pr_info("socket bind port[%d] no success!", (int)port);
        lumo_udp_socket_close(id);
        return bound;
    }
    return id;
}

void udp_trans_recv_indication(int32_t sockfd, const uint8_t* buf, uint32_t len, uint32_t src_addr,
                               uint16_t src_port, void* priv)
{
    CHECKPOINT_LABEL("RX_INDICATION_START");
    auto* trans = static_cast<udp_transport*>(priv);
    // Runs on the socket thread. The length is tested before the comparison so that four bytes can
    // be read. Anything not starting with "RTPS" is dropped without a log line and takes no room
    // in the ring.
    if (trans == nullptr || buf == nullptr || len < 4 || memcmp(buf, "RTPS", 4) != 0) {
        CHECKPOINT_LABEL("RX_INDICATION_END");
        return;
    }
    /* a message cut to the receive buffer would be parsed as if complete */
    if (len > trans->recv_size) {
        pr_err_limited(&trans->rx_oversize, ERR_MSGSIZE, UDP_TRANS_OVERSIZE_WHAT,
                       "UDP: message of %u bytes exceeds the receive buffer (%u), dropped",
                       (unsigned)len, (unsigned)trans->recv_size);
        CHECKPOINT_LABEL("RX_INDICATION_END");
        return;
    }
    // The record keeps the low eight bits of the socket id, and udp_trans_recv compares them with
    // the ids in the links. The match therefore relies on socket ids below 256.
    const int32_t rc = udp_rx_buffer_put_pkg_from(&trans->ringbuf_udp, (uint8_t)(sockfd & 0xFF),
                                                  src_addr, src_port, buf, len);
    /* A full ring comes in floods while the application thread lags: counted,
     * and logged at a limited rate from this (socket) thread. */
    if (rc == -ERR_NOBUFS)
        pr_err_limited(&trans->rx_ring_full, rc, UDP_TRANS_RING_FULL_WHAT,
                       "UDP: udp_rx_buffer_put_pkg returns: %d, len=%d", (int)rc, (int)len);
    else if (rc < 0)
        pr_err(rc, "UDP: udp_rx_buffer_put_pkg returns: %d, len=%d", (int)rc, (int)len);
    CHECKPOINT_LABEL("RX_INDICATION_END");
}

// Returns the length of one message and sets dst to the local address it was sent to, not to its
// sender. A result of 0 or less means that nothing was taken, and dst is then not filled.
int32_t udp_trans_recv(struct udp_transport* trans, uint8_t* buffer, uint32_t max_size,
                       locator_t* dst)
{
    if (trans == nullptr || dst == nullptr) return -1;
    const uint32_t count = link_count(trans);
    for (;;) {
        uint8_t sid = SOCKET_FD_INVALID;
        // The sender goes into the transport and not to the caller. udp_trans_rx_source and
        // udp_trans_rx_source_port read it from there during the callback.
        const int32_t n = udp_rx_buffer_get_pkg_from(&trans->ringbuf_udp, &sid, &trans->rx_src,
                                                     &trans->rx_src_port, buffer, max_size);
        if (n <= 0) return n;
        for (uint32_t i = 0; i < count; i++) {
            const udp_rtps_link* link = &trans->links[i];
            const uint8_t* addr = trans->cfg_udp->info[i].addr;
            // The check against the invalid mark keeps a record from matching a socket that was
            // never opened.
            if (link->sock_user_uc != SOCKET_FD_INVALID && sid == link->sock_user_uc) {
                set_locator(dst, addr,
                            (uint16_t)locator_port_user_unicast(trans->domain_id, trans->ptcp_id));
                return n;
            }
            if (link->sock_meta_uc != SOCKET_FD_INVALID && sid == link->sock_meta_uc) {
                set_locator(dst, addr,
                            (uint16_t)locator_port_meta_unicast(trans->domain_id, trans->ptcp_id));
                return n;
            }
            // Reported with the group address whichever interface it came in on, so the receiver
            // sees one multicast destination.
            if (link->sock_meta_mc != SOCKET_FD_INVALID && sid == link->sock_meta_mc) {
                set_locator(dst, mulicast_ip,
                            (uint16_t)locator_port_meta_multicast(trans->domain_id));
                return n;
            }
        }
        /* from a socket that is no longer ours: next one */
    }
}

struct lumo_cdr* udp_trans_get_tx_buffer(struct transport* self)
{
    // The pointer leads into the transport, which has this one buffer for outgoing messages, so it
    // must not be used after the transport is gone.
    return self != nullptr ? &udp_of(self)->cdr : nullptr;
}

int32_t udp_trans_sendto(struct transport* self, const locator_t* dst, const uint8_t* buf,
                         uint32_t length)
{
    if (self == nullptr || dst == nullptr) return -1;
    udp_transport* trans = udp_of(self);
    // Comes before the buffer checks because local_trans_send makes its own and has its own error
    // codes, such as -2 for a channel that is off.
    if (locator_is_local(dst)) return local_trans_send(trans, buf, length);
    if (buf == nullptr || length == 0) return -1;
    if (dst->kind != LOCATOR_KIND_UDPv4) return -ERR_SEND;

    const uint32_t addr = locator_get_ipv4_addr(dst);
    // Locators hold ports in host order, and the socket call takes network order.
    const uint16_t port = lumo_htons(dst->port);
    const uint32_t count = link_count(trans);
    /* by address: a group must leave through the sockets whose outgoing
     * interface is pinned, never through the default route */
    if (locator_is_multicast(dst)) {
        // One interface that accepts the message is enough: with three interfaces and two failures
        // the result is still 0.
        bool sent = false;
        for (uint32_t i = 0; i < count; i++) {
            const int32_t sock = trans->links[i].sock_meta_mc;
            if (sock == SOCKET_FD_INVALID) continue;
            if (lumo_udp_socket_sendto(sock, buf, length, addr, port) >= 0) sent = true;
        }
        return sent ? 0 : -ERR_SEND;
    }
    // Unicast leaves through the user socket of the first interface whatever the destination is,
    // so without that socket no unicast can be sent.
    if (count == 0 || trans->links[0].sock_user_uc == SOCKET_FD_INVALID) return -ERR_SEND;
    if (lumo_udp_socket_sendto(trans->links[0].sock_user_uc, buf, length, addr, port) < 0)
        return -ERR_SEND;
    return 0;
}

void udp_trans_recv_handle(struct transport* self, uint32_t recv_max_pkg)
{
    if (self == nullptr) {
        pr_err(ERR_INVALID, "The param transport is null!\n");
        return;
    }
    udp_transport* trans = udp_of(self);
    CHECKPOINT_LABEL("RX_THREAD_START");
    // The local channel goes first and gets no cap, so its messages do not count against
    // recv_max_pkg.
    local_trans_recv_handle(self, 0);
    const uint32_t cap = trans->recv_size > UINT32_MAX ? UINT32_MAX : (uint32_t)trans->recv_size;
    // With 0 the loop runs until the ring is empty, which includes messages the socket thread adds
    // meanwhile. The local pass, in contrast, stops at what was queued when it began.
    for (uint32_t taken = 0; recv_max_pkg == 0 || taken < recv_max_pkg; taken++) {
        locator_t dst;
        const int32_t n = udp_trans_recv(trans, trans->recv_buff, cap, &dst);
        if (n <= 0) break;
        if (trans->recv_callback != nullptr) {
            /* Other channels have no source address: it holds for this call only. */
            trans->rx_src_held = true;
            // The next round overwrites recv_buff, so the callback must copy whatever it wants to
            // keep.
            trans->recv_callback(trans->ptcp, trans->recv_buff, (size_t)n, &dst);
            trans->rx_src_held = false;
        }
    }
    CHECKPOINT_LABEL("RX_THREAD_END");
}

int32_t udp_trans_serialize_locator(struct transport* self, struct lumo_cdr* cdr,
                                    const struct endpoint_attr* attr, uint16_t pid)
{
    if (self == nullptr || cdr == nullptr) return -1;
    udp_transport* trans = udp_of(self);
    const uint32_t count = link_count(trans);
    const uint16_t d = trans->domain_id;
    const uint8_t p = trans->ptcp_id;
    locator_t loc;

    // Writes one locator per interface, all with the same port and pid.
    auto each_link = [&](int32_t port) {
        for (uint32_t i = 0; i < count; i++) {
            set_locator(&loc, trans->cfg_udp->info[i].addr, (uint16_t)port);
            cdr_serialize_locator(cdr, &loc, pid);
        }
    };

    switch (pid) {
    case PID_UNICAST_LOCATOR:
    case PID_MULTICAST_LOCATOR:
        if (attr == nullptr) {
            pr_err(ERR_INVALID, "Invaild parameter.");
            return -1;
        }
        // With backup enabled the endpoint is announced on all interfaces; otherwise only on the
        // one it selected.
        if (attr->backup_enabled) {
            each_link(locator_port_user_unicast(d, p));
            break;
        }
        // The selector indexes the interface array below. With two interfaces 0 and 1 pass and 2
        // is refused.
        if (attr->locator_selector >= count) {
            pr_err(ERR_INVALID, "locator_selector %u is not below the interface count %u",
                   (unsigned)attr->locator_selector, (unsigned)count);
            return -1;
        }
        set_locator(&loc, trans->cfg_udp->info[attr->locator_selector].addr,
                    (uint16_t)locator_port_user_unicast(d, p));
        cdr_serialize_locator(cdr, &loc, pid);
        break;
    case PID_DEFAULT_UNICAST_LOCATOR:
        each_link(locator_port_user_unicast(d, p));
        break;
    case PID_METATRAFFIC_UNICAST_LOCATOR:
        each_link(locator_port_meta_unicast(d, p));
        break;
    // Both pids announce the same group and port, which is where the multicast sockets opened at
    // creation listen.
    case PID_METATRAFFIC_MULTICAST_LOCATOR:
    case PID_DEFAULT_MULTICAST_LOCATOR:
        set_locator(&loc, mulicast_ip, (uint16_t)locator_port_meta_multicast(d));
        cdr_serialize_locator(cdr, &loc, pid);
        break;
    default:
        pr_err(ERR_INVALID, "unknown locator pid 0x%04x", (unsigned)pid);
        return -1;
    }
    // Checked once after all the writes: -2 means the buffer reported an error, -1 that the
    // request was not valid.
    return mcdr_buffer_has_error(cdr) ? -2 : 0;
}

bool udp_trans_detect_master_link(struct transport* self, const locator_t* loc)
{
    if (self == nullptr || loc == nullptr || loc->kind != LOCATOR_KIND_UDPv4) return false;
    const udp_transport* trans = udp_of(self);
    if (link_count(trans) == 0) return false;
    const udp_info* info = &trans->cfg_udp->info[0];
    return ((locator_get_ipv4_addr(loc) ^ info->addr_uint32_le) & info->mask_uint32_le) == 0;
}

// Gives the number of the first interface whose subnet holds the address, counted from 1. 0 means
// that no particular interface applies, as for the multicast group or a locator that is not UDP,
// and a negative value means unreachable or a bad argument.
int32_t udp_trans_detect_reachable(struct transport* self, const locator_t* loc)
{
    if (self == nullptr || loc == nullptr) return -1;
    if (loc->kind != LOCATOR_KIND_UDPv4) return 0;
    const uint32_t addr = locator_get_ipv4_addr(loc);
    if (addr == mulicast_ip_uint32_le) return 0;
    const udp_transport* trans = udp_of(self);
    const uint32_t count = link_count(trans);
    for (uint32_t i = 0; i < count; i++) {
        const udp_info* info = &trans->cfg_udp->info[i];
        // The added 1 keeps the first interface apart from the plain 0 above.
        if (((addr ^ info->addr_uint32_le) & info->mask_uint32_le) == 0) return (int32_t)i + 1;
    }
    return -ERR_NOENT;
}

void udp_trans_link_destory(struct udp_transport* trans)
{
    if (trans == nullptr) return;
    // Walks the whole array and not just the configured links. Unused entries carry the invalid
    // mark and are skipped.
    for (auto& link : trans->links) {
        close_socket(&link.sock_meta_mc);
        close_socket(&link.sock_user_mc);
        close_unicast(&link);
    }
}

void udp_trans_destroy(struct transport* self)
{
    if (self == nullptr) {
        pr_err(ERR_INVALID, "The param transport is null!\n");
        return;
    }
    udp_transport* trans = udp_of(self);
    udp_trans_link_destory(trans);
    udp_trans_owner* o = owner_of_trans(trans);
    // Only the live flag is dropped. The entry stays, so the participant can create its transport
    // again without attaching first.
    if (o != nullptr) o->live = false;
}

uint32_t udp_trans_rx_source(const struct transport* self)
{
    /* ops is the first member */
    const udp_transport* trans = reinterpret_cast<const udp_transport*>(self);
    // Valid only inside the callback for a UDP message. For local messages, and outside a
    // callback, it gives 0 instead of the sender of an earlier message.
    return trans != nullptr && trans->rx_src_held ? trans->rx_src : 0;
}

uint16_t udp_trans_rx_source_port(const struct transport* self)
{
    const udp_transport* trans = reinterpret_cast<const udp_transport*>(self);
    // The swap that turns host order into network order also turns it back, so lumo_htons serves
    // for the received port too.
    return trans != nullptr && trans->rx_src_held ? lumo_htons(trans->rx_src_port) : 0;
}

uint32_t udp_trans_rx_oversize_drops(const struct udp_transport* trans)
{
    // The limiter that thins out the log lines also keeps the count, so there is no separate drop
    // counter to maintain.
    return trans != nullptr ? lumo_log_limit_count(&trans->rx_oversize) : 0;
}

uint32_t udp_trans_rx_ring_full_drops(const struct udp_transport* trans)
{
    return trans != nullptr ? lumo_log_limit_count(&trans->rx_ring_full) : 0;
}

uint32_t udp_trans_local_ring_full_drops(const struct udp_transport* trans)
{
    return trans != nullptr ? lumo_log_limit_count(&trans->local_ring_full) : 0;
}

uint32_t lumo_udp_rx_buffer_unuse_size(struct participant* ptcp)
{
    udp_transport* trans = udp_trans_of(ptcp);
    // 0 can mean a full ring as well as a participant without a live transport.
    return trans != nullptr ? lumo_fifo_unused(&trans->ringbuf_udp.buffer) : 0;
}

uint32_t lumo_udp_rx_buffer_pkg_cnt(struct participant* ptcp)
{
    udp_transport* trans = udp_trans_of(ptcp);
    if (trans == nullptr) return 0;
    const int32_t n = udp_rx_buffer_get_pkg_count(&trans->ringbuf_udp);
    // A negative count from the ring is an error and is reported as 0, since the cast would turn
    // it into a huge number.
    return n > 0 ? (uint32_t)n : 0;
}

uint32_t lumo_udp_rx_buffer_cur_usage_rate(struct participant* ptcp)
{
    udp_transport* trans = udp_trans_of(ptcp);
    return trans != nullptr ? udp_rx_buffer_usage_rate(&trans->ringbuf_udp) : 0;
}

uint32_t lumo_udp_rx_buffer_max_usage_rate(struct participant* ptcp)
{
    udp_transport* trans = udp_trans_of(ptcp);
    // Holds the highest rate seen at the moments the update function ran; a burst between two
    // updates does not show.
    return trans != nullptr ? (uint32_t)trans->max_rate_udp_buf : 0;
}

void lumo_udp_rx_buffer_max_usage_rate_update(struct participant* ptcp)
{
    udp_transport* trans = udp_trans_of(ptcp);
    if (trans == nullptr) return;
    const int32_t rate = (int32_t)udp_rx_buffer_usage_rate(&trans->ringbuf_udp);
    // The peak only rises: updates at rates of 40, 70 and 55 leave 70.
    if (rate > trans->max_rate_udp_buf) trans->max_rate_udp_buf = rate;
}

} /* extern "C" */
