// The paging-depth switch of the firmware roads against the fake firmware
// and the simulated processor: the decision, the switch pages prepared
// under firmware and their failures, the new root after boot services, and
// the whole main sequence entering the kernel at the chosen depth.
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "base/paging_globals.h"
#include "base/paging_levels.h"
#include "efi_base/stub_options.h"
#include "efi_stub/exit_boot.h"
#include "efi_stub/paging_switch_fw.h"
#include "sim/fake_apple.h"
#include "sim/kernel_jump_sim.h"
#include "sim/paging_switch_sim.h"
#include "sim/sim_machine.h"
#include "top/stub_main.h"
#include "unit/efi_core/fixture.h"
#include "unit/efi_main/stub_run.h"
#include "unit/extract/synthetic_kernel.h"

namespace {

// Bit 12 of CR4 says whether the processor walks 5 levels of page tables. The tests set or clear
// it to choose the depth the firmware left, and read it back for the depth after the switch.
constexpr uint64_t cr4_la57 = 1u << 12;
// Bit 9 of the flags register, the interrupt enable flag. The 0x202 that SetUp stores has it set,
// next to bit 1, which reads as one on x86.
constexpr uint64_t flags_if = 0x200;

struct cpu {
    bool la57;  // CPUID 7 ECX bit 16
    // CPUID 0x21: 0 none, 1 "IntelTDX    " (EBX, EDX, ECX), 2 to 4 that
    // text with one letter changed in EBX, EDX or ECX.
    int tdx;
    // The answer to leaf 0 in EAX. A value below 7 means leaf 7 is not offered, so its la57 bit
    // must not count even though set_cpu still fills that leaf in.
    uint32_t max_leaf;
};

// Replaces the whole CPUID of the simulated processor. The old leaves are cleared first, otherwise
// a leaf 0x21 from an earlier table row would make the next row look like a TDX guest.
void set_cpu(const cpu& c) {
    sim::machine& m = sim::current();
    m.cpuid_leaves.clear();
    m.set_cpuid(0, {c.max_leaf, 0, 0, 0});
    m.set_cpuid(7, {0, 0, c.la57 ? 1u << 16 : 0u, 0}, 0);
    if (c.tdx) {
        // Each word holds four characters, lowest byte first: 0x65746e49 is the bytes 49 6e 74 65,
        // "Inte", then come "lTDX" and four spaces.
        uint32_t text[3] = {0x65746e49, 0x5844546c, 0x20202020};  // EBX, EDX, ECX
        // Values 2, 3 and 4 pick index 0, 1 and 2, and the flip hits the word's lowest byte. For
        // tdx 2, 0x49 'I' becomes 0x69 'i', so a check that skips EBX would wrongly accept the
        // text.
        if (c.tdx > 1) text[c.tdx - 2] ^= 0x20;
        // set_cpuid takes EAX, EBX, ECX, EDX, while the text runs EBX, EDX, ECX, hence index 2
        // before index 1.
        m.set_cpuid(0x21, {0, text[0], text[2], text[1]}, 0);
    }
}

// One switch as the simulated blob saw it.
struct switch_seen {
    uint64_t code = 0, new_root = 0, flags = 0;
    hw::desc_ptr gdt{0, 0};
    bool boot_services_ended = false;
    // Tells "no switch" apart from a switch whose fields happen to be zero. It is not reset within
    // a test, so it sums over several calls.
    int count = 0;
};

// Fixture for the switch. The stub keeps its decisions in globals that outlive a test, so SetUp
// gives them known values and TearDown clears the ones that could steer a later test. The
// simulator calls back in place of running the 32-bit code, and the callback records the processor
// state in `seen`.
class paging_switch : public on_firmware {
protected:
    void SetUp() override {
        sim::reset();
        on_firmware::SetUp();
        paging_switch_page = 0;
        opt_no5lvl = 0;
        // Covers bits 0 to 51, so an encryption bit at 47 or 51 lies inside it. Masking an entry
        // with this alone does not remove such a bit; mem_enc_mask has to do that.
        phys_addr_mask = 0x000fffffffffffffull;
        mem_enc_mask = 0;
        sim::current().flags = 0x202;  // the firmware left interrupts on
        // The state is copied at the moment of the switch, because flags and GDT read after
        // switch_paging_levels() returns would not prove what was in force when the code ran.
        sim::on_paging_switch = [this](uint64_t code, uint64_t new_root) {
            seen.code = code;
            seen.new_root = new_root;
            seen.flags = sim::current().flags;
            seen.gdt = sim::current().gdt;
            seen.boot_services_ended = fw && fw->boot_services_ended();
            ++seen.count;
        };
    }
    void TearDown() override {
        // The callback holds `this`, so it must go before the fixture does; a later switch would
        // otherwise write into a dead object.
        sim::on_paging_switch = nullptr;
        paging_switch_page = 0;
        opt_no5lvl = 0;
        on_firmware::TearDown();
    }

    // The preparation allocates two adjacent pages: the switch code with its GDT in the first,
    // room for a new root table in the second. Both accessors are usable only while
    // paging_switch_page is nonzero.
    uint8_t* page1() const { return reinterpret_cast<uint8_t*>(paging_switch_page); }
    uint64_t* page2() const { return reinterpret_cast<uint64_t*>(paging_switch_page + 0x1000); }

    // A root table in firmware memory, named by CR3 with `extra` bits.
    uint64_t* firmware_root(uint64_t extra = 0) {
        // Page alignment leaves the low 12 bits of the address zero, so flag bits in `extra` can
        // be ORed in without changing which table CR3 names.
        auto* t = static_cast<uint64_t*>(fw->alloc_low(0x1000, 0x1000));
        sim::current().cr3 = reinterpret_cast<uint64_t>(t) | extra;
        return t;
    }

    switch_seen seen;
};
ON_BOTH_WIDTHS(paging_switch);

// Only 64-bit firmware gets switch pages.
class paging_switch64 : public paging_switch {};
INSTANTIATE_TEST_SUITE_P(widths, paging_switch64, ::testing::Values(fake_efi::width::fw64), width_name);

// The depth is wrong exactly when la57 and no5lvl are equal: both false asks for 5 levels, both
// true for 4. A zero page turns either of these into no action, since there is no code to run.
TEST(paging_switch_decision, table) {
    using A = paging_switch_action;
    const struct {
        bool la57, no5lvl;
        uint64_t page;
        A action;
    } cases[] = {
        {false, false, 0x10000, A::to_5_levels},
        {true, true, 0x10000, A::to_4_levels},
        {true, false, 0x10000, A::none},
        {false, true, 0x10000, A::none},
        {false, false, 0, A::none},
        {true, true, 0, A::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(paging_switch_decision(c.la57, c.no5lvl, c.page), c.action) << c.la57 << c.no5lvl << c.page;
}

TEST_P(paging_switch, pages_prepared_only_where_the_switch_can_run) {
    const struct {
        const char* name;
        cpu c;
        // The outcome on 64-bit firmware only; the loop combines it with the width.
        bool prepared64;
    } cases[] = {
        {"LA57", {true, 0, 0xd}, true},
        {"no LA57", {false, 0, 0xd}, false},
        {"LA57 bit but leaf 7 not offered", {true, 0, 6}, false},
        {"TDX guest", {true, 1, 0x21}, false},
        // The vendor text alone counts (no other processor answers it).
        {"TDX guest reporting a lower highest leaf", {true, 1, 0xd}, false},
        {"leaf 0x21 of another kind (EBX)", {true, 2, 0x21}, true},
        {"leaf 0x21 of another kind (EDX)", {true, 3, 0x21}, true},
        {"leaf 0x21 of another kind (ECX)", {true, 4, 0x21}, true},
    };
    for (const auto& c : cases) {
        // A row that prepared pages leaves their address here, which would make the next row's
        // "not prepared" check fail.
        paging_switch_page = 0;
        set_cpu(c.c);
        // Taken anew for each row, because pages prepared by earlier rows are not given back.
        const uint64_t pages = fw->pages_outstanding();
        // Success is expected in each row: a processor or firmware that cannot switch is no error,
        // and the boot goes on at the depth it has.
        EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS) << c.name;
        const bool prepared = c.prepared64 && w64();  // never on 32-bit firmware
        EXPECT_EQ(paging_switch_page != 0, prepared) << c.name;
        EXPECT_EQ(fw->pages_outstanding(), pages + (prepared ? 2 : 0)) << c.name;
    }
}

TEST_P(paging_switch64, switch_code_copied_patched_and_executable) {
    set_cpu({true, 0, 0xd});
    // Installed before the preparation, so that the attribute changes made to the code page are
    // recorded in memattr_calls.
    stub_memattr_protocol = fw->install_memory_attribute_protocol();
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);

    const uint64_t at = paging_switch_page;
    ASSERT_NE(at, 0u);
    EXPECT_EQ(at % 0x1000, 0u);
    // The sum is the first byte past the second page, so equality with 4 GiB is still allowed.
    EXPECT_LE(at + 0x2000, 0x100000000ull);
    EXPECT_EQ(fw->memory_type_at(at), EfiLoaderData);
    EXPECT_EQ(fw->memory_type_at(at + 0x1000), EfiLoaderData);

    // The copy may differ from the blob only in the four bytes at this offset, the target of a
    // jump. The blob holds it relative to its own start and the copy needs the physical address: a
    // target of 0x40 in a page at 0x7f000 becomes 0x7f040.
    const uint16_t jump = paging_switch_jump_offset;
    EXPECT_EQ(std::memcmp(page1(), paging_switch_blob, jump), 0);
    uint32_t image_target, target;
    std::memcpy(&image_target, paging_switch_blob + jump, 4);
    std::memcpy(&target, page1() + jump, 4);
    EXPECT_EQ(target, image_target + static_cast<uint32_t>(at));
    EXPECT_EQ(std::memcmp(page1() + jump + 4, paging_switch_blob + jump + 4, 0x66 - jump - 4), 0);
    // The 0x66 bytes of code are followed by one-byte NOPs up to the GDT at 0xfe0, so no stale
    // memory is left in a page that becomes executable.
    for (uint32_t i = 0x66; i < 0xfe0; ++i) ASSERT_EQ(page1()[i], 0x90) << i;
    // The GDT the switch loads, below 4 GiB with the code.
    EXPECT_EQ(std::memcmp(page1() + 0xfe0, paging_switch_gdt, sizeof paging_switch_gdt), 0);

    // Page 1, and only page 1, made read-only and executable.
    ASSERT_EQ(fw->memattr_calls.size(), 2u);
    // One call sets attributes, the next clears them. For the set only its kind and place in the
    // order are checked; for the clear also the range, which must stop after 0x1000 bytes so that
    // the root table page stays non-executable.
    EXPECT_EQ(fw->memattr_calls[0].op, 'S');
    EXPECT_EQ(fw->memattr_calls[1].op, 'C');
    EXPECT_EQ(fw->memattr_calls[1].base, at);
    EXPECT_EQ(fw->memattr_calls[1].length, 0x1000u);
    EXPECT_EQ(fw->memattr_calls[1].attributes, EFI_MEMORY_XP);
}

TEST_P(paging_switch64, switch_pages_asked_for_below_4g) {
    // The switch code runs in 32-bit mode at its physical address.
    set_cpu({true, 0, 0xd});
    // Taken before AllocatePages is replaced; the replacement below hands out these pages.
    void* pages = fw->alloc_low(0x2000, 0x1000);
    uint64_t how = 0, type = 0, count = 0, highest = 0;
    fw->set_member_function(fw->boot_services(), offsetof(EFI_BOOT_SERVICES, AllocatePages), "AllocatePages",
                            [&](fake_efi::args& a) -> EFI_STATUS {
                                // The arguments must be taken in the order of the service's
                                // parameters: allocation type, memory type, page count, then the
                                // pointer to the address.
                                how = a.natural();
                                type = a.natural();
                                count = a.natural();
                                auto* mem = a.ptr<uint64_t>();
                                // This word goes both ways: on entry it is the highest address
                                // allowed, on return the address given. It must be read before it
                                // is overwritten.
                                highest = *mem;
                                *mem = reinterpret_cast<uint64_t>(pages);
                                return EFI_SUCCESS;
                            });
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    EXPECT_EQ(paging_switch_page, reinterpret_cast<uint64_t>(pages));
    EXPECT_EQ(how, static_cast<uint64_t>(AllocateMaxAddress));
    EXPECT_EQ(type, static_cast<uint64_t>(EfiLoaderData));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(highest, 0xffffffffu);
}

TEST_P(paging_switch64, preparation_failures) {
    set_cpu({true, 0, 0xd});
    const uint64_t pages = fw->pages_outstanding();

    // No pages: the status stops the main sequence.
    fw->fail_service("AllocatePages", EFI_OUT_OF_RESOURCES);
    // The injected failure is used up by this call, so the second preparation below gets its pages
    // and reaches the attribute step.
    EXPECT_EQ(efi_setup_5level_paging(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(paging_switch_page, 0u);

    // Code that cannot be made executable would fault after boot services
    // are gone: the pages go back and the depth stays.
    stub_memattr_protocol = fw->install_memory_attribute_protocol();
    fw->memattr_clear_status = EFI_ACCESS_DENIED;
    // Unlike a failed allocation, this one returns success: the boot can go on without a switch,
    // so only the zero paging_switch_page tells of it.
    EXPECT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    EXPECT_EQ(paging_switch_page, 0u);
    EXPECT_EQ(fw->pages_outstanding(), pages);

    // Four levels without no5lvl would normally ask for a switch to five, so a count of 0 below
    // can only come from the missing pages.
    sim::current().cr4 &= ~cr4_la57;
    switch_paging_levels();
    EXPECT_EQ(seen.count, 0);
    EXPECT_EQ(sim::current().cr4 & cr4_la57, 0u);
}

TEST_P(paging_switch64, to_5_levels_puts_the_firmware_root_under_a_new_one) {
    set_cpu({true, 0, 0xd});
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    // Filled with junk so that the zeros expected in entries 1 to 511 prove that the switch clears
    // the page itself, whatever the allocation held.
    std::memset(page2(), 0xee, 0x1000);
    const uint64_t enc = 1ull << 47;
    mem_enc_mask = enc;
    uint64_t* root = firmware_root(enc | 0x18);  // encryption bit, PWT/PCD
    sim::current().cr4 &= ~cr4_la57;

    switch_paging_levels();

    ASSERT_EQ(seen.count, 1);
    EXPECT_EQ(seen.code, paging_switch_page);
    EXPECT_EQ(seen.new_root, paging_switch_page + 0x1000);
    // The entry is the old root's bare address plus 0x67: present, writable, user, accessed and
    // dirty. The encryption bit and the 0x18 that CR3 carried must both be gone.
    EXPECT_EQ(page2()[0], reinterpret_cast<uint64_t>(root) | 0x67);
    for (int i = 1; i < 512; ++i) ASSERT_EQ(page2()[i], 0u) << i;
    // Interrupts off and the switch's own GDT in force when the code runs.
    EXPECT_EQ(seen.flags & flags_if, 0u);
    // The limit is the size less one: three 8-byte descriptors make 24 bytes, so 0x17.
    EXPECT_EQ(seen.gdt.limit, 0x17);
    EXPECT_EQ(seen.gdt.base, paging_switch_page + 0xfe0);
    // Both are flat code segments. Entry 1 is 32-bit code, for the stretch where long mode is off;
    // entry 2 has the long-mode bit set, for the return to 64-bit code.
    EXPECT_EQ(paging_switch_gdt[1], 0x00cf9b000000ffffull);
    EXPECT_EQ(paging_switch_gdt[2], 0x00af9b000000ffffull);
    EXPECT_NE(sim::current().cr4 & cr4_la57, 0u);
    EXPECT_EQ(sim::current().cr3, paging_switch_page + 0x1000);
}

TEST_P(paging_switch64, to_4_levels_uses_the_first_table_below_4g_where_it_lies) {
    set_cpu({true, 0, 0xd});
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    std::memset(page2(), 0xee, 0x1000);
    opt_no5lvl = 1;
    const uint64_t enc = 1ull << 51;  // an encryption bit inside the address mask
    mem_enc_mask = enc;
    uint64_t* root = firmware_root(enc);
    auto* level4 = static_cast<uint64_t*>(fw->alloc_low(0x1000, 0x1000));
    // Flags below bit 12, the encryption bit at 51 and the no-execute bit at 63 all surround the
    // address. With the table at 0x5000 the entry reads 0x8008000000005063, and the new root must
    // come out as 0x5000.
    root[0] = reinterpret_cast<uint64_t>(level4) | 0x63 | enc | (1ull << 63);
    sim::current().cr4 |= cr4_la57;

    switch_paging_levels();

    ASSERT_EQ(seen.count, 1);
    EXPECT_EQ(seen.new_root, reinterpret_cast<uint64_t>(level4));
    EXPECT_EQ(page2()[0], 0xeeeeeeeeeeeeeeeeull);  // untouched
    EXPECT_EQ(sim::current().cr4 & cr4_la57, 0u);
}

// The switch code runs in 32-bit mode and can load only a 32-bit root address into CR3, so a table
// above 4 GiB has to be copied into the second switch page.
TEST_P(paging_switch64, to_4_levels_copies_a_table_above_4g) {
    set_cpu({true, 0, 0xd});
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    opt_no5lvl = 1;
    void* high = mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(high, MAP_FAILED);
    ASSERT_GT(reinterpret_cast<uint64_t>(high), 0xffffffffull);
    auto* level4 = static_cast<uint64_t*>(high);
    // Each entry differs from the others (entry 1 is 0x1083, entry 511 is 0x1ff083), so a short or
    // misplaced copy shows in the comparison.
    for (int i = 0; i < 512; ++i) level4[i] = 0x1000ull * i | 0x83;
    firmware_root()[0] = reinterpret_cast<uint64_t>(level4) | 0x23;
    sim::current().cr4 |= cr4_la57;

    switch_paging_levels();

    ASSERT_EQ(seen.count, 1);
    EXPECT_EQ(seen.new_root, paging_switch_page + 0x1000);
    EXPECT_EQ(std::memcmp(page2(), level4, 0x1000), 0);
    munmap(high, 0x1000);
}

TEST_P(paging_switch64, no_switch_when_the_depth_is_right_but_interrupts_go_off) {
    set_cpu({true, 0, 0xd});
    // With the pages present, the missing switch can only be due to the depth being right already.
    ASSERT_EQ(efi_setup_5level_paging(), EFI_SUCCESS);
    firmware_root();
    const struct {
        bool la57, no5lvl;
    } cases[] = {{true, false}, {false, true}};
    for (const auto& c : cases) {
        // The previous row ended with interrupts off, so the flag is raised again to make the
        // check below mean something.
        sim::current().flags |= flags_if;
        opt_no5lvl = c.no5lvl;
        if (c.la57)
            sim::current().cr4 |= cr4_la57;
        else
            sim::current().cr4 &= ~cr4_la57;
        switch_paging_levels();
        EXPECT_EQ(seen.count, 0);
        EXPECT_EQ((sim::current().cr4 & cr4_la57) != 0, c.la57);
        EXPECT_EQ(sim::current().flags & flags_if, 0u);
    }
}

// --- the whole main sequence -------------------------------------------------

class paging_switch_boot : public paging_switch {
protected:
    void SetUp() override {
        // The base goes first because it resets the simulated processor, and the settings below
        // are made on the reset one. The stub's own globals follow, so that each boot starts as if
        // none had run before it.
        paging_switch::SetUp();
        sim::current().tsc_step = 0;
        kernel.build().install();
        synth::reset_heap();
        boot_services_exit_started = 0;
        con_gone = 0;
        stub_log_level = 5;
        active_handoff_page = nullptr;
    }

    sim::kernel_entered boot() { return stub_run::enter_kernel(*fw); }

    synth::kernel kernel;
};
ON_BOTH_WIDTHS(paging_switch_boot);

TEST_P(paging_switch_boot, kernel_entered_at_5_levels_after_boot_services) {
    set_cpu({true, 0, 0xd});
    uint64_t* root = firmware_root();
    sim::current().cr4 &= ~cr4_la57;
    boot();
    if (!w64()) {
        // 32-bit firmware: the depth the firmware left, interrupts off all
        // the same.
        EXPECT_EQ(seen.count, 0);
        EXPECT_EQ(sim::current().cr4 & cr4_la57, 0u);
        EXPECT_EQ(sim::current().flags & flags_if, 0u);
        return;
    }
    ASSERT_EQ(seen.count, 1);
    // The page tables belong to the firmware while its services can still be called, so the depth
    // may change only after they have ended.
    EXPECT_TRUE(seen.boot_services_ended);
    EXPECT_EQ(seen.flags & flags_if, 0u);
    EXPECT_EQ(page2()[0], reinterpret_cast<uint64_t>(root) | 0x67);
    EXPECT_NE(sim::current().cr4 & cr4_la57, 0u);
}

TEST_P(paging_switch_boot, sev_guest_interrupts_off_from_the_exit_on_and_root_without_the_encryption_bit) {
    // An SEV guest (encryption bit 47): the start-up after boot services
    // reads the SEV status, and must find interrupts already off.
    set_cpu({true, 0, 0xd});
    sim::machine& m = sim::current();
    // The firmware's memory is guest memory at its own addresses.
    m.add_identity(reinterpret_cast<void*>(fw->arena_base()), fw->arena_size());
    // EAX gives the highest extended leaf, which must reach 0x8000001f for the next leaf to count
    // as offered.
    m.set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
    // Bit 1 of EAX reports SEV, and the low bits of EBX give the position of the encryption bit,
    // 47. The mask found later must be 1 shifted by that.
    m.set_cpuid(0x8000001f, {0x2, 47, 0, 0});
    // The SEV status register; bit 0 says that SEV is active in this guest.
    m.msrs[0xc0010131] = 1;
    std::vector<std::pair<bool, uint64_t>> status_reads;  // (boot services ended, flags)
    m.msr_read_hook = [&](uint32_t msr, uint64_t*) {
        if (msr == 0xc0010131) status_reads.push_back({fw->boot_services_ended(), sim::current().flags});
        // The hook only watches: it leaves the value alone and returns false.
        return false;
    };
    const uint64_t enc = 1ull << 47;
    uint64_t* root = firmware_root(enc);
    m.cr4 &= ~cr4_la57;
    boot();
    // The hook refers to the local status_reads, so it is removed before that vector goes away.
    m.msr_read_hook = nullptr;
    // The boot sets cc_status and mem_enc_mask, and both would carry over into later tests. They
    // are cleared before the first ASSERT, which can leave the test early; the mask is saved first
    // for the check below.
    cc_status = 0;
    const uint64_t found_mask = mem_enc_mask;
    mem_enc_mask = 0;

    ASSERT_FALSE(status_reads.empty());
    // Only the last read is judged. Earlier ones may come while boot services still run, where
    // interrupts are allowed to be on.
    EXPECT_TRUE(status_reads.back().first);
    EXPECT_EQ(status_reads.back().second & flags_if, 0u);
    EXPECT_EQ(found_mask, enc);
    if (w64()) {
        ASSERT_EQ(seen.count, 1);
        EXPECT_EQ(page2()[0], reinterpret_cast<uint64_t>(root) | 0x67);
    }
}

TEST_P(paging_switch_boot, no5lvl_from_the_load_options_goes_to_4_levels) {
    set_cpu({true, 0, 0xd});
    fw->set_load_options(u"console=ttyS0 no5lvl");
    uint64_t* root = firmware_root();
    auto* level4 = static_cast<uint64_t*>(fw->alloc_low(0x1000, 0x1000));
    root[0] = reinterpret_cast<uint64_t>(level4) | 0x63;
    sim::current().cr4 |= cr4_la57;
    boot();
    EXPECT_EQ(opt_no5lvl, 1);
    // The option is parsed on both widths, but 32-bit firmware has no switch pages, so there the
    // processor stays at 5 levels.
    EXPECT_EQ(seen.count, w64() ? 1 : 0);
    if (w64()) EXPECT_EQ(seen.new_root, reinterpret_cast<uint64_t>(level4));
    EXPECT_EQ((sim::current().cr4 & cr4_la57) != 0, !w64());
}

TEST_P(paging_switch_boot, switch_pages_refused_end_the_boot) {
    if (!w64()) return;  // 32-bit firmware asks for no switch pages
    set_cpu({true, 0, 0xd});
    // A loader's page: the first pages asked for are the switch pages.
    auto* page = static_cast<kernel_handoff_page*>(fw->alloc_low(sizeof(kernel_handoff_page), 4096));
    fw->fail_service("AllocatePages", EFI_OUT_OF_RESOURCES);
    try {
        // Called directly, since this run hands in its own page and must end in an exit to the
        // firmware, which the fake reports by throwing image_exit with the status.
        stub_entry_common(reinterpret_cast<void*>(fw->image_handle()), fw->system_table(), page);
        FAIL() << "the kernel was entered";
    } catch (const fake_efi::image_exit& e) {
        EXPECT_EQ(e.status, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(fw->console_text(),
                  "EFI stub: ERROR: efi_setup_5level_paging() failed!\r\n"
                  "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
    }
}

TEST_P(paging_switch_boot, option_roms_on_any_firmware_apple_steps_only_on_apple) {
    auto* rom = static_cast<uint8_t*>(fw->alloc_low(0x200));
    // The bytes 55 aa open a PCI option ROM image.
    rom[0] = 0x55;
    rom[1] = 0xaa;
    fake_efi::pci_device& d = fw->add_pci_device(0, 3, 0, 0x0200, 0);
    fw->set_pci_rom(d, 0x200, reinterpret_cast<uint64_t>(rom));
    fake_efi::set_firmware_vendor(*fw, u"EDK II");
    // The Apple protocols and a listed model are all present, so only the vendor name can keep the
    // Apple steps from running.
    auto props = fake_efi::install_apple_properties(*fw, 0x10000, std::vector<uint8_t>(0x20, 3));
    auto set_os = fake_efi::install_apple_set_os(*fw, 2);
    fake_efi::install_smbios_protocol(*fw, fake_efi::smbios_system_information(1, "MacBookPro15,1"));
    const auto e = boot();
    const auto* page = reinterpret_cast<const kernel_handoff_page*>(e.page);
    ASSERT_NE(page, nullptr);
    const boot_data_record* r = boot_data_find(page, boot_data_type::pci_rom_record);
    ASSERT_NE(r, nullptr);
    // The 0x200 bytes of the ROM plus the 0x30 bytes of fields in front of it.
    EXPECT_EQ(r->body_len, 0x230u);
    EXPECT_EQ(boot_data_find(page, boot_data_type::device_properties_record), nullptr);
    // Not even the size query was made, which is stronger than finding no record.
    EXPECT_TRUE(props->sizes_in.empty());
    EXPECT_TRUE(set_os->calls.empty());
}

TEST_P(paging_switch_boot, unsupported_properties_still_identify_the_os) {
    fake_efi::set_firmware_vendor(*fw, u"Apple");
    // Version 0x20000 is refused, where the other boot tests install 0x10000.
    fake_efi::install_apple_properties(*fw, 0x20000, std::vector<uint8_t>(0x20, 3));
    auto set_os = fake_efi::install_apple_set_os(*fw, 2);
    fake_efi::install_smbios_protocol(*fw, fake_efi::smbios_system_information(1, "MacBookPro15,1"));
    const auto e = boot();
    const auto* page = reinterpret_cast<const kernel_handoff_page*>(e.page);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(boot_data_find(page, boot_data_type::device_properties_record), nullptr);
    EXPECT_NE(fw->console_text().find("EFI stub: ERROR: Unsupported properties proto version\r\n"), std::string::npos);
    // The refused properties must not cut the Apple steps short: vendor and version are both still
    // announced, two calls, on 64-bit firmware.
    EXPECT_EQ(set_os->calls.size(), w64() ? 2u : 0u);
}

TEST_P(paging_switch_boot, apple_steps_by_firmware_width) {
    fake_efi::set_firmware_vendor(*fw, u"Apple");
    auto props = fake_efi::install_apple_properties(*fw, 0x10000, std::vector<uint8_t>(0x20, 3));
    auto set_os = fake_efi::install_apple_set_os(*fw, 2);
    fake_efi::install_smbios_protocol(*fw, fake_efi::smbios_system_information(1, "MacBookPro15,1"));
    const auto e = boot();
    const auto* page = reinterpret_cast<const kernel_handoff_page*>(e.page);
    ASSERT_NE(page, nullptr);
    // The properties are captured on both widths, so this check does not depend on w64().
    EXPECT_NE(boot_data_find(page, boot_data_type::device_properties_record), nullptr);
    // The OS identification only on 64-bit firmware.
    EXPECT_EQ(set_os->calls.size(), w64() ? 2u : 0u);
}

}  // namespace
