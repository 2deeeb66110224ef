/* The recorder's output: mirrored copies turned back into the RTPS messages
 * that went over the wire, written as a libpcap file of raw IPv4 packets
 * (link type 101) with synthesized IPv4 and UDP headers. */
#ifndef LUMO_TOOLS_PCAP_FILE_H
#define LUMO_TOOLS_PCAP_FILE_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "lumo/diag/query.h"

namespace diag
{

constexpr uint32_t PCAP_LINKTYPE_RAW = 101;
constexpr size_t IPV4_HEADER = 20;
constexpr size_t UDP_HEADER = 8;

/* What a mirrored copy tells. */
struct mirror {
    std::vector<uint8_t> rtps; /* the message without the trailer */
    uint16_t from_app = 0;     /* the trailer's application ids */
    uint16_t to_app = 0;
    rtps_entity_id eid{}; /* the local writer (kind 0x03) or reader (0x04) */
    bool from_writer = false;
};

/* Takes the trailer out of a mirrored copy whose mirrored DATA is `data`
 * and sets the DATA's extra flags back to 0 and its reader id to what it
 * stood for: the recording reader, or ENTITYID_UNKNOWN for a writer's copy
 * (the trailer does not name the destination reader). False when there is
 * no trailer. */
bool mirror_decode(const uint8_t* msg, size_t len, const query_data_view& data, mirror* out);

struct endpoint_addr {
    uint8_t addr[4];
    uint16_t port;
};

class pcap_writer
{
  public:
    ~pcap_writer();
    /* Creates or truncates the file and writes the file header. */
    bool open(const std::string& path, std::string* err);
    /* One packet: IPv4 + UDP headers from `src` to `dst`, then `payload`. */
    bool write(const endpoint_addr& src, const endpoint_addr& dst, const uint8_t* payload,
               size_t len);
    bool close();
    uint64_t packets() const
    {
        return packets_;
    }
    uint64_t bytes() const
    {
        return bytes_;
    }

  private:
    FILE* f_ = nullptr;
    uint64_t packets_ = 0;
    uint64_t bytes_ = 0;
    uint16_t ip_id_ = 0;
};

} // namespace diag

#endif
