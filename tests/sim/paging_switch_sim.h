// The simulated machine's side of the paging-depth switch: the blob's bytes
// (the image's own, from base/paging_switch_image.S) and a stand-in for
// running a copy of it.
#pragma once

#include <cstdint>
#include <functional>

namespace sim {

// Called when the code under test runs a copy of the blob at code with the
// new root, before the switch takes effect (a test can look at memory as
// the blob would find it).  Tests set it and clear it.
extern std::function<void(uint64_t code, uint64_t new_root)> on_paging_switch;

}  // namespace sim
