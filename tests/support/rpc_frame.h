/* RPC messages written byte by byte, so that they can lie about their magic,
 * type or length. */
#ifndef LUMO_TESTS_SUPPORT_RPC_FRAME_H
#define LUMO_TESTS_SUPPORT_RPC_FRAME_H

#include <stdint.h>

#include <vector>

#include "rpc/rpc.h"

namespace rpc_wire
{

/* Little-endian message: header fields as given, then `body`. */
struct frame {
    uint32_t magic = RPC_HEAD_MAGIC;
    uint32_t type = RPC_TYPE_NORM_RES;
    uint32_t sn = 0;
    std::vector<uint8_t> body;
    bool lie_len = false; /* write `body_len` instead of the body's size */
    uint32_t body_len = 0;

    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> b;
        auto u32 = [&b](uint32_t v) {
            for (int i = 0; i < 4; i++)
                b.push_back((uint8_t)(v >> (8 * i)));
        };
        u32(magic);
        u32(type);
        u32(sn);
        u32(lie_len ? body_len : (uint32_t)body.size());
        for (int i = 0; i < 4; i++)
            u32(0);
        b.insert(b.end(), body.begin(), body.end());
        return b;
    }
};

inline std::vector<uint8_t> le32(uint32_t v)
{
    return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

inline std::vector<uint8_t> msg(uint32_t type, uint32_t sn, uint32_t value)
{
    frame f;
    f.type = type;
    f.sn = sn;
    f.body = le32(value);
    return f.bytes();
}

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& b)
{
    to.insert(to.end(), b.begin(), b.end());
}

} // namespace rpc_wire

#endif
