// Neutral answers for the steps of the stub's main sequence whose real
// code lives elsewhere: no measurement and no event log.
//
// Each is a weak definition: the measurement code replaces them with its
// real code, and a real definition anywhere in the link wins over the
// answer here.
#include "efi_stub/later_steps.h"

#define NEUTRAL [[gnu::weak]]

// The measurement code replaces this: nothing is measured.
NEUTRAL EFI_STATUS log_tagged_measurement(uint64_t data, uint64_t length, uint32_t event_row) {
    (void)data;
    (void)length;
    (void)event_row;
    return EFI_UNSUPPORTED;
}

// The measurement code replaces this: no event log.
NEUTRAL void save_event_log() {}
