// The processor check against recorded CPUID and made-up processors.
#include <gtest/gtest.h>

#include "fake_pc.h"

namespace {

using rmsim::pc;

// Leaf 1 EDX with everything the kernel needs; leaf 0x80000001 EDX with lm.
constexpr uint32_t full_edx = 0x07008161 | 0x10;
constexpr uint32_t lm = 1u << 29;

// Describes a processor to the current machine, so it must follow reset(). The vendor text needs
// 12 characters and is spread over EBX, EDX and ECX in that order. The signature has the family in
// bits 8 to 11, the low model digit in bits 4 to 7 and the rest of the model from bit 16: family
// 6, model 0x3A becomes 0x306A0.
void make_cpu(const char* vendor, uint32_t family, uint32_t model, uint32_t edx1, uint32_t edx81,
              uint32_t max_leaf = 7) {
    rmsim::machine& m = pc();
    cpuid_regs v{max_leaf, 0, 0, 0};
    memcpy(&v.b, vendor, 4);
    memcpy(&v.d, vendor + 4, 4);
    memcpy(&v.c, vendor + 8, 4);
    m.set_cpuid(0, v);
    // No extended family is stored, so families above 15 look like 15.
    const uint32_t fam = family > 15 ? 15 : family;
    m.set_cpuid(1, {(fam << 8) | ((model & 0xF) << 4) | ((model >> 4) << 16), 0, 0, edx1});
    m.set_cpuid(0x80000000, {0x80000008, 0, 0, 0});
    m.set_cpuid(0x80000001, {0, 0, 0, edx81});
}

struct outcome {
    int32_t result;
    std::string text;
};

// The text is all that was printed since reset(), so an exact comparison needs a fresh machine for
// each check.
outcome check() {
    const int32_t r = cpu_acceptance_check();
    return {r, pc().teletype};
}

TEST(CpuCheck, RecordedProcessorsAreAccepted) {
    for (const char* name : {"host", "max", "qemu64"}) {
        rmsim::machine& m = rmsim::reset();
        ASSERT_TRUE(m.load_cpuid(name)) << name;
        const outcome o = check();
        EXPECT_EQ(o.result, 0) << name << ": " << o.text;
        EXPECT_EQ(o.text, "") << name;
        EXPECT_EQ(RM.cpu.level, 64) << name;
        EXPECT_EQ(RM.cpu.words[0], m.cpuid.at({1, 0}).d) << name;
        EXPECT_EQ(RM.cpu.words[1], m.cpuid.at({0x80000001, 0}).d) << name;
        EXPECT_EQ(RM.cpu.words[4], m.cpuid.at({1, 0}).c) << name;
        EXPECT_EQ(std::string(RM.vendor_text, 12), "AuthenticAMD") << name;
    }
}

TEST(CpuCheck, RecordedProcessorWithoutLongModeIsRefused) {
    rmsim::machine& m = rmsim::reset();
    ASSERT_TRUE(m.load_cpuid("qemu64"));
    m.cpuid[{0x80000001, 0}].d &= ~lm;
    const outcome o = check();
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.text, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n");
}

TEST(CpuCheck, LevelNames) {
    struct row {
        uint32_t family;
        const char* name;
    } rows[] = {{6, "i686"}, {15, "i686"}, {5, "i586"}};
    for (const row& r : rows) {
        rmsim::reset();
        // Without lm the level comes from the family, and 15 gets the same name as 6.
        make_cpu("GenuineIntel", r.family, 2, full_edx, 0);
        const outcome o = check();
        EXPECT_EQ(o.result, -1);
        EXPECT_EQ(o.text, std::string("This kernel requires an x86-64 CPU, but only detected an ") + r.name +
                              " CPU.\r\n");
    }
}

TEST(CpuCheck, MaxLeafZeroIsA486) {
    rmsim::reset();
    // Leaf 1 still claims family 6, but a maximum leaf of 0 puts it out of range, so the name
    // falls to i486.
    make_cpu("GenuineIntel", 6, 2, full_edx, 0, 0);
    EXPECT_EQ(check().text, "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n");
}

// A 486 without CPUID: the ID flag does not toggle, CPUID is never run (it
// would fault), and the processor is named an i486.
TEST(CpuCheck, ProcessorWithoutCpuidIsRefusedWithoutRunningIt) {
    rmsim::machine& m = rmsim::reset();
    m.has_cpuid = false;
    m.x87 = true;
    const outcome o = check();
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.text, "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n");
    EXPECT_EQ(m.cpuid_calls, 0u);
    EXPECT_EQ(RM.cpu.words[0], 1u) << "the x87 probe's bit";
}

TEST(CpuCheck, X87ProbeClearsEmAndTs) {
    rmsim::machine& m = rmsim::reset();
    // 0x1D has EM (0x04) and TS (0x08) set; clearing them leaves 0x11.
    m.cr0 = 0x1D;
    m.has_cpuid = false;
    check();
    EXPECT_EQ(m.cr0, 0x11u);
}

// An x87 counts only with a clear status word and the control word's
// reset value (mask bits set, bit 12 clear).
TEST(CpuCheck, X87ProbeNeedsStatusAndControl) {
    // 0x003F passes like 0x037F, so bits 8 and 9 do not matter. 0x0370 fails for its four clear
    // mask bits, 0x137F for bit 12.
    struct row {
        uint16_t status, control;
        uint32_t bit;
    } rows[] = {{0, 0x037F, 1}, {0, 0x003F, 1}, {0x0001, 0x037F, 0}, {0, 0x137F, 0}, {0, 0x0370, 0}, {0xFFFF, 0xFFFF, 0}};
    for (const row& r : rows) {
        rmsim::machine& m = rmsim::reset();
        m.has_cpuid = false;
        m.x87_status = r.status;
        m.x87_control = r.control;
        check();
        EXPECT_EQ(RM.cpu.words[0], r.bit) << std::hex << r.status << " " << r.control;
    }
}

// Leaf ranges outside their blocks are garbage: the leaves are not read.
TEST(CpuCheck, LeafRangesOutOfTheirBlocks) {
    // A maximum standard leaf above 0xFFFF: leaf 1 is not read (only the
    // x87 bit is known), long mode from the extended leaf.
    rmsim::reset();
    make_cpu("GenuineIntel", 6, 2, full_edx, lm, 0x10000);
    EXPECT_EQ(check().text,
              "This kernel requires the following features not present on the CPU:\r\n"
              "msr pae cx8 cmov fxsr sse sse2 \r\n");
    // 2 is not in the extended block, 0x80000000 ends just before leaf 0x80000001, and 0x80010000
    // is past the block. That leaf has lm set, so the i686 answer shows it was not used.
    for (uint32_t ext_max : {0x00000002u, 0x80000000u, 0x80010000u}) {
        rmsim::machine& m = rmsim::reset();
        make_cpu("GenuineIntel", 6, 2, full_edx, lm);
        m.set_cpuid(0x80000000, {ext_max, 0, 0, 0});
        EXPECT_EQ(check().text, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n")
            << std::hex << ext_max;
    }
}

TEST(CpuCheck, LevelAndFeaturesResult) {
    struct row {
        uint32_t edx1, edx81;
        int32_t result, level;
        bool missing;
    } rows[] = {
        {full_edx, lm, 0, 64, false},
        {full_edx & ~0x06000000u, lm, -1, 64, true},  // long mode, sse missing
        {full_edx, 0, -1, 6, true},
    };
    for (const row& r : rows) {
        rmsim::reset();
        make_cpu("GenuineIntel", 6, 2, r.edx1, r.edx81);
        int32_t level = 0, req = 0;
        const uint32_t* missing = nullptr;
        EXPECT_EQ(cpu_level_and_features(&level, &req, &missing), r.result) << std::hex << r.edx1;
        EXPECT_EQ(level, r.level);
        EXPECT_EQ(req, 64);
        // The third row has a missing list too: long mode is itself a required feature bit, so its
        // absence shows there as well as in the level of 6.
        EXPECT_EQ(missing != nullptr, r.missing);
        EXPECT_EQ(cpu_level_and_features(nullptr, nullptr, nullptr), r.result) << "again, without outputs";
    }
}

// A fix-up applies only when word 0 alone lacks exactly what the vendor's
// switch turns on.
TEST(CpuCheck, FixUpsTouchNoMsrOutsideTheirCase) {
    // Each row runs as family 6, model 9, which is new enough for the Centaur fix-up, so only the
    // vendor or the missing bits can rule a fix-up out.
    struct row {
        const char* vendor;
        uint32_t edx1, edx81, msr;
    } rows[] = {
        {"GenuineIntel", full_edx & ~0x06000000u, lm, 0xC0010015},
        {"AuthenticAMD", full_edx & ~0x06000100u, lm, 0xC0010015},  // cx8 missing too
        {"AuthenticAMD", full_edx & ~0x06000000u, 0, 0xC0010015},   // long mode missing too
        {"CentaurHauls", full_edx & ~0x02000100u, lm, 0x1107},      // sse missing too
        {"GenuineIntel", full_edx & ~0x100u, lm, 0x1107},
    };
    for (const row& r : rows) {
        rmsim::machine& m = rmsim::reset();
        make_cpu(r.vendor, 6, 9, r.edx1, r.edx81);
        EXPECT_EQ(check().result, -1) << r.vendor;
        // Reading an MSR of the fake creates its entry just as writing does, so a count of 0 shows
        // that neither happened.
        EXPECT_EQ(m.msr.count(r.msr), 0u) << r.vendor << " " << std::hex << r.edx1;
    }
}

// The Centaur model counts the extended model bits above family 5 only.
TEST(CpuCheck, CentaurModelWithExtendedBits) {
    // In family 6, model 0x15 counts as 21 and reaches the limit of 6; in family 5 only its low
    // digit 5 counts, and the processor is refused. Family 15, model 0x10 has a low digit of 0 and
    // passes through its extended bits alone.
    struct row {
        uint32_t family, model;
        int32_t result;
    } rows[] = {{6, 6, 0}, {6, 5, -1}, {6, 0x15, 0}, {5, 0x15, -1}, {15, 0x10, 0}};
    for (const row& r : rows) {
        rmsim::machine& m = rmsim::reset();
        make_cpu("CentaurHauls", r.family, r.model, full_edx & ~0x100u, lm);
        EXPECT_EQ(check().result, r.result) << r.family << " " << std::hex << r.model;
        EXPECT_EQ(m.msr.count(0x1107), r.result == 0 ? 1u : 0u);
    }
}

TEST(CpuCheck, MissingFeaturesAreListed) {
    rmsim::reset();
    make_cpu("GenuineIntel", 6, 0x3A, full_edx & ~0x06000000u, lm);
    const outcome o = check();
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.text, "This kernel requires the following features not present on the CPU:\r\nsse sse2 \r\n");
}

TEST(CpuCheck, EveryRequiredFeatureMissingNamesEach) {
    rmsim::machine& m = rmsim::reset();
    // The probe alone would set the fpu bit, so the x87 has to go as well for "fpu" to be listed.
    m.x87 = false;
    make_cpu("GenuineIntel", 6, 0x3A, 0, lm);
    EXPECT_EQ(check().text,
              "This kernel requires the following features not present on the CPU:\r\n"
              "fpu msr pae cx8 cmov fxsr sse sse2 \r\n");
}

TEST(CpuCheck, LevelMessageAloneWhenBothAreShort) {
    rmsim::reset();
    make_cpu("GenuineIntel", 6, 2, full_edx & ~0x06000000u, 0);
    EXPECT_EQ(check().text, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n");
}

TEST(CpuCheck, AmdWithSseDisabledByFirmwareIsFixedUp) {
    rmsim::machine& m = rmsim::reset();
    make_cpu("AuthenticAMD", 15, 0x41, full_edx & ~0x06000000u, lm);
    // 0x8000 is the bit the fix-up must clear; 0x10 is another bit, which it must keep.
    m.msr[0xC0010015] = 0x8000 | 0x10;
    // Plays the processor's part: once the bit is cleared, leaf 1 reports sse and sse2. The check
    // can accept only if it reads CPUID again after the write.
    m.on_wrmsr = [&](uint32_t msr, uint64_t v) {
        if (msr == 0xC0010015 && !(v & 0x8000)) m.cpuid[{1, 0}].d = full_edx;
    };
    EXPECT_EQ(check().result, 0);
    EXPECT_EQ(m.msr[0xC0010015], 0x10u);
    EXPECT_EQ(RM.cpu.level, 64);
}

TEST(CpuCheck, AmdFixUpWithoutEffectIsStillRefused) {
    rmsim::machine& m = rmsim::reset();
    // With no write handler, CPUID stays the same after the fix-up, so sse and sse2 are still
    // missing.
    make_cpu("AuthenticAMD", 15, 0x41, full_edx & ~0x06000000u, lm);
    const outcome o = check();
    EXPECT_EQ(o.result, -1);
    EXPECT_NE(o.text.find("sse sse2 "), std::string::npos);
    EXPECT_EQ(m.msr.count(0xC0010015), 1u) << "the fix-up was tried";
}

TEST(CpuCheck, CentaurWithoutCx8IsFixedUp) {
    rmsim::machine& m = rmsim::reset();
    make_cpu("CentaurHauls", 6, 9, full_edx & ~0x100u, lm);
    m.msr[0x1107] = 0x1;
    EXPECT_EQ(check().result, 0);
    // 0x1 gains bits 1 and 7 (0x82). No handler changes CPUID here, so the cx8 bit expected next
    // must be set in the stored words by the check itself.
    EXPECT_EQ(m.msr[0x1107], 0x83u);
    EXPECT_TRUE(RM.cpu.words[0] & 0x100);
    // Below model 6 the fix-up does not apply.
    rmsim::machine& m2 = rmsim::reset();
    // reset() has deleted the first machine, so m must not be used from here on.
    make_cpu("CentaurHauls", 6, 5, full_edx & ~0x100u, lm);
    EXPECT_EQ(check().result, -1);
    EXPECT_EQ(m2.msr.count(0x1107), 0u);
}

TEST(CpuCheck, TransmetaReadsLeafOneWithTheMaskOpenedAndRestoresIt) {
    rmsim::machine& m = rmsim::reset();
    make_cpu("GenuineTMx86", 6, 4, full_edx & ~0x01000000u, lm);
    // The upper half is a pattern that must survive; the lower half is the mask to be opened.
    m.msr[0x80860004] = 0x1234567800000000ull | 0xFFFFFF;
    // fxsr shows in leaf 1 only while the mask is all ones. Writing the old value back hides it
    // again, so leaf 1 must be read between the two writes.
    m.on_wrmsr = [&](uint32_t msr, uint64_t v) {
        if (msr == 0x80860004) m.cpuid[{1, 0}].d = (v & 0xFFFFFFFF) == 0xFFFFFFFF ? full_edx : full_edx & ~0x01000000u;
    };
    EXPECT_EQ(check().result, 0);
    EXPECT_EQ(m.msr[0x80860004], 0x1234567800FFFFFFull);
}

}  // namespace
