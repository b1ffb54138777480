// The GHCB page: the 4 KiB page an SEV-ES or SEV-SNP guest shares in the
// clear with its hypervisor, laid out as AMD's GHCB standard says.  Only
// the fields the system uses are named; every register-sized field is a
// u64, and bit n of valid_field_bits marks the field at offset 8 * n as
// valid for the hypervisor.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct [[gnu::packed]] ghcb {
    uint8_t unused_000[0x140];
    uint64_t xss;  // 0x140
    uint8_t unused_148[0x1f8 - 0x148];
    uint64_t rax;  // 0x1f8
    uint8_t unused_200[0x308 - 0x200];
    uint64_t rcx;  // 0x308
    uint64_t rdx;  // 0x310
    uint64_t rbx;  // 0x318
    uint8_t unused_320[0x390 - 0x320];
    uint64_t exitcode_field;   // 0x390
    uint64_t exitinfo1_field;  // 0x398
    uint64_t exitinfo2_field;  // 0x3a0
    uint64_t scratch_field;    // 0x3a8
    uint8_t unused_3b0[0x3e8 - 0x3b0];
    uint64_t xcr0;                 // 0x3e8
    uint64_t valid_field_bits[2];  // 0x3f0
    uint8_t unused_400[0x800 - 0x400];
    uint8_t shared_area[0x7f0];  // 0x800
    uint8_t unused_ff0[0xa];
    uint16_t version_field;  // 0xffa
    uint32_t usage_field;    // 0xffc
};
static_assert(sizeof(ghcb) == 4096);
static_assert(offsetof(ghcb, xss) == 0x140);
static_assert(offsetof(ghcb, rax) == 0x1f8);
static_assert(offsetof(ghcb, rbx) == 0x318);
static_assert(offsetof(ghcb, exitcode_field) == 0x390);
static_assert(offsetof(ghcb, xcr0) == 0x3e8);
static_assert(offsetof(ghcb, valid_field_bits) == 0x3f0);
static_assert(offsetof(ghcb, shared_area) == 0x800);
static_assert(offsetof(ghcb, version_field) == 0xffa);

// Marks the field at the given offset valid.
inline void ghcb_mark_valid(ghcb* g, size_t field_offset) {
    const size_t bit = field_offset / 8;
    g->valid_field_bits[bit / 64] |= uint64_t(1) << (bit % 64);
}

// Exit code of the termination request made through the GHCB page.
inline constexpr uint64_t ghcb_exit_terminate = 0x8000fffe;

// The page itself (4 KiB-aligned, zero-initialised data) and the pointer
// to it while it is set up (null before).
extern "C" {
extern uint8_t ghcb_page_storage[4096];
extern ghcb* active_ghcb;
}

// Sets the GHCB page up for use; false when it cannot be had.
bool ghcb_page_setup();
