// The processor check: long mode and the basic features the kernel needs,
// with the vendor fix-ups for features that firmware ships disabled.
#include "rm.h"

namespace {

// Only a processor that reports long mode gets this value as its level; others keep their CPUID
// family, or 4 without one.
constexpr int32_t required_level = 64;

// Reloads words 0 and 4 after an MSR write has changed what CPUID leaf 1 reports.
void read_leaf1() {
    cpuid_regs r;
    cpu_cpuid(1, 0, &r);
    RM.cpu.words[0] = r.d;
    RM.cpu.words[4] = r.c;
}

// The text has no terminator, so exactly its 12 bytes are compared.
bool vendor_is(const char* v) { return memcmp(RM.vendor_text, v, 12) == 0; }

// Family 15 is named like family 6, "i686". Except for "x86-64", the result sits in one shared
// buffer that the next call overwrites, so use it first.
const char* level_name(int32_t level) {
    if (level == 64) return "x86-64";
    if (level == 15) level = 6;
    format_print_to(RM.level_name, "i%d86", level);
    return RM.level_name;
}

}  // namespace

// Word 0 needs bits 0, 5, 6, 8, 15 and 24 to 26; word 1 needs bit 29. The other words are zero and
// so can never be missing.
const uint32_t cpu_required_features[cpu_word_count] = {0x07008161, 0x20000000};

// {word, bit, name} in ascending order, ended by {21, 31, ""}.
const uint8_t cpu_feature_names[] =
    "\x00\x00" "fpu\0"
    "\x00\x05" "msr\0"
    "\x00\x06" "pae\0"
    "\x00\x08" "cx8\0"
    "\x00\x0f" "cmov\0"
    "\x00\x18" "fxsr\0"
    "\x00\x19" "sse\0"
    "\x00\x1a" "sse2\0"
    "\x01\x1d" "lm\0"
    "\x03\x14" "nopl\0"
    "\x03\x19" "cpuid\0"
    "\x15\x1f" "";

// Runs once until cpu_level_and_features clears the flag.
void cpu_read_features() {
    if (RM.cpu_features_read) return;
    RM.cpu_features_read = 1;
    uint32_t cr0 = cpu_read_cr0();
    // With CR0.EM or CR0.TS set, x87 instructions would trap in the probe that follows.
    if (cr0 & 0xC) cpu_write_cr0(cr0 & ~0xCu);
    uint16_t status = 0xFFFF, control = 0xFFFF;
    cpu_x87_probe(&status, &control);
    // An initialised x87 has status 0 and control word 0x037F, and 0x037F & 0x103F is 0x003F. The
    // 0xFFFF start values fail both tests. Leaf 1, where present, replaces this bit.
    if (status == 0 && (control & 0x103F) == 0x003F) RM.cpu.words[0] |= 1;
    // CPUID only where EFLAGS.ID can be toggled: on an older processor the
    // instruction would fault, and the BIOS's handler would retry it.
    if (!cpu_has_cpuid()) return;
    cpuid_regs r;
    cpu_cpuid(0, 0, &r);
    const uint32_t max = r.a;
    // The vendor text is spelled in the order EBX, EDX, ECX.
    memcpy(RM.vendor_text, &r.b, 4);
    memcpy(RM.vendor_text + 4, &r.d, 4);
    memcpy(RM.vendor_text + 8, &r.c, 4);
    if (max >= 1 && max <= 0xFFFF) {
        cpu_cpuid(1, 0, &r);
        RM.cpu.words[4] = r.c;
        RM.cpu.words[0] = r.d;
        const int32_t family = (r.a >> 8) & 0xF;
        RM.cpu.level = family;
        RM.cpu.model = (r.a >> 4) & 0xF;
        // From family 6 up the extended model is the high digit: EAX 0x000306A9 gives family 6,
        // model 0x3A.
        if (family > 5) RM.cpu.model += ((r.a >> 16) & 0xF) << 4;
    }
    if (max >= 7 && max <= 0xFFFF) {
        cpu_cpuid(7, 0, &r);
        RM.cpu.words[16] = r.c;
    }
    cpu_cpuid(0x80000000, 0, &r);
    // A processor without extended leaves may answer with unrelated data, so the maximum must lie
    // in the extended range.
    if (r.a >= 0x80000001 && r.a <= 0x8000FFFF) {
        cpu_cpuid(0x80000001, 0, &r);
        RM.cpu.words[6] = r.c;
        RM.cpu.words[1] = r.d;
    }
}

// Bit w of the result stands for word w, so 1 means that word 0 alone falls short.
uint32_t cpu_missing_features() {
    uint32_t mask = 0;
    for (int w = 0; w < cpu_word_count; ++w) {
        RM.cpu_missing[w] = cpu_required_features[w] & ~RM.cpu.words[w];
        if (RM.cpu_missing[w]) mask |= 1u << w;
    }
    return mask;
}

int32_t cpu_level_and_features(int32_t* level, int32_t* req_level, const uint32_t** missing) {
    memset(RM.cpu.words, 0, sizeof RM.cpu.words);
    RM.cpu.level = 4;
    RM.cpu_features_read = 0;
    cpu_read_features();
    uint32_t err = cpu_missing_features();
    if (RM.cpu.words[1] & (1u << 29)) RM.cpu.level = 64;
    // The fix-ups touch vendor MSRs, so they run only when word 0 alone falls short, which also
    // means long mode is present.
    if (err == 1) {
        const uint32_t m0 = RM.cpu_missing[0];
        // Applies only if nothing beyond bits 25 and 26 (sse, sse2) is missing.
        if (!(m0 & ~0x06000000u) && vendor_is("AuthenticAMD")) {
            const uint64_t v = cpu_rdmsr(0xC0010015);
            cpu_wrmsr(0xC0010015, v & ~(1ull << 15));
            read_leaf1();
            err = cpu_missing_features();
        } else if (!(m0 & ~0x100u) && vendor_is("CentaurHauls") && RM.cpu.model >= 6) {
            const uint64_t v = cpu_rdmsr(0x1107);
            cpu_wrmsr(0x1107, v | 0x82);
            // The cx8 bit is set by hand here; CPUID is not read again.
            RM.cpu.words[0] |= 0x100;
            err = cpu_missing_features();
        } else if (vendor_is("GenuineTMx86")) {
            const uint64_t saved = cpu_rdmsr(0x80860004);
            // The MSR is opened just long enough to read leaf 1, then restored; word 0 keeps what
            // was seen.
            cpu_wrmsr(0x80860004, saved | 0xFFFFFFFFull);
            cpuid_regs r;
            cpu_cpuid(1, 0, &r);
            RM.cpu.words[0] = r.d;
            cpu_wrmsr(0x80860004, saved);
            err = cpu_missing_features();
        }
    }
    if (missing) *missing = err ? RM.cpu_missing : nullptr;
    if (level) *level = RM.cpu.level;
    if (req_level) *req_level = required_level;
    return (RM.cpu.level < required_level || err) ? -1 : 0;
}

int32_t cpu_acceptance_check() {
    int32_t level, req;
    const uint32_t* missing;
    const int32_t err = cpu_level_and_features(&level, &req, &missing);
    // A processor without long mode also has a missing word, so the level is tested first to give
    // the clearer message.
    if (level < req) {
        con_printf("This kernel requires an %s CPU, ", level_name(req));
        con_printf("but only detected an %s CPU.\n", level_name(level));
        return -1;
    }
    if (missing) {
        con_puts("This kernel requires the following features not present on the CPU:\n");
        const uint8_t* e = cpu_feature_names;
        for (int w = 0; w < cpu_word_count; ++w) {
            for (int b = 0; b < 32; ++b) {
                // Table and loop both ascend, so one step per bit keeps up; "fpu" takes 2 + 3 + 1
                // = 6 bytes. The end entry has the highest word and bit, so the walk never passes
                // it.
                if (e[0] < w || (e[0] == w && e[1] < b)) e += 2 + strlen(reinterpret_cast<const char*>(e + 2)) + 1;
                if (missing[w] & (1u << b)) {
                    const char* name = reinterpret_cast<const char*>(e + 2);
                    // A bit without a name prints as word:bit, such as "1:5".
                    if (e[0] == w && e[1] == b && *name) con_printf("%s ", name);
                    else con_printf("%d:%d ", w, b);
                }
            }
        }
        con_putc('\n');
        return -1;
    }
    return err;
}
