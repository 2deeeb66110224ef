/* Uses the generated headers from C11: they must stay plain C. */
#include <string.h>

#include "FeatureTypesPlugin.h"
#include "HelloWorldPlugin.h"
#include "zollite_perf_demoPlugin.h"

uint32_t lumo_types_c11_check(uint8_t* buffer, uint32_t size);

/* Serializes LUMO::HelloWorld {7, "hi"} into buffer; the serialized length,
 * or 0 on failure. */
uint32_t lumo_types_c11_check(uint8_t* buffer, uint32_t size)
{
    LUMO_HelloWorld sample;
    LUMO_ComplexDataType complex;
    Outer_Everything every;
    Outer_Inner_Matrix matrix;
    struct serialized_payload payload = {0, size, buffer};

    LUMO_HelloWorld_init(&sample);
    LUMO_ComplexDataType_init(&complex);
    complex.enum_data = LUMO_THREE;
    Outer_Everything_init(&every);
    Outer_Inner_Matrix_init(&matrix);
    every.color = Outer_BLUE;
    if (every.color != 11u || sizeof(matrix) != 12u ||
        Outer_Everything_typeplugin.type_size() != OUTER_EVERYTHING_SIZE)
        return 0;
    if (complex.enum_data != 3u || LUMO_HELLOWORLD_SIZE != 80u || HELLOWORLD148_SIZE != 520u)
        return 0;
    sample.id = 7;
    strcpy(sample.msg, "hi");
    if (!LUMO_HelloWorld_typeplugin.serialize(&sample, &payload)) return 0;
    return payload.recv_size;
}
