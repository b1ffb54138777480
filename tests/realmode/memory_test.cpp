// The memory map, the older memory sizes and the BIOS disks against
// scripted BIOS answers.
#include <gtest/gtest.h>

#include <vector>

#include "fake_pc.h"

namespace {

using rmsim::pc;

constexpr uint32_t smap = 0x534D4150;

struct e820_script {
    uint32_t records;           // records the BIOS has
    int carry_at = -1;          // call (0-based) that returns carry
    int bad_signature_at = -1;  // call that returns another EAX
    uint32_t returned_ecx = 20;
    uint32_t written = 20;  // bytes the BIOS stores after the first call (a short answer leaves the rest)
};

uint32_t e820_calls;

void install_e820(const e820_script& s) {
    e820_calls = 0;
    pc().bios = [s](uint8_t n, bios_reg_block& r) {
        if (n != 0x15 || (r.eax & 0xFFFF) != 0xE820) return false;
        EXPECT_EQ(r.edx, smap);
        EXPECT_EQ(r.ecx, 20u);
        const int call = static_cast<int>(e820_calls++);
        if (call == s.carry_at) return true;  // carry stays set
        const uint32_t i = r.ebx;
        const e820_record rec{0x100000ull * (i + 1), 0x1000ull + i, (i % 4) + 1};
        memcpy(pc().mem.data() + r.es * 16u + (r.edi & 0xFFFF), &rec, call ? s.written : sizeof rec);
        r.eax = call == s.bad_signature_at ? 0x12345678 : smap;
        r.ecx = s.returned_ecx;
        r.ebx = i + 1 < s.records ? i + 1 : 0;
        r.eflags &= ~1u;
        return true;
    };
}

TEST(E820, Table) {
    struct row {
        const char* name;
        e820_script script;
        uint32_t count, calls;
    } rows[] = {
        {"more than fit", {130}, 128, 128},
        {"carry on the first call", {10, 0}, 0, 1},
        {"carry ends the list", {10, 3}, 3, 4},
        {"signature mismatch empties it", {10, -1, 4}, 0, 5},
        {"last record comes with continuation 0", {3}, 3, 3},
        {"a 24-byte answer is taken as 20", {2, -1, -1, 24}, 2, 2},
        {"a 16-byte answer has no type", {3, -1, -1, 16, 16}, 3, 3},
    };
    for (const row& w : rows) {
        rmsim::reset();
        install_e820(w.script);
        probe_memory_map();
        EXPECT_EQ(RM.page.e820_count, w.count) << w.name;
        EXPECT_EQ(e820_calls, w.calls) << w.name;
        for (uint32_t i = 0; i < RM.page.e820_count; ++i) {
            EXPECT_EQ(RM.page.e820_ranges[i].base, 0x100000ull * (i + 1)) << w.name;
            EXPECT_EQ(RM.page.e820_ranges[i].kind, i && w.script.written < 20 ? 0 : (i % 4) + 1) << w.name;
        }
    }
}

TEST(MemorySizes, E801And88h) {
    struct row {
        bool e801_carry;
        uint16_t ax, bx;
        uint32_t ecx, edx;  // CX and DX with what the BIOS left above them
        bool m88_carry;
        uint16_t m88;
        uint32_t want_ext;
        uint16_t want_88;
    } rows[] = {
        {false, 0x3C00, 0x0100, 0, 0, false, 0xFC00, 0x7C00, 0xFC00},
        {false, 0x3C01, 0x0100, 0, 0, false, 0x1000, 0, 0x1000},
        {false, 0x1000, 0x0005, 0x3C00, 0x0010, false, 1, 0x3C00 + 0x400, 1},
        // One of CX/DX non-zero is enough to take both.
        {false, 0x1000, 0x0005, 0x2000, 0, false, 1, 0x2000, 1},
        {false, 0x1000, 0x0005, 0, 0x0010, false, 1, 0, 1},
        // CX and DX are 0 as 16-bit values: AX and BX stand.
        {false, 0x3C00, 0x0002, 0xABCD0000, 0x00010000, false, 1, 0x3C00 + 0x80, 1},
        {false, 0x2000, 0, 0, 0, false, 1, 0x2000, 1},
        // A failed query is no size (a BIOS without 88h leaves AX = 0x8800).
        {true, 0x3C00, 0x0100, 0, 0, true, 0x8800, 0, 0},
    };
    for (const row& w : rows) {
        rmsim::reset();
        pc().bios = [w](uint8_t n, bios_reg_block& r) {
            if (n != 0x15) return false;
            if ((r.eax & 0xFFFF) == 0xE801) {
                r.eax = w.ax;
                r.ebx = w.bx;
                r.ecx = w.ecx;
                r.edx = w.edx;
                if (!w.e801_carry) r.eflags &= ~1u;
                return true;
            }
            if (r.ah() == 0x88) {
                if (w.m88_carry) return true;
                r.eax = w.m88;
                r.eflags &= ~1u;
                return true;
            }
            return false;
        };
        probe_memory_map();
        EXPECT_EQ(RM.page.extended_mem_kib, w.want_ext) << std::hex << w.ax;
        EXPECT_EQ(RM.page.video.bios88_mem_kib, w.want_88) << std::hex << w.ax;
    }
}

TEST(KeyboardAndIst, Queries) {
    rmsim::reset();
    std::vector<uint32_t> seen;
    pc().bios = [&](uint8_t n, bios_reg_block& r) {
        if (n == 0x16 && r.ah() == 0x02) {
            r.eax = 0x0220;
            return true;
        }
        if (n == 0x16 && (r.eax & 0xFFFF) == 0x0305) {
            seen.push_back(r.ebx);
            return true;
        }
        if (n == 0x15 && (r.eax & 0xFFFF) == 0xE980) {
            EXPECT_EQ(r.edx, 0x47534943u);
            r.eax = 1;
            r.ebx = 2;
            r.ecx = 3;
            r.edx = 4;
            return true;  // carry set: stored anyway
        }
        return false;
    };
    keyboard_setup();
    ist_query();
    EXPECT_EQ(RM.page.keyboard_flags, 0x20);
    EXPECT_EQ(seen, std::vector<uint32_t>{0});
    EXPECT_EQ(RM.page.ist_query_result[0], 1u);
    EXPECT_EQ(RM.page.ist_query_result[3], 4u);
}

// --- disks ----------------------------------------------------------------

struct disk {
    bool edd = true;
    uint32_t signature = 0;
    bool boot_flag = true;  // 55AA at the end of the first sector
    uint16_t sector_size = 512;
    bool read_fails = false;  // carry set (after writing the sector anyway)
    int ext_answer = 0;       // 41h: 0 as documented, 1 carry clear without AA55, 2 AA55 with carry
    bool chs_fails = false;   // 08h returns carry (with the registers filled)
    bool silent = false;      // 02h clears carry but transfers nothing
};

struct disk_log {
    int probes = 0, reads = 0;
    std::vector<uint32_t> read_buffers;  // linear
};

// A BIOS disk service for the drives of `disks`; the others are absent.
void install_disks(std::map<uint8_t, disk> disks) {
    pc().bios = [disks](uint8_t n, bios_reg_block& r) {
        if (n != 0x13) return false;
        auto it = disks.find(r.dl());
        const bool present = it != disks.end();
        rmsim::machine& m = pc();
        switch (r.ah()) {
        case 0x41:
            EXPECT_EQ(r.ebx & 0xFFFF, 0x55AAu);
            if (!present || !it->second.edd) return true;
            r.ebx = it->second.ext_answer == 1 ? 0x55AA : 0xAA55;
            r.eax = 0x3000;
            r.ecx = 0x0007;
            if (it->second.ext_answer != 2) r.eflags &= ~1u;
            return true;
        case 0x48: {
            if (!present) return true;
            uint8_t* p = m.mem.data() + r.ds * 16u + (r.esi & 0xFFFF);
            uint16_t size;
            memcpy(&size, p, 2);
            EXPECT_EQ(size, 0x4A);
            memset(p + 2, 0x11, 72);
            memcpy(p + 24, &it->second.sector_size, 2);
            r.eflags &= ~1u;
            return true;
        }
        case 0x08:
            // ES:DI = 0000:0000, as some BIOSes expect it.
            EXPECT_EQ(r.es, 0);
            EXPECT_EQ(r.edi & 0xFFFF, 0u);
            if (!present) return true;
            r.ecx = (0x3F << 0) | (0xC0) | (0x12 << 8);  // cylinder 0x312, 63 sectors
            r.edx = (0x0F << 8) | 1;
            if (!it->second.chs_fails) r.eflags &= ~1u;
            return true;
        case 0x02: {
            EXPECT_EQ(r.eax & 0xFFFF, 0x0201u);
            EXPECT_EQ(r.ecx & 0xFFFF, 1u);
            EXPECT_EQ(r.dh(), 0);
            const uint32_t lin = r.es * 16u + (r.ebx & 0xFFFF);
            if (!present) return true;
            const disk& d = it->second;
            if (d.silent) {
                r.eflags &= ~1u;
                return true;
            }
            memset(m.mem.data() + lin, 0xAB, d.sector_size);
            memcpy(m.mem.data() + lin + 0x1B8, &d.signature, 4);
            const uint16_t tail = d.boot_flag ? 0xAA55 : 0;
            memcpy(m.mem.data() + lin + 0x1FE, &tail, 2);
            if (!d.read_fails) r.eflags &= ~1u;
            return true;
        }
        }
        return false;
    };
}

std::shared_ptr<disk_log> disks_with_log(std::map<uint8_t, disk> disks);

std::shared_ptr<disk_log> run_edd(const std::string& cmdline, std::map<uint8_t, disk> disks, uint8_t flags = 0x81,
                                  uint16_t heap_end = 0xFE00, uint32_t sp = 0xFFF0) {
    rmsim::machine& m = rmsim::reset();
    rmsim::qemu_loader_header(cmdline.empty() ? 0 : 0x20000);
    if (!cmdline.empty()) m.put_cmdline(0x20000, cmdline);
    m.header().load_mode_flags = flags;
    m.header().setup_heap_end = heap_end;
    RM.page.header_copy = m.header();
    const uint32_t below_stack = sp - SETUP_STACK_RESERVE;
    heap_limit = std::min<uint32_t>(heap_end + 0x200u, below_stack);
    auto log = disks_with_log(std::move(disks));
    edd_scan();
    return log;
}

std::shared_ptr<disk_log> disks_with_log(std::map<uint8_t, disk> disks) {
    auto log = std::make_shared<disk_log>();
    install_disks(disks);
    auto inner = pc().bios;
    pc().bios = [inner, log](uint8_t n, bios_reg_block& r) {
        if (n == 0x13 && r.ah() == 0x41) ++log->probes;
        if (n == 0x13 && r.ah() == 0x02) {
            ++log->reads;
            log->read_buffers.push_back(r.es * 16u + (r.ebx & 0xFFFF));
        }
        return inner(n, r);
    };
    return log;
}

const std::map<uint8_t, disk> four_disks = {
    {0x80, {true, 0xAAAA0001}}, {0x82, {true, 0xBBBB0002}}, {0x83, {true, 0xCCCC0003, false}}};

TEST(Edd, RecordsAndSignatures) {
    auto log = run_edd("root=/dev/sda", four_disks);
    const kernel_handoff_page& p = RM.page;
    EXPECT_EQ(p.edd_record_count, 3);
    EXPECT_EQ(p.disk_param_records[0].drive_number, 0x80);
    EXPECT_EQ(p.disk_param_records[1].drive_number, 0x82);
    EXPECT_EQ(p.disk_param_records[2].drive_number, 0x83);
    EXPECT_EQ(p.disk_param_records[0].edd_version, 0x30);
    EXPECT_EQ(p.disk_param_records[0].feature_bits, 7);
    EXPECT_EQ(p.disk_param_records[0].chs_max_cyl, 0x312);
    EXPECT_EQ(p.disk_param_records[0].chs_max_head, 0x0F);
    EXPECT_EQ(p.disk_param_records[0].chs_sectors, 0x3F);
    EXPECT_EQ(p.disk_param_records[0].drive_params[0], 0x4A);
    EXPECT_EQ(p.disk_sig_table[0], 0xAAAA0001u);
    EXPECT_EQ(p.disk_sig_table[1], 0u);
    EXPECT_EQ(p.disk_sig_table[2], 0xBBBB0002u);
    EXPECT_EQ(p.disk_sig_table[3], 0xCCCC0003u);
    EXPECT_EQ(p.disk_sig_count, 3) << "the last drive with 55AA is 0x82";
    EXPECT_EQ(log->probes, 16);
    EXPECT_EQ(pc().teletype, "Probing EDD (edd=off to disable)... ok\r\n");
}

TEST(Edd, Options) {
    struct row {
        const char* cmdline;
        int reads;
        bool any_int13;
        bool message;
    } rows[] = {
        {"edd=skip", 0, true, true},       {"edd=skipmbr", 0, true, true},
        {"edd=skipmbrs", 0, true, true},   {"edd=off", 0, false, false},
        {"edd=offline", 16, true, true},   {"edd=on quiet", 16, true, false},
        {"", 16, true, false},  // no command line: quiet
    };
    for (const row& w : rows) {
        auto log = run_edd(w.cmdline, four_disks);
        EXPECT_EQ(log->reads, w.reads) << w.cmdline;
        bool int13 = false;
        for (auto [n, eax] : pc().calls) int13 |= n == 0x13;
        EXPECT_EQ(int13, w.any_int13) << w.cmdline;
        EXPECT_EQ(!pc().teletype.empty(), w.message) << w.cmdline;
        if (w.reads == 0 && w.any_int13) EXPECT_EQ(RM.page.disk_sig_count, 0) << w.cmdline;
    }
}

TEST(Edd, WithoutHeapFlagNoSectorIsRead) {
    auto log = run_edd("quiet", four_disks, 0x01);
    EXPECT_EQ(log->reads, 0);
    EXPECT_EQ(RM.page.edd_record_count, 3);
}

TEST(Edd, SevenDrivesGiveSixRecords) {
    std::map<uint8_t, disk> seven;
    for (uint8_t d = 0x80; d < 0x87; ++d) seven[d] = {true, 0x1000u + d};
    auto log = run_edd("quiet", seven);
    EXPECT_EQ(RM.page.edd_record_count, 6);
    EXPECT_EQ(log->reads, 16);
    EXPECT_EQ(RM.page.disk_sig_table[6], 0x1086u);
    EXPECT_EQ(RM.page.disk_sig_count, 7);
}

TEST(Edd, SectorBufferPlacement) {
    const uint32_t seg_base = 0x10000;  // the fake setup segment
    const uint32_t end = seg_base + setup_end_offset();
    // 512 and 4096-byte sectors: at or above setup_end, aligned to the size.
    for (uint16_t size : {512, 4096}) {
        auto log = run_edd("quiet", {{0x80, {true, 0x4B1D, true, size}}});
        ASSERT_EQ(log->read_buffers.size(), 16u) << size;
        const uint32_t buf = log->read_buffers[0];
        EXPECT_EQ(buf % size, 0u);
        EXPECT_GE(buf, end);
        EXPECT_LT(buf, end + size);
        EXPECT_EQ(RM.page.disk_sig_table[0], 0x4B1Du) << size;
    }
    // The declared heap end one byte short of the buffer's end: no read.
    const uint32_t buf4k = (end + 4095) / 4096 * 4096 - seg_base;
    // (The other drive numbers have no EDD and so 512-byte sectors, which fit.)
    auto log = run_edd("quiet", {{0x80, {true, 1, true, 4096}}}, 0x81, static_cast<uint16_t>(buf4k + 4096 - 1));
    EXPECT_EQ(log->reads, 15);
    EXPECT_EQ(RM.page.disk_sig_table[0], 0u);
    // The declared end would allow it, but the stack's reserve does not:
    // the loader's stack starts right at the end of its area (as under GRUB).
    log = run_edd("quiet", {{0x80, {true, 1, true, 4096}}}, 0x81, static_cast<uint16_t>(buf4k + 4096),
                  buf4k + 4096 + 0x200);
    EXPECT_EQ(log->reads, 15) << "the sector would overlap the stack's reserve";
    EXPECT_EQ(RM.page.disk_sig_table[0], 0u);
    log = run_edd("quiet", {{0x80, {true, 1, true, 4096}}}, 0x81, static_cast<uint16_t>(buf4k + 4096),
                  buf4k + 4096 + SETUP_STACK_RESERVE);
    EXPECT_EQ(log->reads, 16);
    // A drive that claims 256-byte sectors: aligned to that, but the
    // signature reads reach byte 0x1ff, so 512 bytes must fit below the
    // declared end and below the stack's reserve.
    const uint32_t buf256 = (end + 255) / 256 * 256 - seg_base;
    const uint32_t no_stack_limit = 0xFFF0 - SETUP_STACK_RESERVE;
    const struct {
        uint32_t declared_end, below_stack;
        bool read;
    } small[] = {
        {buf256 + 511, no_stack_limit, false},
        {buf256 + 512, no_stack_limit, true},
        {buf256 + 512, buf256 + 511, false},
        {buf256 + 512, buf256 + 512, true},
    };
    for (const auto& c : small) {
        log = run_edd("quiet", {{0x80, {true, 0x256, true, 256}}}, 0x81, static_cast<uint16_t>(c.declared_end),
                      c.below_stack + SETUP_STACK_RESERVE);
        EXPECT_EQ(RM.page.disk_sig_table[0], c.read ? 0x256u : 0u) << c.declared_end << " " << c.below_stack;
        if (!c.read) continue;
        ASSERT_FALSE(log->read_buffers.empty());
        EXPECT_EQ(log->read_buffers[0], seg_base + buf256);
    }
}

TEST(Edd, FailedReadLeavesTheSlotEmpty) {
    // 0x80's read reports carry (whatever reached the buffer); 0x82's
    // "succeeds" without a transfer: no signature from the last drive's.
    // 0x84 does the same claiming 256-byte sectors: the whole 512 bytes
    // read are cleared before, not only the claimed sector.
    disk silent, silent256;
    silent.silent = true;
    silent256.silent = true;
    silent256.sector_size = 256;
    auto log = run_edd("quiet", {{0x80, {true, 0x77, true, 512, true}},
                                 {0x81, {true, 0x88}},
                                 {0x82, silent},
                                 {0x83, {true, 0x99}},
                                 {0x84, silent256}});
    EXPECT_EQ(RM.page.disk_sig_table[0], 0u);
    EXPECT_EQ(RM.page.disk_sig_table[1], 0x88u);
    EXPECT_EQ(RM.page.disk_sig_table[2], 0u);
    EXPECT_EQ(RM.page.disk_sig_table[3], 0x99u);
    EXPECT_EQ(RM.page.disk_sig_table[4], 0u);
    EXPECT_EQ(RM.page.disk_sig_count, 4);
}

// Function 41h counts only with carry clear and BX = AA55; function 08h's
// geometry only with carry clear.
TEST(Edd, ProbeAnswers) {
    disk no_aa55, carry_aa55, no_chs;
    no_aa55.ext_answer = 1;
    carry_aa55.ext_answer = 2;
    no_chs.chs_fails = true;
    run_edd("quiet", {{0x80, no_aa55}, {0x81, carry_aa55}, {0x82, no_chs}});
    ASSERT_EQ(RM.page.edd_record_count, 1);
    const edd_record& r = RM.page.disk_param_records[0];
    EXPECT_EQ(r.drive_number, 0x82);
    EXPECT_EQ(r.chs_max_cyl, 0);
    EXPECT_EQ(r.chs_max_head, 0);
    EXPECT_EQ(r.chs_sectors, 0);
}

// A command line above 1 MiB is not read: EDD on, and quiet.
TEST(Edd, CommandLineAbove1MiB) {
    rmsim::machine& m = rmsim::reset();
    rmsim::qemu_loader_header(0x100000);
    RM.page.header_copy = m.header();
    heap_limit = 0xFFF0 - SETUP_STACK_RESERVE;
    install_disks(four_disks);
    edd_scan();
    EXPECT_EQ(RM.page.edd_record_count, 3);
    EXPECT_EQ(pc().teletype, "");
}

}  // namespace
