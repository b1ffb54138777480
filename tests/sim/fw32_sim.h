// The host's stand-in for the mixed-mode call.
//
// In the image, call_fw32 drops to 32-bit protected mode and calls a
// 32-bit firmware function.  The host cannot switch modes, so its
// call_fw32 looks the 32-bit address up in a registry and runs the host
// function registered there with the eight 32-bit arguments.  Every call
// is logged, so tests can check how arguments were marshalled.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

namespace fw32_sim {

using handler = std::function<uint32_t(const uint32_t (&args)[8])>;

// Registers (or replaces) the function at a 32-bit address.
void register_function(uint32_t address, handler h);
// Forgets every function and the call log.
void reset();

struct call {
    uint32_t function;
    uint32_t args[8];
};
// Every call_fw32 made since the last reset, in order.
const std::vector<call>& calls();

}  // namespace fw32_sim
