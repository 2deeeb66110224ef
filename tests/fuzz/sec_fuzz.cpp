/* libFuzzer target: see sec_fuzz.h for what one input is. */
#include <stddef.h>
#include <stdint.h>

#include "sec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return sec_fuzz::run(data, size);
}
