/* BREVONIX device library: drives up to sixteen digital I/O units.
 *
 * Every call except BrvxGetLastError returns 1 on success and 0 on failure. The reason for a
 * failure is kept per device number (0 to 15), or in one global code for numbers from 16 up, and
 * is read with BrvxGetLastError; a later success never clears it. Device numbers travel in 32-bit
 * arguments of which only the low 16 bits count. */
#ifndef BREVONIX_H
#define BREVONIX_H

#include <stdint.h>

#include "brevonix_facts.h"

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

/* BrvxGetVersion's packing of a version major.minor: four decimal digits, one a byte, major / 10,
 * major % 10, minor / 10, minor % 10 from the most significant byte down; and the two numbers
 * read back from such a value. */
#define BRVX_VERSION_PACK(major, minor)                                             \
    ((((uint32_t)(major) / 10u % 256u) << 24) | (((uint32_t)(major) % 10u) << 16) | \
     (((uint32_t)(minor) / 10u % 256u) << 8) | ((uint32_t)(minor) % 10u))
#define BRVX_VERSION_MAJOR(packed) \
    (((uint32_t)(packed) >> 24) % 256u * 10u + ((uint32_t)(packed) >> 16) % 256u)
#define BRVX_VERSION_MINOR(packed) \
    (((uint32_t)(packed) >> 8) % 256u * 10u + (uint32_t)(packed) % 256u)

/* The message number the programs here pass to BrvxCreate for trigger events; any number will
 * do for an application's own window. */
#define BRVX_TRIGGER_MESSAGE 0x2000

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

/* Device-change handling: brvx_init starts sixteen service threads whose hidden windows probe
 * open units whenever a device file comes or goes, and close the ones that no longer answer;
 * brvx_done stops them. Call brvx_init once after loading and brvx_done before unloading. */
BRVX_API int32_t brvx_init(void);
BRVX_API int32_t brvx_done(void);

/* The library's and the unit driver's file versions, packed as BRVX_VERSION_PACK does. Either
 * pointer may be null. On failure the global code (read with BRVX_ANY_DEVICE) says why: 1 no
 * version resource, 2 no "FileVersion", 5 a version that packs to 0. */
BRVX_API int32_t BrvxGetVersion(uint32_t* libraryVersion, uint32_t* driverVersion);

/* Library and device errors. */
BRVX_API int32_t BrvxGetLastError(uint32_t device);

/* Opening and closing. *device holds 0 to 15, or BRVX_ANY_DEVICE for the first unit that opens
 * (its number is then written back). With a window, an event thread asks the unit's trigger
 * status whenever the unit notifies a new hit (every 10 ms from a unit that cannot notify) and
 * posts one message per flagged port. BrvxClose ends with the unit either closed, or still open
 * with its events when the unit refused the close or another process held it. */
BRVX_API int32_t BrvxCreate(uint16_t* device, BrvxWindowHandle window, uint32_t message);
BRVX_API int32_t BrvxClose(uint32_t device);

/* Identification and registers. Ports are 0 (PA) to 5 (PF); in the direction mask a set bit n
 * makes port n an input. Values the unit takes as one byte use the low 8 bits of the argument. */
BRVX_API int32_t BrvxGetDevInfo(uint32_t device, BrvxDevInfo* info);
BRVX_API int32_t BrvxGetUnitType(uint32_t device, uint32_t* value);
BRVX_API int32_t BrvxGetSwitchValue(uint32_t device, uint32_t* value);
BRVX_API int32_t BrvxGetDirections(uint32_t device, uint32_t* value);
BRVX_API int32_t BrvxSetDirections(uint32_t device, uint32_t directions);
BRVX_API int32_t BrvxInPort(uint32_t device, uint32_t port, uint8_t* value);
BRVX_API int32_t BrvxOutPort(uint32_t device, uint32_t port, uint32_t value);
BRVX_API int32_t brvx_peekb(uint32_t device, uint32_t address, uint8_t* value);
BRVX_API int32_t brvx_pokeb(uint32_t device, uint32_t address, uint32_t value);

/* Raw transfers. width is BRVX_WIDTH_8, BRVX_WIDTH_16 or BRVX_WIDTH_32 (elements of 1, 2 or 4
 * bytes); address and length must be multiples of the element size. */
BRVX_API int32_t brvx_read_buff(uint32_t device, uint32_t address, uint32_t length, void* buffer,
                                uint32_t width);
BRVX_API int32_t brvx_write_buff(uint32_t device, uint32_t address, uint32_t length,
                                 const void* buffer, uint32_t width);
BRVX_API int32_t brvx_read_echo(uint32_t device, uint32_t length, void* buffer);
BRVX_API int32_t brvx_write_echo(uint32_t device, uint32_t length, const void* buffer);

/* Watchdog: cycle code 0 (stop) to 5 (126 ms times 2 to the power code-1). */
BRVX_API int32_t BrvxSetWdt(uint32_t device, uint8_t cycle);
BRVX_API int32_t BrvxResetWdt(uint32_t device);
BRVX_API int32_t BrvxSetDefaultOutput(uint32_t device, uint32_t port, uint8_t value);
BRVX_API int32_t BrvxGetWdtStatus(uint32_t device, uint8_t* status);

/* Trigger conditions, each program's own (the library sets them again on a connection it
 * replaces), and the input filter, one per unit: interval code 0 (stop) to 5 (1260 us times 2 to
 * the power code-1), and a count. */
BRVX_API int32_t BrvxSetTrgCond(uint32_t device, uint32_t port, const BrvxTrgCond* condition);
BRVX_API int32_t BrvxSetFilter(uint32_t device, uint8_t interval, uint8_t count);
BRVX_API int32_t BrvxReadFilterData(uint32_t device, uint32_t port, uint8_t* data);

#ifdef __cplusplus
}
#endif

#endif /* BREVONIX_H */
