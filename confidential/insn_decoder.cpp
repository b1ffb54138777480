// x86 instruction decoder: one instruction of at most 15 bytes, decoded in
// steps that each run the steps before them when those have not run.
#include "confidential/insn_decoder.h"

#include "libc.h"

namespace {

using namespace opcode_attr;

// UD2 followed by "xen" or "kvm": a hypervisor's request to emulate the
// instruction that follows.  Not a prefix of the instruction itself.
constexpr uint8_t hypervisor_emulate_prefixes[2][5] = {
    {0x0f, 0x0b, 0x78, 0x65, 0x6e},
    {0x0f, 0x0b, 0x6b, 0x76, 0x6d},
};

// Steps return 0 or one of these two. err_inval means a refused or incompletely decoded
// instruction; err_nodata means that the bytes ran out or that an operand has a size the reader
// does not take.
constexpr int err_inval = insn_error_invalid;
constexpr int err_nodata = insn_error_no_data;

inline bool can_read(const decoded_insn& insn, long n) {
    // Compares the bytes left instead of advancing the cursor, so no pointer beyond the buffer is
    // formed.
    return insn.buf_end - insn.cursor >= n;
}

// Little-endian value of n (1, 2 or 4) bytes at the cursor, 1- and 2-byte
// values sign-extended; the caller has checked that they exist.
inline int32_t peek_value(const decoded_insn& insn, int n) {
    const uint8_t* p = insn.cursor;
    if (n == 1) return static_cast<int8_t>(p[0]);
    if (n == 2) return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

// Reads n bytes into a part (size n).  -61 when they are not all there.
inline int read_part(decoded_insn& insn, decoded_part& part, int n) {
    // On failure neither the part nor the cursor changes. Success does not set done; that is left
    // to the step that called.
    if (!can_read(insn, n)) return err_nodata;
    part.value = peek_value(insn, n);
    part.size = static_cast<uint8_t>(n);
    insn.cursor += n;
    return 0;
}

// Reads an immediate of n bytes: 2 or 4 into immediate1, 8 as two 4-byte
// halves, the low one in immediate1 and the high one in immediate2.  -61
// for any other size.
inline int read_sized(decoded_insn& insn, int n) {
    if (n == 2 || n == 4) return read_part(insn, insn.immediate1, n);
    if (n != 8) return err_nodata;
    const int r = read_part(insn, insn.immediate1, 4);
    return r ? r : read_part(insn, insn.immediate2, 4);
}

// Used for the far selector, where sign extension would be wrong: ff ff must read as 65535, not
// -1.
inline int read_zero_extended16(decoded_insn& insn, decoded_part& part) {
    if (!can_read(insn, 2)) return err_nodata;
    part.value = insn.cursor[0] | (insn.cursor[1] << 8);
    part.size = 2;
    insn.cursor += 2;
    return 0;
}

// The prefix step stores only bytes and this reads value, so the two must share storage. The first
// byte of such a prefix is never zero.
inline bool has_vex(const decoded_insn& insn) { return insn.vex.value != 0; }

inline bool vex_is_xop(const decoded_insn& insn) {
    return prefix_kind_of(primary_opcode_attrs[insn.vex.bytes[0]]) == kind_xop;
}

// The pp field of a VEX, EVEX or XOP prefix.
inline int vex_pp(const decoded_insn& insn) {
    // The two-byte form carries pp in its second byte, the longer forms in their third.
    return insn.vex.size == 2 ? (insn.vex.bytes[1] & 3) : (insn.vex.bytes[2] & 3);
}

inline int last_prefix_index(const decoded_insn& insn) {
    // Relies on the prefix step leaving the last prefix in byte 3, since that one selects the
    // opcode's variant.
    return prefix_variant_index(insn.legacy_prefixes.bytes[3]);
}

inline int refuse(decoded_insn& insn) {
    // Drops the attributes so that nothing acts on a refused opcode; callers return at once,
    // leaving their own done flag unset.
    insn.attr = 0;
    return err_inval;
}

}  // namespace

void decoder_reset(decoded_insn& insn, const uint8_t* buf, int32_t buf_len, int32_t is_64bit) {
    // An x86 instruction has at most 15 bytes, so a longer buffer must not let one decode further.
    // A negative length becomes an empty buffer.
    if (buf_len > insn_max_length) buf_len = insn_max_length;
    if (buf_len < 0) buf_len = 0;
    insn = decoded_insn{};
    insn.buf_start = buf;
    insn.cursor = buf;
    insn.buf_end = buf + buf_len;
    insn.is_64bit = static_cast<uint8_t>(is_64bit & 0xff);
    insn.operand_size = 4;
    insn.address_size = is_64bit ? 8 : 4;
}

int decoder_read_prefixes(decoded_insn& insn) {
    // Hypervisor emulation signature.
    if (can_read(insn, 5)) {
        for (const auto& sig : hypervisor_emulate_prefixes) {
            if (memcmp(insn.cursor, sig, sizeof sig) == 0) {
                // buf_start stays where it is, so these five bytes count towards the length and
                // towards the 15-byte limit.
                insn.cursor += 5;
                insn.emulate_prefix_len = 5;
                break;
            }
        }
    }

    // Legacy prefixes: at most four distinct bytes are stored; repeats are
    // counted but neither stored nor toggling the sizes again.
    decoded_part& lp = insn.legacy_prefixes;
    uint8_t last = 0;
    int stored = 0;
    if (!can_read(insn, 1)) return err_nodata;
    uint8_t b = *insn.cursor;
    while (is_legacy_prefix(primary_opcode_attrs[b])) {
        bool repeat = false;
        for (int i = 0; i < stored; ++i)
            if (lp.bytes[i] == b) repeat = true;
        if (!repeat) {
            // A fifth distinct prefix ends the loop with the cursor still on it, so the opcode
            // step reads it as the opcode.
            if (stored == 4) break;
            lp.bytes[stored++] = b;
            const uint32_t kind = prefix_kind_of(primary_opcode_attrs[b]);
            // XOR switches between the two sizes a mode offers: 8 ^ 12 is 4 in 64-bit mode, 4 ^ 6
            // is 2 otherwise. The operand size goes from 4 to 2 in the same way.
            if (kind == kind_addrsize)
                insn.address_size ^= insn.is_64bit ? 12 : 6;
            else if (kind == kind_opsize)
                insn.operand_size ^= 6;
        }
        lp.size++;
        insn.cursor++;
        last = b;
        if (!can_read(insn, 1)) return err_nodata;
        b = *insn.cursor;
    }

    // Byte 3 always holds the last prefix consumed.
    if (last && last != lp.bytes[3]) {
        // With fewer than four stored, the last prefix is simply copied here: 66 f3 becomes 66 f3
        // 00 f3. With four stored and an earlier one repeated last, the two trade places: 66 f3 2e
        // 67 66 becomes 67 f3 2e 66.
        const uint8_t old = lp.bytes[3];
        if (old)
            for (int i = 0; i < 4; ++i)
                if (lp.bytes[i] == last) lp.bytes[i] = old;
        lp.bytes[3] = last;
    }

    if (insn.is_64bit) {
        // The loop above has made sure that a byte is left at the cursor. Outside 64-bit mode the
        // REX values are ordinary opcodes, hence the mode test.
        b = *insn.cursor;
        const uint32_t kind = prefix_kind_of(primary_opcode_attrs[b]);
        if (kind == kind_rex) {
            insn.rex.bytes[0] = b;
            insn.rex.size = 1;
            insn.cursor++;
            // Assigned after the legacy prefixes have been handled, so REX.W wins over 66: 66 48
            // gives 8, not 2.
            if (b & 0x08) insn.operand_size = 8;
            insn.rex.done = 1;
            if (!can_read(insn, 1)) return err_nodata;
            goto finish;  // no VEX, EVEX or XOP after REX
        }
        if (kind == kind_rex2) {
            if (!can_read(insn, 2)) return err_nodata;
            insn.rex.bytes[0] = b;
            insn.rex.bytes[1] = insn.cursor[1];
            insn.rex.size = 2;
            insn.cursor += 2;
            // Bit 3 of the second byte is W. Bit 7 selects the opcode map and is left for the
            // opcode step.
            if (insn.rex.bytes[1] & 0x08) insn.operand_size = 8;
            insn.rex.done = 1;
            goto finish;
        }
        insn.rex.done = 1;
    } else {
        insn.rex.done = 1;
        if (!can_read(insn, 1)) return err_nodata;
    }

    {
        // The enclosing block keeps these initialised variables out of the path of goto finish,
        // which C++ would otherwise reject.
        b = *insn.cursor;
        const uint32_t kind = prefix_kind_of(primary_opcode_attrs[b]);
        if (kind == kind_vex2 || kind == kind_vex3 || kind == kind_evex || kind == kind_xop) {
            if (!can_read(insn, 2)) return err_nodata;
            const uint8_t b2 = insn.cursor[1];
            // Outside 64-bit mode the VEX and EVEX lead bytes are also LDS, LES and BOUND, which
            // need a memory operand. Top bits 11 would name a register, so c5 f8 is a prefix and
            // c5 06 is LDS.
            bool is_prefix = insn.is_64bit || (b2 & 0xc0) == 0xc0;
            if (kind == kind_xop && (b2 & 0x38) == 0) is_prefix = false;  // POP Ev
            if (is_prefix) {
                decoded_part& v = insn.vex;
                if (kind == kind_evex) {
                    if (!can_read(insn, 4)) return err_nodata;
                    v.bytes[0] = b;
                    v.bytes[1] = b2;
                    v.bytes[2] = insn.cursor[2];
                    v.bytes[3] = insn.cursor[3];
                    v.size = 4;
                    insn.cursor += 4;
                    // W is bit 7 of the third byte, as it is in the three-byte forms below.
                    if (insn.is_64bit && (v.bytes[2] & 0x80)) insn.operand_size = 8;
                } else if (kind == kind_vex3 || kind == kind_xop) {
                    if (!can_read(insn, 3)) return err_nodata;
                    v.bytes[0] = b;
                    v.bytes[1] = b2;
                    v.bytes[2] = insn.cursor[2];
                    v.size = 3;
                    insn.cursor += 3;
                    if (insn.is_64bit && (v.bytes[2] & 0x80)) insn.operand_size = 8;
                } else {
                    v.bytes[0] = b;
                    v.bytes[1] = b2;
                    // Puts pp where the longer forms keep it. Bit 7 is masked off because here it
                    // is not W, and readers of byte 2 would take it for W.
                    v.bytes[2] = b2 & 0x7f;
                    v.size = 2;
                    insn.cursor += 2;
                }
            }
        }
    }

finish:
    // Set even when no such prefix was found: done means looked for, not present.
    insn.vex.done = 1;
    lp.done = 1;
    return 0;
}

int decoder_read_opcode(decoded_insn& insn) {
    decoded_part& op = insn.opcode;
    if (!can_read(insn, 1)) return err_nodata;
    // From here the attributes come from one of three places: the map named by a VEX, EVEX or XOP
    // prefix, the map bit of REX2, or the escape bytes of a legacy opcode.
    const uint8_t first = *insn.cursor++;
    op.bytes[0] = first;
    op.size = 1;

    if (has_vex(insn)) {
        if (vex_is_xop(insn)) {
            // An XOP prefix is always three bytes (read as such above).
            insn.attr = opcode_attr_xop_map(first, insn.vex.bytes[1] & 0x1f);
            if (!(insn.attr & vex_ok)) return refuse(insn);
            op.done = 1;
            return 0;
        }
        int map, pp;
        if (insn.vex.size == 2) {
            // The two-byte form has no map field and implies the 0f map: c5 f8 77 is opcode 77 in
            // map 1 with pp 0.
            map = 1;
            pp = insn.vex.bytes[1] & 3;
        } else if (insn.vex.size == 3) {
            map = insn.vex.bytes[1] & 0x1f;
            pp = insn.vex.bytes[2] & 3;
        } else {
            map = insn.vex.bytes[1] & 7;
            pp = insn.vex.bytes[2] & 3;
        }
        insn.attr = opcode_attr_avx_map(first, map, pp);
        const bool w = insn.vex.size > 2 && (insn.vex.bytes[2] & 0x80);
        // With W clear and pp 1, which stands for a 66 prefix, these opcodes work on 16-bit
        // operands.
        if ((insn.attr & evex_scalable) && !w && pp == 1) insn.operand_size = 2;
        if ((insn.attr & evex_only) && insn.vex.size != 4) return refuse(insn);
        // A group entry passes without vex_ok, because only ModRM can tell which member is meant;
        // decoder_read_modrm makes the check then.
        if (!(insn.attr & (vex_ok | group_mask))) return refuse(insn);
        op.done = 1;
        return 0;
    }

    if (insn.rex.size == 2) {
        // The map bit replaces the 0f byte, so the opcode remains one byte long and the escape is
        // passed in by hand.
        if (insn.rex.bytes[1] & 0x80)
            insn.attr = opcode_attr_escape(first, last_prefix_index(insn), 1u << escape_shift);
        else
            insn.attr = primary_opcode_attrs[first];
        op.done = 1;
        return 0;
    }

    insn.attr = primary_opcode_attrs[first];
    if (insn.is_64bit && (insn.attr & invalid64)) {
        // Still succeeds, but with the attributes cut down to this flag, so the later steps read
        // no ModRM byte and no immediate.
        insn.attr = invalid64;
        op.done = 1;
        return 0;
    }
    // Each escape byte leads to another table: 0f 38 f0 goes round twice and leaves an opcode of
    // size 3.
    while (insn.attr & escape_mask) {
        if (!can_read(insn, 1)) return err_nodata;
        const uint8_t next = *insn.cursor++;
        op.bytes[op.size++] = next;
        insn.attr = opcode_attr_escape(next, last_prefix_index(insn), insn.attr);
    }
    // Without a VEX or EVEX prefix, an opcode that exists only in those forms is not an
    // instruction.
    if (insn.attr & (vex_only | evex_only)) return refuse(insn);
    op.done = 1;
    return 0;
}

int decoder_read_modrm(decoded_insn& insn) {
    if (insn.modrm.done) return 0;
    const int r = decoder_opcode_once(insn);
    if (r) return r;
    if (insn.attr & modrm) {
        if (!can_read(insn, 1)) return err_nodata;
        const uint8_t m = *insn.cursor++;
        insn.modrm.value = m;
        insn.modrm.size = 1;
        if (insn.attr & group_mask) {
            const int idx = has_vex(insn) ? vex_pp(insn) : last_prefix_index(insn);
            // A group shares one opcode among several instructions, told apart by ModRM, so the
            // final attributes are known only now. The immediate step depends on them.
            insn.attr = opcode_attr_group(m, idx, insn.attr);
            if (has_vex(insn) && !(insn.attr & vex_ok)) return refuse(insn);
        }
    }
    // Comes after the group lookup, which may bring in this flag, and before the immediate step,
    // which sizes its field by operand_size.
    if (insn.is_64bit && (insn.attr & force64)) insn.operand_size = 8;
    insn.modrm.done = 1;
    return 0;
}

namespace {

// MOV to or from a control or debug register (0f 20-23) ignores ModRM.mod:
// its r/m field always names a general register, so no SIB byte and no
// displacement follow, whatever mod says (Intel and AMD manuals).  A
// deliberate difference from reading the ModRM byte by the general rule.
// Only the legacy 0f escape gives a two-byte opcode: VEX, EVEX and REX2
// forms hold the map in their prefix and a one-byte opcode.
bool modrm_names_register_only(const decoded_insn& insn) {
    return insn.opcode.size == 2 && insn.opcode.bytes[0] == 0x0f && insn.opcode.bytes[1] >= 0x20 &&
           insn.opcode.bytes[1] <= 0x23;
}

// ModRM.mod as addressing reads it.
int effective_mod(const decoded_insn& insn) {
    return modrm_names_register_only(insn) ? 3 : (static_cast<uint8_t>(insn.modrm.value) >> 6);
}

}  // namespace

int decoder_read_sib(decoded_insn& insn) {
    if (insn.sib.done) return 0;
    const int r = decoder_read_modrm(insn);
    if (r) return r;
    // 16-bit addressing has no SIB byte. Otherwise r/m 4 with a memory mod announces one: in 8b 44
    // 24 08, ModRM 44 is followed by SIB 24.
    if (insn.modrm.size && insn.address_size != 2) {
        const uint8_t m = static_cast<uint8_t>(insn.modrm.value);
        if (effective_mod(insn) != 3 && (m & 7) == 4) {
            if (!can_read(insn, 1)) return err_nodata;
            insn.sib.value = *insn.cursor++;
            insn.sib.size = 1;
        }
    }
    insn.sib.done = 1;
    return 0;
}

int decoder_read_displacement(decoded_insn& insn) {
    if (insn.displacement.done) return 0;
    const int r = decoder_read_sib(insn);
    if (r) return r;
    if (insn.modrm.size) {
        const uint8_t m = static_cast<uint8_t>(insn.modrm.value);
        const int mod = effective_mod(insn), rm = m & 7;
        // Without a SIB byte the base counts as 0, so the test for base 5 below cannot match by
        // accident.
        const int base = insn.sib.size ? (insn.sib.value & 7) : 0;
        int n = 0;
        if (mod == 1)
            n = 1;
        else if (mod == 3)
            n = 0;
        else if (insn.address_size == 2)
            n = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
        else
            n = (mod == 2 || (mod == 0 && rm == 5) || (mod == 0 && base == 5)) ? 4 : 0;
        // Two cases with mod 0 still take 4 bytes: r/m 5, and a SIB byte with base 5. In 8b 04 25,
        // SIB 25 has base 5, so a 32-bit displacement follows.
        if (n) {
            const int r = read_part(insn, insn.displacement, n);
            if (r) return r;
        }
    }
    insn.displacement.done = 1;
    return 0;
}

int decoder_read_immediates(decoded_insn& insn) {
    int r = 0;
    const uint32_t a = insn.attr;
    // The operand is a bare address, so its size follows the address size, not the operand size: 8
    // bytes by default in 64-bit mode, split over both immediates.
    if (a & moffset) {
        r = read_sized(insn, insn.address_size);
        if (r) return r;
        insn.immediate2.done = 1;
        insn.immediate1.done = 1;
        return 0;
    }
    const uint32_t kind = imm_of(a);
    if (kind == imm_none) {
        insn.immediate1.done = 1;
        return 0;
    }
    switch (kind) {
    case imm_byte: r = read_part(insn, insn.immediate1, 1); break;
    case imm_word: r = read_part(insn, insn.immediate1, 2); break;
    case imm_dword: r = read_part(insn, insn.immediate1, 4); break;
    case imm_qword:
        r = read_sized(insn, 8);
        if (!r) insn.immediate2.done = 1;
        break;
    case imm_far:
        // A 16- or 32-bit offset, then the 16-bit selector.
        r = insn.operand_size == 8 ? err_nodata : read_sized(insn, insn.operand_size);
        if (!r) r = read_zero_extended16(insn, insn.immediate2);
        if (!r) insn.immediate2.done = 1;
        break;
    case imm_z:
        // At most 4 bytes: a 64-bit operand takes a 32-bit immediate.
        r = read_sized(insn, insn.operand_size == 8 ? 4 : insn.operand_size);
        break;
    default:  // imm_v
        // Unlike imm_z, this takes the full operand size, so 48 b8 is followed by 8 bytes.
        r = read_sized(insn, insn.operand_size);
        if (!r) insn.immediate2.done = 1;
        break;
    }
    if (r) return r;
    if (a & second_imm) {
        // For instructions with two immediates, such as ENTER with a 16-bit and then an 8-bit one.
        // The first has been read by now, so the cursor stands on the second.
        r = read_part(insn, insn.immediate2, 1);
        if (r) return r;
        insn.immediate2.done = 1;
    }
    insn.immediate1.done = 1;
    return 0;
}

int decoder_prefixes_once(decoded_insn& insn) {
    if (insn.legacy_prefixes.done) return 0;
    return decoder_read_prefixes(insn);
}

int decoder_opcode_once(decoded_insn& insn) {
    if (insn.opcode.done) return 0;
    // Any prefix failure is reported as missing data.
    if (!insn.legacy_prefixes.done && decoder_read_prefixes(insn)) return err_nodata;
    return decoder_read_opcode(insn);
}

int decoder_immediates_once(decoded_insn& insn) {
    if (insn.immediate1.done) return 0;
    // The displacement step pulls in SIB, ModRM, opcode and prefixes in turn, so the cursor then
    // stands at the immediate.
    const int r = decoder_read_displacement(insn);
    if (r) return r;
    return decoder_read_immediates(insn);
}

int decoder_decode_buffer(decoded_insn& insn, const uint8_t* buf, int32_t buf_len, int32_t mode) {
    // Modes 1 and 2 decode as 64-bit, any other value as 32-bit.
    decoder_reset(insn, buf, buf_len, (mode == 1 || mode == 2) ? 1 : 0);
    const int r = decoder_compute_length(insn);
    if (r) return r;
    // A length alone is not enough: success also requires that each of these parts was completed.
    if (!insn.opcode.done || !insn.modrm.done || !insn.sib.done || !insn.displacement.done ||
        !insn.immediate1.done)
        return err_inval;
    return 0;
}

bool decoder_is_rip_relative(decoded_insn& insn) {
    if (!insn.is_64bit) return false;
    if (decoder_read_modrm(insn)) return false;
    // In 64-bit mode, mod 0 with r/m 5 means relative to RIP, as in 48 8b 05; in 32-bit mode the
    // same bits give an absolute address. effective_mod keeps control and debug register moves
    // out.
    return insn.modrm.size && effective_mod(insn) == 0 && (insn.modrm.value & 7) == 5;
}

int decoder_compute_length(decoded_insn& insn) {
    // Zero stands for not yet computed; a decoded instruction has at least one byte.
    if (insn.length) return 0;
    const int r = decoder_read_displacement(insn);
    if (r) return r;
    // Any failure here becomes err_nodata, whereas errors from the earlier steps are passed on as
    // they are.
    if (!insn.immediate1.done && decoder_read_immediates(insn)) return err_nodata;
    // Counts everything consumed, prefixes included: 48 8b 44 24 08 gives 5.
    insn.length = static_cast<uint8_t>(insn.cursor - insn.buf_start);
    return 0;
}

bool decoder_has_rep_prefix(decoded_insn& insn) {
    // The result is ignored on purpose: prefixes stored before the bytes ran out are still
    // examined.
    if (!insn.legacy_prefixes.done) decoder_read_prefixes(insn);
    for (int i = 0; i < 4; ++i) {
        const uint8_t b = insn.legacy_prefixes.bytes[i];
        // Prefixes fill the array from the front and byte 3 only repeats one of them when there
        // are gaps, so stopping at the first zero misses none.
        if (!b) break;
        if (b == 0xf2 || b == 0xf3) return true;
    }
    return false;
}
