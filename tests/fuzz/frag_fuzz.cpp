/* libFuzzer target: see frag_fuzz.h for what one input is. */
#include <stddef.h>
#include <stdint.h>

#include "frag_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return frag_fuzz::run(data, size);
}
