// Neutral answers for the steps of the stub's main sequence whose real
// code lives elsewhere: no measurement, no event log and no unaccepted
// memory.
//
// Each is a weak definition: the measurement code and the
// confidential-guest support replace them with their real code, and a real
// definition anywhere in the link wins over the answer here.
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

// The unaccepted-memory support replaces these: no unaccepted memory.
NEUTRAL EFI_STATUS create_unaccepted_memory_table(uint32_t descriptor_count, memory_map_table* map) {
    (void)descriptor_count;
    (void)map;
    return EFI_SUCCESS;
}
NEUTRAL void mark_unaccepted(uint64_t start, uint64_t end) {
    (void)start;
    (void)end;
}
