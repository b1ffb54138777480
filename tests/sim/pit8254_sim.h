// A simulated 8254 timer (ports 0x40-0x43) that answers the Read-Back
// command for counter 0: each command latches the next scripted
// (status, count) reading, which the next three reads of port 0x40 return
// as status, low byte, high byte.  The last reading repeats.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sim_machine.h"

namespace sim {

struct pit8254 : port_device {
    std::vector<std::pair<uint8_t, uint16_t>> readings{{0x00, 0x1234}};
    size_t next = 0;
    int readback_commands = 0;
    int other_commands = 0;
    uint32_t read(uint16_t port, int width) override;
    void write(uint16_t port, int width, uint32_t value) override;

private:
    int pending = 0;  // bytes of the latched reading still to be read
    uint8_t status = 0;
    uint16_t count = 0;
};

// Creates the timer on the machine and attaches it to ports 0x40-0x43.
pit8254& add_pit(machine& m);

}  // namespace sim
