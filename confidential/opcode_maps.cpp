// Attribute arrays of the x86 opcode maps, expanded at compile time from
// row lists (word, first opcode, last opcode).  Every array is plain
// read-only data; the selection tables that point at the arrays are filled
// at run time.
#include "confidential/opcode_maps.h"

namespace {

struct opcode_row {
    uint32_t word;
    uint8_t first;
    uint8_t last;
};

template <int N>
struct attr_array {
    uint32_t v[N];
};

template <size_t R>
constexpr attr_array<256> expand(const opcode_row (&rows)[R]) {
    attr_array<256> a{};
    for (size_t i = 0; i < R; ++i)
        for (int op = rows[i].first; op <= rows[i].last; ++op) a.v[op] = rows[i].word;
    return a;
}

// Number of opcodes that more than one row claims, or that a row with
// first > last or a zero word describes: 0 for a well-formed list.
template <size_t R>
constexpr int row_faults(const opcode_row (&rows)[R]) {
    int seen[256] = {};
    int faults = 0;
    for (size_t i = 0; i < R; ++i) {
        if (rows[i].first > rows[i].last || rows[i].word == 0) ++faults;
        for (int op = rows[i].first; op <= rows[i].last; ++op)
            if (seen[op]++) ++faults;
    }
    return faults;
}

template <int N>
constexpr int nonzero(const attr_array<N>& a) {
    int n = 0;
    for (int i = 0; i < N; ++i) n += a.v[i] != 0;
    return n;
}

#define OPCODE_MAP(name, count, ...)                                   \
    constexpr opcode_row name##_rows[] = {__VA_ARGS__};                \
    static_assert(row_faults(name##_rows) == 0, #name " rows overlap"); \
    constexpr attr_array<256> name = expand(name##_rows);              \
    static_assert(nonzero(name) == (count), #name " count")

// Frequent words.
constexpr uint32_t w_modrm = 0x00008000;            // ModRM
constexpr uint32_t w_modrm_i8 = 0x00009000;         // ModRM, imm 1
constexpr uint32_t w_var = 0x00080000;              // variant
constexpr uint32_t w_modrm_var = 0x00088000;        // ModRM, variant
constexpr uint32_t w_modrm_var_i8 = 0x00089000;     // ModRM, imm 1, variant
constexpr uint32_t w_vex = 0x00108000;              // ModRM, VEX-permitted
constexpr uint32_t w_vex_i8 = 0x00109000;           // ModRM, imm 1, VEX-permitted
constexpr uint32_t w_vex_var = 0x00188000;          // ModRM, variant, VEX-permitted
constexpr uint32_t w_vex_var_i8 = 0x00189000;       // ModRM, imm 1, variant, VEX-permitted
constexpr uint32_t w_vexonly = 0x00308000;          // ModRM, VEX-permitted, VEX only
constexpr uint32_t w_vexonly_i8 = 0x00309000;       // ModRM, imm 1, VEX-permitted, VEX only
constexpr uint32_t w_vexonly_var = 0x00388000;      // ModRM, variant, VEX-permitted, VEX only
constexpr uint32_t w_evex = 0x00508000;             // ModRM, VEX-permitted, EVEX only
constexpr uint32_t w_evex_i8 = 0x00509000;          // ModRM, imm 1, VEX-permitted, EVEX only
constexpr uint32_t w_evex_var = 0x00588000;         // ModRM, variant, VEX-permitted, EVEX only
constexpr uint32_t w_evex_var_i8 = 0x00589000;      // ModRM, imm 1, variant, VEX-permitted, EVEX only
// EVEX forms whose operand size follows the 0x66 prefix (W = 0).
constexpr uint32_t w_evex_sc = 0x02508000;          // ModRM, VEX-permitted, EVEX only, scalable
constexpr uint32_t w_evex_sc_i8 = 0x02509000;
constexpr uint32_t w_evex_sc_iz = 0x0250e000;
constexpr uint32_t w_evex_var_sc = 0x02588000;      // ... and variant
constexpr uint32_t w_evex_var_sc_i8 = 0x02589000;
constexpr uint32_t w_evex_var_sc_iz = 0x0258e000;

// EXTRQ/INSERTQ with their two immediates: ModRM, imm 1, a second imm 1.
constexpr uint32_t sse4a_extract_insert_imm = opcode_attr::modrm | (opcode_attr::imm_byte << opcode_attr::imm_shift) |
                                              opcode_attr::second_imm;

// ---------------------------------------------------------------------------
// One-byte map.
OPCODE_MAP(primary_map, 224,
    {0x00008000, 0x00, 0x03}, {0x00008000, 0x08, 0x0b}, {0x00008000, 0x10, 0x13},
    {0x00008000, 0x18, 0x1b}, {0x00008000, 0x20, 0x23}, {0x00008000, 0x28, 0x2b},
    {0x00008000, 0x30, 0x33}, {0x00008000, 0x38, 0x3b}, {0x00008000, 0x63, 0x63},
    {0x00008000, 0x84, 0x8e}, {0x00008000, 0xd8, 0xdf},
    {0x00001000, 0x04, 0x04}, {0x00001000, 0x0c, 0x0c}, {0x00001000, 0x14, 0x14},
    {0x00001000, 0x1c, 0x1c}, {0x00001000, 0x24, 0x24}, {0x00001000, 0x2c, 0x2c},
    {0x00001000, 0x34, 0x34}, {0x00001000, 0x3c, 0x3c}, {0x00001000, 0xb0, 0xb7},
    {0x00001000, 0xcd, 0xcd},
    {0x00006000, 0x05, 0x05}, {0x00006000, 0x0d, 0x0d}, {0x00006000, 0x15, 0x15},
    {0x00006000, 0x1d, 0x1d}, {0x00006000, 0x25, 0x25}, {0x00006000, 0x2d, 0x2d},
    {0x00006000, 0x35, 0x35}, {0x00006000, 0x3d, 0x3d}, {0x00006000, 0x68, 0x68},
    {0x04000000, 0x06, 0x07}, {0x04000000, 0x0e, 0x0e}, {0x04000000, 0x16, 0x17},
    {0x04000000, 0x1e, 0x1f}, {0x04000000, 0x27, 0x27}, {0x04000000, 0x2f, 0x2f},
    {0x04000000, 0x37, 0x37}, {0x04000000, 0x3f, 0x3f}, {0x04000000, 0x60, 0x61},
    {0x04000000, 0xce, 0xce},
    {0x00000020, 0x0f, 0x0f},
    {0x00000007, 0x26, 0x26}, {0x00000005, 0x2e, 0x2e}, {0x0000000a, 0x36, 0x36},
    {0x00000006, 0x3e, 0x3e}, {0x00000008, 0x64, 0x64}, {0x00000009, 0x65, 0x65},
    {0x00000001, 0x66, 0x66}, {0x0000000b, 0x67, 0x67}, {0x00000004, 0xf0, 0xf0},
    {0x00000003, 0xf2, 0xf2}, {0x00000002, 0xf3, 0xf3},
    {0x0000000c, 0x40, 0x4f},
    {0x00010000, 0x50, 0x5f}, {0x00010000, 0x9c, 0x9d}, {0x00010000, 0xc9, 0xc9},
    {0x0000800f, 0x62, 0x62},
    {0x00009000, 0x6b, 0x6b},
    {0x0000e000, 0x69, 0x69},
    {0x00011000, 0x6a, 0x6a},
    {0x00801000, 0x70, 0x7f}, {0x00801000, 0xa8, 0xa8}, {0x00801000, 0xe4, 0xe7},
    {0x00009080, 0x80, 0x80}, {0x00009080, 0x83, 0x83},
    {0x0000e080, 0x81, 0x81},
    {0x04009080, 0x82, 0x82},
    {0x00018111, 0x8f, 0x8f},
    {0x04005000, 0x9a, 0x9a},
    {0x00840000, 0xa0, 0xa3},
    {0x00800000, 0xa4, 0xa7}, {0x00800000, 0xaa, 0xaf}, {0x00800000, 0xec, 0xef},
    {0x00806000, 0xa9, 0xa9},
    {0x00007000, 0xb8, 0xbf},
    {0x00009180, 0xc0, 0xc1},
    {0x00008180, 0xd0, 0xd3},
    {0x00012000, 0xc2, 0xc2},
    {0x0000800e, 0xc4, 0xc4},
    {0x0000800d, 0xc5, 0xc5},
    {0x00009200, 0xc6, 0xc6},
    {0x0000e280, 0xc7, 0xc7},
    {0x00022000, 0xc8, 0xc8},
    {0x00002000, 0xca, 0xca},
    {0x04001000, 0xd4, 0xd4},
    {0x00001010, 0xd5, 0xd5},
    {0x00811000, 0xe0, 0xe3}, {0x00811000, 0xeb, 0xeb},
    {0x00816000, 0xe8, 0xe9},
    {0x04805000, 0xea, 0xea},
    {0x00008300, 0xf6, 0xf6}, {0x00008380, 0xf7, 0xf7},
    {0x00008400, 0xfe, 0xfe}, {0x00008480, 0xff, 0xff});

// The opcodes that carry no attribute at all.
constexpr uint8_t primary_zero_opcodes[] = {
    0x6c, 0x6d, 0x6e, 0x6f, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0x9b, 0x9e, 0x9f, 0xc3, 0xcb, 0xcc, 0xcf, 0xd6,
    0xd7, 0xf1, 0xf4, 0xf5, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd};
constexpr bool primary_zeros_hold() {
    for (uint8_t op : primary_zero_opcodes)
        if (primary_map.v[op]) return false;
    return sizeof primary_zero_opcodes + 224 == 256;
}
static_assert(primary_zeros_hold());

// ---------------------------------------------------------------------------
// Map 1: 0f xx and VEX/EVEX map 1.
//
// Deliberate difference from the published row lists this map was first
// written from: the reserved-hint NOPs 0f 19 and 0f 1d and UD0 0f ff take a
// ModRM byte (with its SIB and displacement), as the Intel and AMD manuals
// define them, so the array has 225 words rather than 222.  (0f 1c and
// 0f 1e already read one through their groups.)
OPCODE_MAP(map1_v0, 225,
    {0x00008500, 0x00, 0x00},
    {0x00008580, 0x01, 0x01},
    {0x00008000, 0x19, 0x19}, {0x00008000, 0x1d, 0x1d}, {0x00008000, 0xff, 0xff},
    {0x00008000, 0x02, 0x03}, {0x00008000, 0x1f, 0x23}, {0x00008000, 0x40, 0x40},
    {0x00008000, 0x43, 0x43}, {0x00008000, 0x48, 0x49}, {0x00008000, 0x4c, 0x4f},
    {0x00008000, 0x94, 0x97}, {0x00008000, 0x9a, 0x9f}, {0x00008000, 0xa3, 0xa3},
    {0x00008000, 0xa5, 0xa5}, {0x00008000, 0xab, 0xab}, {0x00008000, 0xad, 0xad},
    {0x00008000, 0xaf, 0xb7}, {0x00008000, 0xbb, 0xbb}, {0x00008000, 0xbe, 0xc1},
    {0x00008000, 0xc3, 0xc3},
    {0x00008600, 0x0d, 0x0d},
    {0x00009000, 0x0f, 0x0f}, {0x00009000, 0xa4, 0xa4}, {0x00009000, 0xac, 0xac},
    {0x00188000, 0x10, 0x17}, {0x00188000, 0x28, 0x29}, {0x00188000, 0x2b, 0x2b},
    {0x00188000, 0x2e, 0x2f}, {0x00188000, 0x41, 0x42}, {0x00188000, 0x44, 0x47},
    {0x00188000, 0x4a, 0x4b}, {0x00188000, 0x50, 0x5f}, {0x00188000, 0x78, 0x79},
    {0x00188000, 0x90, 0x93}, {0x00188000, 0x98, 0x99},
    {0x00008680, 0x18, 0x18},
    {0x00088000, 0x1a, 0x1b}, {0x00088000, 0x2a, 0x2a}, {0x00088000, 0x2c, 0x2d},
    {0x00088000, 0x60, 0x6b}, {0x00088000, 0x6e, 0x6f}, {0x00088000, 0x74, 0x76},
    {0x00088000, 0x7e, 0x7f}, {0x00088000, 0xbc, 0xbd}, {0x00088000, 0xd1, 0xd5},
    {0x00088000, 0xd7, 0xe5}, {0x00088000, 0xe7, 0xef}, {0x00088000, 0xf1, 0xfe},
    {0x00008700, 0x1c, 0x1c},
    {0x00008780, 0x1e, 0x1e},
    {0x00800000, 0x30, 0x35}, {0x00800000, 0x37, 0x37},
    {0x00000040, 0x38, 0x38},
    {0x00000060, 0x3a, 0x3a},
    {0x00080000, 0x6c, 0x6d}, {0x00080000, 0x7a, 0x7d}, {0x00080000, 0xb8, 0xb8},
    {0x00080000, 0xd0, 0xd0}, {0x00080000, 0xd6, 0xd6}, {0x00080000, 0xe6, 0xe6},
    {0x00080000, 0xf0, 0xf0},
    {0x00089000, 0x70, 0x70}, {0x00089000, 0xc4, 0xc5},
    {0x00008800, 0x71, 0x71},
    {0x00008880, 0x72, 0x72},
    {0x00008900, 0x73, 0x73},
    {0x00100000, 0x77, 0x77},
    {0x00816000, 0x80, 0x8f},
    {0x00010000, 0xa0, 0xa1}, {0x00010000, 0xa8, 0xa9},
    {0x00008980, 0xa6, 0xa6},
    {0x00008a00, 0xa7, 0xa7},
    {0x00008a80, 0xae, 0xae},
    {0x00008b00, 0xb9, 0xb9},
    {0x00009b80, 0xba, 0xba},
    {0x00189000, 0xc2, 0xc2}, {0x00189000, 0xc6, 0xc6},
    {0x00008c00, 0xc7, 0xc7});

OPCODE_MAP(map1_v1, 126,
    {0x00108000, 0x10, 0x17}, {0x00108000, 0x28, 0x29}, {0x00108000, 0x2b, 0x2b},
    {0x00108000, 0x2e, 0x2f}, {0x00108000, 0x41, 0x42}, {0x00108000, 0x44, 0x47},
    {0x00108000, 0x4a, 0x4b}, {0x00108000, 0x50, 0x51}, {0x00108000, 0x54, 0x6f},
    {0x00108000, 0x74, 0x76}, {0x00108000, 0x7c, 0x7f}, {0x00108000, 0x90, 0x93},
    {0x00108000, 0x98, 0x99}, {0x00108000, 0xd0, 0xef}, {0x00108000, 0xf1, 0xfe},
    {0x00008000, 0x1a, 0x1b}, {0x00008000, 0x2a, 0x2a}, {0x00008000, 0x2c, 0x2d},
    {0x00008000, 0xbc, 0xbd},
    {0x00109000, 0x70, 0x70}, {0x00109000, 0xc2, 0xc2}, {0x00109000, 0xc4, 0xc6},
    {0x00508000, 0x78, 0x7b});

OPCODE_MAP(map1_v2, 34,
    {0x00108000, 0x10, 0x12}, {0x00108000, 0x16, 0x16}, {0x00108000, 0x2a, 0x2a},
    {0x00108000, 0x2c, 0x2d}, {0x00108000, 0x51, 0x53}, {0x00108000, 0x58, 0x5f},
    {0x00108000, 0x6f, 0x6f}, {0x00108000, 0x7e, 0x7f}, {0x00108000, 0xe6, 0xe6},
    {0x00008000, 0x1a, 0x1b}, {0x00008000, 0xb8, 0xb8}, {0x00008000, 0xbc, 0xbd},
    {0x00008000, 0xd6, 0xd6},
    {0x00109000, 0x70, 0x70}, {0x00109000, 0xc2, 0xc2},
    {0x00508000, 0x78, 0x7b});

OPCODE_MAP(map1_v3, 34,
    {0x00108000, 0x10, 0x12}, {0x00108000, 0x2a, 0x2a}, {0x00108000, 0x2c, 0x2d},
    {0x00108000, 0x51, 0x51}, {0x00108000, 0x58, 0x5a}, {0x00108000, 0x5c, 0x5f},
    {0x00108000, 0x7c, 0x7d}, {0x00108000, 0x92, 0x93}, {0x00108000, 0xd0, 0xd0},
    {0x00108000, 0xe6, 0xe6}, {0x00108000, 0xf0, 0xf0},
    {0x00008000, 0x1a, 0x1b}, {0x00008000, 0xbc, 0xbd}, {0x00008000, 0xd6, 0xd6},
    {0x00508000, 0x6f, 0x6f}, {0x00508000, 0x78, 0x7b}, {0x00508000, 0x7f, 0x7f},
    {0x00109000, 0x70, 0x70}, {0x00109000, 0xc2, 0xc2});

// ---------------------------------------------------------------------------
// Map 2: 0f 38 xx and VEX/EVEX map 2.  Variant 0 holds the forms without a
// prefix and marks every opcode that exists only with a prefix as a variant.
OPCODE_MAP(map2_v0, 213,
    {w_modrm_var, 0x00, 0x0b},      // pshufb .. pmulhrsw (mm and xmm)
    {w_var, 0x0c, 0x1b},            // vpermilps .. blendv, ptest, broadcasts
    {w_modrm_var, 0x1c, 0x1e},      // pabsb/w/d
    {w_var, 0x1f, 0x47},            // pmovsx/zx, pmuldq .. vpsllv
    {w_vexonly_var, 0x49, 0x49},    // ldtilecfg, tilerelease; sttilecfg, tilezero
    {w_var, 0x4b, 0x4b},            // tileload/store
    {w_var, 0x4c, 0x4f},            // vrcp14, vrsqrt14
    {w_vexonly_var, 0x50, 0x51},    // vpdpbuud(s); vpdpbusd(s), ...
    {w_var, 0x52, 0x55},            // vpdpwssd(s), vpopcnt
    {w_var, 0x58, 0x5c},            // vpbroadcast, tdpbf16ps
    {w_vexonly_var, 0x5e, 0x5e},    // tdpbuud ...
    {w_var, 0x62, 0x66},            // vpexpand, vpcompress, vpblendm
    {w_var, 0x68, 0x68},            // vp2intersect
    {w_vexonly_var, 0x6c, 0x6c},    // tcmmrlfp16ps; tcmmimfp16ps
    {w_var, 0x70, 0x73},            // vpshldv, vpshrdv, bf16 conversions
    {w_var, 0x75, 0x83},            // vpermi2/t2, vpbroadcast, invept .. invpcid
    {w_var, 0x88, 0x93},            // vexpand, vcompress, vpermb, maskmov, gathers
    {w_var, 0x96, 0xa3},            // fma, scatters
    {w_var, 0xa6, 0xaf},            // fma
    {w_vexonly_var, 0xb0, 0xb0},    // vcvtneoph2ps ...
    {w_var, 0xb1, 0xb1},            // vbcstne*
    {w_var, 0xb4, 0xbf},            // vpmadd52, fma
    {w_var, 0xc4, 0xc4},            // vpconflict
    {0x00008c80, 0xc6, 0xc6},       // group 25
    {0x00008d00, 0xc7, 0xc7},       // group 26
    {w_modrm_var, 0xc8, 0xc8},      // sha1nexte; vexp2
    {w_modrm, 0xc9, 0xc9},          // sha1msg1
    {w_modrm_var, 0xca, 0xcd},      // sha1msg2, sha256rnds2, sha256msg1/2; vrcp28, vrsqrt28
    {w_var, 0xcf, 0xcf},            // gf2p8mulb
    {w_vexonly_var, 0xd2, 0xd3},    // vpdpwuud(s) ...
    {w_var, 0xd8, 0xd8},            // aesencwide/decwide (Key Locker)
    {w_vexonly_var, 0xda, 0xda},    // sm3msg1; sm3msg2, sm4key4, sm4rnds4
    {w_var, 0xdb, 0xef},            // aes, Key Locker, cmpccxadd
    {w_modrm_var, 0xf0, 0xf1},      // movbe; crc32
    {w_vexonly, 0xf2, 0xf2},        // andn
    {0x00008d80, 0xf3, 0xf3},       // group 27
    {w_vexonly_var, 0xf5, 0xf5},    // bzhi; wrussd, pext, pdep
    {w_modrm_var, 0xf6, 0xf6},      // wrss; adcx, adox, mulx
    {w_vexonly_var, 0xf7, 0xf7},    // bextr; shlx, sarx, shrx
    {w_var, 0xf8, 0xf8},            // movdir64b, enqcmd(s)
    {w_modrm, 0xf9, 0xf9},          // movdiri
    {w_var, 0xfa, 0xfb},            // encodekey128/256
    {w_modrm_var, 0xfc, 0xfc});     // aadd; aand, axor, aor

OPCODE_MAP(map2_v1, 202,
    {w_vex, 0x00, 0x0b},
    {w_vexonly, 0x0c, 0x0f},
    {w_vex, 0x10, 0x10},            // pblendvb; vpsrlvw
    {w_evex, 0x11, 0x12},
    {w_vexonly, 0x13, 0x13},
    {w_vex, 0x14, 0x15},            // blendvps/pd; vprorv, vprolv
    {w_vexonly, 0x16, 0x16},
    {w_vex, 0x17, 0x17},
    {w_vexonly, 0x18, 0x1a},
    {w_evex, 0x1b, 0x1b},
    {w_vex, 0x1c, 0x1e},
    {w_evex, 0x1f, 0x1f},
    {w_vex, 0x20, 0x25},
    {w_evex, 0x26, 0x27},
    {w_vex, 0x28, 0x2b},
    {w_vexonly, 0x2c, 0x2f},
    {w_vex, 0x30, 0x35},
    {w_vexonly, 0x36, 0x36},
    {w_vex, 0x37, 0x41},
    {w_evex, 0x42, 0x44},
    {w_vexonly, 0x45, 0x47},
    {w_vexonly, 0x49, 0x49},
    {w_vexonly, 0x4b, 0x4b},
    {w_evex, 0x4c, 0x4f},
    {w_vexonly, 0x50, 0x53},
    {w_evex, 0x54, 0x55},
    {w_vexonly, 0x58, 0x5a},
    {w_evex, 0x5b, 0x5b},
    {w_vexonly, 0x5e, 0x5e},
    {w_evex, 0x62, 0x66},
    {w_vexonly, 0x6c, 0x6c},
    {w_evex, 0x70, 0x73},
    {w_evex, 0x75, 0x77},
    {w_vexonly, 0x78, 0x79},
    {w_evex, 0x7a, 0x7f},
    {w_modrm, 0x80, 0x82},          // invept, invvpid, invpcid
    {w_evex, 0x83, 0x83},
    {w_evex, 0x88, 0x8b},
    {w_vexonly, 0x8c, 0x8c},
    {w_evex, 0x8d, 0x8d},
    {w_vexonly, 0x8e, 0x8e},
    {w_evex, 0x8f, 0x8f},
    {w_vexonly, 0x90, 0x93},
    {w_vexonly, 0x96, 0x9f},
    {w_evex, 0xa0, 0xa3},
    {w_vexonly, 0xa6, 0xaf},
    {w_vexonly, 0xb0, 0xb1},
    {w_vexonly, 0xb4, 0xbf},
    {w_evex, 0xc4, 0xc4},
    {w_evex, 0xc8, 0xc8},
    {w_evex, 0xca, 0xcd},
    {w_vex, 0xcf, 0xcf},
    {w_vexonly, 0xd2, 0xd3},
    {w_vexonly, 0xda, 0xda},
    {w_vex, 0xdb, 0xdf},
    {w_vexonly, 0xe0, 0xef},        // cmpccxadd
    {w_modrm, 0xf0, 0xf1},          // movbe (16-bit)
    {w_modrm, 0xf5, 0xf6},          // wrussd, adcx
    {w_vexonly, 0xf7, 0xf7},        // shlx
    {w_modrm, 0xf8, 0xf8},          // movdir64b
    {w_modrm, 0xfc, 0xfc});         // aand

OPCODE_MAP(map2_v2, 50,
    {w_evex, 0x10, 0x15},           // vpmovus*
    {w_evex, 0x20, 0x2a},           // vpmovs*, vptestnm, vpmovm2*, vpbroadcastmb2q
    {w_evex, 0x30, 0x35},           // vpmov*
    {w_evex, 0x38, 0x3a},           // vpmovm2d/q, vpmovd2m, vpbroadcastmw2d
    {w_vexonly, 0x4b, 0x4b},        // tilestored
    {w_vexonly, 0x50, 0x51},        // vpdpbsud(s)
    {w_evex, 0x52, 0x52},           // vdpbf16ps
    {w_vexonly, 0x5c, 0x5c},        // tdpbf16ps
    {w_vexonly, 0x5e, 0x5e},        // tdpbsud
    {w_evex, 0x72, 0x72},           // vcvtneps2bf16
    {w_vexonly, 0xb0, 0xb1},        // vcvtneebf162ps, vbcstnebf162ps
    {w_vexonly, 0xd2, 0xd3},        // vpdpwsud(s)
    {w_modrm, 0xd8, 0xd8},          // aesencwide128kl ...
    {w_vexonly, 0xda, 0xda},        // sm4key4
    {w_modrm, 0xdc, 0xdf},          // aesenc128kl ...
    {w_vexonly, 0xf5, 0xf5},        // pext
    {w_modrm, 0xf6, 0xf6},          // adox
    {w_vexonly, 0xf7, 0xf7},        // sarx
    {w_modrm, 0xf8, 0xf8},          // enqcmds
    {w_modrm, 0xfa, 0xfc});         // encodekey128/256, axor

OPCODE_MAP(map2_v3, 26,
    {w_vexonly, 0x49, 0x49},        // tilezero
    {w_vexonly, 0x4b, 0x4b},        // tileloadd
    {w_vexonly, 0x50, 0x51},        // vpdpbssd(s)
    {w_evex, 0x52, 0x53},           // vp4dpwssd(s)
    {w_vexonly, 0x5c, 0x5c},        // tdpfp16ps
    {w_vexonly, 0x5e, 0x5e},        // tdpbssd
    {w_evex, 0x68, 0x68},           // vp2intersect
    {w_evex, 0x72, 0x72},           // vcvtne2ps2bf16
    {w_evex, 0x9a, 0x9b},           // v4fmaddps/ss
    {w_evex, 0xaa, 0xab},           // v4fnmaddps/ss
    {w_vexonly, 0xb0, 0xb0},        // vcvtneobf162ps
    {w_vexonly, 0xcb, 0xcd},        // sha512rnds2, sha512msg1/2
    {w_vexonly, 0xda, 0xda},        // sm4rnds4
    {w_modrm, 0xf0, 0xf1},          // crc32
    {w_vexonly, 0xf5, 0xf7},        // pdep, mulx, shrx
    {w_modrm, 0xf8, 0xf8},          // enqcmd
    {w_modrm, 0xfc, 0xfc});         // aor

// ---------------------------------------------------------------------------
// Map 3: 0f 3a xx and VEX/EVEX map 3 (every form takes a one-byte immediate).
OPCODE_MAP(map3_v0, 75,
    {w_var, 0x00, 0x06},
    {w_evex_var_i8, 0x08, 0x08},    // vrndscaleph; roundps
    {w_var, 0x09, 0x09},
    {w_evex_var_i8, 0x0a, 0x0a},    // vrndscalesh; roundss
    {w_var, 0x0b, 0x0e},
    {w_modrm_var_i8, 0x0f, 0x0f},   // palignr (mm and xmm)
    {w_var, 0x14, 0x1b},
    {w_var, 0x1d, 0x23},
    {w_var, 0x25, 0x25},
    {w_evex_var_i8, 0x26, 0x27},    // vgetmantph/sh
    {w_var, 0x30, 0x33},
    {w_var, 0x38, 0x3b},
    {w_var, 0x3e, 0x44},
    {w_var, 0x46, 0x46},
    {w_var, 0x4a, 0x4c},
    {w_var, 0x50, 0x51},
    {w_var, 0x54, 0x55},
    {w_evex_var_i8, 0x56, 0x57},    // vreduceph/sh
    {w_var, 0x60, 0x63},
    {w_evex_var_i8, 0x66, 0x67},    // vfpclassph/sh
    {w_var, 0x70, 0x73},
    {w_evex_var_i8, 0xc2, 0xc2},    // vcmpph; vcmpsh
    {w_modrm_i8, 0xcc, 0xcc},       // sha1rnds4
    {w_var, 0xce, 0xcf},
    {w_var, 0xde, 0xdf},
    {w_var, 0xf0, 0xf0});           // hreset, rorx

OPCODE_MAP(map3_v1, 72,
    {w_vexonly_i8, 0x00, 0x02},     // vpermq, vpermpd, vpblendd
    {w_evex_i8, 0x03, 0x03},        // valignd/q
    {w_vexonly_i8, 0x04, 0x06},     // vpermilps/pd, vperm2f128
    {w_vex_i8, 0x08, 0x0f},         // round*, blend*, palignr
    {w_vex_i8, 0x14, 0x17},         // pextrb/w/d, extractps
    {w_vexonly_i8, 0x18, 0x19},     // vinsertf128, vextractf128
    {w_evex_i8, 0x1a, 0x1b},
    {w_vexonly_i8, 0x1d, 0x1d},     // vcvtps2ph
    {w_evex_i8, 0x1e, 0x1f},        // vpcmpu, vpcmp
    {w_vex_i8, 0x20, 0x22},         // pinsrb, insertps, pinsrd
    {w_evex_i8, 0x23, 0x23},
    {w_evex_i8, 0x25, 0x27},        // vpternlog, vgetmant
    {w_vexonly_i8, 0x30, 0x33},     // kshiftr/l
    {w_vexonly_i8, 0x38, 0x39},     // vinserti128, vextracti128
    {w_evex_i8, 0x3a, 0x3b},
    {w_evex_i8, 0x3e, 0x3f},
    {w_vex_i8, 0x40, 0x42},         // dpps, dppd, mpsadbw
    {w_evex_i8, 0x43, 0x43},
    {w_vex_i8, 0x44, 0x44},         // pclmulqdq
    {w_vexonly_i8, 0x46, 0x46},     // vperm2i128
    {w_vexonly_i8, 0x4a, 0x4c},     // vblendvps/pd, vpblendvb
    {w_evex_i8, 0x50, 0x51},        // vrange
    {w_evex_i8, 0x54, 0x57},        // vfixupimm, vreduce
    {w_vex_i8, 0x60, 0x63},         // pcmpestrm .. pcmpistri
    {w_evex_i8, 0x66, 0x67},        // vfpclass
    {w_evex_i8, 0x70, 0x73},        // vpshld, vpshrd
    {w_vex_i8, 0xce, 0xcf},         // gf2p8affine(inv)qb
    {w_vexonly_i8, 0xde, 0xde},     // sm3rnds2
    {w_vex_i8, 0xdf, 0xdf});        // aeskeygenassist

OPCODE_MAP(map3_v2, 2,
    {w_evex_i8, 0xc2, 0xc2},        // vcmpsh
    {w_modrm_i8, 0xf0, 0xf0});      // hreset

OPCODE_MAP(map3_v3, 1,
    {w_vexonly_i8, 0xf0, 0xf0});    // rorx

// ---------------------------------------------------------------------------
// Map 4: EVEX-promoted general-purpose instructions.
OPCODE_MAP(map4_v0, 83,
    {w_evex, 0x00, 0x00}, {w_evex_var_sc, 0x01, 0x01},
    {w_evex, 0x02, 0x02}, {w_evex_var_sc, 0x03, 0x03},      // add
    {w_evex, 0x08, 0x08}, {w_evex_var_sc, 0x09, 0x09},
    {w_evex, 0x0a, 0x0a}, {w_evex_var_sc, 0x0b, 0x0b},      // or
    {w_evex, 0x10, 0x10}, {w_evex_var_sc, 0x11, 0x11},
    {w_evex, 0x12, 0x12}, {w_evex_var_sc, 0x13, 0x13},      // adc
    {w_evex, 0x18, 0x18}, {w_evex_var_sc, 0x19, 0x19},
    {w_evex, 0x1a, 0x1a}, {w_evex_var_sc, 0x1b, 0x1b},      // sbb
    {w_evex, 0x20, 0x20}, {w_evex_var_sc, 0x21, 0x21},
    {w_evex, 0x22, 0x22}, {w_evex_var_sc, 0x23, 0x23},      // and
    {w_evex_var_sc_i8, 0x24, 0x24},                         // shld imm8
    {w_evex, 0x28, 0x28}, {w_evex_var_sc, 0x29, 0x29},
    {w_evex, 0x2a, 0x2a}, {w_evex_var_sc, 0x2b, 0x2b},      // sub
    {w_evex_var_sc_i8, 0x2c, 0x2c},                         // shrd imm8
    {w_evex, 0x30, 0x30}, {w_evex_var_sc, 0x31, 0x31},
    {w_evex, 0x32, 0x32}, {w_evex_var_sc, 0x33, 0x33},      // xor
    {w_evex, 0x38, 0x38}, {w_evex_var_sc, 0x39, 0x39},
    {w_evex, 0x3a, 0x3a}, {w_evex_var_sc, 0x3b, 0x3b},      // ccmp
    {w_evex_var_sc, 0x40, 0x4f},                            // cmovcc, cfcmovcc; setcc
    {w_evex_var_sc, 0x60, 0x61},                            // movbe
    {w_var, 0x65, 0x65},                                    // wrussd
    {w_evex_var, 0x66, 0x66},                               // wrss; adcx, adox
    {w_evex_var_sc_iz, 0x69, 0x69},                         // imul imm
    {w_evex_var_sc_i8, 0x6b, 0x6b},                         // imul imm8
    {0x00509080, 0x80, 0x80},                               // group 1
    {0x0250e080, 0x81, 0x81},
    {0x02509080, 0x83, 0x83},
    {w_evex, 0x84, 0x84}, {w_evex_var_sc, 0x85, 0x85},      // ctest
    {w_evex_var_sc, 0x88, 0x88},                            // popcnt
    {0x00518000, 0x8f, 0x8f},                               // pop2
    {w_evex_var_sc, 0xa5, 0xa5},                            // shld cl
    {w_evex_var_sc, 0xad, 0xad},                            // shrd cl
    {w_evex_var_sc, 0xaf, 0xaf},                            // imul
    {0x00509180, 0xc0, 0xc0},                               // group 3
    {0x02509180, 0xc1, 0xc1},
    {0x00508180, 0xd0, 0xd0}, {0x02508180, 0xd1, 0xd1},
    {0x00508180, 0xd2, 0xd2}, {0x02508180, 0xd3, 0xd3},
    {w_evex_var, 0xf0, 0xf0},                               // crc32; invept
    {w_evex_var_sc, 0xf1, 0xf1},                            // crc32; invvpid
    {w_var, 0xf2, 0xf2},                                    // invpcid
    {w_evex_var_sc, 0xf4, 0xf5},                            // tzcnt, lzcnt
    {0x00508300, 0xf6, 0xf6},                               // group 6
    {0x02508380, 0xf7, 0xf7},                               // group 7
    {w_var, 0xf8, 0xf8},                                    // movdir64b, enqcmd(s)
    {w_evex, 0xf9, 0xf9},                                   // movdiri
    {0x00508400, 0xfe, 0xfe},                               // group 8
    {0x02508480, 0xff, 0xff});                              // group 9

OPCODE_MAP(map4_v1, 49,
    {w_evex_sc, 0x01, 0x01}, {w_evex_sc, 0x03, 0x03},
    {w_evex_sc, 0x09, 0x09}, {w_evex_sc, 0x0b, 0x0b},
    {w_evex_sc, 0x11, 0x11}, {w_evex_sc, 0x13, 0x13},
    {w_evex_sc, 0x19, 0x19}, {w_evex_sc, 0x1b, 0x1b},
    {w_evex_sc, 0x21, 0x21}, {w_evex_sc, 0x23, 0x23},
    {w_evex_sc_i8, 0x24, 0x24},
    {w_evex_sc, 0x29, 0x29}, {w_evex_sc, 0x2b, 0x2b},
    {w_evex_sc_i8, 0x2c, 0x2c},
    {w_evex_sc, 0x31, 0x31}, {w_evex_sc, 0x33, 0x33},
    {w_evex_sc, 0x39, 0x39}, {w_evex_sc, 0x3b, 0x3b},
    {w_evex_sc, 0x40, 0x4f},
    {w_evex_sc, 0x60, 0x61},
    {w_evex, 0x65, 0x66},                                   // wrussd, adcx
    {w_evex_sc_iz, 0x69, 0x69},
    {w_evex_sc_i8, 0x6b, 0x6b},
    {w_evex_sc, 0x85, 0x85},
    {w_evex_sc, 0x88, 0x88},
    {w_evex_sc, 0xa5, 0xa5}, {w_evex_sc, 0xad, 0xad}, {w_evex_sc, 0xaf, 0xaf},
    {w_evex_sc, 0xf1, 0xf1},
    {w_evex_sc, 0xf4, 0xf5},
    {w_evex, 0xf8, 0xf8});                                  // movdir64b

OPCODE_MAP(map4_v2, 5,
    {w_evex, 0x66, 0x66},                                   // adox
    {w_evex, 0xf0, 0xf2},                                   // invept, invvpid, invpcid
    {w_evex, 0xf8, 0xf8});                                  // enqcmds

OPCODE_MAP(map4_v3, 17,
    {w_evex, 0x40, 0x4f},                                   // setcc
    {w_evex, 0xf8, 0xf8});                                  // enqcmd

// ---------------------------------------------------------------------------
// Map 5: EVEX half-precision arithmetic and conversions.
OPCODE_MAP(map5_v0, 25,
    {w_var, 0x10, 0x11},            // vmovsh
    {w_evex_var, 0x1d, 0x1d},       // vcvtss2sh; vcvtps2phx
    {w_var, 0x2a, 0x2a},            // vcvtsi2sh
    {w_var, 0x2c, 0x2d},            // vcvt(t)sh2si
    {w_evex, 0x2e, 0x2f},           // vucomish, vcomish
    {w_evex_var, 0x51, 0x51},       // vsqrtph; vsqrtsh
    {w_evex_var, 0x58, 0x5f},       // add, mul, cvt, sub, min, div, max
    {w_var, 0x6e, 0x6e},            // vmovw
    {w_evex_var, 0x78, 0x79},       // vcvt(t)ph2udq ...
    {w_var, 0x7a, 0x7b},            // vcvt(t)ph2qq, vcvtudq2ph, vcvtusi2sh
    {w_evex_var, 0x7c, 0x7d},       // vcvt(t)ph2uw ...
    {w_var, 0x7e, 0x7e});           // vmovw

OPCODE_MAP(map5_v1, 11,
    {w_evex, 0x1d, 0x1d}, {w_evex, 0x5a, 0x5b}, {w_evex, 0x6e, 0x6e},
    {w_evex, 0x78, 0x7e});

OPCODE_MAP(map5_v2, 18,
    {w_evex, 0x10, 0x11}, {w_evex, 0x2a, 0x2a}, {w_evex, 0x2c, 0x2d},
    {w_evex, 0x51, 0x51}, {w_evex, 0x58, 0x5f}, {w_evex, 0x78, 0x79},
    {w_evex, 0x7b, 0x7b}, {w_evex, 0x7d, 0x7d});

OPCODE_MAP(map5_v3, 3,
    {w_evex, 0x5a, 0x5a}, {w_evex, 0x7a, 0x7a}, {w_evex, 0x7d, 0x7d});

// ---------------------------------------------------------------------------
// Map 6: EVEX half-precision fused multiply-add, scale, reciprocal.
OPCODE_MAP(map6_v0, 43,
    {w_evex_var, 0x13, 0x13},       // vcvtsh2ss; vcvtph2psx
    {w_var, 0x2c, 0x2d}, {w_var, 0x42, 0x43}, {w_var, 0x4c, 0x4f},
    {w_var, 0x56, 0x57},
    {w_var, 0x96, 0x9f}, {w_var, 0xa6, 0xaf}, {w_var, 0xb6, 0xbf},
    {w_var, 0xd6, 0xd7});

OPCODE_MAP(map6_v1, 39,
    {w_evex, 0x13, 0x13}, {w_evex, 0x2c, 0x2d}, {w_evex, 0x42, 0x43},
    {w_evex, 0x4c, 0x4f}, {w_evex, 0x96, 0x9f}, {w_evex, 0xa6, 0xaf},
    {w_evex, 0xb6, 0xbf});

OPCODE_MAP(map6_v2, 4,
    {w_evex, 0x56, 0x57}, {w_evex, 0xd6, 0xd7});    // vfmaddc, vfmulc

OPCODE_MAP(map6_v3, 4,
    {w_evex, 0x56, 0x57}, {w_evex, 0xd6, 0xd7});    // vfcmaddc, vfcmulc

// ---------------------------------------------------------------------------
// Map 7 (VEX): urdmsr, uwrmsr with a 32-bit immediate.
OPCODE_MAP(map7_v0, 1, {0x00080000, 0xf8, 0xf8});
OPCODE_MAP(map7_v2, 1, {0x0010b000, 0xf8, 0xf8});
OPCODE_MAP(map7_v3, 1, {0x0010b000, 0xf8, 0xf8});

// ---------------------------------------------------------------------------
// AMD XOP maps 8, 9 and 10.
OPCODE_MAP(xop8, 26,
    {0x00109000, 0x85, 0x87}, {0x00109000, 0x8e, 0x8f}, {0x00109000, 0x95, 0x97},
    {0x00109000, 0x9e, 0x9f}, {0x00109000, 0xa2, 0xa3}, {0x00109000, 0xa6, 0xa6},
    {0x00109000, 0xb6, 0xb6}, {0x00109000, 0xc0, 0xc3}, {0x00109000, 0xcc, 0xcf},
    {0x00109000, 0xec, 0xef});

OPCODE_MAP(xop9, 34,
    {0x00108e00, 0x01, 0x01}, {0x00108e80, 0x02, 0x02}, {0x00108f00, 0x12, 0x12},
    {0x00108000, 0x80, 0x83}, {0x00108000, 0x90, 0x9b}, {0x00108000, 0xc1, 0xc3},
    {0x00108000, 0xc6, 0xc7}, {0x00108000, 0xcb, 0xcb}, {0x00108000, 0xd1, 0xd3},
    {0x00108000, 0xd6, 0xd7}, {0x00108000, 0xdb, 0xdb}, {0x00108000, 0xe1, 0xe3});

OPCODE_MAP(xop10, 2,
    {0x0010b000, 0x10, 0x10}, {0x00108f80, 0x12, 0x12});

// ---------------------------------------------------------------------------
// Opcode groups: eight members each, by the ModRM reg field.
using group_array = attr_array<8>;
constexpr group_array group4_v0 = {{0x00009000, 0, 0, 0, 0, 0, 0, 0x00001000}};
constexpr group_array group5_v0 = {{0x0000e000, 0, 0, 0, 0, 0, 0, 0x00006000}};
constexpr group_array group6_v0 = {{0x00009000, 0x00009000, 0x00008000, 0x00008000,
                                    0x00008000, 0x00008000, 0x00008000, 0x00008000}};
constexpr group_array group7_v0 = {{0x0000e000, 0x0000e000, 0x00008000, 0x00008000,
                                    0x00008000, 0x00008000, 0x00008000, 0x00008000}};
constexpr group_array group8_v0 = {{0x00008000, 0x00008000, 0, 0, 0, 0, 0, 0}};
constexpr group_array group9_v0 = {{0x00008000, 0x00008000, 0x00018000, 0x00008000,
                                    0x00018000, 0x00008000, 0x00018000, 0}};
constexpr group_array group10_v0 = {{0x00008000, 0x00008000, 0x00008000, 0x00008000,
                                     0x00008000, 0x00008000, 0x00080000, 0}};
constexpr group_array group10_v3 = {{0, 0, 0, 0, 0, 0, 0x00008000, 0}};
constexpr group_array group11_v0 = {{0x00008000, 0x00008000, 0x00008000, 0x00008000,
                                     0x00008000, 0x00080000, 0x00008000, 0x00008000}};
constexpr group_array group11_v2 = {{0, 0, 0, 0, 0, 0x00008000, 0, 0}};
constexpr group_array group13_v0 = {{0x00008000, 0x00008000, 0x00008000, 0x00008000, 0, 0, 0, 0}};
constexpr group_array group14_v0 = {{0x00008000, 0, 0, 0, 0, 0, 0, 0}};
constexpr group_array group15_v0 = {{0, 0x00080000, 0, 0, 0, 0, 0, 0}};
constexpr group_array group15_v2 = {{0, 0x00008000, 0, 0, 0, 0, 0, 0}};
constexpr group_array group16_v0 = {{0, 0, 0x00089000, 0, 0x00089000, 0, 0x00089000, 0}};
constexpr group_array group16_v1 = {{0, 0, 0x00109000, 0, 0x00109000, 0, 0x00109000, 0}};
constexpr group_array group17_v0 = {{0x00080000, 0x00080000, 0x00089000, 0, 0x00089000, 0,
                                     0x00089000, 0}};
constexpr group_array group17_v1 = {{0x00509000, 0x00509000, 0x00109000, 0, 0x00109000, 0,
                                     0x00109000, 0}};
constexpr group_array group18_v0 = {{0, 0, 0x00089000, 0x00080000, 0, 0, 0x00089000, 0x00080000}};
constexpr group_array group18_v1 = {{0, 0, 0x00109000, 0x00109000, 0, 0, 0x00109000, 0x00109000}};
constexpr group_array group21_v0 = {{0x00080000, 0x00080000, 0x00188000, 0x00188000,
                                     0x00080000, 0x00080000, 0x00080000, 0}};
constexpr group_array group21_v1 = {{0, 0, 0, 0, 0, 0, 0x00008000, 0}};
constexpr group_array group21_v2 = {{0x00008000, 0x00008000, 0x00008000, 0x00008000,
                                     0x00008000, 0x00008000, 0x00008000, 0}};
constexpr group_array group21_v3 = {{0, 0, 0, 0, 0, 0, 0x00008000, 0}};
constexpr group_array group24_v0 = {{0, 0x00008000, 0, 0, 0, 0, 0x00088000, 0x00088000}};
constexpr group_array group24_v1 = {{0, 0, 0, 0, 0, 0, 0x00008000, 0}};
constexpr group_array group24_v2 = {{0, 0, 0, 0, 0, 0, 0x00008000, 0x00008000}};
constexpr group_array group25_v0 = {{0, 0x00080000, 0x00080000, 0, 0, 0x00080000, 0x00080000, 0}};
constexpr group_array group25_v1 = {{0, 0x00508000, 0x00508000, 0, 0, 0x00508000, 0x00508000, 0}};
constexpr group_array group26_v0 = {{0, 0x00080000, 0x00080000, 0, 0, 0x00080000, 0x00080000, 0}};
constexpr group_array group26_v1 = {{0, 0x00508000, 0x00508000, 0, 0, 0x00508000, 0x00508000, 0}};
constexpr group_array group27_v0 = {{0, 0x00308000, 0x00308000, 0x00308000, 0, 0, 0, 0}};
constexpr group_array group28_v0 = {{0, 0x00108000, 0x00108000, 0x00108000, 0x00108000,
                                     0x00108000, 0x00108000, 0x00108000}};
constexpr group_array group29_v0 = {{0, 0x00108000, 0, 0, 0, 0, 0x00108000, 0}};
constexpr group_array group30_v0 = {{0x00108000, 0x00108000, 0, 0, 0, 0, 0, 0}};
constexpr group_array group31_v0 = {{0x0010b000, 0x0010b000, 0, 0, 0, 0, 0, 0}};

// Escapes chain at most three opcode bytes: only 0f leads to map 1, and
// only 0f 38 and 0f 3a lead further; no other entry carries escape bits.
constexpr bool escapes_bounded() {
    for (int op = 0; op < 256; ++op) {
        if (opcode_attr::escape_of(primary_map.v[op]) != (op == 0x0f ? 1u : 0u)) return false;
        const uint32_t e1 = opcode_attr::escape_of(map1_v0.v[op]);
        if (e1 != (op == 0x38 ? 2u : op == 0x3a ? 3u : 0u)) return false;
        const attr_array<256>* later[] = {&map1_v1, &map1_v2, &map1_v3, &map2_v0, &map2_v1, &map2_v2,
                                          &map2_v3, &map3_v0, &map3_v1, &map3_v2, &map3_v3};
        for (const auto* a : later)
            if (opcode_attr::escape_of(a->v[op])) return false;
    }
    return true;
}
static_assert(escapes_bounded());

// Checks of the rows stated for the arrays that are only partly spelled
// out above.
static_assert(map2_v0.v[0x00] == 0x00088000 && map2_v1.v[0x00] == 0x00108000);
static_assert(map2_v0.v[0xc6] == 0x00008c80 && map2_v0.v[0xf2] == 0x00308000);
static_assert(map3_v0.v[0x0f] == 0x00089000 && map3_v1.v[0x0f] == 0x00109000);
static_assert(map4_v0.v[0x00] == 0x00508000 && map4_v0.v[0x01] == 0x02588000);
static_assert(map4_v0.v[0x80] == 0x00509080);
static_assert(map5_v0.v[0x51] == 0x00588000 && map6_v1.v[0x13] == 0x00508000);

}  // namespace

#define ATTR4(a, i) a.v[i], a.v[i + 1], a.v[i + 2], a.v[i + 3]
#define ATTR16(a, i) ATTR4(a, i), ATTR4(a, i + 4), ATTR4(a, i + 8), ATTR4(a, i + 12)
#define ATTR64(a, i) ATTR16(a, i), ATTR16(a, i + 16), ATTR16(a, i + 32), ATTR16(a, i + 48)
extern const opcode_attr_word primary_opcode_attrs[256] = {
    ATTR64(primary_map, 0), ATTR64(primary_map, 64), ATTR64(primary_map, 128),
    ATTR64(primary_map, 192)};
#undef ATTR64
#undef ATTR16
#undef ATTR4

const opcode_attr_word* escape_map_tables[4][4];
const opcode_attr_word* avx_map_tables[32][4];
const opcode_attr_word* opcode_group_tables[32][4];
const opcode_attr_word* xop_map_tables[24];

void decoder_tables_runtime_init() {
    xop_map_tables[8 - 8] = xop8.v;
    xop_map_tables[9 - 8] = xop9.v;
    xop_map_tables[10 - 8] = xop10.v;

    avx_map_tables[1][0] = map1_v0.v;
    avx_map_tables[1][1] = map1_v1.v;
    avx_map_tables[1][2] = map1_v2.v;
    avx_map_tables[1][3] = map1_v3.v;
    avx_map_tables[2][0] = map2_v0.v;
    avx_map_tables[2][1] = map2_v1.v;
    avx_map_tables[2][2] = map2_v2.v;
    avx_map_tables[2][3] = map2_v3.v;
    avx_map_tables[3][0] = map3_v0.v;
    avx_map_tables[3][1] = map3_v1.v;
    avx_map_tables[3][2] = map3_v2.v;
    avx_map_tables[3][3] = map3_v3.v;
    avx_map_tables[4][0] = map4_v0.v;
    avx_map_tables[4][1] = map4_v1.v;
    avx_map_tables[4][2] = map4_v2.v;
    avx_map_tables[4][3] = map4_v3.v;
    avx_map_tables[5][0] = map5_v0.v;
    avx_map_tables[5][1] = map5_v1.v;
    avx_map_tables[5][2] = map5_v2.v;
    avx_map_tables[5][3] = map5_v3.v;
    avx_map_tables[6][0] = map6_v0.v;
    avx_map_tables[6][1] = map6_v1.v;
    avx_map_tables[6][2] = map6_v2.v;
    avx_map_tables[6][3] = map6_v3.v;
    avx_map_tables[7][0] = map7_v0.v;
    avx_map_tables[7][2] = map7_v2.v;
    avx_map_tables[7][3] = map7_v3.v;

    opcode_group_tables[4][0] = group4_v0.v;
    opcode_group_tables[5][0] = group5_v0.v;
    opcode_group_tables[6][0] = group6_v0.v;
    opcode_group_tables[7][0] = group7_v0.v;
    opcode_group_tables[8][0] = group8_v0.v;
    opcode_group_tables[9][0] = group9_v0.v;
    opcode_group_tables[10][0] = group10_v0.v;
    opcode_group_tables[10][3] = group10_v3.v;
    opcode_group_tables[11][0] = group11_v0.v;
    opcode_group_tables[11][2] = group11_v2.v;
    opcode_group_tables[13][0] = group13_v0.v;
    opcode_group_tables[14][0] = group14_v0.v;
    opcode_group_tables[15][0] = group15_v0.v;
    opcode_group_tables[15][2] = group15_v2.v;
    opcode_group_tables[16][0] = group16_v0.v;
    opcode_group_tables[16][1] = group16_v1.v;
    opcode_group_tables[17][0] = group17_v0.v;
    opcode_group_tables[17][1] = group17_v1.v;
    opcode_group_tables[18][0] = group18_v0.v;
    opcode_group_tables[18][1] = group18_v1.v;
    opcode_group_tables[21][0] = group21_v0.v;
    opcode_group_tables[21][1] = group21_v1.v;
    opcode_group_tables[21][2] = group21_v2.v;
    opcode_group_tables[21][3] = group21_v3.v;
    opcode_group_tables[24][0] = group24_v0.v;
    opcode_group_tables[24][1] = group24_v1.v;
    opcode_group_tables[24][2] = group24_v2.v;
    opcode_group_tables[25][0] = group25_v0.v;
    opcode_group_tables[25][1] = group25_v1.v;
    opcode_group_tables[26][0] = group26_v0.v;
    opcode_group_tables[26][1] = group26_v1.v;
    opcode_group_tables[27][0] = group27_v0.v;
    opcode_group_tables[28][0] = group28_v0.v;
    opcode_group_tables[29][0] = group29_v0.v;
    opcode_group_tables[30][0] = group30_v0.v;
    opcode_group_tables[31][0] = group31_v0.v;

    for (int v = 0; v < 4; ++v) {
        escape_map_tables[1][v] = avx_map_tables[1][v];
        escape_map_tables[2][v] = avx_map_tables[2][v];
        escape_map_tables[3][v] = avx_map_tables[3][v];
    }
}

opcode_attr_word opcode_attr_primary(uint8_t byte) { return primary_opcode_attrs[byte]; }

int prefix_variant_index(uint8_t byte) {
    const opcode_attr_word w = primary_opcode_attrs[byte];
    if (w & 0x1c) return 0;
    return static_cast<int>(w & 3);
}

opcode_attr_word opcode_attr_escape(uint8_t byte, int variant_index, opcode_attr_word word) {
    const uint32_t esc = opcode_attr::escape_of(word);
    const opcode_attr_word* base = escape_map_tables[esc][0];
    if (!base) return 0;
    const opcode_attr_word w = base[byte];
    if ((w & opcode_attr::variant) && variant_index > 0 && variant_index < 4) {
        const opcode_attr_word* alt = escape_map_tables[esc][variant_index];
        const opcode_attr_word v = alt ? alt[byte] : 0;
        if (esc != 1) return v;
        // Deliberate differences from the map-1 arrays, which serve VEX and
        // EVEX as well, for the legacy 0f escape only (Intel and AMD
        // manuals):
        // - AMD's SSE4a EXTRQ and INSERTQ: 66/f2 0f 78 with a ModRM byte and
        //   two one-byte immediates, 66/f2 0f 79 with a ModRM byte.  The
        //   arrays hold the EVEX-only forms there.
        if ((byte == 0x78 || byte == 0x79) && (variant_index == 1 || variant_index == 3))
            return byte == 0x78 ? sse4a_extract_insert_imm : opcode_attr::modrm;
        // - f3 or f2 before an opcode that has no form with that prefix
        //   (CMOVcc, SETcc, MOVNTSS/MOVNTSD's base MOVNTPS, the MMX forms,
        //   ...) is ignored: the form without a prefix applies, ModRM and
        //   immediate included.
        if (v == 0 && variant_index >= 2) return w;
        return v;
    }
    return w;
}

opcode_attr_word opcode_attr_group(uint8_t modrm, int variant_index, opcode_attr_word word) {
    const opcode_attr_word base = word & ~opcode_attr::group_mask;
    const uint32_t group = opcode_attr::group_of(word);
    const opcode_attr_word* members = opcode_group_tables[group][0];
    if (!members) return base;
    const int reg = (modrm >> 3) & 7;
    const opcode_attr_word w = members[reg];
    if ((w & opcode_attr::variant) && variant_index > 0 && variant_index < 4) {
        const opcode_attr_word* alt = opcode_group_tables[group][variant_index];
        return alt ? (base | alt[reg]) : base;
    }
    return base | w;
}

opcode_attr_word opcode_attr_avx_map(uint8_t byte, int map, int pp) {
    if (map < 0 || map > 31 || pp < 0 || pp > 3) return 0;
    const opcode_attr_word* base = avx_map_tables[map][0];
    if (!base) return 0;
    const opcode_attr_word w = base[byte];
    if (!(w & opcode_attr::group_mask) && pp != 0) {
        const opcode_attr_word* alt = avx_map_tables[map][pp];
        return alt ? alt[byte] : 0;
    }
    return w;
}

opcode_attr_word opcode_attr_xop_map(uint8_t byte, int map) {
    if (map < 8 || map > 31) return 0;
    const opcode_attr_word* t = xop_map_tables[map - 8];
    return t ? t[byte] : 0;
}
