// The paging-depth switch on the simulated machine: the blob's bytes come
// from the image's own source; running a copy of it toggles CR4's 5-level
// bit and loads CR3 with the new root, as the real blob does.
#include "paging_switch_sim.h"

#include "sim_machine.h"

#include "../../base/paging_switch_image.S"

namespace sim {
std::function<void(uint64_t code, uint64_t new_root)> on_paging_switch;
}  // namespace sim

extern "C" void paging_switch_enter(uint64_t code, uint64_t new_root) {
    if (sim::on_paging_switch) sim::on_paging_switch(code, new_root);
    sim::machine& m = sim::current();
    m.cr4 ^= uint64_t(1) << 12;
    hw::write_cr3(new_root);
}
