/* Small network helpers of the socket layer: address text parsing, byte
 * order, and the hooks around UDP sends. */
#ifndef LUMO_CORE_NETIO_UTILS_H
#define LUMO_CORE_NETIO_UTILS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 and the four address bytes in text order when `text` is exactly four
 * decimal parts (each at most 255; an empty part counts as 0) separated by
 * three dots; 0 for anything else, `address` then untouched. */
int32_t lumo_inet_aton(const char* text, uint8_t address[4]);

/* Swaps the two bytes of a 16-bit value. */
uint16_t lumo_htons(uint16_t x);

/* Topic of the sample being sent, passed to the send hooks; the name is not
 * copied and must outlive the send. */
void udp_transmit_hook_set_topicname(const char* name);
void udp_transmit_hook_clr_topicname(void);
/* Around every UDP send: the pre-hook runs when a topic name is set, the
 * post-hook likewise and then clears the name. */
void udp_transmit_prev_hook(void);
void udp_transmit_post_hook(void);

/* Application hooks; the defaults do nothing. An application replaces them
 * by defining functions of the same names. */
void DDS_Transmit2Tcp_Prehook(const char* topic_name);
void DDS_Transmit2Tcp_Posthook(const char* topic_name);

#ifdef __cplusplus
}
#endif

#endif
