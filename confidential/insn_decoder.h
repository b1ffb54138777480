// Decoder of one x86 instruction (at most 15 bytes) into its parts: legacy
// prefixes, a hypervisor emulation signature, REX/REX2, VEX/EVEX/XOP,
// opcode with its attribute word, ModRM, SIB, displacement, immediates,
// operand and address size and total length.  It allocates nothing, keeps
// no state apart from the opcode selection tables and never reads outside
// the buffer it is given.
//
// Results: 0, -22 (opcode refused in its prefix context, or the record is
// incomplete) or -61 (the bytes ran out, or an immediate has no form for
// the operand size).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "confidential/opcode_maps.h"

constexpr int insn_max_length = 15;
constexpr int insn_error_invalid = -22;
constexpr int insn_error_no_data = -61;

struct decoded_part {
    union {
        int32_t value;
        uint8_t bytes[4];  // little-endian: bytes[0] is the lowest
    };
    uint8_t done;  // the step that fills this part has run
    uint8_t size;  // instruction bytes the part occupies; 0 = absent
};

struct decoded_insn {
    decoded_part legacy_prefixes;
    decoded_part rex;
    decoded_part vex;
    decoded_part opcode;
    decoded_part modrm;
    decoded_part sib;
    decoded_part displacement;
    decoded_part immediate1;
    decoded_part immediate2;
    int32_t emulate_prefix_len;
    opcode_attr_word attr;
    uint8_t operand_size;
    uint8_t address_size;
    uint8_t length;
    uint8_t is_64bit;
    const uint8_t* buf_start;
    const uint8_t* buf_end;  // one past the last readable byte
    const uint8_t* cursor;
};

// Resets the record and decodes one instruction; mode 1 or 2 is 64-bit,
// anything else 32-bit.
int decoder_decode_buffer(decoded_insn& insn, const uint8_t* buf, int32_t buf_len, int32_t mode);

// The reset alone: is_64bit takes the flag's low byte; address_size is 8
// when the flag is non-zero, else 4.
void decoder_reset(decoded_insn& insn, const uint8_t* buf, int32_t buf_len, int32_t is_64bit);

// The steps.  ModRM, SIB and displacement return 0 at once when done and
// run the earlier steps that are not done.  The opcode step expects the
// prefix step done, the immediate step the displacement step.
int decoder_read_prefixes(decoded_insn& insn);
int decoder_read_opcode(decoded_insn& insn);
int decoder_read_modrm(decoded_insn& insn);
int decoder_read_sib(decoded_insn& insn);
int decoder_read_displacement(decoded_insn& insn);
int decoder_read_immediates(decoded_insn& insn);

// Wrappers that run a step only when its part is not done.
int decoder_prefixes_once(decoded_insn& insn);
int decoder_opcode_once(decoded_insn& insn);
int decoder_immediates_once(decoded_insn& insn);

bool decoder_is_rip_relative(decoded_insn& insn);
int decoder_compute_length(decoded_insn& insn);
bool decoder_has_rep_prefix(decoded_insn& insn);
