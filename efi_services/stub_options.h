// Options that steer the EFI stub, read from the kernel command line.
#pragma once

#include <stdint.h>

// Message threshold of the firmware console: a message of level L is shown
// only when L is below it.  5 shows errors (3) and warnings (4); "quiet"
// sets 3, the "debug" item of the "efi" option sets 10.  Messages printed
// before the options are parsed see the initial value 5.
extern int32_t stub_log_level;
