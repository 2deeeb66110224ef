/* Fuzz entry of the fragment path: one input drives a reader (reliable or
 * best effort, three matched writers) with a stream of DATA_FRAG,
 * HEARTBEAT, HEARTBEAT_FRAG, take and ageing steps, and checks after each
 * step that every reassembly buffer describes a sample it can hold.
 *
 * Input: byte 0 selects reliable (odd) or best effort; then steps, each an
 * operation byte (mod 5) and its fields, little-endian:
 *   0 DATA_FRAG  writer u8, sn u8, first u16, count u8, fragment size u16,
 *                sample size u16, flags u8, length u8, that many bytes
 *   1 HEARTBEAT  writer u8, first u8, last u8
 *   2 HEARTBEAT_FRAG writer u8, sn u8, last fragment u16
 *   3 take one sample
 *   4 every buffer and request made stale */
#ifndef LUMO_TESTS_SUPPORT_FRAG_FUZZ_H
#define LUMO_TESTS_SUPPORT_FRAG_FUZZ_H

#include <stdlib.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "reader_fixture.h"

namespace frag_fuzz
{

typedef std::pair<std::string, std::vector<uint8_t>> seed;

struct input {
    const uint8_t* p;
    size_t left;
    uint8_t u8()
    {
        if (left == 0) return 0;
        left--;
        return *p++;
    }
    uint16_t u16()
    {
        const uint16_t lo = u8();
        return (uint16_t)(lo | (uint16_t)u8() << 8);
    }
};

inline void check(reader_fixture* f)
{
    frag_pool* pool = &f->r.frags;
    for (uint16_t i = 0; i < pool->count; ++i) {
        const frag_slot* s = frag_at(pool, i);
        if (s->src == nullptr) continue;
        if (s->sample_size > pool->capacity || s->frag_total > pool->max_frags ||
            s->frag_have >= s->frag_total || s->frag_size == 0)
            abort();
    }
}

inline int run(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    input in{data, size};
    rf_opts o;
    o.reliable = (in.u8() & 1) != 0;
    auto f = std::make_unique<reader_fixture>();
    if (f->setup(o) != 0) abort();
    writer_proxy* w[3] = {f->match(0, 1), f->match(1, 2), f->match(2, 3)};
    int32_t count = 1;
    while (in.left > 0) {
        switch (in.u8() % 5) {
        case 0: {
            writer_proxy* wp = w[in.u8() % 3];
            const int64_t sn = in.u8();
            const uint32_t first = in.u16();
            const uint16_t n = in.u8();
            const uint16_t fsize = in.u16();
            const uint32_t ssize = in.u16();
            const uint8_t flags = in.u8();
            std::vector<uint8_t> bytes(in.u8());
            for (uint8_t& b : bytes)
                b = in.u8();
            f->frag_of(wp, sn, first, n, fsize, ssize, bytes, flags);
            break;
        }
        case 1: {
            writer_proxy* wp = w[in.u8() % 3];
            const int64_t first = in.u8();
            f->heartbeat(wp, first, in.u8(), count++);
            break;
        }
        case 2: {
            writer_proxy* wp = w[in.u8() % 3];
            const int64_t sn = in.u8();
            f->heartbeat_frag(wp, sn, in.u16(), count++);
            break;
        }
        case 3: {
            rf_sample s{};
            sample_info info{};
            if (reader_get_sample(&f->r, &s, sizeof(s), &info, true) &&
                s.seen_size > RF_PAYLOAD + 16)
                abort();
            break;
        }
        default:
            for (uint16_t i = 0; i < f->r.frags.count; ++i) {
                frag_slot* s = frag_at(&f->r.frags, i);
                s->born_ms -= LUMO_FRAG_STALE_MS;
                s->nack_ms -= LUMO_NACK_REPEAT_MS;
            }
            for (writer_proxy* wp : w)
                wp->nack_ms -= LUMO_NACK_REPEAT_MS;
            break;
        }
        check(f.get());
    }
    return 0;
}

/* Steps as the fuzzer would write them. */
struct writer_ {
    std::vector<uint8_t> b;
    writer_& u8(uint32_t v)
    {
        b.push_back((uint8_t)v);
        return *this;
    }
    writer_& u16(uint32_t v)
    {
        return u8(v & 0xFF).u8(v >> 8);
    }
    writer_& frag(uint8_t w, uint8_t sn, uint16_t first, uint8_t n, uint16_t fsize, uint16_t ssize,
                  uint8_t len, uint8_t fill = 0x33, uint8_t flags = 0x01)
    {
        u8(0).u8(w).u8(sn).u16(first).u8(n).u16(fsize).u16(ssize).u8(flags).u8(len);
        for (uint8_t i = 0; i < len; ++i)
            u8((uint8_t)(fill + i));
        return *this;
    }
};

inline std::vector<seed> seeds()
{
    std::vector<seed> out;
    for (uint8_t reliable = 0; reliable < 2; ++reliable) {
        const std::string kind = reliable ? "rel_" : "be_";
        writer_ whole;
        whole.u8(reliable).frag(0, 1, 3, 1, 16, 40, 8).frag(0, 1, 1, 2, 16, 40, 32).u8(3);
        out.push_back({kind + "whole", whole.b});
        writer_ repair;
        repair.u8(reliable).frag(1, 1, 1, 1, 16, 40, 16).u8(1).u8(1).u8(1).u8(1);
        repair.u8(2).u8(1).u8(1).u16(3).u8(4).u8(2).u8(1).u8(1).u16(3);
        repair.frag(1, 1, 2, 2, 16, 40, 24).u8(3);
        out.push_back({kind + "repair", repair.b});
        writer_ hostile;
        hostile.u8(reliable)
            .frag(0, 2, 1, 1, 16, 40, 16)
            .frag(0, 2, 1, 1, 16, 40, 16, 0x44)
            .frag(0, 3, 9, 1, 16, 40, 16)
            .frag(0, 4, 1, 1, 16, 4000, 16)
            .frag(0, 5, 1, 2, 16, 40, 20)
            .frag(0, 6, 1, 1, 16, 40, 16, 0xFF, 0x03);
        out.push_back({kind + "hostile", hostile.b});
        writer_ flood;
        flood.u8(reliable);
        for (uint8_t sn = 1; sn < 20; ++sn)
            flood.frag(2, sn, 1, 1, 16, 40, 16);
        flood.frag(1, 1, 1, 3, 16, 40, 40).u8(4).frag(0, 1, 1, 3, 16, 40, 40).u8(3).u8(3);
        out.push_back({kind + "flood", flood.b});
    }
    return out;
}

} // namespace frag_fuzz

#endif
