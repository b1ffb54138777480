// The host's call_fw32: dispatches to functions registered by 32-bit
// address (see fw32_sim.h).
#include "fw32_sim.h"

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

namespace fw32_sim {
namespace {

// Built on first use, so registrations made from another file's static initialisers work whatever
// the order of initialisation.
std::map<uint32_t, handler>& registry() {
    static std::map<uint32_t, handler> r;
    return r;
}

std::vector<call>& log() {
    static std::vector<call> l;
    return l;
}

}  // namespace

void register_function(uint32_t address, handler h) { registry()[address] = std::move(h); }

void reset() {
    registry().clear();
    log().clear();
}

// The reference is to the live log: later calls append to it and may move its elements, and reset
// empties it.
const std::vector<call>& calls() { return log(); }

}  // namespace fw32_sim

extern "C" uint32_t call_fw32(uint32_t function, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                              uint32_t a6, uint32_t a7, uint32_t a8) {
    const uint32_t args[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    fw32_sim::call c{function, {}};
    for (int i = 0; i < 8; ++i) c.args[i] = args[i];
    // Logged before the lookup, so a call to an unregistered address is on record when the throw
    // below ends it, and calls made from inside a handler follow the outer one.
    fw32_sim::log().push_back(c);
    auto it = fw32_sim::registry().find(function);
    if (it == fw32_sim::registry().end()) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "call_fw32: no 32-bit firmware function at 0x%08x", function);
        throw std::logic_error(msg);
    }
    // Copy: the handler may replace itself.
    fw32_sim::handler h = it->second;
    return h(args);
}
