/* Hand-made RTPS messages for receiver tests and fuzz seeds: every field is
 * written explicitly in the chosen byte order, so messages can lie about
 * their lengths, carry sets of any size or come big-endian. */
#ifndef LUMO_TESTS_SUPPORT_RECEIVER_WIRE_H
#define LUMO_TESTS_SUPPORT_RECEIVER_WIRE_H

#include <stdint.h>
#include <string.h>

#include <vector>

#include "lumo/rtps/guid.h"
#include "lumo/rtps/message.h"

struct wire_msg {
    std::vector<uint8_t> b;
    bool le = true;

    wire_msg& u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    wire_msg& u16(uint16_t v)
    {
        return le ? u8((uint8_t)v).u8((uint8_t)(v >> 8)) : u8((uint8_t)(v >> 8)).u8((uint8_t)v);
    }
    wire_msg& u32(uint32_t v)
    {
        return le ? u16((uint16_t)v).u16((uint16_t)(v >> 16))
                  : u16((uint16_t)(v >> 16)).u16((uint16_t)v);
    }
    wire_msg& sn(int64_t v)
    {
        return u32((uint32_t)((uint64_t)v >> 32)).u32((uint32_t)v);
    }
    wire_msg& eid(rtps_entity_id e)
    {
        return u8(e.entity_key[0]).u8(e.entity_key[1]).u8(e.entity_key[2]).u8(e.entity_kind);
    }
    wire_msg& bytes(const void* p, size_t n)
    {
        const uint8_t* q = (const uint8_t*)p;
        b.insert(b.end(), q, q + n);
        return *this;
    }

    /* One parameter of a parameter list (inline QoS, discovery), id and
     * length in the current byte order, the value as given. */
    wire_msg& param(uint16_t pid, uint16_t len, const std::vector<uint8_t>& value)
    {
        u16(pid).u16(len);
        return bytes(value.data(), value.size());
    }

    /* "RTPS" 2.3, vendor, prefix. */
    wire_msg& header(const rtps_guid_prefix& prefix, uint8_t v0 = LUMO_VENDOR_ID_HIGH,
                     uint8_t v1 = LUMO_VENDOR_ID_LOW, uint8_t major = 2, uint8_t minor = 3)
    {
        return bytes("RTPS", 4).u8(major).u8(minor).u8(v0).u8(v1).bytes(prefix.id, 12);
    }

    /* Opens a submessage in byte order `little`; close() writes its true
     * length unless `octets` forces one. */
    size_t open(uint8_t id, uint8_t flags, bool little = true)
    {
        le = little;
        size_t at = b.size();
        u8(id).u8((uint8_t)((flags & ~FLAG_ENDIANESS) | (little ? FLAG_LITTLE_ENDIAN : 0)));
        u16(0);
        return at;
    }
    wire_msg& close(size_t at, int32_t octets = -1)
    {
        uint16_t v = octets >= 0 ? (uint16_t)octets : (uint16_t)(b.size() - at - 4);
        if (le) {
            b[at + 2] = (uint8_t)v;
            b[at + 3] = (uint8_t)(v >> 8);
        } else {
            b[at + 2] = (uint8_t)(v >> 8);
            b[at + 3] = (uint8_t)v;
        }
        return *this;
    }

    wire_msg& data(rtps_entity_id rid, rtps_entity_id wid, int64_t seq,
                   const std::vector<uint8_t>& payload, bool little = true,
                   uint8_t flags = FLAG_DATA_PAYLOAD, uint16_t to_inline_qos = 16,
                   int32_t octets = -1, uint16_t extra_flags = 0)
    {
        size_t at = open(DATA, flags, little);
        u16(extra_flags).u16(to_inline_qos).eid(rid).eid(wid).sn(seq);
        bytes(payload.data(), payload.size());
        return close(at, octets);
    }
    /* Fragments [start, start + count) of size fsize of a sample of ssize
     * bytes; the payload as given. */
    wire_msg& data_frag(rtps_entity_id rid, rtps_entity_id wid, int64_t seq, uint32_t start,
                        uint16_t count, uint16_t fsize, uint32_t ssize,
                        const std::vector<uint8_t>& payload, bool little = true,
                        uint16_t to_inline_qos = 28, int32_t octets = -1)
    {
        size_t at = open(DATA_FRAG, 0, little);
        u16(0).u16(to_inline_qos).eid(rid).eid(wid).sn(seq);
        u32(start).u16(count).u16(fsize).u32(ssize);
        bytes(payload.data(), payload.size());
        return close(at, octets);
    }
    wire_msg& heartbeat_frag(rtps_entity_id rid, rtps_entity_id wid, int64_t seq, uint32_t last,
                             uint32_t count, bool little = true, int32_t octets = -1)
    {
        size_t at = open(HEARTBEAT_FRAG, 0, little);
        eid(rid).eid(wid).sn(seq).u32(last).u32(count);
        return close(at, octets);
    }
    wire_msg& heartbeat(rtps_entity_id rid, rtps_entity_id wid, int64_t first, int64_t last,
                        uint32_t count, bool little = true, int32_t octets = -1)
    {
        size_t at = open(HEARTBEAT, 0, little);
        eid(rid).eid(wid).sn(first).sn(last).u32(count);
        return close(at, octets);
    }
    /* A set of num_bits whose first `words` words are written as `fill`. */
    wire_msg& set(int64_t base, uint32_t num_bits, uint32_t words, uint32_t fill)
    {
        sn(base).u32(num_bits);
        for (uint32_t i = 0; i < words; ++i)
            u32(fill);
        return *this;
    }
    wire_msg& acknack(rtps_entity_id rid, rtps_entity_id wid, int64_t base, uint32_t num_bits,
                      uint32_t fill, uint32_t count, bool little = true, int32_t octets = -1,
                      int32_t words = -1)
    {
        size_t at = open(ACKNACK, 0, little);
        eid(rid).eid(wid).set(base, num_bits, words >= 0 ? (uint32_t)words : (num_bits + 31) / 32,
                              fill);
        u32(count);
        return close(at, octets);
    }
    wire_msg& gap(rtps_entity_id rid, rtps_entity_id wid, int64_t start, int64_t base,
                  uint32_t num_bits, uint32_t fill, bool little = true, int32_t octets = -1)
    {
        size_t at = open(GAP, 0, little);
        eid(rid).eid(wid).sn(start).set(base, num_bits, (num_bits + 31) / 32, fill);
        return close(at, octets);
    }
    /* NACK_FRAG of sample `seq`: a fragment set whose first `words` words
     * (all it needs when -1) are written as `fill`. */
    wire_msg& nack_frag(rtps_entity_id rid, rtps_entity_id wid, int64_t seq, uint32_t base,
                        uint32_t num_bits, uint32_t fill, uint32_t count, bool little = true,
                        int32_t octets = -1, int32_t words = -1)
    {
        size_t at = open(NACK_FRAG, 0, little);
        eid(rid).eid(wid).sn(seq).u32(base).u32(num_bits);
        const uint32_t n = words >= 0 ? (uint32_t)words : (num_bits + 31) / 32;
        for (uint32_t i = 0; i < n; ++i)
            u32(fill);
        u32(count);
        return close(at, octets);
    }
    wire_msg& info_ts(int32_t sec, uint32_t nsec, bool little = true, int32_t octets = -1)
    {
        size_t at = open(INFO_TS, 0, little);
        u32((uint32_t)sec).u32(nsec);
        return close(at, octets);
    }
    wire_msg& info_ts_invalidate()
    {
        return close(open(INFO_TS, FLAG_INVALIDATE));
    }
    wire_msg& e2e(uint32_t length, uint32_t crc, bool little = true, int32_t octets = -1)
    {
        size_t at = open(INFO_E2E, 0, little);
        u32(length).u32(crc);
        return close(at, octets);
    }
    wire_msg& info_dst(const rtps_guid_prefix& prefix)
    {
        size_t at = open(INFO_DST, 0);
        bytes(prefix.id, 12);
        return close(at);
    }
    wire_msg& info_src(const rtps_guid_prefix& prefix, uint8_t v0 = LUMO_VENDOR_ID_HIGH,
                       uint8_t v1 = LUMO_VENDOR_ID_LOW)
    {
        size_t at = open(INFO_SRC, 0);
        u32(0).u8(2).u8(3).u8(v0).u8(v1).bytes(prefix.id, 12);
        return close(at);
    }
    /* A submessage with exactly these body bytes. */
    wire_msg& raw(uint8_t id, uint8_t flags, const std::vector<uint8_t>& body)
    {
        size_t at = open(id, flags);
        bytes(body.data(), body.size());
        return close(at);
    }
    /* Any id with `n` zero bytes of body. */
    wire_msg& other(uint8_t id, uint16_t n, int32_t octets = -1)
    {
        size_t at = open(id, 0);
        for (uint16_t i = 0; i < n; ++i)
            u8(0);
        return close(at, octets);
    }
};

/* {0, n >> 8, n & 0xFF, kind}. */
inline rtps_entity_id wire_eid(uint16_t n, uint8_t kind)
{
    rtps_entity_id e = {{0, (uint8_t)(n >> 8), (uint8_t)n}, kind};
    return e;
}

#endif
