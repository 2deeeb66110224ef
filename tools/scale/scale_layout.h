/* The layout of the discovery-at-scale runs, shared by the lumo and the
 * Cyclone DDS participant: participant i of n writes the topics
 * scale_t<(i + j) mod 8> and reads scale_t<(i + 4 + j) mod 8>, j = 0..3, so
 * every topic has writers and readers in different participants and none
 * reads what it writes. Plain C, for both programs. */
#ifndef SCALE_LAYOUT_H
#define SCALE_LAYOUT_H

#include <stdint.h>
#include <stdio.h>

#define SCALE_TOPICS 8u
#define SCALE_ENDPOINTS 4u

static inline uint32_t scale_writer_topic(uint32_t i, uint32_t j)
{
    return (i + j) % SCALE_TOPICS;
}
static inline uint32_t scale_reader_topic(uint32_t i, uint32_t j)
{
    return (i + SCALE_ENDPOINTS + j) % SCALE_TOPICS;
}
static inline void scale_topic_name(char* out, size_t cap, uint32_t topic)
{
    snprintf(out, cap, "scale_t%u", (unsigned)topic);
}
/* Participants other than i among n that write (writers = 1) or read topic t. */
static inline uint32_t scale_peers_of(uint32_t i, uint32_t n, uint32_t t, int writers)
{
    uint32_t c = 0;
    for (uint32_t k = 0; k < n; k++) {
        if (k == i) continue;
        for (uint32_t j = 0; j < SCALE_ENDPOINTS; j++) {
            const uint32_t kt = writers ? scale_writer_topic(k, j) : scale_reader_topic(k, j);
            if (kt == t) c++;
        }
    }
    return c;
}

#endif
