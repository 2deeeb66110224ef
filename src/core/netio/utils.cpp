/*
 * Helpers for the socket code: a parser for dotted IPv4 text, a 16-bit conversion to network
 * order, and the two functions called around a UDP send. The send functions share
 * writer_topic_name, which is set beforehand; the first passes it to the application's prehook,
 * the second passes it to the posthook and then clears it, so one setting serves one send.
 */
#include "lumo/core/netio/utils.h"

#include <stddef.h>

namespace
{

/* Set and cleared on the application thread around a writer's send. */
const char* writer_topic_name;

} // namespace

extern "C" int32_t lumo_inet_aton(const char* text, uint8_t address[4])
{
    if (text == nullptr || address == nullptr || *text == '\0') return 0;
    uint8_t out[4] = {};
    unsigned part = 0;
    uint32_t value = 0;
    for (const char* p = text;; p++) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            value = value * 10u + (uint32_t)(c - '0');
            /* checked per digit so that long digit runs cannot wrap */
            if (value > 255u) return 0;
        } else if (c == '.' || c == '\0') {
            // Keeps the index inside out: "1.2.3.4.5" is refused at the end of its fifth part.
            if (part > 3) return 0;
            out[part++] = (uint8_t)value;
            value = 0;
            if (c == '\0') break;
        } else {
            return 0;
        }
    }
    if (part != 4) return 0;
    // Copied after the whole text has parsed, so a refused text leaves address untouched.
    for (unsigned i = 0; i < 4; i++)
        address[i] = out[i];
    return 1;
}

extern "C" uint16_t lumo_htons(uint16_t x)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return x; /* network order is the host's */
#else
    return (uint16_t)((x << 8) | (x >> 8));
#endif
}

extern "C" void udp_transmit_hook_set_topicname(const char* name)
{
    writer_topic_name = name;
}

extern "C" void udp_transmit_hook_clr_topicname(void)
{
    writer_topic_name = nullptr;
}

extern "C" void udp_transmit_prev_hook(void)
{
    if (writer_topic_name != nullptr) DDS_Transmit2Tcp_Prehook(writer_topic_name);
}

extern "C" void udp_transmit_post_hook(void)
{
    if (writer_topic_name == nullptr) return;
    DDS_Transmit2Tcp_Posthook(writer_topic_name);
    writer_topic_name = nullptr;
}
