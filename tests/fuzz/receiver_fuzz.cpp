/* libFuzzer target: see receiver_fuzz.h for what one input is. */
#include <stddef.h>
#include <stdint.h>

#include "receiver_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return receiver_fuzz::run_receiver(data, size);
}
