// Boot-time entropy: one 64-bit random value for the load-address choices,
// mixed from the build banner, the whole hand-off page and the best hardware
// source there is (RDRAND, the time-stamp counter, else the 8254 timer),
// then spread over all 64 bits.  Stateless.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct kernel_handoff_page;

// The build-identification text; its first build_banner_used_bytes bytes
// (as 24 little-endian words) enter every value.
extern const char build_banner[];
constexpr size_t build_banner_used_bytes = 192;

// purpose names the caller's use ("Physical", "Virtual", "EFI"); the value
// does not depend on it.  Reads the page that active_handoff_page names.
uint64_t boot_entropy_u64(const char* purpose);

// The same with the banner's 192 bytes and the page given (a null page is
// left out of the mix).
uint64_t boot_entropy_mix(const uint8_t* banner, const kernel_handoff_page* page);

// The final spread: low plus high 64 bits of h * 0x5d6008cbf3848dd3.
uint64_t entropy_fold(uint64_t h);

// The 8254 read: counter 0 by the Read-Back command, repeated while the
// status reports a null count, at most pit_read_attempts times (the last
// count read is taken then).
constexpr int pit_read_attempts = 1000;
uint16_t pit_read_counter0();
