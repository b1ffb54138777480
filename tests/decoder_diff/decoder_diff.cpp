// Differential test: instruction lengths from the decoder against LLVM's
// x86 disassembler, on a large seeded set of generated encodings in 64-bit
// and 32-bit mode.  Wherever both accept an encoding the lengths must be
// equal, except in the families listed below, where the decoder differs
// from hardware or from LLVM by design.  Any other difference fails.
// Encodings that only one side accepts are counted, not compared: the
// decoder measures lengths and accepts reserved forms LLVM rejects, and its
// maps leave out AMD's FMA4 and VPERMIL2 forms (VEX 0f 3a 48-49, 5c-5f,
// 68-6f, 78-7f), which LLVM decodes; "-r" lists them.
//
//   decoder_diff [seed] [count-per-mode]
//   decoder_diff -x 66 0f 38 00 c1     compare one encoding in both modes
//   decoder_diff -r [seed] [count]     also list what only LLVM accepts
#include <llvm-c/Disassembler.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "confidential/insn_decoder.h"

extern "C" {
// LLVMCreateDisasm finds a target only after that target has been registered, so main calls these
// three before it creates a context.
void LLVMInitializeX86TargetInfo(void);
void LLVMInitializeX86TargetMC(void);
void LLVMInitializeX86Disassembler(void);
}

namespace {

// A xorshift generator: the same seed gives the same sequence. The state must not be zero, because
// the three shift steps map zero to itself.
struct rng {
    uint64_t s;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    uint8_t byte() { return static_cast<uint8_t>(next() >> 24); }
    // Takes the bits from 16 up, modulo n, so n must not be 0.
    unsigned below(unsigned n) { return static_cast<unsigned>((next() >> 16) % n); }
};

struct encoding {
    uint8_t b[15];
};

// ---------------------------------------------------------------------------
// Generator: prefixes, opcode maps and prefix forms chosen with weights so
// that every map and form is well covered; the rest of the 15 bytes random.
encoding generate(rng& r, bool x64) {
    // Out of 100, kind gives 8 to plain random bytes, 47 to legacy encodings, 10 to two-byte VEX,
    // 13 to three-byte VEX, 14 to EVEX and 8 to XOP.
    encoding e;
    // All 15 bytes are random before any is chosen, so whatever follows the opcode serves as
    // ModRM, SIB, displacement and immediate without being built by hand.
    for (auto& x : e.b) x = r.byte();
    size_t n = 0;
    auto put = [&](uint8_t x) {
        if (n < 15) e.b[n++] = x;
    };
    static const uint8_t legacy[] = {0x66, 0xf2, 0xf3, 0x67, 0xf0, 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36};
    const unsigned kind = r.below(100);
    if (kind < 8) return e;  // random bytes
    // Legacy prefixes: mostly none or one, sometimes several.
    const unsigned np = r.below(10) < 5 ? 0 : r.below(10) < 7 ? 1 : 1 + r.below(5);
    // Two draws in three take one of the first four entries, the prefixes that change operand
    // size, address size or opcode variant and so can change the length. The others come from the
    // whole list. Repeats are possible and wanted, since both decoders must cope with them.
    for (unsigned i = 0; i < np; ++i) put(legacy[r.below(r.below(3) ? 4 : sizeof legacy)]);
    if (kind < 55) {
        // REX exists in 64-bit mode alone; in 32-bit mode 0x40-0x4f are the one-byte INC and DEC.
        if (x64 && r.below(3) == 0) put(static_cast<uint8_t>(0x40 | r.below(16)));
        switch (r.below(4)) {
        case 0: put(r.byte()); break;
        case 1: put(0x0f); put(r.byte()); break;
        case 2: put(0x0f); put(0x38); put(r.byte()); break;
        default: put(0x0f); put(0x3a); put(r.byte()); break;
        }
        return e;
    }
    // In 32-bit mode 0xc4, 0xc5 and 0x62 are LES, LDS and BOUND unless the top two bits of the
    // next byte are set, so those bits are forced there.
    const uint8_t rxb = x64 ? static_cast<uint8_t>(r.byte() & 0xe0) : 0xe0;
    // Bit 7 is W, bits 6-3 are vvvv and bit 2 is L; the low two bits are left clear for pp.
    const uint8_t wvvvv = static_cast<uint8_t>(r.byte() & 0xfc);
    const uint8_t pp = static_cast<uint8_t>(r.below(4));
    if (kind < 65) {  // two-byte VEX
        put(0xc5);
        // Here bit 7 is R, so W is masked off. Bit 6 is the top bit of vvvv and stays random,
        // which leaves about half of these as LDS in 32-bit mode.
        put(static_cast<uint8_t>((x64 ? (r.byte() & 0x80) : 0x80) | (wvvvv & 0x7c) | pp));
    } else if (kind < 78) {  // three-byte VEX, maps 1-3 and sometimes others
        put(0xc4);
        put(static_cast<uint8_t>(rxb | (r.below(8) ? 1 + r.below(3) : r.below(32))));
        put(static_cast<uint8_t>(wvvvv | pp));
    } else if (kind < 92) {  // EVEX, maps 1-7
        put(0x62);
        // The map sits in bits 0-2: 1 to 6 seven times in eight, otherwise 0 to 7. Bit 3 stays
        // clear.
        put(static_cast<uint8_t>((x64 ? (r.byte() & 0xf0) : 0xf0) | (r.below(8) ? 1 + r.below(6) : r.below(8))));
        put(static_cast<uint8_t>(wvvvv | 0x04 | pp));
        // Bit 3 is V', stored inverted. 32-bit mode has no registers 16-31 to reach with it, so it
        // is held at 1 there.
        put(static_cast<uint8_t>(r.byte() | (x64 ? 0 : 0x08)));
    } else {  // XOP maps 8-10
        put(0x8f);
        // A map field below 8 would make 0x8f the ordinary POP, hence the base of 8. Seven times
        // in eight the result is 8, 9 or 10, otherwise 8 to 31.
        put(static_cast<uint8_t>(rxb | (8 + r.below(r.below(8) ? 3 : 24))));
        put(static_cast<uint8_t>(wvvvv | pp));
    }
    put(r.byte());
    return e;
}

// Writes bytes as "66 0f 38", so a line of the report can be passed back after -x.
std::string hex(const uint8_t* b, size_t n) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(t, sizeof t, "%02x", b[i]);
        if (i) s += ' ';
        s += t;
    }
    return s;
}

// ---------------------------------------------------------------------------
// The families where the decoder and LLVM differ by design.
struct facts {
    // What a family's test may look at. main builds it when both sides accept the encoding and the
    // lengths differ, so the tests can rely on llvm_len being non-zero. It borrows the encoding
    // and the decoded instruction of the current round and must not outlive them.
    const uint8_t* b;
    bool x64;
    const decoded_insn& d;
    size_t llvm_len;
    int ours;
};

// The -1 for a missing byte equals no opcode value, so callers can compare without checking the
// size first.
int opcode_at(const facts& f, int i) { return i < f.d.opcode.size ? f.d.opcode.bytes[i] : -1; }

// esc is the number of escape bytes before the opcode proper: 1 for 0f xx, 2 for 0f 38 xx. The
// range lo to hi applies to the last byte and includes both ends.
bool legacy_escape(const facts& f, int esc, int lo, int hi) {
    if (f.d.vex.size || f.d.rex.size == 2) return false;
    if (f.d.opcode.size != esc + 1) return false;
    const int op = opcode_at(f, esc);
    return op >= lo && op <= hi;
}

int distinct_prefix_count(const facts& f) {
    int n = 0;
    uint8_t seen[16] = {};
    // Looks one byte past the prefixes the decoder counted, to see the one it stopped at. For 66
    // f2 f3 67 f0 with four counted, the fifth byte brings the result to 5.
    for (int i = 0; i < f.d.legacy_prefixes.size + 1 && i < 15; ++i) {
        const uint8_t x = f.b[f.d.emulate_prefix_len + i];
        if (!opcode_attr::is_legacy_prefix(primary_opcode_attrs[x])) break;
        bool rep = false;
        for (int j = 0; j < n; ++j) rep |= seen[j] == x;
        if (!rep) seen[n++] = x;
    }
    return n;
}

// The legacy prefix bytes before the opcode (or before REX/VEX), in order.
std::vector<uint8_t> prefix_bytes(const facts& f) {
    // Goes by the bytes and not by the decoder's count, so repeats are included, as is a prefix
    // the decoder took for the opcode. A REX byte ends the run.
    std::vector<uint8_t> v;
    for (int i = f.d.emulate_prefix_len; i < 15; ++i) {
        if (!opcode_attr::is_legacy_prefix(primary_opcode_attrs[f.b[i]])) break;
        v.push_back(f.b[i]);
    }
    return v;
}

// The mandatory-prefix index hardware uses: the last of f2/f3 when there is
// one, else 0x66 when present.
int hardware_variant_index(const facts& f) {
    int idx = 0;
    for (uint8_t x : prefix_bytes(f)) {
        if (x == 0xf3) idx = 2;
        if (x == 0xf2) idx = 3;
        if (x == 0x66 && idx == 0) idx = 1;
    }
    return idx;
}

bool has_prefix(const facts& f, uint8_t p) {
    for (uint8_t x : prefix_bytes(f))
        if (x == p) return true;
    return false;
}

// Decodes the instruction again with its legacy prefixes replaced by p
// (with `last`, when non-zero, moved to the end) and the same bytes after
// them; true when that length, corrected for the prefix bytes dropped,
// equals LLVM's.
bool same_length_with_prefixes(const facts& f, std::vector<uint8_t> p, uint8_t last) {
    // The caller's p must not be longer than the original run, as the final correction adds
    // old_count - p.size() to the new length.
    const size_t old_count = prefix_bytes(f).size();
    if (last) {
        // Every copy of last goes to the end together, while the others keep their order.
        std::vector<uint8_t> q;
        for (uint8_t x : p)
            if (x != last) q.push_back(x);
        for (uint8_t x : p)
            if (x == last) q.push_back(x);
        p = q;
    }
    uint8_t buf[15];
    size_t n = 0;
    for (int i = 0; i < f.d.emulate_prefix_len; ++i) buf[n++] = f.b[i];
    for (uint8_t x : p) buf[n++] = x;
    // Dropped prefixes leave the buffer shorter than 15 bytes. If the instruction then no longer
    // decodes, the answer is false.
    for (size_t i = f.d.emulate_prefix_len + old_count; i < 15 && n < 15; ++i) buf[n++] = f.b[i];
    decoded_insn d;
    if (decoder_decode_buffer(d, buf, static_cast<int32_t>(n), f.x64 ? 1 : 0) != 0) return false;
    return d.length + (old_count - p.size()) == f.llvm_len;
}

// One known difference. match is a plain function pointer, so the lambdas in the table cannot
// capture anything.
struct family {
    const char* name;
    const char* reason;
    bool (*match)(const facts&);
};

// main takes the first entry that matches and looks no further, so the order decides under which
// name a difference is counted when several would fit.
const family families[] = {
    {"five-or-more-prefixes",
     "at most four distinct legacy prefixes are kept; the fifth is read as the opcode",
     [](const facts& f) {
         return distinct_prefix_count(f) > 4 && opcode_attr::is_legacy_prefix(primary_opcode_attrs[f.d.opcode.bytes[0]]);
     }},
    {"legacy-prefix-after-rex",
     "a REX prefix ends the prefixes, so a legacy prefix after it is read as the opcode",
     [](const facts& f) {
         // In 48 66 90, for example, 0x66 ends up in opcode.bytes[0].
         return f.x64 && f.d.rex.size == 1 && opcode_attr::is_legacy_prefix(primary_opcode_attrs[f.d.opcode.bytes[0]]) &&
                f.d.opcode.size == 1 && !f.d.vex.size;
     }},
    {"rel32-under-66-in-64-bit",
     "near branches and calls keep a 32-bit displacement under 0x66 in 64-bit mode (Intel); LLVM takes AMD's 16-bit form",
     [](const facts& f) {
         if (!f.x64 || !f.d.legacy_prefixes.size || f.d.vex.size) return false;
         const int o0 = opcode_at(f, 0);
         // The gap is exactly two bytes: 66 e8 with a 32-bit displacement is 6 bytes, with a
         // 16-bit one 4. The 0f 80-8f branches give 7 against 5.
         return (o0 == 0xe8 || o0 == 0xe9 || legacy_escape(f, 1, 0x80, 0x8f)) && f.d.length == f.llvm_len + 2;
     }},
    {"empty-prefix-variant",
     "the last legacy prefix (0x66, or f2/f3 beyond map 1) selects a variant of an escaped opcode (or group member) that the maps leave empty; hardware ignores or reserves that prefix",
     [](const facts& f) {
         if (f.d.vex.size || f.d.rex.size == 2 || f.d.opcode.size < 2) return false;
         // An empty entry asks for no ModRM or immediate, so this family can explain a length that
         // is too short but not one that is too long.
         if (f.d.length >= f.llvm_len) return false;
         // bytes[3] holds the last legacy prefix. Index 0 means that it selects no variant.
         const int idx = prefix_variant_index(f.d.legacy_prefixes.bytes[3]);
         if (!idx) return false;
         // The count of escape bytes, shifted into place, names the opcode map for the lookup: 0f
         // 38 xx has size 3, so esc is 2. Index 0 then fetches the entry without a prefix.
         const int esc = f.d.opcode.size - 1;
         const opcode_attr_word base_word = opcode_attr_escape(f.d.opcode.bytes[esc], 0, static_cast<uint32_t>(esc) << opcode_attr::escape_shift);
         if (!(base_word & opcode_attr::variant)) {
             // A group member whose variant is empty leaves the group's
             // base word alone.
             if (!opcode_attr::group_of(base_word) || !f.d.modrm.size) return false;
             // The final attributes equal the base word without its group number, which shows that
             // the group member added nothing.
             if (f.d.attr != (base_word & ~opcode_attr::group_mask)) return false;
             // ModRM bits 3-5 pick the group member: 0xd1 gives 2.
             const int reg = (f.d.modrm.value >> 3) & 7;
             const auto* g = opcode_group_tables[opcode_attr::group_of(base_word)][0];
             if (!g || !(g[reg] & opcode_attr::variant)) return false;
             // The member counts as empty when the whole table for this prefix is absent or when
             // its own entry is 0.
             const auto* gv = opcode_group_tables[opcode_attr::group_of(base_word)][idx];
             return !gv || !gv[reg];
         }
         return f.d.attr == 0 &&
                opcode_attr_escape(f.d.opcode.bytes[esc], idx, static_cast<uint32_t>(esc) << opcode_attr::escape_shift) == 0;
     }},
    {"variant-from-last-prefix",
     "the last legacy prefix alone selects the variant of an escaped opcode; hardware takes f2/f3 over 0x66 wherever they stand (and leaves f2 with f3 undefined)",
     [](const facts& f) {
         if (f.d.vex.size || f.d.opcode.size < 2 || f.d.rex.size == 2) return false;
         // Moving one of the mandatory prefixes present to the end of the
         // prefixes makes the decoder agree with LLVM.
         const std::vector<uint8_t> p = prefix_bytes(f);
         // The prefix that is already last is skipped, as the decoder has used it. With f2 66
         // before the opcode, f2 is tried by decoding 66 f2 instead.
         for (uint8_t chosen : {0x66, 0xf2, 0xf3})
             if (chosen != f.d.legacy_prefixes.bytes[3] && has_prefix(f, chosen) &&
                 same_length_with_prefixes(f, p, chosen))
                 return true;
         return false;
     }},
    {"sse4a-extrq-insertq-memory",
     "66/f2 0f 78 is AMD's EXTRQ/INSERTQ with two immediates; its memory forms are undefined on both vendors, and the decoder reads the immediates there too where LLVM reads a VMREAD",
     [](const facts& f) {
         // The two immediates are one byte each: 66 0f 78 00 is 4 bytes to LLVM and 6 to the
         // decoder. mod 3, the register form, is left out.
         return legacy_escape(f, 1, 0x78, 0x78) && (has_prefix(f, 0x66) || has_prefix(f, 0xf2)) && f.d.modrm.size &&
                (f.d.modrm.value >> 6) != 3 && f.d.length == f.llvm_len + 2;
     }},
    {"no-form-without-prefix",
     "the maps hold no form of this escaped opcode without a mandatory prefix (hardware raises #UD); LLVM decodes it as a prefixed form",
     [](const facts& f) {
         // An attribute word holding the variant flag and nothing else marks an opcode that has
         // prefixed forms alone.
         return !f.d.vex.size && f.d.opcode.size >= 2 && f.d.attr == opcode_attr::variant &&
                prefix_variant_index(f.d.legacy_prefixes.bytes[3]) == 0;
     }},
    {"xop-in-32-bit-needs-top-bits",
     "in 32-bit mode 0x8f starts an XOP prefix only when the top two bits of the next byte are set, as for VEX; LLVM takes any non-zero reg field",
     [](const facts& f) {
         // The decoder has read a POP with the next byte as ModRM. The XOP map's bits 3 and 4 fall
         // into the reg field, so a map of 8 or more makes reg non-zero.
         return !f.x64 && !f.d.vex.size && f.d.opcode.bytes[0] == 0x8f && f.d.modrm.size &&
                ((f.d.modrm.value >> 3) & 7) != 0;
     }},
    {"66-before-xop",
     "0x66 before an XOP prefix (reserved by hardware) leaves the 32-bit immediate whole; LLVM shortens it",
     [](const facts& f) {
         return f.d.vex.size == 3 && f.d.vex.bytes[0] == 0x8f && has_prefix(f, 0x66) &&
                f.d.length == f.llvm_len + 2;
     }},
    {"llvm-lone-prefix",
     "LLVM returns prefixes (lock, rep, HLE hints before an opcode they do not apply to) as an instruction of their own",
     [](const facts& f) {
         // Matches when every byte LLVM consumed is a prefix.
         for (size_t i = 0; i < f.llvm_len; ++i)
             if (!opcode_attr::is_legacy_prefix(primary_opcode_attrs[f.b[i]])) return false;
         return true;
     }},
    {"llvm-drops-66-beside-f2-f3",
     "LLVM ignores the 0x66 operand-size override when f2 or f3 is also present; hardware applies it",
     [](const facts& f) {
         // For 66 f2 c7 00 the decoder counts a 16-bit immediate, 6 bytes in all. Without 0x66 it
         // finds f2 c7 00 and a 32-bit immediate, 7 bytes; the dropped byte makes 8, which is
         // LLVM's length.
         if (!has_prefix(f, 0x66) || !(has_prefix(f, 0xf2) || has_prefix(f, 0xf3))) return false;
         std::vector<uint8_t> p;
         for (uint8_t x : prefix_bytes(f))
             if (x != 0x66) p.push_back(x);
         return same_length_with_prefixes(f, p, 0);
     }},
};

}  // namespace

int main(int argc, char** argv) {
    uint64_t seed = 0x5eed1234abcdULL;
    long per_mode = 2000000;
    int pos = 0;
    bool show_refused = false;
    std::vector<uint8_t> probe;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "-r")) {
            show_refused = true;  // list what LLVM accepts and the decoder does not
        } else if (!strcmp(argv[i], "-x")) {
            // Takes all remaining arguments as hexadecimal bytes, so options must come before -x.
            for (++i; i < argc; ++i) probe.push_back(static_cast<uint8_t>(strtoul(argv[i], nullptr, 16)));
        } else if (pos++ == 0) {
            // Base 0 accepts the 0x form in which the last line of a run prints the seed.
            seed = strtoull(argv[i], nullptr, 0);
        } else {
            per_mode = strtol(argv[i], nullptr, 0);
        }
    }
    LLVMInitializeX86TargetInfo();
    LLVMInitializeX86TargetMC();
    LLVMInitializeX86Disassembler();
    // Must run before the first decode; the families read the group tables directly as well.
    decoder_tables_runtime_init();

    if (!probe.empty()) {
        for (int x64 = 1; x64 >= 0; --x64) {
            LLVMDisasmContextRef dc = LLVMCreateDisasm(x64 ? "x86_64-unknown-linux-gnu" : "i386-unknown-linux-gnu",
                                                       nullptr, 0, nullptr, nullptr);
            char text[256] = "";
            uint8_t buf[15] = {};
            memcpy(buf, probe.data(), probe.size() < 15 ? probe.size() : 15);
            const size_t theirs = LLVMDisasmInstruction(dc, buf, probe.size(), 0, text, sizeof text);
            decoded_insn d;
            const int ours = decoder_decode_buffer(d, buf, static_cast<int32_t>(probe.size()), x64);
            printf("%s-bit: ours %d length %d attr %#x, LLVM length %zu%s\n", x64 ? "64" : "32", ours,
                   d.length, d.attr, theirs, text);
            LLVMDisasmDispose(dc);
        }
        // The status is 0 whether the lengths agree or not: -x shows both results and leaves the
        // verdict to the reader.
        return 0;
    }

    int failures = 0;
    for (int x64 = 1; x64 >= 0; --x64) {
        LLVMDisasmContextRef dc = LLVMCreateDisasm(x64 ? "x86_64-unknown-linux-gnu" : "i386-unknown-linux-gnu",
                                                   nullptr, 0, nullptr, nullptr);
        if (!dc) {
            fprintf(stderr, "cannot create the LLVM disassembler\n");
            return 2;
        }
        // The XOR gives the two modes different sequences from one seed.
        rng r{seed ^ (x64 ? 0x6464ULL : 0x3232ULL)};
        long both = 0, equal = 0, only_ours = 0, only_llvm = 0;
        std::map<std::string, long> by_family, by_form;
        std::map<std::string, std::vector<std::string>> refused;
        std::map<std::string, std::vector<std::string>> unexplained;
        char text[256];
        for (long i = 0; i < per_mode; ++i) {
            encoding e = generate(r, x64);
            decoded_insn d;
            const int ours = decoder_decode_buffer(d, e.b, 15, x64 ? 1 : 0);
            const size_t theirs = LLVMDisasmInstruction(dc, e.b, 15, 0, text, sizeof text);
            // LLVM reports a refusal as length 0. Encodings that both refuse go uncounted, so the
            // printed figures can add up to less than per_mode.
            if (ours != 0 && theirs == 0) continue;
            if (ours != 0) {
                ++only_llvm;
                if (show_refused) {
                    char key[64];
                    snprintf(key, sizeof key, "%d v%d r%d op %s", ours, d.vex.size, d.rex.size,
                             hex(d.opcode.bytes, d.opcode.size).c_str());
                    auto& list = refused[key];
                    list.push_back(hex(e.b, 15) + "  " + text);
                }
                continue;
            }
            if (theirs == 0) {
                ++only_ours;
                continue;
            }
            ++both;
            // The vex field also holds EVEX and XOP prefixes, told apart by their first byte. This
            // counts before the lengths are compared, so it shows how well each form is covered.
            ++by_form[d.vex.size ? (d.vex.bytes[0] == 0xc5 ? "VEX2" : d.vex.bytes[0] == 0xc4 ? "VEX3" : d.vex.bytes[0] == 0x62 ? "EVEX" : "XOP") : "legacy"];
            if (d.length == theirs) {
                ++equal;
                continue;
            }
            const facts f{e.b, x64 != 0, d, theirs, ours};
            const family* hit = nullptr;
            for (const family& fam : families)
                if (fam.match(f)) {
                    hit = &fam;
                    break;
                }
            if (hit) {
                ++by_family[hit->name];
                continue;
            }
            char key[64];
            snprintf(key, sizeof key, "v%d r%d op %s", d.vex.size, d.rex.size,
                     hex(d.opcode.bytes, d.opcode.size).c_str());
            auto& list = unexplained[key];
            // Three samples per key are kept as text. Later ones add an empty string, so that the
            // list's size stays the true count without storing every line.
            if (list.size() < 3)
                list.push_back(hex(e.b, 15) + "  ours " + std::to_string(d.length) + " llvm " +
                               std::to_string(theirs) + " " + text);
            else
                list.push_back("");
        }
        LLVMDisasmDispose(dc);
        printf("%s-bit: %ld encodings, both accept %ld, equal %ld, only ours %ld, only LLVM %ld\n",
               x64 ? "64" : "32", per_mode, both, equal, only_ours, only_llvm);
        for (auto& [name, count] : by_form) printf("  compared %-8s %ld\n", name.c_str(), count);
        for (auto& [key, list] : refused)
            printf("  refused %s (%zu): %s\n", key.c_str(), list.size(), list[0].c_str());
        for (auto& [name, count] : by_family) printf("  by design %-28s %ld\n", name.c_str(), count);
        for (auto& [key, list] : unexplained) {
            // Adds every unexplained encoding, not every key, over both modes; a single one makes
            // the run exit with 1. Status 2 is kept for a disassembler that could not be created.
            failures += static_cast<int>(list.size());
            printf("  UNEXPLAINED %s (%zu)\n", key.c_str(), list.size());
            for (size_t i = 0; i < list.size() && i < 3; ++i)
                if (!list[i].empty()) printf("    %s\n", list[i].c_str());
        }
    }
    if (failures) {
        printf("%d unexplained differences (seed %#llx)\n", failures, static_cast<unsigned long long>(seed));
        return 1;
    }
    printf("no unexplained differences (seed %#llx)\n", static_cast<unsigned long long>(seed));
    return 0;
}
