// The random-seed configuration table that the EFI stub leaves for the
// kernel's random-number generator.
#pragma once

#include <stdint.h>

#include "efi.h"

// The table's GUID, also the vendor GUID of the "RandomSeed" variable.
constexpr EFI_GUID random_seed_table_guid = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

// Seed bytes from the firmware's RNG protocol.
constexpr uint32_t seed_rng_bytes = 32;
// A loader's table with more bytes than this is not taken over.
constexpr uint32_t seed_previous_max = 512;
// The largest table, its count included.
constexpr uint64_t seed_table_max_bytes = 0xffffffff;

struct [[gnu::packed]] random_seed_table {
    uint32_t byte_count;
    uint8_t seed_bytes[];  // byte_count bytes
};

// Gathers 32 bytes from EFI_RNG_PROTOCOL (raw algorithm, else the
// firmware's default), the "RandomSeed" variable (deleted once read; used
// only when the deletion succeeded) and the bytes of a table that a loader
// installed (at most 512), in that order, into a new table in
// EfiACPIReclaimMemory pool memory, installed under
// random_seed_table_guid.  A variable whose size would not fit in the
// table (32-bit count) beside the other sources is skipped.  A loader's table that was taken over is zeroed
// but never freed: the stub cannot know how the loader allocated it.
// Every discarded buffer is zeroed first.  The status is for tests only.
EFI_STATUS install_seed_table();
