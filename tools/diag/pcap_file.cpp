/*
 * Cuts the recorder's trailer out of a mirrored RTPS message and writes messages to a pcap file
 * behind made-up IPv4 and UDP headers. Decoding keeps no state and is independent of the writer. A
 * writer must be opened before packets are accepted; its stream, packet and byte counters and IP
 * identification carry over from one packet to the next.
 */
#include "pcap_file.h"

#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include "lumo/core/diag/recorder.h"
#include "lumo/rtps/guid.h"

namespace diag
{

namespace
{

// Byte offsets from the start of the DATA submessage, its 4-byte header included.
constexpr size_t DATA_EXTRA_FLAGS = 4;
constexpr size_t DATA_READER_ID = 8;
constexpr uint8_t KIND_WRITER = 0x03;

void put16le(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void put32le(uint8_t* p, uint32_t v)
{
    put16le(p, (uint16_t)v);
    put16le(p + 2, (uint16_t)(v >> 16));
}

void put16be(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

uint16_t ipv4_checksum(const uint8_t* h)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < IPV4_HEADER; i += 2)
        sum += (uint32_t)(h[i] << 8 | h[i + 1]);
    // One fold can carry again: 0x1FFFF becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

} // namespace

bool mirror_decode(const uint8_t* msg, size_t len, const query_data_view& data, mirror* out)
{
    const size_t at = data.submsg_end;
    // Testing `at` first keeps the unsigned subtraction from wrapping.
    if (at > len || len - at < RECORDER_TRAILER_SIZE) return false;
    const uint8_t* t = msg + at;
    out->from_app = (uint16_t)(t[0] | t[1] << 8);
    out->to_app = (uint16_t)(t[2] | t[3] << 8);
    memcpy(&out->eid, t + 4, sizeof(out->eid));
    out->from_writer = out->eid.entity_kind == KIND_WRITER;
    out->rtps.assign(msg, msg + at);
    // Submessages after the DATA follow the trailer, so they are joined on behind it.
    out->rtps.insert(out->rtps.end(), t + RECORDER_TRAILER_SIZE, msg + len);

    // Taken only after the insert, which may reallocate the vector.
    uint8_t* sub = out->rtps.data() + data.submsg_offset;
    sub[DATA_EXTRA_FLAGS] = 0;
    sub[DATA_EXTRA_FLAGS + 1] = 0;
    const rtps_entity_id reader = out->from_writer ? ENTITYID_UNKNOWN : out->eid;
    memcpy(sub + DATA_READER_ID, &reader, sizeof(reader));
    return true;
}

pcap_writer::~pcap_writer()
{
    close();
}

bool pcap_writer::open(const std::string& path, std::string* err)
{
    f_ = fopen(path.c_str(), "wb");
    if (f_ == nullptr) {
        *err = "cannot create '" + path + "': " + strerror(errno);
        return false;
    }
    uint8_t h[24];
    put32le(h, 0xa1b2c3d4u); /* microsecond time stamps */
    put16le(h + 4, 2);
    put16le(h + 6, 4);
    put32le(h + 8, 0);  /* time zone */
    put32le(h + 12, 0); /* accuracy */
    put32le(h + 16, 65535);
    put32le(h + 20, PCAP_LINKTYPE_RAW);
    // Flushing here reports an unwritable file at open instead of at some later packet.
    if (fwrite(h, sizeof(h), 1, f_) != 1 || fflush(f_) != 0) {
        *err = "cannot write '" + path + "': " + strerror(errno);
        return false;
    }
    return true;
}

bool pcap_writer::write(const endpoint_addr& src, const endpoint_addr& dst, const uint8_t* payload,
                        size_t len)
{
    // The IPv4 total length is 16 bits, so the payload may have at most 65535 - 20 - 8 = 65507
    // bytes.
    if (f_ == nullptr || len > 65535 - IPV4_HEADER - UDP_HEADER) return false;
    const size_t total = IPV4_HEADER + UDP_HEADER + len;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint8_t rec[16];
    put32le(rec, (uint32_t)tv.tv_sec);
    put32le(rec + 4, (uint32_t)tv.tv_usec);
    put32le(rec + 8, (uint32_t)total);
    put32le(rec + 12, (uint32_t)total);

    uint8_t ip[IPV4_HEADER + UDP_HEADER] = {};
    ip[0] = 0x45;
    put16be(ip + 2, (uint16_t)total);
    put16be(ip + 4, ip_id_++);
    put16be(ip + 6, 0x4000); /* don't fragment */
    ip[8] = 64;
    ip[9] = 17; /* UDP */
    memcpy(ip + 12, src.addr, 4);
    memcpy(ip + 16, dst.addr, 4);
    // Must come after the other header fields are set, while bytes 10 and 11 are still zero,
    // because the sum covers them too.
    put16be(ip + 10, ipv4_checksum(ip));
    uint8_t* udp = ip + IPV4_HEADER;
    put16be(udp, src.port);
    put16be(udp + 2, dst.port);
    put16be(udp + 4, (uint16_t)(UDP_HEADER + len)); /* checksum 0: none */

    // An empty payload skips its fwrite, which would return 0 and look like a failure.
    if (fwrite(rec, sizeof(rec), 1, f_) != 1 || fwrite(ip, sizeof(ip), 1, f_) != 1 ||
        (len != 0 && fwrite(payload, len, 1, f_) != 1))
        return false;
    packets_++;
    bytes_ += total;
    return true;
}

bool pcap_writer::close()
{
    if (f_ == nullptr) return true;
    // Buffered packets may reach the disk only now, so this result can reveal a failed write; the
    // destructor drops it.
    const bool ok = fclose(f_) == 0;
    f_ = nullptr;
    return ok;
}

} // namespace diag
