#include "x87_sim.h"

#include <cstdint>

namespace sim {

x87_unit& x87() {
    static x87_unit unit;
    return unit;
}

}  // namespace sim

// After FNINIT a present unit has status word 0 and control word 0x037f;
// without a unit the stores leave the preset values.
void x87_init_and_store(uint16_t* status, uint16_t* control) {
    auto& u = sim::x87();
    ++u.fninit_count;
    if (!u.present) return;
    *status = 0;
    *control = 0x037f;
}
