// Host stand-in for the EFI stub's jump into the kernel: instead of
// jumping, enter_kernel throws kernel_entered with the entry address and
// the hand-off page, which a test catches.
#pragma once

#include <stdint.h>

namespace sim {

struct kernel_entered {
    uint64_t entry;
    uint64_t page;
};

}  // namespace sim
