// The EFI stub's firmware console and its levelled messages.
//
// While boot services run, the stub's messages go to the firmware's text
// console (the system table's ConOut).  A message is a format string that
// begins with a level marker, the byte 0x01 and a level digit; its text
// starts with the level word:
//     stub_log_message(STUB_ERROR "ERROR: Failed to parse options\n");
// A levelled message is shown when its level is below stub_log_level and
// is then preceded by "EFI stub: ".  Texts without a marker, and those with
// the continuation marker STUB_CONT, are always shown, without the prefix.
//
// The console writes only while it is attached to a system table and boot
// services have not ended: con_boot_services_gone() switches it off for
// good, so nothing can reach the firmware after ExitBootServices.
#pragma once

#include <stdint.h>

#include "efi.h"

// Level markers (separate literals, so that a following hex digit is not
// taken into the escape).
#define STUB_ERROR "\x01" "3"
#define STUB_WARNING "\x01" "4"
#define STUB_INFO "\x01" "6"
#define STUB_DEBUG "\x01" "7"
#define STUB_CONT "\x01" "c"

// Console state.  con_system_table is the address of the system table whose
// ConOut receives the text (0: no console yet); con_gone is set once boot
// services have ended and is never cleared by the stub.
extern uint64_t con_system_table;
extern uint8_t con_gone;

// Attaches the console to the firmware's system table; called by the
// stub's entry once the table is checked.  Ignored after boot services are
// gone.
void con_attach(EFI_SYSTEM_TABLE* system_table);

// Boot services are ending: called before the first ExitBootServices call
// (after a failed call the firmware may already have shut parts down).
// From then on every console routine returns without touching the firmware.
void con_boot_services_gone();

// Hands a NUL-terminated UTF-16 string to ConOut->OutputString.  This is
// the console's only firmware call; it returns the firmware's status, or
// EFI_NOT_READY when there is no console (none attached, ConOut null, or
// boot services gone).  Callers ignore the status.
EFI_STATUS con_write_utf16(const CHAR16* text);

// Prints a NUL-terminated UTF-8 string: converted to UTF-16 on the fly with
// a carriage return before every line feed, handed to the firmware in
// pieces of at most 127 units.  A malformed byte is shown as the UTF-16
// unit of the same value.
void con_write_utf8(const char* text);

// Formats and prints one message (see above).  Returns 0 when the level
// filter suppressed it (or there is no console), the length of the
// formatted text (at most 255) when it was printed whole, and -1 when it was
// cut to 255 bytes, followed by "[Message truncated]\n".
int32_t stub_log_message(const char* format, ...);
