// The simulated machine's x87 unit, for the feature probe
// (x87_init_and_store): present or absent, and how often it was reset.
#pragma once

namespace sim {

struct x87_unit {
    bool present = true;
    int fninit_count = 0;
};

// The one unit; tests set it up before they run the probe.
x87_unit& x87();

}  // namespace sim
