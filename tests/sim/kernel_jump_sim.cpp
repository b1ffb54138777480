// Host stand-in for the EFI stub's jump into the kernel (see kernel_jump_sim.h).
#include "kernel_jump_sim.h"

struct kernel_handoff_page;

extern "C" [[noreturn]] void enter_kernel(uint64_t entry, kernel_handoff_page* page) {
    throw sim::kernel_entered{entry, reinterpret_cast<uint64_t>(page)};
}

extern "C" [[noreturn]] void return_to_firmware(uint64_t status) { throw sim::returned_to_firmware{status}; }
