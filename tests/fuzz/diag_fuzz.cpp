/* libFuzzer target: see diag_fuzz.h for what one input is. */
#include <stddef.h>
#include <stdint.h>

#include "diag_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return diag_fuzz::run(data, size);
}
