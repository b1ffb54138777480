// Options that steer the EFI stub.
#include "efi_services/stub_options.h"

// Initialised data, so that the handover entries' clearing of the
// zero-initialised area leaves the initial value alone.
int32_t stub_log_level = 5;
