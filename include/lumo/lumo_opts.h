/* Build options: every switch and limit of the middleware and of its POSIX
 * host, each defined here once with its default. Override one from the build
 * (-DNAME=value) for the whole program: the core, the host, the generated
 * configuration and the application must all see the same value. A limit
 * with a consistency requirement is checked next to its default.
 * No other header defines an option; those that use one include this file. */
#ifndef LUMO_LUMO_OPTS_H
#define LUMO_LUMO_OPTS_H

#include <stdint.h>

#ifdef __cplusplus
#define LUMO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define LUMO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- Switches ---- */

/* Highest message level compiled in (LUMOLOG_FATAL..LUMOLOG_VERB of
 * lumo/utils/log.h); forms above it produce no code. */
#ifndef LUMOLOG_LEVEL
#define LUMOLOG_LEVEL LUMOLOG_INFO
#endif

/* Module field (bits 23..16) of the composite error code. */
#ifndef LUMOLOG_MODULE
#define LUMOLOG_MODULE LUMOLOG_MODULE_DEFAULT
#endif

/* 1: checkpoints are compiled in (lumo/utils/tracepoint.h). */
#ifndef CHECKPOINT_ENABLE
#define CHECKPOINT_ENABLE 1
#endif

/* 1: the private heap keeps usage statistics (lumo/utils/mm_stat.h). */
#ifndef MEMORY_ALLOC_STAT
#define MEMORY_ALLOC_STAT 1
#endif

/* 1: the built-in diagnostic request reader is compiled in. */
#ifndef LUMO_DIAG_REQUEST_READER_ENABLE
#define LUMO_DIAG_REQUEST_READER_ENABLE 1
#endif

/* 1: the built-in diagnostic reply writer is compiled in. */
#ifndef LUMO_DIAG_REPLY_WRITER_ENABLE
#define LUMO_DIAG_REPLY_WRITER_ENABLE 1
#endif

/* Transports: UDP/IPv4 is always built, the local channel is switched on by
 * the configuration; 1 here builds the IPC transport to the J6M driver. */
#ifndef LUMO_IPC_J6M_ENABLED
#define LUMO_IPC_J6M_ENABLED 1
#endif

/* ---- Logging ---- */

/* Bytes of the log line buffer, terminator included; longer lines are cut. */
#ifndef LUMOLOG_LINE_SIZE
#define LUMOLOG_LINE_SIZE 255
#endif
LUMO_STATIC_ASSERT(LUMOLOG_LINE_SIZE >= 2, "a log line holds at least one character");

/* ---- Names (bytes, terminator included) ---- */

/* Name of the local participant in its configuration. */
#ifndef MAX_PARTICIPANT_NAME_LENGTH
#define MAX_PARTICIPANT_NAME_LENGTH 64
#endif

/* Name of a remote participant as announced (PID_ENTITY_NAME). */
#ifndef MAX_PCTP_NAME_LEN
#define MAX_PCTP_NAME_LEN 64
#endif
LUMO_STATIC_ASSERT(MAX_PARTICIPANT_NAME_LENGTH <= MAX_PCTP_NAME_LEN,
                   "the name this participant announces fits the field of a peer's proxy");

/* Topic names. */
#ifndef MAX_TOPICNAME_LENGTH
#define MAX_TOPICNAME_LENGTH 64
#endif

/* Type names. */
#ifndef MAX_TYPENAME_LENGTH
#define MAX_TYPENAME_LENGTH 128
#endif

/* CRC-16 text of a type: four upper-case hex digits and the NUL. */
#ifndef MAX_CRC16_LENGTH
#define MAX_CRC16_LENGTH 5
#endif
LUMO_STATIC_ASSERT(MAX_CRC16_LENGTH >= 5, "four hex digits and the terminator");

/* Name and value of one participant property. */
#ifndef PROPERTY_MAX_LEN
#define PROPERTY_MAX_LEN 16
#endif

/* Properties a participant holds and accepts in one announcement. */
#ifndef PROPERTY_LIST_MAX_COUNT
#define PROPERTY_LIST_MAX_COUNT 50
#endif

/* Properties sent in one announcement. */
#ifndef PROPERTY_COUNT_PERPKT
#define PROPERTY_COUNT_PERPKT 30
#endif
LUMO_STATIC_ASSERT(PROPERTY_COUNT_PERPKT <= PROPERTY_LIST_MAX_COUNT,
                   "a peer built alike accepts every announcement sent");

/* ---- Markers ---- */

/* Timer descriptor that names no timer; descriptors below it name slots. */
#ifndef TIMER_DESC_INVALID
#define TIMER_DESC_INVALID UINT8_MAX
#endif
LUMO_STATIC_ASSERT(TIMER_DESC_INVALID > 0 && TIMER_DESC_INVALID <= UINT8_MAX,
                   "timer descriptors are 8 bits");

/* Instance number that names no instance. */
#ifndef INSTANCE_INVALID
#define INSTANCE_INVALID (-1)
#endif
LUMO_STATIC_ASSERT(INSTANCE_INVALID >= INT8_MIN && INSTANCE_INVALID < 0,
                   "instance numbers are signed 8 bits, valid ones not negative");

/* ---- Time and memory ---- */

/* Period of the application loop's timer flag and tick of the timer wheel. */
#ifndef LUMO_SCHED_PERIOD_MS
#define LUMO_SCHED_PERIOD_MS 5
#endif
LUMO_STATIC_ASSERT(LUMO_SCHED_PERIOD_MS > 0, "the timer wheel needs a tick");

/* Region the POSIX host gives the private heap. */
#ifndef LUMO_HEAP_SIZE_L
#define LUMO_HEAP_SIZE_L (256 * 1024)
#endif

/* Size of a small heap region; the POSIX host does not use one. */
#ifndef LUMO_HEAP_SIZE_S
#define LUMO_HEAP_SIZE_S (32 * 1024)
#endif

/* Slots of the heap's region table; one fewer regions can be registered. */
#ifndef MM_MAX_REGION_NUM
#define MM_MAX_REGION_NUM 8u
#endif
LUMO_STATIC_ASSERT(MM_MAX_REGION_NUM >= 2, "room for at least one region");

/* ---- Reliable protocol ---- */

/* Default of a reliable writer's NACK suppression (the writer's
 * `nack_suppression` in the XML): a repair a reader asks for again within
 * this many ms of its resend is not sent twice. Above a repair's round trip
 * and a few scheduler periods (two ACKNACKs answered together after an
 * outage, or a request made while the repair is on its way), well below any
 * heartbeat period, so a repair that was really lost costs one heartbeat
 * round at most. */
#ifndef LUMO_NACK_SUPPRESSION_MS
#define LUMO_NACK_SUPPRESSION_MS 20
#endif
LUMO_STATIC_ASSERT(LUMO_NACK_SUPPRESSION_MS >= 0 && LUMO_NACK_SUPPRESSION_MS <= 65535,
                   "the writer attribute holds 16-bit milliseconds");

/* A reliable reader does not ask a writer again for numbers it asked for
 * within this many ms: their repairs may still be on the way. Without it a
 * writer that puts a HEARTBEAT into every repair datagram (Fast DDS) gets one
 * request per datagram and resends every missing sample that often. A request
 * held back is made on the writer's next sample or heartbeat after this time;
 * numbers found missing meanwhile are asked for at once. */
#ifndef LUMO_NACK_REPEAT_MS
#define LUMO_NACK_REPEAT_MS 50
#endif
LUMO_STATIC_ASSERT(LUMO_NACK_REPEAT_MS >= 0 && LUMO_NACK_REPEAT_MS <= 60000,
                   "a request repeat time up to a minute");

/* Sequence numbers per reader proxy whose last repair time is remembered for
 * NACK suppression; repairs beyond them are never suppressed. */
#ifndef LUMO_NACK_SUPPRESSION_BITS
#define LUMO_NACK_SUPPRESSION_BITS 64
#endif
LUMO_STATIC_ASSERT(LUMO_NACK_SUPPRESSION_BITS >= 32 && LUMO_NACK_SUPPRESSION_BITS % 32 == 0,
                   "the suppression map is whole 32-bit words");

/* A reliable reader follows its writer back after this many heartbeats in a
 * row that contradict what it holds of the writer (a count below the last
 * one taken, or a last number below what it settled): numbers or counts
 * forged under the writer's identity would stop it for good otherwise. A
 * genuine writer never sends one; a heartbeat reordered behind a newer one
 * counts once and the next one sets the row back. */
#ifndef LUMO_WRITER_PROXY_RESYNC_HBS
#define LUMO_WRITER_PROXY_RESYNC_HBS 3
#endif
LUMO_STATIC_ASSERT(LUMO_WRITER_PROXY_RESYNC_HBS >= 2 && LUMO_WRITER_PROXY_RESYNC_HBS <= 255,
                   "a row of 2 to 255 heartbeats, counted in 8 bits");

/* ---- Fragmented samples, receive side ---- */

/* Most reassembly buffers the configuration generator gives a reader when
 * its XML names no `frag_buffers`: one per matched writer and one more, no
 * more than its history holds, at most this. Each buffer holds one sample of
 * the reader's largest size while its fragments come in. */
#ifndef LUMO_FRAG_SLOTS
#define LUMO_FRAG_SLOTS 4
#endif
LUMO_STATIC_ASSERT(LUMO_FRAG_SLOTS >= 0 && LUMO_FRAG_SLOTS <= 64,
                   "a reader scans its reassembly buffers per fragment");

/* Smallest fragment size a reader plans its fragment bitmaps for: a sample
 * of the reader's largest size cut into smaller fragments has more fragments
 * than a buffer can track and is refused. */
#ifndef LUMO_FRAG_MIN_SIZE
#define LUMO_FRAG_MIN_SIZE 64
#endif
LUMO_STATIC_ASSERT(LUMO_FRAG_MIN_SIZE >= 16, "fragment bitmaps stay small");

/* A buffer whose sample began this many ms ago may be taken for another
 * writer's sample when none is free; a best-effort sample older than this is
 * never completed once its buffer is needed. */
#ifndef LUMO_FRAG_STALE_MS
#define LUMO_FRAG_STALE_MS 1000
#endif
LUMO_STATIC_ASSERT(LUMO_FRAG_STALE_MS >= 1 && LUMO_FRAG_STALE_MS <= 60000,
                   "a stale time up to a minute");

/* Reassembly of endpoint announcements that peers send in fragments (a
 * small fragment or message size): buffers per participant, shared by the
 * built-in publication and subscription readers, and the largest
 * announcement they take. A larger one is settled as not received. */
#ifndef LUMO_DPDE_FRAG_SLOTS
#define LUMO_DPDE_FRAG_SLOTS 2
#endif
LUMO_STATIC_ASSERT(LUMO_DPDE_FRAG_SLOTS >= 0 && LUMO_DPDE_FRAG_SLOTS <= 8,
                   "a few announcements in reassembly at once");
#ifndef LUMO_DPDE_FRAG_MAX
#define LUMO_DPDE_FRAG_MAX 8192
#endif
LUMO_STATIC_ASSERT(LUMO_DPDE_FRAG_MAX >= 256 && LUMO_DPDE_FRAG_MAX <= 65535,
                   "an announcement is handled with 16-bit sizes");

/* ---- end of fragmented samples, receive side ---- */

/* ---- Discovery ---- */

/* Admission tells a participant that announces again, as a real one does at
 * its announcement period, from a one-off prefix of a flood: prefixes of
 * newcomers are remembered in two generations of a hashed bit table (3 bits
 * a prefix, salted), each LUMO_ADMISSION_SEEN_MS long; a newcomer found in
 * the previous generation repeats. Repeating newcomers have a credit of
 * their own per source, so fresh prefixes cannot use up theirs. A real
 * participant is never missed (no false negatives) if it announces at least
 * once per generation; a one-off prefix passes for a repeating one with a
 * small chance that grows with the flood, bounded by at most
 * LUMO_ADMISSION_SEEN_BITS / 10 prefixes recorded per generation (then about
 * 1.7 %); beyond that a flood records nothing more. Two tables of
 * LUMO_ADMISSION_SEEN_BITS bits per participant. */
#ifndef LUMO_ADMISSION_SEEN_BITS
#define LUMO_ADMISSION_SEEN_BITS 16384
#endif
LUMO_STATIC_ASSERT(LUMO_ADMISSION_SEEN_BITS >= 256 && LUMO_ADMISSION_SEEN_BITS <= 524288 &&
                       (LUMO_ADMISSION_SEEN_BITS & (LUMO_ADMISSION_SEEN_BITS - 1)) == 0,
                   "a power of two between 256 and 2^19 bits");
#ifndef LUMO_ADMISSION_SEEN_MS
#define LUMO_ADMISSION_SEEN_MS 8000
#endif
LUMO_STATIC_ASSERT(LUMO_ADMISSION_SEEN_MS >= 100 && LUMO_ADMISSION_SEEN_MS <= 600000,
                   "a generation of 0.1 s to 10 min, longer than the announcement period");

/* Sequence numbers a built-in reader asks for in one ACKNACK round. */
#ifndef EDP_REQUEST_MAX_NUMBER
#define EDP_REQUEST_MAX_NUMBER 10
#endif
LUMO_STATIC_ASSERT(EDP_REQUEST_MAX_NUMBER >= 1 && EDP_REQUEST_MAX_NUMBER <= 256,
                   "one sequence-number set holds at most 256 numbers");

/* Remote readers / writers a built-in endpoint proxy tracks (bitmap bits). */
#ifndef MAX_SUPPORT_READERS
#define MAX_SUPPORT_READERS 256
#endif
#ifndef MAX_SUPPORT_WRITERS
#define MAX_SUPPORT_WRITERS 256
#endif
LUMO_STATIC_ASSERT(MAX_SUPPORT_READERS % 32 == 0 && MAX_SUPPORT_WRITERS % 32 == 0,
                   "the proxy bitmaps are whole 32-bit words");

/* ---- UDP transport and sockets ---- */

/* SPDP multicast group; every multicast socket joins it. */
#ifndef LUMO_MULTICAST_GROUP
#define LUMO_MULTICAST_GROUP "239.255.0.1"
#endif

/* Interfaces (links) of the UDP transport. */
#ifndef UDP_TRANS_LINK_MAX
#define UDP_TRANS_LINK_MAX 2
#endif

/* Participants that may share the UDP transport of a process. */
#ifndef UDP_TRANS_OWNER_MAX
#define UDP_TRANS_OWNER_MAX 4
#endif

/* Transmit / receive buffer of the UDP transport (one datagram). */
#ifndef LUMO_UDP_TXBUFSIZE
#define LUMO_UDP_TXBUFSIZE 1500
#endif
#ifndef LUMO_UDP_RXBUFSIZE
#define LUMO_UDP_RXBUFSIZE 1500
#endif
LUMO_STATIC_ASSERT(LUMO_UDP_TXBUFSIZE <= 65535, "the host send length is 16 bits");

/* ---- Large samples, send side ---- */

/* Fragment size of a writer whose XML sets none (per participant or per
 * writer): a sample larger than this goes out as DATA_FRAG. One fragment and
 * the heads that share its datagram (RTPS header 20, INFO_TS 12, INFO_E2E 12,
 * DATA_FRAG 36) fit the default transmit buffer, and with the IP and UDP
 * heads (28) a 1,500-byte link: a datagram the IP layer cuts in two is lost
 * whole when either half is. A multiple of 4 so that the fragments of a
 * sample need no padding but the last. */
#ifndef LUMO_FRAG_SIZE_DEFAULT
#define LUMO_FRAG_SIZE_DEFAULT ((LUMO_UDP_TXBUFSIZE - 28 - 20 - 12 - 12 - 36) / 4 * 4)
#endif
LUMO_STATIC_ASSERT(LUMO_FRAG_SIZE_DEFAULT >= 64 && LUMO_FRAG_SIZE_DEFAULT <= 65532 &&
                       LUMO_FRAG_SIZE_DEFAULT % 4 == 0,
                   "a fragment size of whole words that the 16-bit wire field holds");

/* Bytes of one fragmented sample a writer sends at once: the first burst
 * when the sample is written, one more per scheduler tick until the sample
 * is out. Below the receive buffer a peer's socket has by default, so that a
 * burst does not overrun it; larger samples are paced over several ticks. */
#ifndef LUMO_FRAG_BURST_BYTES
#define LUMO_FRAG_BURST_BYTES (128u * 1024u)
#endif
LUMO_STATIC_ASSERT(LUMO_FRAG_BURST_BYTES >= 65536u, "a burst holds at least 64 KiB");

/* Transmit / receive buffer of one TCP message. */
#ifndef LUMO_TCP_TXBUFSIZE
#define LUMO_TCP_TXBUFSIZE 1522
#endif
#ifndef LUMO_TCP_RXBUFSIZE
#define LUMO_TCP_RXBUFSIZE 1522
#endif
LUMO_STATIC_ASSERT(LUMO_TCP_TXBUFSIZE <= 65535, "the host send length is 16 bits");

/* One IPC message buffer of the J6M driver. The J6M names are the older
 * spelling: set either, both then hold the same value. */
#ifndef LUMO_IPC_TXBUFSIZE
#ifdef LUMO_IPC_J6M_TXBUFSIZE
#define LUMO_IPC_TXBUFSIZE LUMO_IPC_J6M_TXBUFSIZE
#else
#define LUMO_IPC_TXBUFSIZE 4090
#endif
#endif
#ifndef LUMO_IPC_RXBUFSIZE
#ifdef LUMO_IPC_J6M_RXBUFSIZE
#define LUMO_IPC_RXBUFSIZE LUMO_IPC_J6M_RXBUFSIZE
#else
#define LUMO_IPC_RXBUFSIZE 4090
#endif
#endif
#ifndef LUMO_IPC_J6M_TXBUFSIZE
#define LUMO_IPC_J6M_TXBUFSIZE LUMO_IPC_TXBUFSIZE
#endif
#ifndef LUMO_IPC_J6M_RXBUFSIZE
#define LUMO_IPC_J6M_RXBUFSIZE LUMO_IPC_RXBUFSIZE
#endif
LUMO_STATIC_ASSERT(LUMO_IPC_TXBUFSIZE == LUMO_IPC_J6M_TXBUFSIZE &&
                       LUMO_IPC_RXBUFSIZE == LUMO_IPC_J6M_RXBUFSIZE,
                   "the IPC buffer sizes are set once, under either name");
LUMO_STATIC_ASSERT(LUMO_IPC_TXBUFSIZE <= 65535, "the driver's send length is 16 bits");

/* Entries of the socket layer's table. */
#ifndef SOCKET_MAX
#define SOCKET_MAX 10
#endif
LUMO_STATIC_ASSERT(SOCKET_MAX >= 1, "the socket layer needs a table");

/* TCP records (connections and listeners) of the socket layer. */
#ifndef TCP_SOCKET_NUM
#define TCP_SOCKET_NUM 10
#endif

/* Receive buffer of one TCP connection, from the private heap. */
#ifndef TCP_PRIVBUFF_SIZE
#define TCP_PRIVBUFF_SIZE 2048u
#endif
LUMO_STATIC_ASSERT((TCP_PRIVBUFF_SIZE & (TCP_PRIVBUFF_SIZE - 1u)) == 0 && TCP_PRIVBUFF_SIZE > 0,
                   "the TCP receive FIFO is a power of two");

/* Address of TCP binds unless set at run time: loopback, so that nothing
 * listens on other interfaces by accident (host-order number). */
#ifndef TCP_BIND_ADDRESS_DEFAULT
#define TCP_BIND_ADDRESS_DEFAULT 0x7F000001u
#endif

/* Backlog limit of a host listen. */
#ifndef TCPIP_LISTEN_MAX
#define TCPIP_LISTEN_MAX 20
#endif
LUMO_STATIC_ASSERT(TCP_SOCKET_NUM >= 2 && TCP_SOCKET_NUM <= TCPIP_LISTEN_MAX,
                   "a listener queues TCP_SOCKET_NUM - 1 connections within the host's backlog");

/* ---- RPC over TCP ---- */

/* Requests one server receive-loop call serves per connection, so that one
 * client flooding requests cannot starve the others. */
#ifndef RPC_SERVER_REQ_BURST
#define RPC_SERVER_REQ_BURST 4
#endif
LUMO_STATIC_ASSERT(RPC_SERVER_REQ_BURST > 0, "a server loop call serves at least one request");

/* Defaults of a server's connection bounds, in the ticks its owner counts
 * (1000 and 400 ticks are 5 s and 2 s at a 5 ms loop): time after the
 * accept for a first complete request, and after the last one before the
 * connection counts as idle and may be displaced; time for a message begun
 * to complete. 0 turns a bound off. */
#ifndef RPC_SERVER_IDLE_TICKS
#define RPC_SERVER_IDLE_TICKS 1000u
#endif
#ifndef RPC_SERVER_STALL_TICKS
#define RPC_SERVER_STALL_TICKS 400u
#endif
/* Connections at once from one peer address; 0: no limit. */
#ifndef RPC_SERVER_MAX_PER_PEER
#define RPC_SERVER_MAX_PER_PEER 0u
#endif

/* Entries of the POSIX host's socket table; ids go up as table indices. */
#ifndef ADAPTER_SOCKET_NUM
#define ADAPTER_SOCKET_NUM 255
#endif
LUMO_STATIC_ASSERT(ADAPTER_SOCKET_NUM >= 1 && ADAPTER_SOCKET_NUM <= 255,
                   "id 255 (SOCKET_FD_INVALID) means no socket");

/* ---- Security (authentication and access control) ---- */

/* 1: the security module (src/security, over OpenSSL) is built and the
 * participant can authenticate its peers. The build sets it from its
 * LUMO_SECURITY option; the cross builds leave it off (no OpenSSL in their
 * sysroots). */
#ifndef LUMO_SECURITY
#define LUMO_SECURITY 0
#endif

/* Bytes of the fixed arena every allocation of the cryptographic library is
 * served from: its start-up, the loaded certificates and documents, and the
 * handshakes in flight. Nothing on the data path allocates. */
#ifndef LUMO_SEC_ARENA_SIZE
#define LUMO_SEC_ARENA_SIZE (1024u * 1024u)
#endif
LUMO_STATIC_ASSERT(LUMO_SEC_ARENA_SIZE >= 65536u && LUMO_SEC_ARENA_SIZE % 16u == 0u,
                   "the arena holds the library's start-up, in 16-byte units");

/* Bytes of a security file read at start-up (certificate, key, signed
 * governance or permissions document). */
#ifndef LUMO_SEC_FILE_MAX
#define LUMO_SEC_FILE_MAX 16384u
#endif

/* Rules kept from a governance document (domain rules and their topic
 * rules) and from a permissions document (grants and their allow/deny rules,
 * domains and topic names). A document with more is refused. */
#ifndef LUMO_SEC_MAX_DOMAIN_RULES
#define LUMO_SEC_MAX_DOMAIN_RULES 4u
#endif
#ifndef LUMO_SEC_MAX_TOPIC_RULES
#define LUMO_SEC_MAX_TOPIC_RULES 16u
#endif
#ifndef LUMO_SEC_MAX_GRANTS
#define LUMO_SEC_MAX_GRANTS 8u
#endif
#ifndef LUMO_SEC_MAX_RULES
#define LUMO_SEC_MAX_RULES 32u
#endif
#ifndef LUMO_SEC_MAX_DOMAIN_RANGES
#define LUMO_SEC_MAX_DOMAIN_RANGES 32u
#endif
#ifndef LUMO_SEC_MAX_TOPIC_NAMES
#define LUMO_SEC_MAX_TOPIC_NAMES 64u
#endif
/* Bytes of a name kept from a document (topic expression, subject name,
 * grant name), terminator included. */
#ifndef LUMO_SEC_NAME_MAX
#define LUMO_SEC_NAME_MAX 256u
#endif
/* Properties and binary properties of one security token (a DataHolder
 * of a handshake message carries twelve binary properties); a token with
 * more is refused. */
#ifndef LUMO_SEC_TOKEN_PROPS
#define LUMO_SEC_TOKEN_PROPS 16u
#endif
LUMO_STATIC_ASSERT(LUMO_SEC_TOKEN_PROPS >= 12u && LUMO_SEC_TOKEN_PROPS <= 255u,
                   "a handshake reply's twelve binary properties fit");

/* Bytes of the security parameters (identity and permissions tokens,
 * security info) an authenticated participant adds to its announcement;
 * the tokens hold two subject names each of up to LUMO_SEC_NAME_MAX. */
#ifndef LUMO_SEC_ANNOUNCE_MAX
#define LUMO_SEC_ANNOUNCE_MAX (6u * LUMO_SEC_NAME_MAX)
#endif

/* Bytes of an ephemeral public key a handshake keeps: the DH MODP-2048
 * value (256); the ECDH P-256 point takes 65. */
#ifndef LUMO_SEC_DH_PUBLIC_MAX
#define LUMO_SEC_DH_PUBLIC_MAX 256u
#endif
LUMO_STATIC_ASSERT(LUMO_SEC_DH_PUBLIC_MAX >= 256u, "a DH MODP-2048 public value fits");

/* Handshakes with remote participants held at once (pending, authenticated
 * or failed); a remote beyond them is not authenticated, so not matched. */
#ifndef LUMO_SEC_MAX_HANDSHAKES
#define LUMO_SEC_MAX_HANDSHAKES 16u
#endif
/* A pending handshake's last message is sent again every RESEND_MS, at
 * most RESENDS times; one not done within TIMEOUT_MS is given up and its
 * state freed. A failed remote is held (not matched, not tried again) for
 * TIMEOUT_MS. */
#ifndef LUMO_SEC_HS_RESEND_MS
#define LUMO_SEC_HS_RESEND_MS 1000u
#endif
#ifndef LUMO_SEC_HS_RESENDS
#define LUMO_SEC_HS_RESENDS 5u
#endif
#ifndef LUMO_SEC_HS_TIMEOUT_MS
#define LUMO_SEC_HS_TIMEOUT_MS 10000u
#endif
LUMO_STATIC_ASSERT(LUMO_SEC_MAX_HANDSHAKES >= 1u && LUMO_SEC_HS_RESEND_MS > 0u &&
                       LUMO_SEC_HS_TIMEOUT_MS > LUMO_SEC_HS_RESEND_MS,
                   "a handshake has room and time to resend before it is given up");

/* Nesting depth the document reader follows. */
#ifndef LUMO_SEC_XML_DEPTH
#define LUMO_SEC_XML_DEPTH 16u
#endif
LUMO_STATIC_ASSERT(LUMO_SEC_NAME_MAX >= MAX_TOPICNAME_LENGTH,
                   "a document's topic name holds every topic name of this build");

/* ---- Application event loop (posix_aux) ---- */

/* Modes of the application event loop (lumo_event_loop_create_mode):
 * LUMO_LOOP_THREADS, a timer thread and a socket thread raise the flags the
 * application thread waits for; LUMO_LOOP_INLINE, the waiting thread itself
 * waits on the sockets and a timer descriptor: no hand-off between threads
 * on the receive path, no thread that wakes while nothing happens. */
#define LUMO_LOOP_THREADS 0u
#define LUMO_LOOP_INLINE 1u

/* Mode of lumo_event_loop_create. */
#ifndef LUMO_EVENT_LOOP_MODE
#define LUMO_EVENT_LOOP_MODE LUMO_LOOP_THREADS
#endif
LUMO_STATIC_ASSERT(LUMO_EVENT_LOOP_MODE == LUMO_LOOP_THREADS ||
                       LUMO_EVENT_LOOP_MODE == LUMO_LOOP_INLINE,
                   "a known event loop mode");

/* Bytes the POSIX host receives datagrams into, in one system call per
 * socket readiness (recvmmsg): as many datagrams of a socket's largest size
 * as fit, at most LUMO_ADAPTER_RX_BATCH. */
#ifndef LUMO_ADAPTER_RX_AREA
#define LUMO_ADAPTER_RX_AREA (64 * 1024)
#endif
#ifndef LUMO_ADAPTER_RX_BATCH
#define LUMO_ADAPTER_RX_BATCH 32
#endif
LUMO_STATIC_ASSERT(LUMO_ADAPTER_RX_AREA >= 65536, "one datagram of any size fits");
LUMO_STATIC_ASSERT(LUMO_ADAPTER_RX_BATCH >= 1, "at least one datagram per call");

/* Stack of each thread the event loop starts. */
#ifndef THREAD_STACKSIZE_LIMIT
#define THREAD_STACKSIZE_LIMIT (1024 * 1024)
#endif

/* The subscriber test program (examples/udp_test/sub): samples it reads
 * before it passes, and the period of its check in ms. Its short form for
 * the end-to-end test sets them on its own target. */
#ifndef SUCCESS_CNT
#define SUCCESS_CNT 500
#endif
#ifndef EVENT_CYCLE_MS
#define EVENT_CYCLE_MS 500
#endif

#endif
