/*
 * Plays back scripted timer readings: a command to port 0x43 latches one pair, and reads of port
 * 0x40 hand it out bytewise.
 */
#include "pit8254_sim.h"

namespace sim {

uint32_t pit8254::read(uint16_t port, int) {
    if (port != 0x40 || pending == 0) return 0xff;
    // pending falls 3, 2, 1, so which runs 0, 1, 2.
    const int which = 3 - pending--;
    if (which == 0) return status;
    if (which == 1) return count & 0xff;
    return count >> 8;
}

void pit8254::write(uint16_t port, int, uint32_t value) {
    if (port != 0x43) return;
    if ((value & 0xff) != 0xc2) {
        ++other_commands;
        return;
    }
    ++readback_commands;
    // readings must not be empty.
    const auto& r = readings[next < readings.size() ? next : readings.size() - 1];
    ++next;
    status = r.first;
    count = r.second;
    pending = 3;
}

pit8254& add_pit(machine& m) {
    auto dev = std::make_unique<pit8254>();
    pit8254& ref = *dev;
    m.attach(dev.get(), 0x40, 4);
    m.devices.push_back(std::move(dev));
    return ref;
}

}  // namespace sim
