// The x86 instruction decoder: fields of a table of encodings grouped by
// family, the prefix rules, the buffer limits and the state before the
// opcode tables are set up.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "confidential/insn_decoder.h"

namespace {

using bytes = std::vector<uint8_t>;

// Checks the instruction decoder on short byte sequences, comparing result codes, lengths and
// decoded fields. Most go through decode, which hands the decoder a heap copy of exactly the bytes
// allowed; a few call decoder_reset and then single steps. The results seen here are 0 for an
// accepted instruction, -22 for a refused encoding and -61 when the bytes run out. The cases table
// serves two tests, one comparing fields and one cutting and padding the same bytes. The opcode
// tables are global: the Decoder fixture sets them up, and the last test clears them and sets them
// up again.
std::string hex(const bytes& b) {
    std::string s;
    // Room for two digits, the space and the terminator, as in "0f ".
    char tmp[4];
    for (uint8_t x : b) {
        snprintf(tmp, sizeof tmp, "%02x ", x);
        s += tmp;
    }
    return s;
}

// Decodes from a heap buffer of exactly the given bytes, so that a read
// past the end is caught by the sanitizer builds.  The buffer lives until
// the next call.
std::unique_ptr<uint8_t[]> last_buffer;

// A negative len passes all of b, and any other value passes only the first len bytes, so it must
// not exceed b.size(). The decoded instruction keeps pointers into the buffer, so its cursor and
// buf_start may be used only until the next decode.
int decode(decoded_insn& insn, const bytes& b, int mode = 1, int len = -1) {
    const size_t n = len < 0 ? b.size() : static_cast<size_t>(len);
    // A zero length still gets a one-byte block, while the decoder is told that it has none.
    last_buffer.reset(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(last_buffer.get(), b.data(), n);
    return decoder_decode_buffer(insn, last_buffer.get(), static_cast<int32_t>(n), mode);
}

// Set-up runs before each test of this fixture, so decoder_tables_runtime_init is called
// repeatedly in one process and has to give the same tables each time.
class Decoder : public ::testing::Test {
protected:
    void SetUp() override { decoder_tables_runtime_init(); }
};

constexpr int any = -1000;  // field not checked

// One encoding and the fields expected after decoding it. Displacement and immediate values are
// compared only where their size is not zero, so a 0 beside a zero size says nothing about the
// value. Refused rows have length 0, but their sizes are compared too: they show how far the
// decoder got before it gave up.
struct insn_case {
    const char* family;
    bytes code;
    int mode;          // 1 = 64-bit, 0 = 32-bit
    int result;
    int length;
    uint32_t attr;     // checked unless 0xffffffff
    int operand_size;
    int address_size;
    int opcode_size;
    int modrm;         // -1 absent
    int disp_size;
    int32_t disp;
    int imm1_size;
    int32_t imm1;
    int imm2_size;
    int32_t imm2;
};

// Marks a row whose attributes are not compared. A 0 in that column is a real expectation of no
// attributes.
constexpr uint32_t no_attr = 0xffffffffu;

// Immediates are little-endian, and an eight-byte one is split in two: 48 b8 01..08 gives
// 0x04030201 and 0x08070605. Short ones are sign-extended, so e4 80 gives -128, but the selector
// of a far pointer is not: 34 92 gives 0x9234. Several opcodes depend on mode and on the byte
// after them. In 32-bit mode 8f 48 01 is a three-byte instruction with ModRM 0x48, because the top
// two bits of 0x48 are not both set; in 64-bit mode the same bytes start an XOP prefix and run
// out, giving -61.
const insn_case cases[] = {
    // family, bytes, mode, result, length, attr, osize, asize, opsize, modrm, disp, imm1, imm2
    // One-byte map.
    {"one-byte", {0xec}, 1, 0, 1, 0x00800000, 4, 8, 1, -1, 0, 0, 0, 0, 0, 0},
    {"one-byte", {0xe4, 0x80}, 1, 0, 2, 0x00801000, 4, 8, 1, -1, 0, 0, 1, -128, 0, 0},
    {"one-byte", {0x66, 0xed}, 1, 0, 2, 0x00800000, 2, 8, 1, -1, 0, 0, 0, 0, 0, 0},
    {"one-byte", {0x06}, 1, 0, 1, 0x04000000, 4, 8, 1, -1, 0, 0, 0, 0, 0, 0},
    {"one-byte", {0x06}, 0, 0, 1, 0x04000000, 4, 4, 1, -1, 0, 0, 0, 0, 0, 0},
    {"one-byte", {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 0, 10, 0x00007000, 8, 8, 1, -1, 0, 0,
     4, 0x04030201, 4, 0x08070605},
    {"one-byte", {0x66, 0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 0x88}, 1, 0, 11, no_attr, 8, 8, 1, -1, 0,
     0, 4, 0x04030201, 4, static_cast<int32_t>(0x88070605)},
    {"one-byte", {0x66, 0xb8, 0xfe, 0xff}, 1, 0, 4, no_attr, 2, 8, 1, -1, 0, 0, 2, -2, 0, 0},
    {"one-byte", {0x67, 0xe4, 0x10}, 1, 0, 3, no_attr, 4, 4, 1, -1, 0, 0, 1, 0x10, 0, 0},
    {"one-byte", {0xc8, 0x10, 0x80, 0xff}, 1, 0, 4, 0x00022000, 4, 8, 1, -1, 0, 0, 2,
     static_cast<int16_t>(0x8010), 1, -1},
    {"one-byte", {0x9a, 1, 2, 3, 4, 0x34, 0x92}, 0, 0, 7, 0x04005000, 4, 4, 1, -1, 0, 0, 4,
     0x04030201, 2, 0x9234},
    {"one-byte", {0x66, 0x9a, 1, 2, 0x34, 0x12}, 0, 0, 6, no_attr, 2, 4, 1, -1, 0, 0, 2, 0x0201,
     2, 0x1234},
    {"one-byte", {0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 0, 9, 0x00840000, 4, 8, 1, -1, 0, 0, 4,
     0x04030201, 4, 0x08070605},
    {"one-byte", {0xa1, 1, 2, 3, 4}, 0, 0, 5, no_attr, 4, 4, 1, -1, 0, 0, 4, 0x04030201, 0, 0},
    {"one-byte", {0x67, 0xa1, 0x01, 0x80}, 0, 0, 4, no_attr, 4, 2, 1, -1, 0, 0, 2,
     static_cast<int16_t>(0x8001), 0, 0},
    {"one-byte", {0x50}, 1, 0, 1, 0x00010000, 8, 8, 1, -1, 0, 0, 0, 0, 0, 0},
    {"one-byte", {0x50}, 0, 0, 1, 0x00010000, 4, 4, 1, -1, 0, 0, 0, 0, 0, 0},
    {"one-byte", {0xe8, 0, 0, 0, 0x80}, 1, 0, 5, 0x00816000, 8, 8, 1, -1, 0, 0, 4,
     static_cast<int32_t>(0x80000000), 0, 0},
    {"one-byte", {0xd5, 0x10}, 0, 0, 2, 0x00001010, 4, 4, 1, -1, 0, 0, 1, 0x10, 0, 0},
    {"one-byte", {0x62, 0x00}, 0, 0, 2, 0x0000800f, 4, 4, 1, 0x00, 0, 0, 0, 0, 0, 0},
    // ModRM, SIB and displacement forms.
    {"modrm", {0x8b, 0x05, 1, 2, 3, 4}, 1, 0, 6, 0x00008000, 4, 8, 1, 0x05, 4, 0x04030201, 0, 0,
     0, 0},
    {"modrm", {0x8b, 0x44, 0x24, 0xf0}, 1, 0, 4, no_attr, 4, 8, 1, 0x44, 1, -16, 0, 0, 0, 0},
    {"modrm", {0x8b, 0x04, 0x25, 1, 2, 3, 4}, 1, 0, 7, no_attr, 4, 8, 1, 0x04, 4, 0x04030201, 0,
     0, 0, 0},
    {"modrm", {0x8b, 0x84, 0x24, 1, 2, 3, 4}, 1, 0, 7, no_attr, 4, 8, 1, 0x84, 4, 0x04030201, 0,
     0, 0, 0},
    {"modrm", {0x8b, 0xc0}, 1, 0, 2, no_attr, 4, 8, 1, 0xc0, 0, 0, 0, 0, 0, 0},
    {"modrm", {0x67, 0x8b, 0x46, 0x10}, 0, 0, 4, no_attr, 4, 2, 1, 0x46, 1, 0x10, 0, 0, 0, 0},
    {"modrm", {0x67, 0x8b, 0x06, 0x00, 0x80}, 0, 0, 5, no_attr, 4, 2, 1, 0x06, 2,
     static_cast<int16_t>(0x8000), 0, 0, 0, 0},
    {"modrm", {0x67, 0x8b, 0x04}, 0, 0, 3, no_attr, 4, 2, 1, 0x04, 0, 0, 0, 0, 0, 0},
    {"modrm", {0x81, 0x80, 1, 0, 0, 0, 5, 0, 0, 0}, 1, 0, 10, 0x0000e000, 4, 8, 1, 0x80, 4, 1, 4,
     5, 0, 0},
    {"modrm", {0x69, 0xc0, 1, 2, 3, 4}, 1, 0, 6, 0x0000e000, 4, 8, 1, 0xc0, 0, 0, 4, 0x04030201,
     0, 0},
    // Groups.
    {"group", {0xf6, 0xc0, 0x7f}, 1, 0, 3, 0x00009000, 4, 8, 1, 0xc0, 0, 0, 1, 0x7f, 0, 0},
    {"group", {0xf6, 0xd0}, 1, 0, 2, 0x00008000, 4, 8, 1, 0xd0, 0, 0, 0, 0, 0, 0},
    {"group", {0xf7, 0xc0, 1, 2, 3, 4}, 1, 0, 6, 0x0000e000, 4, 8, 1, 0xc0, 0, 0, 4, 0x04030201,
     0, 0},
    {"group", {0xff, 0xd0}, 1, 0, 2, 0x00018000, 8, 8, 1, 0xd0, 0, 0, 0, 0, 0, 0},
    {"group", {0xff, 0xc0}, 1, 0, 2, 0x00008000, 4, 8, 1, 0xc0, 0, 0, 0, 0, 0, 0},
    {"group", {0xc6, 0xf8, 0x01}, 1, 0, 3, 0x00009000, 4, 8, 1, 0xf8, 0, 0, 1, 1, 0, 0},
    {"group", {0xc7, 0xf8, 1, 2, 3, 4}, 1, 0, 6, 0x0000e000, 4, 8, 1, 0xf8, 0, 0, 4, 0x04030201,
     0, 0},
    {"group", {0x8f, 0xc0}, 1, 0, 2, 0x00018011, 8, 8, 1, 0xc0, 0, 0, 0, 0, 0, 0},
    // Two- and three-byte opcodes.
    {"escape", {0x0f, 0xa2}, 1, 0, 2, 0, 4, 8, 2, -1, 0, 0, 0, 0, 0, 0},
    {"escape", {0x0f, 0x31}, 1, 0, 2, 0x00800000, 4, 8, 2, -1, 0, 0, 0, 0, 0, 0},
    {"escape", {0x0f, 0x01, 0xf9}, 1, 0, 3, 0x00008000, 4, 8, 2, 0xf9, 0, 0, 0, 0, 0, 0},
    {"escape", {0xf2, 0x0f, 0x10, 0xc1}, 1, 0, 4, 0x00108000, 4, 8, 2, 0xc1, 0, 0, 0, 0, 0, 0},
    {"escape", {0x0f, 0x71, 0xd0, 0x05}, 1, 0, 4, 0x00089000, 4, 8, 2, 0xd0, 0, 0, 1, 5, 0, 0},
    {"escape", {0xf3, 0x0f, 0xae, 0xf0}, 1, 0, 4, 0x00008000, 4, 8, 2, 0xf0, 0, 0, 0, 0, 0, 0},
    {"escape", {0x0f, 0x80, 1, 2, 3, 4}, 1, 0, 6, 0x00816000, 8, 8, 2, -1, 0, 0, 4, 0x04030201, 0,
     0},
    {"escape", {0xf3, 0x0f, 0xb8, 0xc0}, 1, 0, 4, 0x00008000, 4, 8, 2, 0xc0, 0, 0, 0, 0, 0, 0},
    {"escape", {0x0f, 0x38, 0x00, 0xc1}, 1, 0, 4, 0x00088000, 4, 8, 3, 0xc1, 0, 0, 0, 0, 0, 0},
    {"escape", {0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x08}, 1, 0, 6, 0x00109000, 2, 8, 3, 0xc1, 0, 0, 1,
     8, 0, 0},
    {"escape", {0xf2, 0x0f, 0x38, 0xf1, 0xc1}, 1, 0, 5, 0x00008000, 4, 8, 3, 0xc1, 0, 0, 0, 0, 0,
     0},
    {"escape", {0x0f, 0x38, 0xf2, 0xc0}, 1, -22, 0, 0, 4, 8, 3, -1, 0, 0, 0, 0, 0, 0},
    // VEX, EVEX, XOP.
    {"vex", {0xc5, 0xf8, 0x77}, 1, 0, 3, 0x00100000, 4, 8, 1, -1, 0, 0, 0, 0, 0, 0},
    {"vex", {0xc5, 0xf8, 0x31}, 1, -22, 0, 0, 4, 8, 1, -1, 0, 0, 0, 0, 0, 0},
    {"vex", {0xc5, 0xf8, 0x71, 0xd0, 0x05}, 1, -22, 0, 0, 4, 8, 1, 0xd0, 0, 0, 0, 0, 0, 0},
    {"vex", {0xc5, 0xf9, 0x71, 0xd0, 0x05}, 1, 0, 5, 0x00109000, 4, 8, 1, 0xd0, 0, 0, 1, 5, 0, 0},
    {"vex", {0xc4, 0xe2, 0xf9, 0x00, 0xc1}, 1, 0, 5, 0x00108000, 8, 8, 1, 0xc1, 0, 0, 0, 0, 0, 0},
    {"vex", {0xc4, 0xe2, 0x78, 0xf2, 0xc1}, 1, 0, 5, 0x00308000, 4, 8, 1, 0xc1, 0, 0, 0, 0, 0, 0},
    {"vex", {0xc4, 0xe3, 0x7b, 0xf0, 0xc1, 0x05}, 1, 0, 6, 0x00309000, 4, 8, 1, 0xc1, 0, 0, 1, 5,
     0, 0},
    {"vex", {0xc5, 0xfc, 0x28, 0x44, 0x24, 0x20}, 1, 0, 6, 0x00188000, 4, 8, 1, 0x44, 1, 0x20, 0,
     0, 0, 0},
    {"vex", {0xc5, 0xf9, 0x7e, 0xc0}, 1, 0, 4, no_attr, 4, 8, 1, 0xc0, 0, 0, 0, 0, 0, 0},
    {"vex", {0xc5, 0x00}, 0, 0, 2, 0x0000800d, 4, 4, 1, 0x00, 0, 0, 0, 0, 0, 0},
    {"vex", {0xc5, 0xf8, 0x77}, 0, 0, 3, 0x00100000, 4, 4, 1, -1, 0, 0, 0, 0, 0, 0},
    {"vex", {0x48, 0xc5, 0xc0}, 1, 0, 3, 0x0000800d, 8, 8, 1, 0xc0, 0, 0, 0, 0, 0, 0},
    {"vex", {0xc4, 0xe7, 0x7b, 0xf8, 0xc0, 1, 2, 3, 4}, 1, 0, 9, 0x0010b000, 4, 8, 1, 0xc0, 0, 0,
     4, 0x04030201, 0, 0},
    {"evex", {0x62, 0xf1, 0x7c, 0x48, 0x28, 0xc1}, 1, 0, 6, 0x00188000, 4, 8, 1, 0xc1, 0, 0, 0, 0,
     0, 0},
    {"evex", {0x62, 0xf1, 0xfd, 0x48, 0x28, 0xc1}, 1, 0, 6, 0x00108000, 8, 8, 1, 0xc1, 0, 0, 0, 0,
     0, 0},
    {"evex", {0x62, 0xf1, 0xfd, 0x48, 0x28, 0xc1}, 0, 0, 6, 0x00108000, 4, 4, 1, 0xc1, 0, 0, 0, 0,
     0, 0},
    {"evex", {0x62, 0xf1, 0x7d, 0x48, 0x7b, 0x44, 0x24, 0x01}, 1, 0, 8, 0x00508000, 4, 8, 1, 0x44,
     1, 1, 0, 0, 0, 0},
    {"evex", {0x62, 0xf4, 0x7d, 0x08, 0x01, 0xc0}, 1, 0, 6, 0x02508000, 2, 8, 1, 0xc0, 0, 0, 0, 0,
     0, 0},
    {"evex", {0x62, 0xf4, 0x7c, 0x08, 0x01, 0xc0}, 1, 0, 6, 0x02588000, 4, 8, 1, 0xc0, 0, 0, 0, 0,
     0, 0},
    {"evex", {0x62, 0xf4, 0x7c, 0x08, 0x80, 0xc0, 0x01}, 1, 0, 7, 0x00509000, 4, 8, 1, 0xc0, 0, 0,
     1, 1, 0, 0},
    {"evex", {0x62, 0xf2, 0x7d, 0x48, 0xc6, 0x4c, 0x20, 0x01}, 1, 0, 8, 0x00508000, 4, 8, 1, 0x4c,
     1, 1, 0, 0, 0, 0},
    {"evex", {0x62, 0xf5, 0x7c, 0x48, 0x58, 0xc1}, 1, 0, 6, 0x00588000, 4, 8, 1, 0xc1, 0, 0, 0, 0,
     0, 0},
    {"evex", {0xc4, 0xe1, 0x79, 0x7b, 0xc0}, 1, -22, 0, 0, 4, 8, 1, -1, 0, 0, 0, 0, 0, 0},
    {"xop", {0x8f, 0xe8, 0x78, 0x85, 0xc0, 0x00}, 1, 0, 6, 0x00109000, 4, 8, 1, 0xc0, 0, 0, 1, 0,
     0, 0},
    {"xop", {0x8f, 0xe8, 0x78, 0x85, 0xc0, 0x00}, 0, 0, 6, 0x00109000, 4, 4, 1, 0xc0, 0, 0, 1, 0,
     0, 0},
    {"xop", {0x8f, 0xea, 0x78, 0x10, 0xc0, 1, 2, 3, 4}, 1, 0, 9, 0x0010b000, 4, 8, 1, 0xc0, 0, 0,
     4, 0x04030201, 0, 0},
    {"xop", {0x8f, 0xe9, 0x78, 0x01, 0xc8}, 1, 0, 5, 0x00108000, 4, 8, 1, 0xc8, 0, 0, 0, 0, 0, 0},
    {"xop", {0x8f, 0xe9, 0x78, 0x01, 0xc0}, 1, 0, 5, 0x00108000, 4, 8, 1, 0xc0, 0, 0, 0, 0, 0, 0},
    {"xop", {0x8f, 0xeb, 0x78, 0x01, 0xc0}, 1, -22, 0, 0, 4, 8, 1, -1, 0, 0, 0, 0, 0, 0},
    {"xop", {0x8f, 0x40, 0x01}, 0, 0, 3, 0x00018011, 4, 4, 1, 0x40, 1, 1, 0, 0, 0, 0},
    {"xop", {0x8f, 0x48, 0x01}, 0, 0, 3, 0x00018011, 4, 4, 1, 0x48, 1, 1, 0, 0, 0, 0},
    {"xop", {0x8f, 0x48, 0x01}, 1, -61, 0, 0, 4, 8, 0, -1, 0, 0, 0, 0, 0, 0},
    // REX2.
    {"rex2", {0xd5, 0x08, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 1, 0, 11, 0x00007000, 8, 8, 1, -1, 0, 0,
     4, 0x04030201, 4, 0x08070605},
    {"rex2", {0xd5, 0x80, 0xaf, 0xc1}, 1, 0, 4, 0x00008000, 4, 8, 1, 0xc1, 0, 0, 0, 0, 0, 0},
    {"rex2", {0xd5, 0x80, 0x80, 1, 2, 3, 4}, 1, 0, 7, 0x00816000, 8, 8, 1, -1, 0, 0, 4,
     0x04030201, 0, 0},
    // Prefix rules.
    {"prefix", {0x66, 0x66, 0x66, 0x90}, 1, 0, 4, 0, 2, 8, 1, -1, 0, 0, 0, 0, 0, 0},
    {"prefix", {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x90}, 1, 0, 5, 0x00000008, 4, 8, 1, -1, 0, 0, 0, 0,
     0, 0},
    {"prefix", {0x67, 0x67, 0x8b, 0x00}, 1, 0, 4, no_attr, 4, 4, 1, 0x00, 0, 0, 0, 0, 0, 0},
    {"prefix", {0x0f, 0x0b, 0x6b, 0x76, 0x6d, 0xec}, 1, 0, 6, 0x00800000, 4, 8, 1, -1, 0, 0, 0, 0,
     0, 0},
    {"prefix", {0x0f, 0x0b, 0x78, 0x65, 0x6e, 0x0f, 0xa2}, 1, 0, 7, 0, 4, 8, 2, -1, 0, 0, 0, 0, 0,
     0},
    {"prefix", {0x0f, 0x0b, 0x6b, 0x76}, 1, 0, 2, 0, 4, 8, 2, -1, 0, 0, 0, 0, 0, 0},
    {"prefix", {0x48, 0x66, 0x90}, 1, 0, 2, 0x00000001, 8, 8, 1, -1, 0, 0, 0, 0, 0, 0},
};

TEST_F(Decoder, FieldsOfEncodingFamilies) {
    for (const insn_case& c : cases) {
        SCOPED_TRACE(std::string(c.family) + ": " + hex(c.code) + (c.mode ? "(64-bit)" : "(32-bit)"));
        decoded_insn d;
        // The result must match before the fields mean anything. A mismatch leaves the whole test,
        // so later rows are not tried.
        ASSERT_EQ(c.result, decode(d, c.code, c.mode));
        EXPECT_EQ(c.length, d.length);
        if (c.attr != no_attr) EXPECT_EQ(c.attr, d.attr) << std::hex << d.attr;
        EXPECT_EQ(c.operand_size, d.operand_size);
        EXPECT_EQ(c.address_size, d.address_size);
        EXPECT_EQ(c.opcode_size, d.opcode.size);
        // A missing ModRM shows as size 0. For a refused row this tells whether the refusal came
        // before or after ModRM was read: VEX c5 f8 71 d0 has read 0xd0, since a group opcode
        // needs it to choose the entry, while c5 f8 31 is refused without it.
        if (c.modrm < 0) {
            EXPECT_EQ(0, d.modrm.size);
        } else {
            EXPECT_EQ(1, d.modrm.size);
            EXPECT_EQ(c.modrm, d.modrm.value);
        }
        EXPECT_EQ(c.disp_size, d.displacement.size);
        if (c.disp_size) EXPECT_EQ(c.disp, d.displacement.value);
        EXPECT_EQ(c.imm1_size, d.immediate1.size);
        if (c.imm1_size) EXPECT_EQ(c.imm1, d.immediate1.value);
        EXPECT_EQ(c.imm2_size, d.immediate2.size);
        if (c.imm2_size) EXPECT_EQ(c.imm2, d.immediate2.value);
        if (c.result == 0) {
            // On success the cursor stands just past the last byte used, so its distance from the
            // start has to agree with the length.
            EXPECT_EQ(c.length, d.cursor - d.buf_start);
            // The flags mean that a step has run, not that the part exists: they are set for a
            // one-byte opcode with no ModRM, SIB or displacement as well.
            EXPECT_TRUE(d.opcode.done && d.modrm.done && d.sib.done && d.displacement.done &&
                        d.immediate1.done);
        }
    }
}

// Every accepted encoding, cut short by one byte or more, gives -61; fed
// with trailing bytes it keeps its length (the decoder looks at no more
// than it needs).
TEST_F(Decoder, TruncatedBuffersGiveNoData) {
    // The second byte is looked at only when the first is 0x0f, so rows of a single byte are not
    // read past their end.
    for (const insn_case& c : cases) {
        // A cut-short emulation signature is no signature: skip those.
        if (c.result != 0 || (c.code[0] == 0x0f && c.code[1] == 0x0b)) continue;
        SCOPED_TRACE(hex(c.code));
        decoded_insn d;
        // Tries each shorter length from zero up. For the ten-byte 48 b8 row that is 0 to 9, with
        // cuts after the prefix, after the opcode and inside both halves of the immediate.
        for (int n = 0; n < c.length; ++n) ASSERT_EQ(-61, decode(d, c.code, c.mode, n)) << n;
        bytes longer = c.code;
        // The table's rows are all shorter than 15 bytes, so this only pads. A decoder that took a
        // byte too many would now succeed with a greater length instead of failing.
        longer.resize(15, 0xcc);
        ASSERT_EQ(0, decode(d, longer, c.mode));
        EXPECT_EQ(c.length, d.length);
    }
}

// An x86 instruction has at most 15 bytes, and the decoder must hold to that even when the buffer
// offers more. One decoded_insn is reused throughout, so these checks also show that a decode does
// not depend on what the previous one left behind.
TEST_F(Decoder, FifteenByteLimit) {
    decoded_insn d;
    // Fourteen prefixes then a one-byte opcode: 15 bytes, accepted.
    bytes b(14, 0x66);
    b.push_back(0x90);
    EXPECT_EQ(0, decode(d, b));
    EXPECT_EQ(15, d.length);
    // The size counts each prefix byte, repeats included, and so exceeds the number of different
    // prefixes.
    EXPECT_EQ(14, d.legacy_prefixes.size);
    // One more prefix needs a 16th byte, however long the buffer.
    bytes c(15, 0x66);
    c.push_back(0x90);
    EXPECT_EQ(-61, decode(d, c));
    // An instruction whose immediate would end on byte 16.
    bytes e(5, 0x2e);
    // Five prefixes, REX, opcode, ModRM, SIB and a four-byte displacement make 13 bytes. The
    // four-byte immediate would take bytes 14 to 17 and so crosses the limit, though the buffer
    // holds all of it.
    for (uint8_t x : {0x48, 0xc7, 0x84, 0x24, 1, 0, 0, 0, 5, 6, 7, 8}) e.push_back(x);
    EXPECT_EQ(17u, e.size());
    EXPECT_EQ(-61, decode(d, e));
    // A failed decode reports length 0, not the 15 left from the accepted instruction above.
    EXPECT_EQ(0, d.length);
    // Lengths of zero, below zero and above 15.
    EXPECT_EQ(-61, decode(d, {0x90}, 1, 0));
    const uint8_t nop = 0x90;
    // Called directly because the decode helper takes a negative length to mean the whole vector.
    EXPECT_EQ(-61, decoder_decode_buffer(d, &nop, -5, 1));
    const uint8_t big[40] = {0x90};
    EXPECT_EQ(0, decoder_decode_buffer(d, big, 40, 1));
    // The end is clamped to 15 bytes from the start although 40 were offered, which is what keeps
    // later reads inside the limit.
    EXPECT_EQ(big + 15, d.buf_end);
    // Only prefixes: no opcode byte.
    EXPECT_EQ(-61, decode(d, {0x66, 0x66}));
    EXPECT_EQ(-61, decode(d, {0x48}));
    EXPECT_EQ(-61, decode(d, {0xd5}));
    // In 32-bit mode c5 may be either a VEX prefix or an opcode with ModRM, and the byte that
    // decides is missing.
    EXPECT_EQ(-61, decode(d, {0xc5}, 0));
}

// Byte 3 holds the last legacy prefix, which selects the opcode variant. In 66 f3 2e 3e 66 the
// repeated 66 ends in byte 3, and the 3e takes the slot in which 66 would otherwise stand. No
// prefix is lost, and the operand size is still 2.
TEST_F(Decoder, LegacyPrefixSlotsKeepTheLastPrefixInByteThree) {
    decoded_insn d;
    ASSERT_EQ(0, decode(d, {0x66, 0xf3, 0x2e, 0x3e, 0x66, 0xed}));
    EXPECT_EQ(0x3e, d.legacy_prefixes.bytes[0]);
    EXPECT_EQ(0xf3, d.legacy_prefixes.bytes[1]);
    EXPECT_EQ(0x2e, d.legacy_prefixes.bytes[2]);
    EXPECT_EQ(0x66, d.legacy_prefixes.bytes[3]);
    EXPECT_EQ(5, d.legacy_prefixes.size);
    EXPECT_EQ(2, d.operand_size);
    EXPECT_TRUE(decoder_has_rep_prefix(d));

    // A single prefix appears twice, in its own slot and in byte 3, yet counts once in the size.
    ASSERT_EQ(0, decode(d, {0x66, 0xed}));
    EXPECT_EQ(0x66, d.legacy_prefixes.bytes[0]);
    EXPECT_EQ(0x00, d.legacy_prefixes.bytes[1]);
    EXPECT_EQ(0x66, d.legacy_prefixes.bytes[3]);
    EXPECT_EQ(1, d.legacy_prefixes.size);

    ASSERT_EQ(0, decode(d, {0xf3, 0x6c}));
    EXPECT_EQ(2, d.length);
    EXPECT_TRUE(decoder_has_rep_prefix(d));
    // 2e is a segment prefix: it reaches byte 3 like the others but is not a repeat prefix.
    ASSERT_EQ(0, decode(d, {0x2e, 0x6c}));
    EXPECT_FALSE(decoder_has_rep_prefix(d));

    // The last prefix chooses the variant: 66 after f2 selects the 66 form.
    ASSERT_EQ(0, decode(d, {0xf2, 0x66, 0x0f, 0x10, 0xc1}));
    EXPECT_EQ(0x00108000u, d.attr);
    EXPECT_EQ(0x66, d.legacy_prefixes.bytes[3]);
}

TEST_F(Decoder, VexAndEvexWidthRules) {
    decoded_insn d;
    // EVEX W=1 and three-byte VEX W=1 give 8 in 64-bit mode; the two-byte
    // VEX has no W.
    ASSERT_EQ(0, decode(d, {0x62, 0xf1, 0xfc, 0x48, 0x10, 0xc1}));
    EXPECT_EQ(8, d.operand_size);
    EXPECT_EQ(4, d.vex.size);
    ASSERT_EQ(0, decode(d, {0xc4, 0xe1, 0xf8, 0x10, 0xc1}));
    EXPECT_EQ(8, d.operand_size);
    EXPECT_EQ(3, d.vex.size);
    ASSERT_EQ(0, decode(d, {0xc5, 0xf8, 0x10, 0xc1}));
    EXPECT_EQ(4, d.operand_size);
    EXPECT_EQ(2, d.vex.size);
    // The two-byte form also fills byte 2, with its payload less the top bit: 0xf8 becomes 0x78.
    // Code that reads W, the vector length and the other fields from byte 2 then works for both
    // VEX forms and finds W clear. The size stays 2, as only two bytes were consumed.
    EXPECT_EQ(0x78, d.vex.bytes[2]);
    ASSERT_EQ(0, decode(d, {0xc5, 0x78, 0x10, 0xc1}));
    EXPECT_EQ(0x78, d.vex.bytes[2]);
    // Byte 1 keeps the payload as read, so the register extension bit is still to be had there.
    EXPECT_EQ(0x78, d.vex.bytes[1]);
}

// Where the decoder departs from the opcode tables it was written from,
// to follow the Intel and AMD manuals: lengths in 64-bit mode.
TEST_F(Decoder, LengthsWhereTheManualsOverrideTheTables) {
    struct length_case {
        const char* what;
        bytes code;
        int length;  // -22: refused
    };
    // Many rows carry bytes beyond the expected length on purpose, so that a wrong reading
    // succeeds with another length instead of running out. 0f 20 40 00 must give 3: mod 1 would
    // normally take the 00 as a displacement. In 66 0f 78 c0 01 02 both trailing bytes belong to
    // the instruction, two one-byte immediates after four bytes, which gives 6.
    const length_case cases[] = {
        // f2/f3 before a map-1 opcode without such a form is ignored.
        {"f3 cmove", {0xf3, 0x0f, 0x44, 0xc0}, 4},
        {"f2 cmove with SIB", {0xf2, 0x0f, 0x44, 0x04, 0x24}, 5},
        {"f3 seto (k-mask row)", {0xf3, 0x0f, 0x90, 0xc0}, 4},
        {"f2 setc (k-mask row)", {0xf2, 0x0f, 0x92, 0xc0}, 4},
        {"movntss", {0xf3, 0x0f, 0x2b, 0x00}, 4},
        {"movntsd disp8", {0xf2, 0x0f, 0x2b, 0x40, 0x10}, 5},
        {"f3 pinsrw keeps its immediate", {0xf3, 0x0f, 0xc4, 0xc0, 0x01}, 5},
        {"f3 mmx paddb", {0xf3, 0x0f, 0xfc, 0xc1}, 4},
        // Reserved-hint NOPs and UD0 take a ModRM byte.
        {"nop 0f 19", {0x0f, 0x19, 0x44, 0x24, 0x08}, 5},
        {"nop 0f 1c", {0x0f, 0x1c, 0x00}, 3},
        {"nop 0f 1d", {0x0f, 0x1d, 0x00}, 3},
        {"nop 0f 1e", {0x0f, 0x1e, 0x80, 1, 2, 3, 4}, 7},
        {"ud0", {0x0f, 0xff, 0x00}, 3},
        {"ud0 disp32", {0x0f, 0xff, 0x05, 1, 2, 3, 4}, 7},
        // MOV CR/DR: mod is ignored, no SIB, no displacement.
        {"mov rax, cr0 with mod 1", {0x0f, 0x20, 0x40, 0x00}, 3},
        {"mov rax, dr0 with mod 2", {0x0f, 0x21, 0x80, 0, 0, 0, 0}, 3},
        {"mov cr0, rsp-like rm 4", {0x0f, 0x22, 0x04, 0x24}, 3},
        {"mov dr0, rm 5 mod 0", {0x0f, 0x23, 0x05, 1, 2, 3, 4}, 3},
        {"mov r8, cr8", {0x44, 0x0f, 0x20, 0x40}, 4},
        // AMD's EXTRQ/INSERTQ.
        {"extrq imm", {0x66, 0x0f, 0x78, 0xc0, 0x01, 0x02}, 6},
        {"extrq imm with rex", {0x66, 0x41, 0x0f, 0x78, 0xc0, 0x01, 0x02}, 7},
        {"insertq imm", {0xf2, 0x0f, 0x78, 0xc1, 0x01, 0x02}, 6},
        {"insertq imm with rex", {0xf2, 0x45, 0x0f, 0x78, 0xc1, 0x01, 0x02}, 7},
        {"extrq reg", {0x66, 0x0f, 0x79, 0xc1}, 4},
        {"insertq reg", {0xf2, 0x0f, 0x79, 0xc1}, 4},
        // Unchanged: the VEX and EVEX forms of the same rows, vmread.
        {"vex 0f 78 still refused", {0xc5, 0xf9, 0x78, 0xc0}, -22},
        {"evex 0f 78", {0x62, 0xf1, 0x7d, 0x08, 0x78, 0xc0}, 6},
        {"vmread", {0x0f, 0x78, 0xc0}, 3},
        {"f3 0f 78 still no form", {0xf3, 0x0f, 0x78, 0xc0}, -22},
        {"66 0f 38 78 is no EXTRQ", {0x66, 0x0f, 0x38, 0x78, 0xc0, 0x01, 0x02}, -22},
        {"movss still its own form", {0xf3, 0x0f, 0x10, 0x04, 0x24}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + hex(c.code));
        decoded_insn d;
        const int r = decode(d, c.code);
        // A negative length is the result code itself, so nothing but the return value is
        // compared.
        if (c.length < 0) {
            EXPECT_EQ(c.length, r);
        } else {
            ASSERT_EQ(0, r);
            EXPECT_EQ(c.length, d.length);
        }
    }
    // The r/m of MOV CR/DR with mod 0 and r/m 5 names a register, not RIP.
    const uint8_t mov_cr[] = {0x0f, 0x20, 0x05};
    decoded_insn d;
    // Only reset is called: the query below runs the prefix, opcode and ModRM steps that it needs.
    decoder_reset(d, mov_cr, sizeof mov_cr, 1);
    EXPECT_FALSE(decoder_is_rip_relative(d));
}

// Calls the decoder's steps directly after decoder_reset rather than through
// decoder_decode_buffer. Each step runs whatever must come before it and does nothing when already
// done, so callers may ask in any order.
TEST_F(Decoder, RipRelativeAndLengthHelpers) {
    const uint8_t rip[] = {0x8b, 0x05, 1, 2, 3, 4};
    decoded_insn d;
    decoder_reset(d, rip, sizeof rip, 1);
    EXPECT_TRUE(decoder_is_rip_relative(d));
    // The length is completed from the steps the query above has already run: opcode, ModRM and
    // four displacement bytes make 6.
    EXPECT_EQ(0, decoder_compute_length(d));
    EXPECT_EQ(6, d.length);
    decoder_reset(d, rip, sizeof rip, 0);
    // The same ModRM, mod 0 with r/m 5, is a plain 32-bit address outside 64-bit mode.
    EXPECT_FALSE(decoder_is_rip_relative(d));
    const uint8_t sib[] = {0x8b, 0x04, 0x25, 1, 2, 3, 4};
    decoder_reset(d, sib, sizeof sib, 1);
    // r/m 4 selects a SIB byte, and 0x25 there means neither base nor index. The operand is an
    // absolute address even in 64-bit mode, though its displacement is also four bytes.
    EXPECT_FALSE(decoder_is_rip_relative(d));

    // The steps run alone, each running what it needs before it.
    const uint8_t imm[] = {0x66, 0x81, 0x44, 0x24, 0x08, 0x34, 0x12};
    decoder_reset(d, imm, sizeof imm, 1);
    // The bytes are prefix, opcode, ModRM 0x44, SIB 0x24 and displacement 0x08, then the
    // immediate. The prefix makes that immediate two bytes wide, 34 12, so the whole comes to 7.
    ASSERT_EQ(0, decoder_read_displacement(d));
    EXPECT_TRUE(d.legacy_prefixes.done && d.opcode.done && d.modrm.done && d.sib.done);
    EXPECT_EQ(1, d.displacement.size);
    EXPECT_EQ(0, decoder_immediates_once(d));
    EXPECT_EQ(0x1234, d.immediate1.value);
    EXPECT_EQ(0, decoder_immediates_once(d));  // done: nothing read again
    EXPECT_EQ(0, decoder_compute_length(d));
    EXPECT_EQ(7, d.length);

    // A truncated buffer through the helper.
    decoder_reset(d, imm, 6, 1);
    EXPECT_EQ(-61, decoder_compute_length(d));
    EXPECT_EQ(0, d.length);

    // Opcode wrapper: a prefix failure is reported as -61.
    const uint8_t pfx[] = {0x66};
    decoder_reset(d, pfx, 1, 1);
    EXPECT_EQ(-61, decoder_opcode_once(d));
    decoder_reset(d, rip, sizeof rip, 1);
    EXPECT_EQ(0, decoder_opcode_once(d));
    // The second call returns success without reading again; a further read would make the opcode
    // size 2.
    EXPECT_EQ(0, decoder_opcode_once(d));
    EXPECT_EQ(1, d.opcode.size);
    EXPECT_EQ(0, decoder_prefixes_once(d));

    // The emulation signature's length is kept; mode 2 decodes as 64-bit;
    // REPNE is a repeat prefix too.
    decoded_insn e;
    // The five bytes 0f 0b 6b 76 6d stand before the real instruction, 0f a2, and are counted
    // apart from the legacy prefixes.
    ASSERT_EQ(0, decode(e, {0x0f, 0x0b, 0x6b, 0x76, 0x6d, 0x0f, 0xa2}));
    EXPECT_EQ(5, e.emulate_prefix_len);
    ASSERT_EQ(0, decode(e, {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 2));
    EXPECT_EQ(10, e.length);
    ASSERT_EQ(0, decode(e, {0xf2, 0xae}));
    EXPECT_TRUE(decoder_has_rep_prefix(e));
    // An opcode invalid in 64-bit mode is only that: no immediate is read.
    for (const bytes& code : {bytes{0x9a, 1, 2, 3, 4, 5, 6}, bytes{0xd4, 0x0a}}) {
        ASSERT_EQ(0, decode(e, code)) << hex(code);
        EXPECT_EQ(1, e.length) << hex(code);
        // The attribute is compared as a whole: the immediate flags that 9a has in 32-bit mode
        // must be gone, or its operand would be read.
        EXPECT_EQ(opcode_attr::invalid64, e.attr) << hex(code);
    }
}

// A plain test without the fixture, because the fixture's set-up would fill the very tables that
// have to be empty here.
TEST(DecoderBeforeTables, EscapesFindNoArrayAndVexIsRefused) {
    // Clear the selection tables to the state before set-up.
    std::memset(escape_map_tables, 0, sizeof escape_map_tables);
    std::memset(avx_map_tables, 0, sizeof avx_map_tables);
    std::memset(opcode_group_tables, 0, sizeof opcode_group_tables);
    std::memset(xop_map_tables, 0, sizeof xop_map_tables);
    decoded_insn d;
    // With no escape table the opcode has no attributes, so no ModRM is read and f9 is left over.
    // With the tables in place the same bytes give length 3.
    EXPECT_EQ(0, decode(d, {0x0f, 0x01, 0xf9}));
    EXPECT_EQ(2, d.length);
    EXPECT_EQ(0u, d.attr);
    for (const bytes& b : {bytes{0xc5, 0xf8, 0x77}, bytes{0xc4, 0xe1, 0x78, 0x10, 0xc0},
                           bytes{0x62, 0xf1, 0x7c, 0x48, 0x28, 0xc1},
                           bytes{0x8f, 0xe8, 0x78, 0x85, 0xc0, 0x00}}) {
        // VEX, EVEX and XOP opcodes have no meaning without their map tables, so they are refused
        // instead of being accepted with empty attributes.
        EXPECT_EQ(-22, decode(d, b)) << hex(b);
        EXPECT_EQ(0u, d.attr);
    }
    // One-byte groups without their arrays still decode by the base word.
    EXPECT_EQ(0, decode(d, {0xf6, 0xc0}));
    EXPECT_EQ(2, d.length);
    // Puts the global tables back for whatever runs next in the process. The checks above are all
    // EXPECT, so a failure there still reaches this line. The same opcode now requires its
    // immediate and gives 3.
    decoder_tables_runtime_init();
    EXPECT_EQ(0, decode(d, {0xf6, 0xc0, 0x01}));
    EXPECT_EQ(3, d.length);
}

}  // namespace
