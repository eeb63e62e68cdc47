/* Prints what brevonix.h's version macros make of a few versions and packed values, built as C,
 * so that the Python package's tests can hold its own packing to the header's:
 *   pack MAJOR MINOR PACKED
 *   unpack PACKED MAJOR MINOR */
#include <stdio.h>

#include "brevonix.h"

int main(void) {
    static const uint32_t versions[][2] = {{0, 0},    {1, 0},      {1, 23},
                                           {10, 20},  {99, 99},    {255, 7},
                                           {2559, 9}, {100, 1000}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
    static const uint32_t packed[] = {0,           0x01000203u, 0x09090909u,
                                      0xFF09FF09u, 0xFFFFFFFFu, 0x12345678u};
    for (size_t i = 0; i < sizeof versions / sizeof versions[0]; ++i)
        printf("pack %u %u %u\n", (unsigned)versions[i][0], (unsigned)versions[i][1],
               (unsigned)BRVX_VERSION_PACK(versions[i][0], versions[i][1]));
    for (size_t i = 0; i < sizeof packed / sizeof packed[0]; ++i)
        printf("unpack %u %u %u\n", (unsigned)packed[i], (unsigned)BRVX_VERSION_MAJOR(packed[i]),
               (unsigned)BRVX_VERSION_MINOR(packed[i]));
    return 0;
}
