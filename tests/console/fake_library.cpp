// A stand-in device library for the console's binding tests: every export answers from a small
// script and counts its calls. Built twice, once without BrvxReadFilterData.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "brevonix/platform/last_error.h"

// Gives each device function an unmangled, exported name, so it can be looked up as in a real
// library, and answers with success and fixed outputs that a test can compare with what its
// binding decoded. Calls pass through Count, which keeps a tally per name and appends to the
// journal if one is set. Only the last error varies: fake_set_last_error stores it for later reads
// and itself goes uncounted.
#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {
std::map<std::string, int> calls;
std::int32_t lastErrorCode = 0;
// Every call is also noted in $BREVONIX_FAKE_JOURNAL, which outlives the library's unload.
int Count(const char* name) {
    // Read at every call, so a test can set or change the variable after the library is loaded.
    if (const char* journal = std::getenv("BREVONIX_FAKE_JOURNAL")) {
        // Append mode keeps the lines of earlier loads, and closing at once puts each line in the
        // file before any unload.
        if (FILE* file = std::fopen(journal, "a")) {
            std::fprintf(file, "%s\n", name);
            std::fclose(file);
        }
    }
    // A name starts at zero, so its first call returns 1; callers that return Count(...) > 0
    // therefore report 1, success.
    return ++calls[name];
}
}  // namespace

FAKE_API void fake_set_last_error(std::int32_t code, std::uint32_t platformError) {
    // Two separate values are set: the code BrvxGetLastError returns, and the platform's own
    // error. No other export here changes either.
    lastErrorCode = code;
    brvx::platform::SetLastError(platformError);
}

FAKE_API std::int32_t BrvxGetLastError(std::uint32_t) {
    Count("BrvxGetLastError");
    return lastErrorCode;
}
FAKE_API std::int32_t BrvxGetVersion(std::uint32_t* a, std::uint32_t* b) {
    Count("BrvxGetVersion");
    if (a) *a = 0x01020304;
    if (b) *b = 0x00090008;
    return 1;
}
FAKE_API std::int32_t BrvxCreate(std::uint16_t* d, const void*, std::uint32_t) {
    Count("BrvxCreate");
    // 0xFFFF asks for a number and gets 7; another value is left as the caller passed it.
    if (*d == 0xFFFF) *d = 7;
    return 1;
}
FAKE_API std::int32_t BrvxClose(std::uint32_t) {
    return Count("BrvxClose") > 0;
}
FAKE_API std::int32_t BrvxGetDevInfo(std::uint32_t, void* info) {
    Count("BrvxGetDevInfo");
    // Texts that fill their fields to the last byte, with no terminating zero.
    unsigned char record[36] = {24, 0, 32, 0, 0x00, 0x10, 0, 0};
    // Copies 28 of the 36 characters, A to Z, 0 and 1, into bytes 8 to 35, the end of the record.
    std::memcpy(record + 8, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 28);
    // The caller's buffer must hold at least 36 bytes.
    std::memcpy(info, record, 36);
    return 1;
}
FAKE_API std::int32_t BrvxGetUnitType(std::uint32_t, std::uint32_t* v) {
    Count("BrvxGetUnitType");
    *v = 200;
    return 1;
}
FAKE_API std::int32_t BrvxGetSwitchValue(std::uint32_t, std::uint32_t* v) {
    Count("BrvxGetSwitchValue");
    *v = 0xAB;
    return 1;
}
FAKE_API std::int32_t BrvxGetDirections(std::uint32_t, std::uint32_t* v) {
    Count("BrvxGetDirections");
    *v = 0;
    return 1;
}
FAKE_API std::int32_t BrvxSetDirections(std::uint32_t, std::uint32_t) {
    return Count("BrvxSetDirections") > 0;
}
FAKE_API std::int32_t BrvxInPort(std::uint32_t, std::uint32_t, std::uint8_t* v) {
    Count("BrvxInPort");
    *v = 0x3C;
    return 1;
}
FAKE_API std::int32_t BrvxOutPort(std::uint32_t, std::uint32_t, std::uint32_t) {
    return Count("BrvxOutPort") > 0;
}
FAKE_API std::int32_t brvx_done() {
    return Count("brvx_done") > 0;
}
FAKE_API std::int32_t brvx_init() {
    return Count("brvx_init") > 0;
}
FAKE_API std::int32_t BrvxSetWdt(std::uint32_t, std::uint8_t) {
    return Count("BrvxSetWdt") > 0;
}
FAKE_API std::int32_t BrvxResetWdt(std::uint32_t) {
    return Count("BrvxResetWdt") > 0;
}
FAKE_API std::int32_t BrvxSetDefaultOutput(std::uint32_t, std::uint32_t, std::uint8_t) {
    return Count("BrvxSetDefaultOutput") > 0;
}
FAKE_API std::int32_t BrvxGetWdtStatus(std::uint32_t, std::uint8_t* s) {
    Count("BrvxGetWdtStatus");
    *s = 2;
    return 1;
}
FAKE_API std::int32_t BrvxSetTrgCond(std::uint32_t, std::uint32_t, const void*) {
    return Count("BrvxSetTrgCond") > 0;
}
FAKE_API std::int32_t BrvxSetFilter(std::uint32_t, std::uint8_t, std::uint8_t) {
    return Count("BrvxSetFilter") > 0;
}
#ifndef FAKE_WITHOUT_READ_FILTER_DATA
FAKE_API std::int32_t BrvxReadFilterData(std::uint32_t, std::uint32_t, std::uint8_t* d) {
    Count("BrvxReadFilterData");
    *d = 1;
    return 1;
}
#endif
