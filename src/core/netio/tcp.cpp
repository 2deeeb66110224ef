/*
 * Wraps the host's TCP sockets in calls that return negative error codes, with a heap record per
 * socket for the receive fifo, the connection state and, on a listener, the queue of accepted
 * children. Host callbacks change these records, and the owner learns of it from its next connect,
 * accept, recv or send. A client opens, repeats connect until it returns 0 and then sends; a
 * server opens, binds, listens and accepts. Close gives up the record and the socket table entry
 * together, then closes the host socket.
 */
#include "lumo/core/netio/tcp.h"

#include <string.h>

#include <new>

#include "lumo/core/netio/utils.h"
#include "lumo/errno.h"
#include "lumo/port/net.h"
#include "lumo/utils/log.h"
#include "lumo/utils/mm.h"

/* Records are claimed by the application thread (own sockets) and by the
 * socket thread (accepted ones) and filled by the socket thread, so every
 * access holds the netio mutex. The socket thread never frees a record: a
 * reset only marks it, and the owner's close releases it. Host calls that may
 * wait for the socket thread (closing a host socket, re-arming reads, a send
 * waiting for room) run without the mutex. */

uint32_t active_socket_num;

namespace
{

static_assert(TCP_SEND_MAX == 0xFFFFu, "the host send length is 16 bits");

constexpr uint32_t LISTEN_CHANNELS_MAX = TCP_SOCKET_NUM;

lumo_tcp_socket_t* tcp_socks[TCP_SOCKET_NUM];

/* The default address as 4 bytes in order, read as a word like any address. */
uint32_t default_bind_address()
{
    // Split by shifts so that the bytes lie in the same order in memory on any machine. A default
    // of 0x01020304 is stored as 01 02 03 04, which a little endian machine reads back as the word
    // 0x04030201.
    const uint8_t b[4] = {
        (uint8_t)(TCP_BIND_ADDRESS_DEFAULT >> 24), (uint8_t)(TCP_BIND_ADDRESS_DEFAULT >> 16),
        (uint8_t)(TCP_BIND_ADDRESS_DEFAULT >> 8), (uint8_t)TCP_BIND_ADDRESS_DEFAULT};
    uint32_t a;
    memcpy(&a, b, sizeof(a));
    return a;
}

uint32_t bind_address = default_bind_address();

// The address of this object is also a mark: owner_uses_fifo compares against it to tell sockets
// read through the fifo from those whose owner set other callbacks.
const lumo_socket_ops tcp_ops = {lumo_tcp_recv_indication, lumo_tcp_event, nullptr};

bool valid_id(int32_t id)
{
    return id >= 0 && id < SOCKET_FD_INVALID;
}

void store8(uint8_t* p, uint8_t v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

/* Slot of `id`'s record or TCP_INVALID_INDEX; under the mutex. */
int32_t slot_of(lumo_socket_id_t id)
{
    // The home slot is a shortcut. If it was taken when the record was made, the record went
    // elsewhere, so a miss here needs the full scan. With 8 slots, ids 3 and 11 would both start
    // at slot 3.
    const int32_t first = id % TCP_SOCKET_NUM;
    if (tcp_socks[first] != nullptr && tcp_socks[first]->socket_id == id) return first;
    for (int32_t i = 0; i < TCP_SOCKET_NUM; i++)
        if (tcp_socks[i] != nullptr && tcp_socks[i]->socket_id == id) return i;
    return TCP_INVALID_INDEX;
}

// Takes the raw id of a host callback and checks its range before narrowing it. The pointer holds
// good while the mutex is held; after unlocking, look the record up again.
lumo_tcp_socket_t* record_of(int32_t id)
{
    if (!valid_id(id)) return nullptr;
    const int32_t slot = slot_of((lumo_socket_id_t)id);
    return slot == TCP_INVALID_INDEX ? nullptr : tcp_socks[slot];
}

/* Slot index and a fresh record for `id`, or -1; under the mutex. */
int32_t lumo_tcp_socket_init(lumo_socket_id_t id)
{
    // The id must not have a record yet, as this does not look for one. The home slot is
    // preferred, then the first empty one.
    int32_t slot = id % TCP_SOCKET_NUM;
    if (tcp_socks[slot] != nullptr) {
        slot = TCP_INVALID_INDEX;
        for (int32_t i = 0; i < TCP_SOCKET_NUM && slot == TCP_INVALID_INDEX; i++)
            if (tcp_socks[i] == nullptr) slot = i;
    }
    if (slot == TCP_INVALID_INDEX) {
        pr_warn("sock alloc fail, fd = %u, socket_id = %u", (unsigned)TCP_SOCKET_NUM, (unsigned)id);
        return -1;
    }
    /* the socket layer may be used before the participant sets up the heap */
    (void)lumo_mm_init();
    void* mem = lumo_malloc(sizeof(lumo_tcp_socket_t), LUMO_MM_ALIGN_DEFAULT);
    if (mem == nullptr) {
        pr_warn("sock alloc fail, fd = %u, socket_id = %u", (unsigned)slot, (unsigned)id);
        return -1;
    }
    // The memory comes raw from the heap, so the object is constructed in place with defined start
    // values. lumo_tcp_socket_free therefore calls the destructor by hand before it frees the
    // memory.
    auto* rec = new (mem) lumo_tcp_socket_t{};
    rec->socket_id = id;
    rec->private_buffer = (uint8_t*)lumo_malloc(TCP_PRIVBUFF_SIZE, LUMO_MM_ALIGN_DEFAULT);
    if (rec->private_buffer == nullptr) {
        pr_warn("malloc private buffer fail, fd = %u, socket_id = %u", (unsigned)slot,
                (unsigned)id);
        lumo_free(rec);
        return -1;
    }
    if (tcpip_rx_buffer_init(&rec->tcp_rx, rec->private_buffer, TCP_PRIVBUFF_SIZE) != 0) {
        pr_warn("init private buffer fail, fd = %u, socket_id = %u", (unsigned)slot, (unsigned)id);
        lumo_free(rec->private_buffer);
        lumo_free(rec);
        return -1;
    }
    // Entered into the table last, so the failure paths above have no slot to clear.
    tcp_socks[slot] = rec;
    return slot;
}

/* Queued children of a listener that nobody took: detached here, closed by
 * the caller once the mutex is released. */
int32_t take_queued(accept_data_t* q, lumo_socket_id_t* out)
{
    int32_t n = 0;
    if (q == nullptr) return 0;
    // Empties the ring from the oldest child on. out needs room for TCP_ACCEPT_QUEUE_LEN ids, the
    // most lumo_tcp_accepted lets in. With a length of 4, start 3 and 2 children queued, slots 3
    // and 0 are read.
    while (q->accepted_cnt > 0) {
        out[n++] = q->accept_array[q->start];
        q->start = (q->start + 1) % TCP_ACCEPT_QUEUE_LEN;
        q->accepted_cnt--;
    }
    return n;
}

/* Releases the record and the table entry of `id`; under the mutex. */
void release(lumo_socket_id_t id)
{
    const int32_t slot = slot_of(id);
    // A missing record is normal here, since lumo_tcp_socket_open also calls this after a partial
    // setup; the test avoids a misleading warning.
    if (slot != TCP_INVALID_INDEX) lumo_tcp_socket_free(slot);
    lumo_socket_free(id);
}

bool owner_uses_fifo(lumo_socket_id_t id)
{
    const lumo_socket_t* s = lumo_socket_get(id);
    // The table entry decides, not the record: once another owner installs its own callbacks, the
    // fill level of the fifo says nothing about its room.
    return s != nullptr && s->ops == &tcp_ops;
}

} // namespace

extern "C" int32_t lumo_tcp_socket_alloc(lumo_socket_id_t id)
{
    netio_guard g;
    return lumo_tcp_socket_init(id);
}

extern "C" lumo_tcp_socket_t* lumo_tcp_socket_get(lumo_socket_id_t id)
{
    netio_guard g;
    return record_of(id);
}

// Works on a slot, not an id, and leaves the socket table entry alone; release handles both. It
// may be called with the mutex held, because the mutex is recursive.
extern "C" void lumo_tcp_socket_free(int32_t slot)
{
    netio_guard g;
    if (slot < 0 || slot >= TCP_SOCKET_NUM || tcp_socks[slot] == nullptr) {
        pr_warn("sock free fail");
        return;
    }
    lumo_tcp_socket_t* rec = tcp_socks[slot];
    tcp_socks[slot] = nullptr;
    // Undoes the count made in lumo_tcp_socket_open. Accepted children were not counted and do not
    // lower it.
    if (rec->active_socket) __atomic_fetch_sub(&active_socket_num, 1u, __ATOMIC_RELAXED);
    if (rec->accept_data != nullptr) lumo_free(rec->accept_data);
    lumo_free(rec->private_buffer);
    rec->~lumo_tcp_socket_t();
    lumo_free(rec);
}

// Creates the host socket first, as its id is the key for the table entry and the record. A later
// failure undoes what was set up and returns a negative code.
extern "C" int32_t lumo_tcp_socket_open(void)
{
    uint16_t id = SOCKET_FD_INVALID;
    const lumo_net_err_t err = lumo_tcp_socket_create(&id);
    if (err != LUMO_NET_E_OK) {
        pr_warn("create tcp socket fail, err = %d", (int)err);
        return -ERR_SOCK;
    }
    int32_t ret = id;
    {
        netio_guard g;
        int32_t slot = TCP_INVALID_INDEX;
        if (lumo_socket_alloc(id) == nullptr) {
            ret = -ERR_NOMEM;
        } else if ((slot = lumo_tcp_socket_init(id)) < 0) {
            pr_warn("socket %u create fail", (unsigned)id);
            ret = -ERR_NOMEM;
        } else if (lumo_socket_setup_ops(id, &tcp_ops, nullptr) != 0) {
            pr_warn("socket_id %u set callback fail", (unsigned)id);
            ret = -ERR_SOCK;
        } else {
            // Separates sockets opened here from accepted children; lumo_tcp_socket_send asks for
            // a confirmed connection on the former alone.
            tcp_socks[slot]->active_socket = 1;
            __atomic_fetch_add(&active_socket_num, 1u, __ATOMIC_RELAXED);
        }
        if (ret < 0) release(id);
    }
    // Outside the block above, so the mutex is free while the host may wait for the socket thread.
    if (ret < 0) lumo_socket_close(id);
    return ret;
}

extern "C" int32_t lumo_tcp_socket_close(lumo_socket_id_t id)
{
    // Sized for a full queue. The ids are kept here because their host sockets are closed after
    // the mutex is released, when the queue itself is gone.
    lumo_socket_id_t children[TCP_ACCEPT_QUEUE_LEN];
    int32_t n_children = 0;
    {
        netio_guard g;
        lumo_tcp_socket_t* rec = record_of(id);
        if (rec == nullptr) {
            pr_warn("socket %u has no tcp record", (unsigned)id);
            return -1;
        }
        n_children = take_queued(rec->accept_data, children);
        for (int32_t i = 0; i < n_children; i++)
            release(children[i]);
        /* detached before the host socket goes, so an accept that reuses the
         * id at once never meets this record */
        release(id);
    }
    /* waits for a callback of the socket that is still running */
    lumo_socket_close(id);
    // The list is complete: with its record gone, the listener has had further children refused by
    // lumo_tcp_accepted.
    for (int32_t i = 0; i < n_children; i++)
        lumo_socket_close(children[i]);
    return 0;
}

extern "C" void lumo_tcp_socket_set_bind_address(const uint8_t* address)
{
    // Null restores the default. The change applies to later binds; sockets already bound are not
    // touched.
    uint32_t a = default_bind_address();
    if (address != nullptr) memcpy(&a, address, sizeof(a));
    __atomic_store_n(&bind_address, a, __ATOMIC_RELAXED);
}

extern "C" int32_t lumo_tcp_socket_bind(lumo_socket_id_t id, uint16_t port)
{
    if (port == 0) {
        pr_warn("invalid port 0 for socket %u", (unsigned)id);
        return -1;
    }
    {
        // Checks under the mutex, then lets go of it for the host call, and takes it again below
        // to record the result.
        netio_guard g;
        lumo_tcp_socket_t* rec = record_of(id);
        if (rec == nullptr) {
            pr_warn("socket %u has no tcp record", (unsigned)id);
            return -1;
        }
        if (rec->binded) {
            pr_warn("socket %d is already binded", (int)id);
            return -ERR_BIND;
        }
    }
    if (lumo_tcp_bind(id, __atomic_load_n(&bind_address, __ATOMIC_RELAXED), port) !=
        LUMO_NET_E_OK) {
        pr_warn("tcpip bind fail, fd = %u", (unsigned)id);
        return -ERR_BIND;
    }
    netio_guard g;
    // Looked up again because the record may have been closed while the mutex was free; then there
    // is nothing to mark.
    lumo_tcp_socket_t* rec = record_of(id);
    if (rec != nullptr) rec->binded = 1;
    return 0;
}

extern "C" int32_t lumo_tcp_socket_set_accept_data(lumo_socket_id_t id)
{
    netio_guard g;
    lumo_tcp_socket_t* rec = record_of(id);
    if (rec == nullptr) {
        pr_warn("socket %u has no tcp record", (unsigned)id);
        return -1;
    }
    // A queue that is already there is kept along with its children, and the call succeeds.
    if (rec->accept_data != nullptr) return 0;
    accept_data_t* q = nullptr;
    lumo_allocate_struct(&q, accept_data_t);
    if (q == nullptr) return -ERR_NOMEM;
    rec->accept_data = q;
    return 0;
}

extern "C" int32_t lumo_tcp_socket_listen(lumo_socket_id_t id, uint32_t max_channels)
{
    // The upper bound itself is allowed: one channel for each record the table can hold.
    if (max_channels == 0 || max_channels > LISTEN_CHANNELS_MAX) {
        pr_warn("max_channels should be (0,%d)", (int)LISTEN_CHANNELS_MAX);
        return -1;
    }
    {
        netio_guard g;
        lumo_tcp_socket_t* rec = record_of(id);
        if (rec == nullptr) {
            pr_warn("socket %u has no tcp record", (unsigned)id);
            return -1;
        }
        // The queue doubles as the sign that the socket is listening; there is no separate flag.
        if (rec->accept_data != nullptr) {
            pr_warn("socket %u is listening", (unsigned)id);
            return -ERR_LISTEN;
        }
        /* the queue must exist before the first accept can be reported */
        if (lumo_tcp_socket_set_accept_data(id) != 0) {
            pr_warn("tcpip tcp set accept data fail, fd = %u", (unsigned)id);
            return -ERR_NOMEM;
        }
    }
    if (lumo_tcp_listen(id, (uint8_t)max_channels) != LUMO_NET_E_OK) {
        pr_warn("tcpip tcp listen fail, fd = %u", (unsigned)id);
        netio_guard g;
        // Takes the queue away again, or the next attempt would be refused as already listening.
        // The lookup is repeated because the mutex was free during the host call.
        lumo_tcp_socket_t* rec = record_of(id);
        if (rec != nullptr && rec->accept_data != nullptr) {
            lumo_free(rec->accept_data);
            rec->accept_data = nullptr;
        }
        return -ERR_LISTEN;
    }
    return 0;
}

// Meant to be called repeatedly. The first call starts the connection and usually returns
// -ERR_INPROGRESS, as do further calls until lumo_tcp_connected reports success. The next call
// then moves TCP_CONNECTED to TCP_CONNCOMFIRMED and returns 0. lumo_tcp_socket_send demands that
// last state, so the owner has to make this final call.
extern "C" int32_t lumo_tcp_socket_connect(lumo_socket_id_t sockfd, const uint8_t* srv_addr,
                                           uint16_t port)
{
    if (srv_addr == nullptr || port == 0) {
        pr_warn("invalid server address of socket %u", (unsigned)sockfd);
        return -1;
    }
    {
        netio_guard g;
        lumo_tcp_socket_t* rec = record_of(sockfd);
        if (rec == nullptr) {
            pr_warn("socket %u has no tcp record", (unsigned)sockfd);
            return -1;
        }
        if (rec->reset) {
            pr_warn("tcpip connect fail, fd = %u", (unsigned)sockfd);
            return -ERR_CONNECT;
        }
        switch (rec->connect_flag) {
        case TCP_CONNECTING:
            return -ERR_INPROGRESS;
        case TCP_CONNECTED:
            store8(&rec->connect_flag, TCP_CONNCOMFIRMED);
            return 0;
        case TCP_CONNCOMFIRMED:
            return 0;
        default:
            break;
        }
        /* before the host starts: its report may arrive before we return */
        store8(&rec->connect_flag, TCP_CONNECTING);
    }
    uint32_t address;
    // Copied rather than cast, since srv_addr is a byte pointer that need not be aligned. It must
    // hold 4 bytes in address order.
    memcpy(&address, srv_addr, sizeof(address));
    const lumo_net_err_t err = lumo_tcp_connect(sockfd, address, lumo_htons(port));
    netio_guard g;
    lumo_tcp_socket_t* rec = record_of(sockfd);
    if (rec == nullptr) return -1;
    if (err != LUMO_NET_E_OK) {
        pr_warn("tcpip connect fail, fd = %u", (unsigned)sockfd);
        // Back to the start state, so a later call tries again instead of reporting progress that
        // will not come.
        store8(&rec->connect_flag, TCP_NOTCONNECT);
        return -ERR_CONNECT;
    }
    // The host's report may have come in while the mutex was free; this same call then confirms
    // it.
    if (rec->connect_flag == TCP_CONNECTED) {
        store8(&rec->connect_flag, TCP_CONNCOMFIRMED);
        return 0;
    }
    return rec->connect_flag == TCP_CONNCOMFIRMED ? 0 : -ERR_INPROGRESS;
}

// Hands over the oldest child. From here on the caller has to close it, because closing the
// listener releases just the children still queued.
extern "C" int32_t lumo_tcp_socket_accept(lumo_socket_id_t id)
{
    netio_guard g;
    lumo_tcp_socket_t* rec = record_of(id);
    if (rec == nullptr || rec->accept_data == nullptr) {
        pr_warn("socket %u is not a tcp listener", (unsigned)id);
        return -1;
    }
    accept_data_t* q = rec->accept_data;
    // Returns at once instead of waiting, so the owner has to poll.
    if (q->accepted_cnt == 0) return -ERR_NODATA;
    const lumo_socket_id_t child = q->accept_array[q->start];
    q->start = (q->start + 1) % TCP_ACCEPT_QUEUE_LEN;
    q->accepted_cnt--;
    return child;
}

extern "C" int32_t lumo_tcp_socket_send(lumo_socket_id_t id, const uint8_t* data, uint32_t size)
{
    if (data == nullptr) {
        pr_warn("null data for socket %u", (unsigned)id);
        return -1;
    }
    // Nothing to send counts as success, before the socket is even looked up.
    if (size == 0) return 0;
    if (size > TCP_SEND_MAX) {
        pr_warn("tcp send of %u bytes on socket %u refused, at most %u", (unsigned)size,
                (unsigned)id, (unsigned)TCP_SEND_MAX);
        return -ERR_MSGSIZE;
    }
    {
        netio_guard g;
        lumo_tcp_socket_t* rec = record_of(id);
        if (rec == nullptr) {
            pr_warn("socket %u has no tcp record", (unsigned)id);
            return -1;
        }
        // Children from accept do not go through connect, so their flag is not asked. For a socket
        // opened here, TCP_CONNECTED is not enough until connect has been called once more.
        if (rec->active_socket && rec->connect_flag != TCP_CONNCOMFIRMED) {
            pr_warn("the connection between socket %u and its peer has not been created",
                    (unsigned)id);
            return -ERR_SEND;
        }
        if (rec->reset) {
            pr_warn("tcpip tcp transmit fail, fd = %u", (unsigned)id);
            return -ERR_SEND;
        }
    }
    /* the host sends all bytes or fails; it may wait for room, so unlocked */
    if (lumo_tcp_send(id, data, (uint16_t)size) != LUMO_NET_E_OK) {
        pr_warn("tcpip tcp transmit fail, fd = %u", (unsigned)id);
        return -ERR_SEND;
    }
    return (int32_t)size;
}

// Returns the number of bytes taken, 0 once the peer has closed and the fifo is empty, or
// -ERR_NODATA when there is nothing yet.
extern "C" int32_t lumo_tcp_socket_recv(lumo_socket_id_t id, uint8_t* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0) {
        pr_warn("invalid receive buffer for socket %u", (unsigned)id);
        return -1;
    }
    uint32_t n;
    {
        netio_guard g;
        lumo_tcp_socket_t* rec = record_of(id);
        if (rec == nullptr) {
            pr_warn("socket %u has no tcp record", (unsigned)id);
            return -1;
        }
        n = tcpip_rx_buffer_out(&rec->tcp_rx, buffer, size);
        // The end of the stream is reported only when the fifo has run dry, so bytes that came
        // before the close are still delivered.
        if (n == 0) return rec->close_wait ? 0 : -ERR_NODATA;
    }
    /* may re-arm reads stopped on a full buffer: unlocked. The bytes are
     * taken already, so a host failure is logged but never hides them. */
    if (lumo_tcp_received(id, (uint16_t)(n > 0xFFFFu ? 0xFFFFu : n)) != LUMO_NET_E_OK)
        pr_warn("increase tcp recv window fail, fd = %u", (unsigned)id);
    return (int32_t)n;
}

// Copies without consuming, so the same bytes come back on the next call and the host is not told
// of any free room. With 100 bytes waiting and a 16-byte buffer it returns 16 and sets *total to
// 100. When it returns 0 or an error, *total is left unwritten.
extern "C" int32_t lumo_tcp_socket_recv_peek(lumo_socket_id_t id, uint8_t* buffer, uint32_t size,
                                             uint32_t* total)
{
    if (buffer == nullptr || total == nullptr || size == 0) {
        pr_warn("invalid peek arguments for socket %u", (unsigned)id);
        return -1;
    }
    netio_guard g;
    lumo_tcp_socket_t* rec = record_of(id);
    if (rec == nullptr) {
        pr_warn("socket %u has no tcp record", (unsigned)id);
        return -1;
    }
    const uint32_t n = tcpip_rx_buffer_peek(&rec->tcp_rx, buffer, size);
    if (n > 0) {
        *total = (uint32_t)lumo_fifo_len(&rec->tcp_rx.buffer);
        return (int32_t)n;
    }
    if (rec->close_wait) {
        pr_info("peer of socket %d is closed", (int)id);
        return 0;
    }
    return -ERR_NODATA;
}

extern "C" int32_t lumo_tcp_inet_aton(const char* text, uint8_t* address)
{
    if (text == nullptr || address == nullptr || lumo_inet_aton(text, address) != 1) {
        pr_warn("string of ip address is invalid");
        return -1;
    }
    return 0;
}

extern "C" void lumo_tcp_recv_indication(int32_t id, const uint8_t* data, uint32_t size,
                                         uint32_t address, uint16_t port, void* priv)
{
    (void)address;
    (void)port;
    (void)priv;
    if (data == nullptr || size == 0) return;
    netio_guard g;
    lumo_tcp_socket_t* rec = record_of(id);
    if (rec == nullptr || rec->private_buffer == nullptr) {
        pr_warn("Socket %u tcp private_buffer isn't set", (unsigned)id);
        return;
    }
    // The bytes go into the record's own fifo and wait there for recv or peek, so the owner needs
    // no callback of its own.
    const uint32_t n = tcpip_rx_buffer_in(&rec->tcp_rx, data, size);
    /* the host reads no more than lumo_tcp_rx_room allowed */
    if (n < size)
        pr_err(ERR_OVERFLOW, "socket %u lost %u received bytes", (unsigned)id,
               (unsigned)(size - n));
}

extern "C" void lumo_tcp_event(int32_t id, lumo_net_event_t event)
{
    netio_guard g;
    lumo_tcp_socket_t* rec = record_of(id);
    switch (event) {
    case LUMO_NET_EV_TCP_FIN_RECEIVED:
        // Bytes in the fifo stay readable, and sending is still allowed because send looks at
        // reset, not at close_wait.
        if (rec != nullptr) store8(&rec->close_wait, 1);
        break;
    case LUMO_NET_EV_TCP_RESET:
        /* the owner still holds the id: it learns from recv (0) and send
         * (-ERR_SEND) and frees the record with its close */
        if (rec != nullptr) {
            store8(&rec->reset, 1);
            store8(&rec->close_wait, 1);
        }
        break;
    // Nothing to do: freeing the record is the task of the owner's close, not of this report.
    case LUMO_NET_EV_SOCK_CLOSED:
        break;
    default:
        pr_warn("socket %u receive non-TCP event", (unsigned)id);
        break;
    }
}

extern "C" void lumo_tcp_connected(int32_t id)
{
    netio_guard g;
    lumo_tcp_socket_t* rec = record_of(id);
    // Not yet the confirmed state: the owner's next connect call makes that step. The report may
    // arrive before lumo_tcp_connect has returned.
    if (rec != nullptr) store8(&rec->connect_flag, TCP_CONNECTED);
}

// Returns 0 when the child is queued and 1 when it is refused. After a refusal the child has no
// record here and cannot be handed out by accept.
extern "C" uint8_t lumo_tcp_accepted(int32_t socket_id, int32_t socket_id_connected,
                                     uint32_t ipv4_addr, uint16_t port)
{
    (void)port;
    if (!valid_id(socket_id) || !valid_id(socket_id_connected)) return 1;
    const auto child = (lumo_socket_id_t)socket_id_connected;
    netio_guard g;
    lumo_tcp_socket_t* listener = record_of(socket_id);
    if (listener == nullptr || listener->accept_data == nullptr) return 1;
    accept_data_t* q = listener->accept_data;
    /* a full queue would overwrite a child nobody has taken yet */
    if (q->accepted_cnt >= TCP_ACCEPT_QUEUE_LEN) {
        pr_warn("accept queue of socket %d is full", (int)socket_id);
        return 1;
    }
    /* children report to the listener's owner: the TCP callbacks for a
     * listener opened here */
    const lumo_socket_t* ls = lumo_socket_get((lumo_socket_id_t)socket_id);
    // The child also inherits priv, so an owner with its own callbacks serves the children with
    // the same context as the listener.
    const lumo_socket_ops* ops = ls != nullptr && ls->ops != nullptr ? ls->ops : &tcp_ops;
    void* priv = ls != nullptr ? ls->priv : nullptr;
    if (lumo_socket_setup_ops(child, ops, priv) != 0) return 1;
    if (lumo_tcp_socket_init(child) < 0) {
        pr_warn("alloc child socket fail");
        // Gives back the table entry claimed just above, which would otherwise stay taken by a
        // child without a record.
        lumo_socket_free(child);
        return 1;
    }
    lumo_tcp_socket_t* crec = record_of(socket_id_connected);
    if (crec != nullptr) crec->peer_addr = ipv4_addr;
    // Queued as the last step, once the entry and the record exist, so accept does not hand out a
    // half-made child. end wraps like start: with a length of 4, slot 3 is followed by 0.
    q->accept_array[q->end] = child;
    q->end = (q->end + 1) % TCP_ACCEPT_QUEUE_LEN;
    q->accepted_cnt++;
    return 0;
}

// Tells the host how much it may read. UINT32_MAX means no limit from the fifo, either because
// there is no record or because the owner takes the data through other callbacks.
extern "C" uint32_t lumo_tcp_rx_room(int32_t id)
{
    netio_guard g;
    lumo_tcp_socket_t* rec = record_of(id);
    if (rec == nullptr || !owner_uses_fifo((lumo_socket_id_t)id)) return UINT32_MAX;
    const uint32_t room = lumo_fifo_unused(&rec->tcp_rx.buffer);
    // Remembers that reading stopped on a full fifo; lumo_tcp_rx_resume looks for this mark.
    if (room == 0) rec->rx_stalled = 1;
    return room;
}

// Answers true once per stall, when the fifo has room again. The mark is cleared with the answer
// and set anew by the next lumo_tcp_rx_room that finds no room.
extern "C" bool lumo_tcp_rx_resume(int32_t id)
{
    netio_guard g;
    lumo_tcp_socket_t* rec = record_of(id);
    if (rec == nullptr || !rec->rx_stalled || lumo_fifo_unused(&rec->tcp_rx.buffer) == 0)
        return false;
    rec->rx_stalled = 0;
    return true;
}

// The address is stored when a child is accepted, in the form the host reported it. On a socket
// opened here it keeps its start value, even after a connect.
extern "C" int32_t lumo_tcp_socket_peer_addr(lumo_socket_id_t id, uint32_t* address)
{
    if (address == nullptr) return -1;
    netio_guard g;
    const lumo_tcp_socket_t* rec = record_of(id);
    if (rec == nullptr) return -1;
    *address = rec->peer_addr;
    return 0;
}
