/* Opens the first unit there is, makes PA an input and PB an output, writes PB, reads both
 * ports back and closes the unit. */
#include <brevonix.h>
#include <stdio.h>

static int fail(const char* what, uint32_t device) {
    fprintf(stderr, "%s failed: error %d\n", what, (int)BrvxGetLastError(device));
    return 1;
}

int main(void) {
    uint16_t device = BRVX_ANY_DEVICE;
    if (!brvx_init()) return fail("brvx_init", BRVX_ANY_DEVICE);
    if (!BrvxCreate(&device, NULL, 0)) return fail("BrvxCreate", BRVX_ANY_DEVICE);
    printf("opened unit %u\n", (unsigned)device);

    if (!BrvxSetDirections(device, 0x01)) return fail("BrvxSetDirections", device); /* PA in */
    if (!BrvxSetFilter(device, 1, 2)) return fail("BrvxSetFilter", device); /* sample inputs */
    if (!BrvxOutPort(device, 1, 0x5A)) return fail("BrvxOutPort", device);

    uint8_t pa = 0, pb = 0;
    if (!BrvxInPort(device, 0, &pa) || !BrvxInPort(device, 1, &pb))
        return fail("BrvxInPort", device);
    printf("PA=0x%02X PB=0x%02X\n", pa, pb);

    if (!BrvxClose(device)) return fail("BrvxClose", device);
    brvx_done();
    return pb == 0x5A ? 0 : 1;
}
