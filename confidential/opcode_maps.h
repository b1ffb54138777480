// Opcode attribute maps of the x86 instruction decoder.
//
// Every opcode of the x86 opcode maps is described by one 32-bit attribute
// word.  The words live in read-only arrays (no addresses in them); the
// tables that select an array for an escape, a VEX/EVEX map, an XOP map or a
// ModRM-reg group hold pointers and are therefore filled at run time by
// decoder_tables_runtime_init, so that the image needs no relocation.
#pragma once

#include <stddef.h>
#include <stdint.h>

using opcode_attr_word = uint32_t;

namespace opcode_attr {
// Bits 0-4: prefix kind of the byte itself.
constexpr uint32_t prefix_kind_mask = 0x1f;
enum prefix_kind : uint32_t {
    kind_none = 0,
    kind_opsize = 1,      // 0x66
    kind_rep = 2,         // 0xf3
    kind_repne = 3,       // 0xf2
    kind_lock = 4,        // 0xf0
    kind_cs = 5,          // 0x2e
    kind_ds = 6,          // 0x3e
    kind_es = 7,          // 0x26
    kind_fs = 8,          // 0x64
    kind_gs = 9,          // 0x65
    kind_ss = 10,         // 0x36
    kind_addrsize = 11,   // 0x67
    kind_rex = 12,        // 0x40-0x4f
    kind_vex2 = 13,       // 0xc5
    kind_vex3 = 14,       // 0xc4
    kind_evex = 15,       // 0x62
    kind_rex2 = 16,       // 0xd5
    kind_xop = 17,        // 0x8f
};
constexpr uint32_t escape_shift = 5;
constexpr uint32_t escape_mask = 3u << escape_shift;       // bits 5-6
constexpr uint32_t group_shift = 7;
constexpr uint32_t group_mask = 0x1fu << group_shift;      // bits 7-11
constexpr uint32_t imm_shift = 12;
constexpr uint32_t imm_mask = 7u << imm_shift;             // bits 12-14
enum imm_kind : uint32_t {
    imm_none = 0,
    imm_byte = 1,
    imm_word = 2,
    imm_dword = 3,
    imm_qword = 4,      // two 4-byte halves
    imm_far = 5,        // offset by operand size (2 or 4), then a selector
    imm_z = 6,          // 2 with operand size 2, else 4
    imm_v = 7,          // 2, 4 or 8 by operand size
};
constexpr uint32_t modrm = 1u << 15;
constexpr uint32_t force64 = 1u << 16;       // 64-bit operand size in 64-bit mode
constexpr uint32_t second_imm = 1u << 17;    // a second one-byte immediate
constexpr uint32_t moffset = 1u << 18;       // memory offset of address size
constexpr uint32_t variant = 1u << 19;       // entry depends on the last prefix
constexpr uint32_t vex_ok = 1u << 20;        // permitted after VEX/EVEX/XOP
constexpr uint32_t vex_only = 1u << 21;      // only in VEX or EVEX form
constexpr uint32_t evex_only = 1u << 22;     // only in EVEX form
constexpr uint32_t no_rex2 = 1u << 23;       // no REX2 form (informational)
constexpr uint32_t evex_scalable = 1u << 25; // EVEX W0 + pp 1 gives 16-bit size
constexpr uint32_t invalid64 = 1u << 26;     // invalid in 64-bit mode

constexpr uint32_t prefix_kind_of(uint32_t w) { return w & prefix_kind_mask; }
constexpr uint32_t escape_of(uint32_t w) { return (w & escape_mask) >> escape_shift; }
constexpr uint32_t group_of(uint32_t w) { return (w & group_mask) >> group_shift; }
constexpr uint32_t imm_of(uint32_t w) { return (w & imm_mask) >> imm_shift; }
constexpr bool is_legacy_prefix(uint32_t w) {
    return prefix_kind_of(w) >= kind_opsize && prefix_kind_of(w) <= kind_addrsize;
}
}  // namespace opcode_attr

// The one-byte opcode map, indexed by the first opcode byte.
extern const opcode_attr_word primary_opcode_attrs[256];

// Selection tables, zero until decoder_tables_runtime_init has run; a null
// entry means that no array exists for that slot.
extern const opcode_attr_word* escape_map_tables[4][4];     // escape 1-3 x variant
extern const opcode_attr_word* avx_map_tables[32][4];       // VEX/EVEX map x pp
extern const opcode_attr_word* opcode_group_tables[32][4];  // group x variant
extern const opcode_attr_word* xop_map_tables[24];          // XOP map - 8

// Fills the selection tables with the run-time addresses of the arrays.
void decoder_tables_runtime_init();

// Lookups.
opcode_attr_word opcode_attr_primary(uint8_t byte);
opcode_attr_word opcode_attr_escape(uint8_t byte, int variant_index, opcode_attr_word word);
opcode_attr_word opcode_attr_group(uint8_t modrm, int variant_index, opcode_attr_word word);
opcode_attr_word opcode_attr_avx_map(uint8_t byte, int map, int pp);
opcode_attr_word opcode_attr_xop_map(uint8_t byte, int map);
// The last-prefix (variant) index of a byte: 1, 2, 3 for 0x66, 0xf3, 0xf2,
// else 0.
int prefix_variant_index(uint8_t byte);
