/* BREVONIX device library: drives up to sixteen digital I/O units.
 *
 * Every call except BrvxGetLastError returns 1 on success and 0 on failure. The reason for a
 * failure is kept per device number (0 to 15), or in one global code for numbers from 16 up, and
 * is read with BrvxGetLastError; a later success never clears it. Device numbers travel in 32-bit
 * arguments of which only the low 16 bits count. */
#ifndef BREVONIX_H
#define BREVONIX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(BREVONIX_BUILDING_LIBRARY)
#define BRVX_API __attribute__((visibility("default")))
#else
#define BRVX_API
#endif

/* Asks BrvxCreate for the first unit that opens. */
#define BRVX_ANY_DEVICE 0xFFFF

/* Error codes. A unit's own nonzero status byte (1 to 255) is stored in the same place. */
#define BRVX_SUCCEEDED 0
#define BRVX_SYSTEM_ERROR 1
#define BRVX_DEVICE_NOT_FOUND 2
#define BRVX_DEVICE_IN_USE 3
#define BRVX_INVALID_DEVICE 4
#define BRVX_INVALID_ARGUMENT 5
#define BRVX_INVALID_PORT 6
#define BRVX_BAD_DIRECTION 7
#define BRVX_DATA_NOT_ACCORD 8

/* The unit's identification record, as BrvxGetDevInfo fills it (numbers in host order, texts
 * fixed-width and not necessarily terminated). */
typedef struct BrvxDevInfo {
    uint16_t cbCdb;
    uint16_t cbSdb;
    uint32_t cbBuff;
    char sVen[8];
    char sDev[16];
    char sVer[4];
} BrvxDevInfo;

/* A port's trigger condition: mode 0 NON, 1 ALT, 2 AND, 3 OR; a mask byte; a data byte. */
typedef struct BrvxTrgCond {
    uint8_t mode;
    uint8_t mask;
    uint8_t data;
} BrvxTrgCond;

#ifdef __cplusplus
static_assert(sizeof(BrvxDevInfo) == 36, "BrvxDevInfo is 36 bytes");
static_assert(sizeof(BrvxTrgCond) == 3, "BrvxTrgCond is 3 bytes");
#else
_Static_assert(sizeof(BrvxDevInfo) == 36, "BrvxDevInfo is 36 bytes");
_Static_assert(sizeof(BrvxTrgCond) == 3, "BrvxTrgCond is 3 bytes");
#endif

/* A window of the platform layer that receives trigger event messages: the message number given
 * to BrvxCreate, the port (0 to 5) in wParam and its data byte in lParam. */
typedef const void* BrvxWindowHandle;

/* Library and device errors. */
BRVX_API int32_t BrvxGetLastError(uint32_t device);

/* Opening and closing. *device holds 0 to 15, or BRVX_ANY_DEVICE for the first unit that opens
 * (its number is then written back). With a window, an event thread polls the unit's trigger
 * status every 10 ms and posts one message per flagged port. */
BRVX_API int32_t BrvxCreate(uint16_t* device, BrvxWindowHandle window, uint32_t message);
BRVX_API int32_t BrvxClose(uint32_t device);

#ifdef __cplusplus
}
#endif

#endif /* BREVONIX_H */
