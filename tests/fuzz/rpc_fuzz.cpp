/* libFuzzer target: see rpc_fuzz.h for what one input is. */
#include <stddef.h>
#include <stdint.h>

#include "rpc_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return rpc_fuzz::run(data, size);
}
