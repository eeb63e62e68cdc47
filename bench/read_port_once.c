/* The least a program can do to read one port: open unit 0, read PA, close. The tool's `get` is
 * measured against it as a whole process. */
#include <brevonix.h>
#include <stdio.h>

int main(void) {
    uint16_t device = 0;
    uint8_t value = 0;
    if (!BrvxCreate(&device, NULL, 0) || !BrvxInPort(device, 0, &value)) return 1;
    printf("PA=0x%02X\n", value);
    return BrvxClose(device) ? 0 : 1;
}
