#include "lumo/core/transport/ipc_transport.h"

#include <atomic>
#include <new>

#include "lumo/port/ipc.h"
#include "lumo/rtps/discovery.h"
#include "lumo/utils/log.h"
#include "lumo/utils/mm.h"
#include "lumo/utils/tracepoint.h"
#include "mcdr/mcdr.h"

namespace
{

/* Records of the IPC ring carry this socket id. */
constexpr uint8_t IPC_SOCKET_ID = 1;

/* The creation guard: the object while it exists. Main thread only. */
ipc_j6m_transport* ipc_trans_obj;
/* The same object as the receive indication sees it: published once the
 * object is ready, cleared before it is returned. */
std::atomic<ipc_j6m_transport*> ipc_j6m_trans{nullptr};
/* Receive indications between their look at ipc_j6m_trans and their last
 * touch of the object; destroy waits for them to leave. */
std::atomic<uint32_t> rx_in_flight{0};

struct counters {
    std::atomic<uint32_t> rx_queued{0}, rx_oversize{0}, rx_full{0}, rx_ignored{0};
    std::atomic<uint32_t> tx_sent{0}, tx_refused{0}, tx_failed{0};
    /* Length of the last oversize message, for the report. */
    std::atomic<uint32_t> last_oversize_len{0};
};
counters stats;

/* Drops already reported by the main thread. */
uint32_t reported_full;
uint32_t reported_oversize;

ipc_j6m_transport* ipc_of(struct transport* self)
{
    /* ops is the first member */
    return reinterpret_cast<ipc_j6m_transport*>(self);
}

uint32_t inc(std::atomic<uint32_t>& c)
{
    return c.fetch_add(1, std::memory_order_relaxed) + 1;
}

/* Hides the object from the receive indication and waits until none that
 * already saw it is still copying into its ring. */
void unpublish(ipc_j6m_transport* t)
{
    if (ipc_trans_obj == t) ipc_trans_obj = nullptr;
    ipc_j6m_trans.store(nullptr, std::memory_order_seq_cst);
    while (rx_in_flight.load(std::memory_order_seq_cst) != 0) {
    }
}

void release(ipc_j6m_transport* t)
{
    t->~ipc_j6m_transport();
    lumo_free(t);
}

bool buf_ok(const trans_buf_info& b)
{
    return b.buffer != nullptr && b.buffer_size != 0;
}

/* The receive side does not log (it may run in an interrupt): its drops are
 * reported here, on the main thread, once per pass. */
void report_drops(const ipc_j6m_transport* t)
{
    const uint32_t full = stats.rx_full.load(std::memory_order_relaxed);
    if (full != reported_full) {
        pr_err(ERR_NOBUFS, "IPC_J6M: Fail to put pkg into ringbuffer: %d", -ERR_NOBUFS);
        reported_full = full;
    }
    const uint32_t oversize = stats.rx_oversize.load(std::memory_order_relaxed);
    if (oversize != reported_oversize) {
        pr_err(ERR_MSGSIZE,
               "IPC_J6M: %u messages dropped, longer than the receive buffer (%u), last %u bytes",
               (unsigned)(oversize - reported_oversize), (unsigned)t->recv_size,
               (unsigned)stats.last_oversize_len.load(std::memory_order_relaxed));
        reported_oversize = oversize;
    }
}

int32_t rx_put(const uint8_t* data, uint32_t len)
{
    /* Counted in before the look, so that destroy either hides the object
     * from this call or waits for it. */
    rx_in_flight.fetch_add(1, std::memory_order_seq_cst);
    ipc_j6m_transport* t = ipc_j6m_trans.load(std::memory_order_seq_cst);
    int32_t rc;
    if (t == nullptr) {
        inc(stats.rx_ignored);
        rc = LUMO_IPC_RX_IGNORED;
    } else if (data == nullptr || len == 0) {
        rc = -ERR_INVALID;
    } else if (len > t->recv_size) {
        /* cut to the receive buffer it would be parsed as if complete */
        stats.last_oversize_len.store(len, std::memory_order_relaxed);
        inc(stats.rx_oversize);
        rc = -ERR_MSGSIZE;
    } else {
        rc = udp_rx_buffer_put_pkg(&t->rx_ringbuffer, IPC_SOCKET_ID, data, len);
        if (rc == 0)
            inc(stats.rx_queued);
        else
            inc(stats.rx_full);
    }
    rx_in_flight.fetch_sub(1, std::memory_order_seq_cst);
    return rc;
}

} // namespace

extern "C" {

struct transport* transport_ipc_j6m_create(struct participant* ptcp,
                                           const struct transport_info* trans_info,
                                           transport_rx_cb fn)
{
#if !LUMO_IPC_J6M_ENABLED
    pr_err(ERR_NOSYS, "IPC J6M transport is not supported on this host.");
    return nullptr;
#endif
    if (ptcp == nullptr || trans_info == nullptr || fn == nullptr || trans_info->ipc_j6m == nullptr)
        return nullptr;
    if (ipc_trans_obj != nullptr) return &ipc_trans_obj->ops;
    const transport_info_ipc_j6m* cfg = trans_info->ipc_j6m;

    void* mem = lumo_malloc(sizeof(ipc_j6m_transport), 0);
    if (mem == nullptr) {
        pr_err(ERR_NOMEM, "Fail to alloc struct ipc_j6m_transport.");
        return nullptr;
    }
    ipc_j6m_transport* t = new (mem) ipc_j6m_transport();
    ipc_trans_obj = t;
    t->ops.get_tx_buffer = ipc_j6m_trans_get_tx_buffer;
    t->ops.sendto = ipc_j6m_trans_sendto;
    t->ops.recv = ipc_j6m_trans_recv_handle;
    t->ops.serialize_locator = ipc_j6m_trans_serialized_locator;
    t->ops.detect_master_link = ipc_j6m_trans_detect_master_link;
    t->ops.detect_reachable = ipc_j6m_trans_detect_reachable;
    t->ops.destroy = ipc_j6m_trans_destroy;
    t->recv_callback = fn;
    t->recv_args = ptcp;

    const int32_t rc =
        udp_rx_buffer_init(&t->rx_ringbuffer, cfg->buf_info.buffer, cfg->buf_info.buffer_size);
    if (rc < 0) {
        pr_err(rc, "Fail to init transport ringbuffer of IPC J6m.");
        unpublish(t);
        release(t);
        return nullptr;
    }
    if (!buf_ok(cfg->rx_buf) || !buf_ok(cfg->tx_buf)) {
        pr_err(ERR_INVALID, "IPC J6m: no receive or transmit buffer.");
        unpublish(t);
        release(t);
        return nullptr;
    }
    mcdr_init_buffer(&t->cdr, cfg->tx_buf.buffer, cfg->tx_buf.buffer_size);
    t->recv_buff = cfg->rx_buf.buffer;
    t->recv_size = cfg->rx_buf.buffer_size;
    locator_init(&t->locator, LOCATOR_KIND_IPC, 0, 0, 0, 0, 0);
    t->cfg = cfg;
    reported_full = stats.rx_full.load(std::memory_order_relaxed);
    reported_oversize = stats.rx_oversize.load(std::memory_order_relaxed);
    ipc_j6m_trans.store(t, std::memory_order_seq_cst);

    /* Opened once the ring takes messages: nothing the peer sends after
     * this is lost. */
    const int32_t opened = lumo_ipc_j6m_open(cfg->local_name, cfg->peer_name);
    if (opened < 0) {
        pr_err(opened, "IPC J6m: Fail to open the channel.");
        unpublish(t);
        release(t);
        return nullptr;
    }
    return &t->ops;
}

struct lumo_cdr* ipc_j6m_trans_get_tx_buffer(struct transport* self)
{
    return self != nullptr ? &ipc_of(self)->cdr : nullptr;
}

int32_t ipc_j6m_trans_sendto(struct transport* self, const locator_t* dst, const uint8_t* buf,
                             uint32_t size)
{
    (void)dst;
    if (self == nullptr || buf == nullptr || size == 0) return -1;
    /* the driver's length is 16 bits and its buffer smaller still: cut, the
     * message would arrive as a different one */
    if (size > LUMO_IPC_TXBUFSIZE) {
        inc(stats.tx_refused);
        pr_err(ERR_MSGSIZE, "IPC_J6M: message of %u bytes exceeds the IPC buffer (%u), not sent",
               (unsigned)size, (unsigned)LUMO_IPC_TXBUFSIZE);
        return -ERR_MSGSIZE;
    }
    const int32_t rc = lumo_ipc_j6m_send(buf, (uint16_t)size);
    inc(rc < 0 ? stats.tx_failed : stats.tx_sent);
    return rc < 0 ? rc : 0;
}

void ipc_j6m_trans_recv_handle(struct transport* self, uint32_t recv_max_pkg)
{
    (void)recv_max_pkg;
    if (self == nullptr) {
        pr_err(ERR_INVALID, "The param transport is null!\n");
        return;
    }
    ipc_j6m_transport* t = ipc_of(self);
    if (ipc_trans_obj == nullptr || t != ipc_trans_obj || t->cfg == nullptr ||
        t->cfg->buf_info.buffer_size == 0)
        return;
    CHECKPOINT_LABEL("RX_THREAD_START");
    report_drops(t);
    /* Only what is there now: the producer may go on filling the ring while
     * the callbacks run. */
    const int32_t waiting = udp_rx_buffer_get_pkg_count(&t->rx_ringbuffer);
    const uint32_t cap = t->recv_size > UINT32_MAX ? UINT32_MAX : (uint32_t)t->recv_size;
    for (int32_t i = 0; i < waiting; i++) {
        const int32_t n = udp_rx_buffer_get_pkg(&t->rx_ringbuffer, nullptr, t->recv_buff, cap);
        if (n <= 0) break;
        locator_t loc;
        locator_init(&loc, LOCATOR_KIND_IPC, 0, 0, 0, 0, 0);
        if (t->recv_callback != nullptr)
            t->recv_callback(t->recv_args, t->recv_buff, (size_t)n, &loc);
    }
    CHECKPOINT_LABEL("RX_THREAD_END");
}

int32_t ipc_j6m_trans_serialized_locator(struct transport* self, struct lumo_cdr* cdr,
                                         const struct endpoint_attr* attr, uint16_t pid)
{
    (void)attr;
    if (self == nullptr || cdr == nullptr) return -1;
    cdr_serialize_locator(cdr, &ipc_of(self)->locator, pid);
    return mcdr_buffer_has_error(cdr) ? -2 : 0;
}

bool ipc_j6m_trans_detect_master_link(struct transport* self, const locator_t* loc)
{
    return self != nullptr && loc != nullptr && loc->kind == LOCATOR_KIND_IPC;
}

int32_t ipc_j6m_trans_detect_reachable(struct transport* self, const locator_t* loc)
{
    if (self == nullptr || loc == nullptr) return -1;
    return loc->kind == LOCATOR_KIND_IPC ? 0 : -ERR_FAULT;
}

void ipc_j6m_trans_destroy(struct transport* self)
{
    if (self == nullptr) {
        pr_err(ERR_INVALID, "The param transport is null!\n");
        return;
    }
    ipc_j6m_transport* t = ipc_of(self);
    if (t != ipc_trans_obj) {
        pr_err(ERR_INVALID, "IPC J6m: not the live transport.");
        return;
    }
    /* Hidden first: an indication from now on is ignored. Closing the
     * channel waits for the driver's running callback; unpublish for any
     * other context that got in before. */
    ipc_j6m_trans.store(nullptr, std::memory_order_seq_cst);
    lumo_ipc_j6m_close();
    unpublish(t);
    release(t);
}

struct ipc_j6m_transport* ipc_j6m_trans_get(void)
{
    return ipc_trans_obj;
}

void ipc_j6m_trans_get_stats(struct ipc_j6m_stats* out)
{
    if (out == nullptr) return;
    out->rx_queued = stats.rx_queued.load(std::memory_order_relaxed);
    out->rx_oversize = stats.rx_oversize.load(std::memory_order_relaxed);
    out->rx_full = stats.rx_full.load(std::memory_order_relaxed);
    out->rx_ignored = stats.rx_ignored.load(std::memory_order_relaxed);
    out->tx_sent = stats.tx_sent.load(std::memory_order_relaxed);
    out->tx_refused = stats.tx_refused.load(std::memory_order_relaxed);
    out->tx_failed = stats.tx_failed.load(std::memory_order_relaxed);
}

/* ---- receive indication (driver context) ---- */

int32_t j6_ipc_lumo_rx_indication(const uint8_t* data, uint32_t len)
{
    CHECKPOINT_LABEL("RX_INDICATION_START");
    const int32_t rc = rx_put(data, len);
    CHECKPOINT_LABEL("RX_INDICATION_END");
    return rc;
}

bool lumo_ipc_j6m_rx_indication(const uint8_t* buff, uint32_t len)
{
    return j6_ipc_lumo_rx_indication(buff, len) != LUMO_IPC_RX_QUEUED;
}

} /* extern "C" */
