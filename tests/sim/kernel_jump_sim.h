// Host stand-ins for the EFI stub's ways out: instead of jumping,
// enter_kernel throws kernel_entered with the entry address and the
// hand-off page, and return_to_firmware throws returned_to_firmware with
// the status, which a test catches.
#pragma once

#include <stdint.h>

namespace sim {

struct kernel_entered {
    uint64_t entry;
    uint64_t page;
};

// Thrown by return_to_firmware: the EFI entry returned to its caller.
struct returned_to_firmware {
    uint64_t status;
};

}  // namespace sim
