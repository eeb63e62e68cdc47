/* BREVONIX units: the facts of the product that the device library, its unit protocol and every
 * program build on. Included by brevonix.h; a program that needs only these may include this
 * header alone. Plain C, no declarations beyond macros. */
#ifndef BREVONIX_FACTS_H
#define BREVONIX_FACTS_H

/* Units are numbered 0 to BRVX_MAX_DEVICES - 1. */
#define BRVX_MAX_DEVICES 16

/* Each unit has six 8-bit ports, 0 (PA) to 5 (PF); in masks of ports bit n is port n, and
 * BRVX_ALL_PORTS has a bit for each port (the widest direction mask). */
#define BRVX_PORT_COUNT 6
#define BRVX_PINS_PER_PORT 8
#define BRVX_ALL_PORTS 0x3F

/* Trigger modes (BrvxTrgCond.mode): NON never flags; ALT flags any change of a masked bit; AND
 * flags when every masked bit equals data and did not before; OR when any masked bit does and
 * none did before. */
#define BRVX_TRG_NON 0
#define BRVX_TRG_ALT 1
#define BRVX_TRG_AND 2
#define BRVX_TRG_OR 3

/* The highest watchdog cycle code (BrvxSetWdt) and input filter interval code (BrvxSetFilter);
 * code 0 stops either. */
#define BRVX_MAX_WDT_CYCLE 5
#define BRVX_MAX_FILTER_INTERVAL 5

/* Watchdog status bits as the units of this family report them (BrvxGetWdtStatus). */
#define BRVX_WDT_RUNNING 0x01
#define BRVX_WDT_TIMED_OUT 0x02

/* Element width codes of buffer transfers (brvx_read_buff, brvx_write_buff): elements of 1, 2
 * and 4 bytes; BRVX_WIDTH_32 is the highest code. */
#define BRVX_WIDTH_8 0
#define BRVX_WIDTH_16 1
#define BRVX_WIDTH_32 2

#endif /* BREVONIX_FACTS_H */
