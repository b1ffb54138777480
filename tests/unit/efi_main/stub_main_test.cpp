// The stub's main sequence against the fake firmware, in both widths: the
// hand-off page of the PE road, the boot into a synthetic kernel, the
// retry of ExitBootServices, failures before and after the exit, the E820
// extension, the RAM-disk fields, the Apple steps, the placement-blocking
// scan and the seed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "base/boot_heap.h"
#include "base/entropy.h"
#include "efi_base/fw_call.h"
#include "efi_base/fw_services.h"
#include "efi_base/stub_console.h"
#include "efi_base/stub_options.h"
#include "efi_protocols.h"
#include "efi_services/initrd.h"
#include "efi_services/random_seed.h"
#include "efi_stub/exit_boot.h"
#include "efi_stub/placement.h"
#include "fake_apple.h"
#include "fake_efi.h"
#include "fake_media.h"
#include "kernel_jump_sim.h"
#include "packer.h"
#include "sim_machine.h"
#include "tests/unit/efi_main/stub_run.h"
#include "tests/unit/efi_records/fake_gop.h"
#include "tests/unit/extract/synthetic_kernel.h"
#include "top/stub_main.h"
#include "unit/packer/fixture_elf.h"

namespace {

using fake_efi::firmware;
using fake_efi::width;

constexpr uint64_t MiB = 1 << 20;

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class StubMain : public ::testing::TestWithParam<width> {
protected:
    void SetUp() override {
        sim::reset();
        sim::current().tsc_step = 0;
        fw = std::make_unique<firmware>(GetParam());
        fake_efi::attach_stub(*fw);
        kernel.build().install();
        synth::reset_heap();
        stub_run::reset_state();
        opt_mem_encrypt = 0;
        opt_pci_dma_off = 0;
        placement_blocking_option = nullptr;  // set by any earlier boot's command line
        kernel_text_extent = second_exec_offset = second_exec_size = 0;
    }
    void TearDown() override {
        fw.reset();
        kernel_text_extent = second_exec_offset = second_exec_size = 0;
    }

    // Runs the stub from its common entry; returns where it entered the kernel.
    sim::kernel_entered boot(kernel_handoff_page* page = nullptr) { return stub_run::enter_kernel(*fw, page); }

    // Runs the stub where it must give up through Exit; returns the status
    // it exits with (a test failure if it entered the kernel instead).
    EFI_STATUS exit_status(kernel_handoff_page* page = nullptr) {
        try {
            boot(page);
        } catch (const fake_efi::image_exit& e) {
            return e.status;
        }
        ADD_FAILURE() << "the kernel was entered";
        return EFI_SUCCESS;
    }

    kernel_handoff_page* page_of(const sim::kernel_entered& e) { return reinterpret_cast<kernel_handoff_page*>(e.page); }

    // GetMemoryMap replaced: `answer` gets the size, buffer and descriptor-
    // size arguments as host pointers (natural-width values: read and
    // write them with fw->read_natural / fw->write_natural).
    void answer_memory_map(std::function<EFI_STATUS(void* size, void* buffer, void* desc_size)> answer) {
        fw->set_member_function(fw->boot_services(),
                                fw->is_64bit() ? offsetof(EFI_BOOT_SERVICES, GetMemoryMap)
                                               : offsetof(EFI_BOOT_SERVICES_32, GetMemoryMap),
                                "GetMemoryMap", [answer](fake_efi::args& a) -> EFI_STATUS {
                                    void* size = a.ptr();
                                    void* buffer = a.ptr();
                                    a.ptr();  // the key
                                    return answer(size, buffer, a.ptr());
                                });
    }

    // After a successful exit: firmware_info gives the place, the size and
    // the stride of the map installed for the kernel, each exactly as the
    // stub read it, and the map holds the firmware's descriptors.
    void expect_handoff_describes_the_installed_map(const kernel_handoff_page* page) {
        const auto* map = reinterpret_cast<const memory_map_table*>(fw->config_table(memory_map_table_guid));
        ASSERT_NE(map, nullptr);
        const firmware_info& info = page->fw_info;
        EXPECT_EQ(join_halves(info.map_addr_lo, info.map_addr_hi), reinterpret_cast<uintptr_t>(map) + 0x28);
        EXPECT_EQ(info.map_bytes, map->used_bytes);
        EXPECT_EQ(info.desc_stride, map->desc_stride);
        EXPECT_EQ(described_map(page).size(), fw->memory_map().size());
    }

    // Every descriptor of the map described in firmware_info.
    std::vector<EFI_MEMORY_DESCRIPTOR> described_map(const kernel_handoff_page* page) {
        std::vector<EFI_MEMORY_DESCRIPTOR> out;
        const uint64_t base = join_halves(page->fw_info.map_addr_lo, page->fw_info.map_addr_hi);
        for (uint32_t off = 0; off < page->fw_info.map_bytes; off += page->fw_info.desc_stride)
            out.push_back(*reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(base + off));
        return out;
    }

    std::unique_ptr<firmware> fw;
    synth::kernel kernel;
};

// The PE road: the load options become the command line, the stub's
// options are read from it, and the RAM disk their "initrd=" item names
// reaches the page.
TEST_P(StubMain, PeRoadCommandLineAndRamDiskFromTheLoadOptions) {
    fake_efi::media media(*fw);
    const uint64_t volume = media.add_volume();
    media.set_image_device(volume);
    std::vector<uint8_t> data(6000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5 + 1);
    media.add_file(volume, u"a", data);
    fw->set_load_options(u"console=ttyS0 initrd=a nokaslr");
    opt_noinitrd = 0;
    devpath_text_protocol = 0;
    const auto e = boot();
    kernel_handoff_page* page = page_of(e);
    const auto* cmdline =
        reinterpret_cast<const char*>(join_halves(page->header_copy.cmdline_addr_lo, page->cmdline_addr_hi));
    EXPECT_STREQ(cmdline, "console=ttyS0 initrd=a nokaslr");
    EXPECT_EQ(opt_nokaslr, 1);
    const auto* table = reinterpret_cast<const initrd_location_table*>(fw->config_table(initrd_media_guid));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(join_halves(page->header_copy.initrd_base_lo, page->initrd_base_hi), table->base);
    EXPECT_EQ(join_halves(page->header_copy.initrd_len_lo, page->initrd_len_hi), data.size());
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(table->base), data.data(), data.size()), 0);
}

TEST_P(StubMain, PeRoadBootsTheKernel) {
    const auto e = boot();
    kernel_handoff_page* page = page_of(e);
    const uint64_t buffer = e.entry - kernel.entry_offset;
    EXPECT_EQ(buffer % (2 * MiB), 0u);
    EXPECT_GE(buffer, 16 * MiB);
    EXPECT_EQ(fw->memory_type_at(buffer), EfiLoaderCode);
    EXPECT_TRUE(fw->boot_services_ended());

    // The page the PE road made, completed.
    EXPECT_EQ(page->header_copy.mount_root_ro, 1);
    EXPECT_EQ(page->header_copy.requested_video_mode, 0xffff);
    EXPECT_EQ(page->header_copy.loader_kind, 0x21);
    EXPECT_EQ(page->header_copy.initrd_limit, 0x7fffffffu);
    EXPECT_NE(join_halves(page->header_copy.cmdline_addr_lo, page->cmdline_addr_hi), 0u);
    EXPECT_EQ(page->header_copy.load_mode_flags & load_mode_randomised, load_mode_randomised);
    EXPECT_EQ(page->extended_mem_kib, 0x8000u);
    EXPECT_EQ(page->secboot_state, 2);  // no "SecureBoot" variable: disabled

    // firmware_info describes the map installed for the kernel.
    EXPECT_EQ(page->fw_info.loader_tag, fw->is_64bit() ? loader_tag_el64 : loader_tag_el32);
    EXPECT_EQ(join_halves(page->fw_info.system_table_lo, page->fw_info.system_table_hi), fw->system_table());
    const uint64_t table = fw->config_table(memory_map_table_guid);
    ASSERT_NE(table, 0u);
    EXPECT_EQ(join_halves(page->fw_info.map_addr_lo, page->fw_info.map_addr_hi), table + 0x28);
    EXPECT_EQ(page->fw_info.desc_stride, fw->descriptor_size);
    EXPECT_EQ(described_map(page).size(), fw->memory_map().size());
    EXPECT_EQ(fw->memory_type_at(table), EfiACPIReclaimMemory);

    // The E820 records come from that map: the buffer lies in usable RAM.
    ASSERT_GT(page->e820_count, 0);
    bool covered = false;
    for (uint32_t i = 0; i < page->e820_count; ++i) {
        const e820_record& r = page->e820_ranges[i];
        if (r.kind == e820_usable && r.base <= buffer && buffer + 2 * MiB <= r.base + r.length) covered = true;
    }
    EXPECT_TRUE(covered);

    // Unpacked and relocated for one 2 MiB-aligned virtual delta.
    const uint64_t field = *reinterpret_cast<const uint64_t*>(buffer + kernel.sites64[0]);
    const uint64_t delta = field - (synth::link_virt + kernel.sites64[0]);
    EXPECT_EQ(delta % (2 * MiB), 0u);
    EXPECT_LT(delta, virtual_window);
}

// The kernel is relocated for the virtual position chosen from the seed:
// every listed field of both widths moves by one non-zero delta, and a
// different seed (other firmware random bytes) gives another delta.
TEST_P(StubMain, KernelRelocatedForTheChosenVirtualPosition) {
    std::vector<uint64_t> deltas;
    for (const uint8_t first_byte : {0x10, 0x90}) {
        TearDown();
        SetUp();
        fw->install_rng();
        fw->rng_next_byte = first_byte;
        const auto e = boot();
        const uint64_t buffer = e.entry - kernel.entry_offset;
        const uint64_t delta = *reinterpret_cast<const uint64_t*>(buffer + kernel.sites64[0]) -
                               (synth::link_virt + kernel.sites64[0]);
        for (uint64_t site : kernel.sites64)
            EXPECT_EQ(*reinterpret_cast<const uint64_t*>(buffer + site), synth::link_virt + site + delta) << site;
        for (uint64_t site : kernel.sites32)
            EXPECT_EQ(*reinterpret_cast<const uint32_t*>(buffer + site),
                      static_cast<uint32_t>(synth::link_virt + site + delta))
                << site;
        EXPECT_NE(delta, 0u);
        EXPECT_EQ(delta % (2 * MiB), 0u);
        EXPECT_LE(default_virtual_position + delta + kernel_mem_extent, virtual_window + default_virtual_position);
        deltas.push_back(delta);
    }
    EXPECT_NE(deltas[0], deltas[1]);
}

// The kernel's two code ranges become read-only and executable through
// whichever of the firmware's ways exists: the memory-attribute protocol
// (found by LocateProtocol) or the GCD map of the DXE services.
TEST_P(StubMain, KernelCodeRangesMadeReadOnlyAndExecutable) {
    for (const bool memattr : {true, false}) {
        SCOPED_TRACE(memattr ? "memory-attribute protocol" : "DXE services");
        TearDown();
        SetUp();
        kernel_text_extent = 0x3000;
        second_exec_offset = 0x4000;
        second_exec_size = 0x1800;
        if (memattr) {
            fw->install_memory_attribute_protocol();
        } else {
            fw->install_dxe_services();
            fw->gcd = {{0, 1ull << 48, 0, EFI_MEMORY_RO | EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory}};
        }
        const auto e = boot();
        const uint64_t buffer = e.entry - kernel.entry_offset;
        if (memattr) {
            ASSERT_EQ(fw->memattr_calls.size(), 4u);
            const char ops[] = {'S', 'C', 'S', 'C'};
            const uint64_t bases[] = {buffer, buffer, buffer + 0x4000, buffer + 0x4000};
            const uint64_t lengths[] = {0x3000, 0x3000, 0x2000, 0x2000};
            const uint64_t attrs[] = {EFI_MEMORY_RO, EFI_MEMORY_XP, EFI_MEMORY_RO, EFI_MEMORY_XP};
            for (size_t i = 0; i < 4; ++i) {
                EXPECT_EQ(fw->memattr_calls[i].op, ops[i]) << i;
                EXPECT_EQ(fw->memattr_calls[i].base, bases[i]) << i;
                EXPECT_EQ(fw->memattr_calls[i].length, lengths[i]) << i;
                EXPECT_EQ(fw->memattr_calls[i].attributes, attrs[i]) << i;
            }
            EXPECT_TRUE(fw->gcd_set_calls.empty());
        } else {
            ASSERT_EQ(fw->gcd_set_calls.size(), 2u);
            EXPECT_EQ(fw->gcd_set_calls[0].base, buffer);
            EXPECT_EQ(fw->gcd_set_calls[0].length, 0x3000u);
            EXPECT_EQ(fw->gcd_set_calls[1].base, buffer + 0x4000);
            EXPECT_EQ(fw->gcd_set_calls[1].length, 0x2000u);
            EXPECT_EQ(fw->gcd_set_calls[0].attributes, EFI_MEMORY_WB);
            EXPECT_TRUE(fw->memattr_calls.empty());
        }
    }
    // A range of size 0 is left alone.
    TearDown();
    SetUp();
    second_exec_offset = 0x4000;
    second_exec_size = 0x1000;
    fw->install_memory_attribute_protocol();
    const uint64_t buffer = boot().entry - kernel.entry_offset;
    ASSERT_EQ(fw->memattr_calls.size(), 2u);
    EXPECT_EQ(fw->memattr_calls[0].base, buffer + 0x4000);
    EXPECT_EQ(fw->memattr_calls[1].base, buffer + 0x4000);
}

// A kernel laid out as kernels are built, packed by the packer: code, data
// written early and read-only data in one read-and-execute segment; data; a
// per-CPU segment; init code and init data in one writable and executable
// segment.  The memory the firmware makes read-only and executable is
// exactly the pages of its code, whichever way the firmware offers.
TEST_P(StubMain, MemoryMadeReadOnlyIsExactlyTheKernelsCode) {
    using fixture::kernel;
    constexpr uint64_t V = 0xffffffff81000000ull;
    kernel k;
    k.data_size = 0x9000;
    auto seg = [](uint64_t off, uint64_t paddr, uint64_t size, uint32_t flags) {
        Elf64_Phdr p = kernel::load(off, paddr, size, size);
        p.p_flags = flags;
        return p;
    };
    k.phdrs = {seg(0x1000, 0x1000000, 0x4000, PF_R | PF_X), seg(0x5000, 0x1004000, 0x1000, PF_R | PF_W),
               seg(0x6000, 0x1005000, 0x1000, PF_R | PF_W), seg(0x7000, 0x1006000, 0x2000, PF_R | PF_W | PF_X)};
    k.text_size = 0x1c00;  // .text: [0, 0x1c00)
    k.data_sections = {{V + 0x2000, 0x1000, SHF_ALLOC | SHF_WRITE, ".data..ro_after_init"},
                       {V + 0x3000, 0x1000, SHF_ALLOC, ".rodata"},
                       {V + 0x4000, 0x1000, SHF_ALLOC | SHF_WRITE, ".data"},
                       {V + 0x5000, 0x1000, SHF_ALLOC | SHF_WRITE, ".data..percpu"},
                       {V + 0x6000, 0x800, SHF_ALLOC | SHF_EXECINSTR, ".init.text"},
                       {V + 0x7000, 0x1000, SHF_ALLOC | SHF_WRITE, ".init.data"}};
    const std::vector<uint8_t> elf = k.bytes();
    // The pages that hold code, from the sections that are code.
    std::set<uint64_t> code_pages;
    for (auto [start, size] : {std::pair{0x0ull, 0x1c00ull}, std::pair{0x6000ull, 0x800ull}})
        for (uint64_t p = start & ~0xfffull; p < start + size; p += 0x1000) code_pages.insert(p);

    for (const bool memattr : {true, false}) {
        SCOPED_TRACE(memattr ? "memory-attribute protocol" : "DXE services");
        TearDown();
        SetUp();
        const packer::pack_result r = packer::pack_kernel(elf, {.level = 1});
        ASSERT_TRUE(r.ok) << r.error;
        compressed_payload = r.payload.data();
        payload_compressed_length = r.constants.payload_compressed_length;
        payload_decompressed_length = r.constants.payload_decompressed_length;
        kernel_mem_extent = r.constants.kernel_mem_extent;
        kernel_reloc_limit = r.constants.kernel_reloc_limit;
        kernel_text_extent = r.constants.kernel_text_extent;
        second_exec_offset = r.constants.second_exec_offset;
        second_exec_size = r.constants.second_exec_size;
        if (memattr) {
            fw->install_memory_attribute_protocol();
        } else {
            fw->install_dxe_services();
            fw->gcd = {{0, 1ull << 48, 0, EFI_MEMORY_RO | EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory}};
        }
        const uint64_t buffer = boot().entry - r.constants.kernel_entry_offset;

        // Pages made read-only, pages made executable.
        std::set<uint64_t> read_only, executable;
        auto add = [&](std::set<uint64_t>& to, uint64_t base, uint64_t length) {
            EXPECT_EQ(base % 0x1000, 0u);
            EXPECT_EQ(length % 0x1000, 0u);
            for (uint64_t p = base; p < base + length; p += 0x1000) to.insert(p - buffer);
        };
        for (const auto& c : fw->memattr_calls) {
            if (c.op == 'S' && c.attributes == EFI_MEMORY_RO) add(read_only, c.base, c.length);
            if (c.op == 'C' && c.attributes == EFI_MEMORY_XP) add(executable, c.base, c.length);
        }
        for (const auto& c : fw->gcd_set_calls) {
            EXPECT_EQ(c.attributes, EFI_MEMORY_WB);
            add(executable, c.base, c.length);
        }
        if (memattr) EXPECT_EQ(read_only, code_pages);
        EXPECT_EQ(executable, code_pages);
    }
}

// A range the firmware refuses to change fails the boot with the status;
// the buffer stays allocated.
TEST_P(StubMain, KernelCodeRangeRefusedGoesBackToTheFirmware) {
    kernel_text_extent = 0x3000;
    fw->install_memory_attribute_protocol();
    fw->memattr_set_status = EFI_ACCESS_DENIED;
    const uint64_t pages_before = fw->pages_outstanding();
    EXPECT_EQ(exit_status(), EFI_ACCESS_DENIED);
    EXPECT_TRUE(contains(fw->console_text(), "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"
                                             "EFI stub: ERROR: Failed to decompress kernel\r\n"
                                             "EFI stub: ERROR: efi_stub_entry() failed!\r\n"));
    EXPECT_EQ(fw->pages_outstanding(), pages_before + 1 + placement_buffer_size() / 4096);  // page and buffer
}

TEST_P(StubMain, ExitBootServicesRetriedOnceWithTheRefreshedMap) {
    fw->ebs_forced_failures = 1;
    fw->on_ebs_failure = [&] { fw->fragment_map(2); };
    const auto e = boot();
    EXPECT_EQ(fw->ebs_calls, 2);
    // Between the two calls: only the map is read again.
    std::vector<std::string> between;
    bool after_first = false;
    for (const auto& c : fw->calls) {
        if (c.name == "ExitBootServices") {
            if (after_first) break;
            after_first = true;
        } else if (after_first) {
            between.push_back(c.name);
        }
    }
    EXPECT_EQ(between, std::vector<std::string>{"GetMemoryMap"});
    const auto* ebs = fw->last_call("ExitBootServices");
    ASSERT_NE(ebs, nullptr);
    EXPECT_EQ(ebs->raw[1], fw->map_key());
    // firmware_info describes the map as it was at the successful call.
    EXPECT_EQ(described_map(page_of(e)).size(), fw->memory_map().size());
    expect_handoff_describes_the_installed_map(page_of(e));
}

// A descriptor size that the hand-off page's 32 bits cannot hold (2^32 +
// 48, whose low half the kernel would read the map at while the stub read
// it at the whole) is refused on every read of the exit: the private map
// that counts the descriptors, the final map, the retry's.  32-bit firmware
// reports only the low half, 48, which is the map's stride.
TEST_P(StubMain, DescriptorSizePast32BitsIsRefusedOnEveryRead) {
    const struct {
        const char* name;
        int read;  // the read into a buffer that reports it, from 0
        bool retry;
    } rows[] = {
        {"the private map", 0, false},
        {"the final map", 1, false},
        {"the retry's map", 2, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        auto* page = static_cast<kernel_handoff_page*>(fw->alloc_low(4096, 4096));
        int reads = 0;
        fw->on_map_read = [&](uint64_t stride) { return reads++ == r.read ? (1ull << 32) + stride : stride; };
        if (r.retry) fw->ebs_forced_failures = 1;
        const size_t pools = fw->pools_outstanding();
        uint32_t count = 0;
        const EFI_STATUS status = exit_boot(reinterpret_cast<EFI_HANDLE>(fw->image_handle()), page, &count);
        if (!fw->is_64bit()) {
            ASSERT_EQ(status, EFI_SUCCESS);
            expect_handoff_describes_the_installed_map(page);
            continue;
        }
        EXPECT_EQ(status, EFI_LOAD_ERROR);
        EXPECT_EQ(reads, r.read + 1);
        EXPECT_EQ(fw->ebs_calls, r.retry ? 1 : 0);
        EXPECT_FALSE(fw->boot_services_ended());
        if (!r.retry) {
            EXPECT_EQ(fw->config_table(memory_map_table_guid), 0u);
            EXPECT_EQ(fw->pools_outstanding(), pools);
        }
    }
}

// After a first ExitBootServices call the firmware may be half shut down:
// a second failure (or another error) halts, with no output and no Exit.
TEST_P(StubMain, ExitBootServicesFailingHaltsWithoutCallingTheFirmware) {
    struct failing_case {
        int failures;
        EFI_STATUS status;
        int calls;
    };
    for (const failing_case c : {failing_case{2, EFI_INVALID_PARAMETER, 2}, failing_case{1, EFI_DEVICE_ERROR, 1}}) {
        SCOPED_TRACE(c.failures);
        TearDown();
        SetUp();
        fw->ebs_forced_failures = c.failures;
        fw->ebs_failure_status = c.status;
        EXPECT_THROW(boot(), sim::halted);
        EXPECT_EQ(fw->ebs_calls, c.calls);
        EXPECT_EQ(fw->calls.back().name, "ExitBootServices");
        EXPECT_FALSE(fw->exit_status.has_value());
        EXPECT_FALSE(contains(fw->console_text(), "exit_boot() failed"));
    }
}

// The command line steers the placement and the page: "mem=" stops the
// random physical choice (the lowest slot, as with "nokaslr") but not the
// virtual one; "mem_encrypt=on" sets the capability bit; only
// "efi=disable_early_pci_dma" shuts PCI DMA down before the exit.
TEST_P(StubMain, CommandLineSteersPlacementEncryptionAndPciDma) {
    fake_efi::pci_device* nic = nullptr;  // off bus 0: disconnected when DMA is shut down
    auto boot_with = [&](const char* line) {
        TearDown();
        SetUp();
        fw->install_rng();
        nic = &fw->add_pci_device(2, 0, 0, 0x0200, 0x0007);
        stub_log_level = 10;
        auto* page = static_cast<kernel_handoff_page*>(fw->alloc_low(4096, 4096));
        char* cmdline = static_cast<char*>(fw->alloc_low(128));
        strcpy(cmdline, line);
        page->header_copy.cmdline_addr_lo = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cmdline));
        const auto e = boot(page);
        const uint64_t buffer = e.entry - kernel.entry_offset;
        const uint64_t delta = *reinterpret_cast<const uint64_t*>(buffer + kernel.sites64[0]) -
                               (synth::link_virt + kernel.sites64[0]);
        return std::make_tuple(buffer, delta, page);
    };
    const auto [lowest, fixed_delta, p0] = boot_with("nokaslr");
    EXPECT_EQ(fixed_delta, 0u);
    EXPECT_EQ(p0->header_copy.load_mode_flags & load_mode_randomised, 0);

    struct line_case {
        const char* line;
        bool physical_random, encrypt, pci_dma_off;
        const char* message;
    };
    const line_case cases[] = {
        {"loglevel=7", true, false, false, nullptr},
        {"mem=2G", false, false, false, "EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n"},
        {"hugepages=4 mem_encrypt=on", false, true, false,
         "EFI stub: hugepages= detected on the kernel command line - disabling physical KASLR\r\n"},
        {"mem_encrypt=off efi=disable_early_pci_dma", true, false, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto [buffer, delta, page] = boot_with(c.line);
        EXPECT_EQ(buffer != lowest, c.physical_random) << std::hex << buffer;
        EXPECT_NE(delta, 0u);  // the virtual position stays random
        EXPECT_EQ(page->header_copy.load_mode_flags & load_mode_randomised, load_mode_randomised);
        EXPECT_EQ((page->header_copy.capability_flags & capability_mem_encrypt) != 0, c.encrypt);
        EXPECT_EQ(nic->disconnects, c.pci_dma_off ? 1 : 0);
        EXPECT_EQ(contains(fw->console_text(), "disabling physical KASLR"), c.message != nullptr);
        if (c.message) EXPECT_TRUE(contains(fw->console_text(), c.message)) << fw->console_text();
    }
}

// Old AMI firmware (UEFI 2.0 or older, vendor "American Megatrends") keeps
// the physical choice fixed with a debug message, which also hides the
// blocker's message; a newer revision or another vendor does not.
TEST_P(StubMain, OldAmiFirmwareDisablesThePhysicalChoice) {
    struct ami_case {
        uint32_t revision;
        const char16_t* vendor;
        const char* line;
        bool ami, blocker_message;
    };
    const ami_case cases[] = {
        {0x20000, u"American Megatrends", "", true, false},
        {0x20000, u"American Megatrends", "mem=1G", true, false},
        {0x20001, u"American Megatrends", "", false, false},
        {0x10000, u"American MegatrendsX", "mem=1G", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.revision);
        TearDown();
        SetUp();
        stub_log_level = 10;
        con_attach(reinterpret_cast<EFI_SYSTEM_TABLE*>(fw->system_table()));
        auto* st = reinterpret_cast<EFI_TABLE_HEADER*>(fw->system_table());
        st->Revision = c.revision;
        const size_t n = std::char_traits<char16_t>::length(c.vendor) + 1;
        auto* vendor = static_cast<char16_t*>(fw->alloc_low(2 * n));
        std::copy(c.vendor, c.vendor + n, vendor);
        fw->write_natural(reinterpret_cast<uint8_t*>(fw->system_table()) + sizeof(EFI_TABLE_HEADER),
                          reinterpret_cast<uintptr_t>(vendor));
        auto* page = static_cast<kernel_handoff_page*>(fw->alloc_low(4096, 4096));
        char* cmdline = static_cast<char*>(fw->alloc_low(64));
        strcpy(cmdline, c.line);
        page->header_copy.cmdline_addr_lo = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cmdline));
        fw->install_rng();
        active_handoff_page = page;
        load_placement p{};
        ASSERT_EQ(choose_load_placement(page, &p), EFI_SUCCESS);
        const std::string out = fw->console_text();
        EXPECT_EQ(contains(out, "EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n"),
                  c.ami);
        if (c.ami) EXPECT_EQ(p.physical_seed, 0u);
        if (!c.ami && !*c.line) EXPECT_EQ(p.physical_seed, static_cast<uint32_t>(p.seed));
        EXPECT_EQ(contains(out, "mem= detected on the kernel command line"), false);  // not scanned here
        placement_blocking_option = *c.line ? "mem=" : nullptr;
        fw_boot_call(FW_BS(FreePages), p.buffer_address, p.buffer_size / 4096);
        fw->console_output.clear();
        ASSERT_EQ(choose_load_placement(page, &p), EFI_SUCCESS);
        EXPECT_EQ(contains(fw->console_text(), "mem= detected on the kernel command line"), c.blocker_message);
        EXPECT_NE(p.virtual_position, 0u);
        placement_blocking_option = nullptr;
    }
}

// A DXE services table without its signature is dropped with a warning.
TEST_P(StubMain, DxeServicesWithABadSignatureAreIgnored) {
    for (const bool bad : {false, true}) {
        SCOPED_TRACE(bad);
        TearDown();
        SetUp();
        const uint64_t dxe = fw->install_dxe_services();
        if (bad) reinterpret_cast<EFI_TABLE_HEADER*>(dxe)->Signature ^= 1;
        boot();
        EXPECT_EQ(stub_dxe_services, bad ? 0u : dxe);
        EXPECT_EQ(contains(fw->console_text(), "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n"),
                  bad);
    }
}

// Before leaving boot services the stub calls the memory-acceptance
// protocol's first member with the interface; a failure is reported and the
// boot goes on.
TEST_P(StubMain, MemoryAcceptanceProtocolIsCalledOnce) {
    for (const EFI_STATUS status : {EFI_SUCCESS, EFI_DEVICE_ERROR}) {
        SCOPED_TRACE(status);
        TearDown();
        SetUp();
        std::vector<uint64_t> seen;
        uint64_t iface = 0;
        iface = fw->make_interface("MemoryAcceptance", {{"MemoryAcceptance.Accept", [&](fake_efi::args& a) {
                                                             seen.push_back(a.natural());
                                                             return status;
                                                         }}});
        fw->install_protocol(0, memory_acceptance_protocol_guid, iface);
        const auto e = boot();
        EXPECT_EQ(seen, std::vector<uint64_t>{iface});
        EXPECT_EQ(contains(fw->console_text(), "EFI stub: ERROR: Memory acceptance protocol failed\r\n"),
                  status != EFI_SUCCESS);
        EXPECT_TRUE(fw->boot_services_ended());
    }
    // Found, but with no interface behind it: nothing is called, the boot
    // goes on.  (Every other protocol is absent in this firmware.)
    TearDown();
    SetUp();
    fw->set_member_function(fw->boot_services(),
                            fw->is_64bit() ? offsetof(EFI_BOOT_SERVICES, LocateProtocol)
                                           : offsetof(EFI_BOOT_SERVICES_32, LocateProtocol),
                            "LocateProtocol", [&](fake_efi::args& a) -> EFI_STATUS {
                                const EFI_GUID guid = *a.ptr<EFI_GUID>();
                                a.natural();
                                auto* out = a.ptr<uint64_t>();
                                if (!(guid == memory_acceptance_protocol_guid)) return EFI_NOT_FOUND;
                                fw->write_natural(out, 0);
                                return EFI_SUCCESS;
                            });
    boot();
    EXPECT_TRUE(fw->boot_services_ended());
}

// An SEV-SNP guest with features this image cannot serve is refused before
// anything else, without the final failure line.
TEST_P(StubMain, UnsupportedSnpFeaturesAreRefused) {
    const uint64_t snp = 1ull << 2, unsupported = 1ull << 6;  // SNP active; a feature outside the supported set
    sim::current().set_cpuid(0x80000000, {0x8000001f, 0, 0, 0});
    sim::current().set_cpuid(0x8000001f, {0x2, 51, 0, 0});
    sim::current().msrs[0xc0010131] = snp | unsupported;
    EXPECT_EQ(exit_status(), EFI_UNSUPPORTED);
    EXPECT_EQ(fw->console_text(), "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x40\r\n");
    EXPECT_EQ(fw->call_count("LocateProtocol"), 0u);  // before the DXE services step
}

// The memory map cannot be read: a first GetMemoryMap that does not ask for
// a buffer is EFI_LOAD_ERROR; one into the buffer that fails after the
// table was installed takes the table out again before freeing its buffer,
// and keeps its status whatever size it reports; one that succeeds with a
// size beyond the buffer counts as the buffer being too small, and one
// whose descriptors lie closer together than the descriptor is refused.
TEST_P(StubMain, MemoryMapFailures) {
    memory_map_table* map = nullptr;
    fw->fail_service("GetMemoryMap", EFI_INVALID_PARAMETER);
    EXPECT_EQ(fetch_memory_map(&map, false), EFI_LOAD_ERROR);
    EXPECT_EQ(fw->pools_outstanding(), 0u);

    // The probe reports 0x1000 bytes of 48-byte descriptors; the second
    // call (into the buffer) answers `status` with a size `beyond` bytes
    // beyond the buffer's and descriptors `stride` bytes apart.
    int calls = 0;
    EFI_STATUS status = EFI_SUCCESS;
    uint64_t beyond = 0, stride = 48;
    answer_memory_map([&](void* size, void*, void* desc_size) -> EFI_STATUS {
        if (calls++ == 0) {
            fw->write_natural(size, 0x1000);
            fw->write_natural(desc_size, 48);
            return EFI_BUFFER_TOO_SMALL;
        }
        fw->write_natural(size, fw->read_natural(size) + beyond);
        fw->write_natural(desc_size, stride);
        return status;
    });
    const struct {
        const char* name;
        EFI_STATUS status;
        uint64_t beyond, stride;
        EFI_STATUS want;
    } refused[] = {
        {"a failure", EFI_DEVICE_ERROR, 0, 48, EFI_DEVICE_ERROR},
        {"a failure that reports more than the buffer and no descriptor size", EFI_DEVICE_ERROR, 1, 0,
         EFI_DEVICE_ERROR},
        {"one byte more than the buffer", EFI_SUCCESS, 1, 48, EFI_BUFFER_TOO_SMALL},
        {"descriptors closer together than the descriptor", EFI_SUCCESS, 0, 39, EFI_LOAD_ERROR},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        calls = 0;
        status = r.status;
        beyond = r.beyond;
        stride = r.stride;
        const size_t installs = fw->call_count("InstallConfigurationTable");
        EXPECT_EQ(fetch_memory_map(&map, true), r.want);
        EXPECT_EQ(fw->config_table(memory_map_table_guid), 0u);
        EXPECT_EQ(fw->pools_outstanding(), 0u);
        const auto* install = fw->last_call("InstallConfigurationTable");
        ASSERT_NE(install, nullptr);
        EXPECT_EQ(install->raw[1], 0u);
        EXPECT_EQ(fw->calls.back().name, "FreePool");
        EXPECT_EQ(fw->call_count("InstallConfigurationTable"), installs + 2);
    }

    // The table cannot be installed: the buffer goes back unread.
    calls = 0;
    fw->fail_service("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fetch_memory_map(&map, true), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fw->pools_outstanding(), 0u);

    // Exactly the buffer's size is a map.
    calls = 0;
    status = EFI_SUCCESS;
    beyond = 0;
    stride = 48;
    map = nullptr;
    ASSERT_EQ(fetch_memory_map(&map, false), EFI_SUCCESS);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->used_bytes, map->capacity_bytes);
}

// The buffer for the map is sized from the probe's answer: its size plus
// 32 descriptors, after a 0x28-byte header.  Sizes that overflow, that the
// firmware's UINTN cannot carry (32-bit firmware would allocate from the
// low 32 bits), room for more descriptor bytes than the hand-off page's
// 32-bit map size can describe, or descriptors closer together than the
// descriptor, are refused before anything is allocated.
TEST_P(StubMain, MemoryMapBufferSizedFromTheProbe) {
    constexpr uint64_t header = 0x28, slack = 32 * 48, top32 = 0xffffffff;
    uint64_t probe_bytes = 0, probe_desc = 0;
    answer_memory_map([&](void* size, void* buffer, void* desc_size) -> EFI_STATUS {
        fw->write_natural(size, buffer ? 0 : probe_bytes);
        fw->write_natural(desc_size, probe_desc);
        return buffer ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL;
    });
    // The size AllocatePool is asked for on each width (0: refused, no
    // allocation); a buffer the fake cannot hold fails there.
    const struct {
        const char* name;
        uint64_t probe_bytes, probe_desc;
        uint64_t pool64, pool32;
    } rows[] = {
        {"a map", 0x1000, 48, header + 0x1000 + slack, header + 0x1000 + slack},
        {"40-byte descriptors", 0x1000, 40, header + 0x1000 + 32 * 40, header + 0x1000 + 32 * 40},
        {"descriptors one byte short", 0x1000, 39, 0, 0},
        {"no descriptor size", 0x1000, 0, 0, 0},
        {"slack of 4 GiB", 0x1000, 1ull << 27, 0, 0},
        {"the largest buffer a 32-bit UINTN carries", top32 - header - slack, 48, top32, top32},
        {"one byte more", top32 - header - slack + 1, 48, top32 + 1, 0},
        {"room for 4 GiB - 1 bytes of descriptors", top32 - slack, 48, top32 + header, 0},
        {"room for 4 GiB", top32 - slack + 1, 48, 0, 0},
        {"descriptors 2^32 + 48 bytes apart (on 32-bit firmware, 48)", 0x1000, (1ull << 32) + 48, 0,
         header + 0x1000 + slack},
        {"slack past 2^64", 0x1000, 1ull << 59, 0, 0},
        {"size and slack past 2^64", ~0ull - 1000, 48, 0, 0},
        {"header past 2^64", 0 - slack - 8, 48, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        probe_bytes = r.probe_bytes;
        probe_desc = r.probe_desc;
        const size_t pools = fw->call_count("AllocatePool");
        memory_map_table* map = nullptr;
        const EFI_STATUS got = fetch_memory_map(&map, false);
        const uint64_t want_pool = fw->is_64bit() ? r.pool64 : r.pool32;
        if (want_pool == 0) {
            EXPECT_EQ(got, EFI_LOAD_ERROR);
            EXPECT_EQ(fw->call_count("AllocatePool"), pools);
            continue;
        }
        ASSERT_EQ(fw->call_count("AllocatePool"), pools + 1);
        EXPECT_EQ(fw->last_call("AllocatePool")->raw[1], want_pool);
        if (want_pool > fw->arena_size()) {
            EXPECT_TRUE(EFI_ERROR(got));
            continue;
        }
        ASSERT_EQ(got, EFI_SUCCESS);
        EXPECT_EQ(map->capacity_bytes, want_pool - header);
        free_memory_map(map);
    }
    EXPECT_EQ(fw->pools_outstanding(), 0u);
}

// The failures of the steps between the options and the exit, each with
// its own line (or that of the step's callee), then the final line, and
// its status back to the firmware while boot services still run.
TEST_P(StubMain, FailingStepsReportAndGoBackToTheFirmware) {
    struct failing_step {
        const char* name;
        std::function<void(firmware&)> inject;
        const char16_t* load_options;  // null: a loader's page
        EFI_STATUS status;
        const char* tail;
    };
    const failing_step steps[] = {
        {"options", [](firmware& f) { f.fail_service("AllocatePool", EFI_OUT_OF_RESOURCES); }, nullptr,
         EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to parse options\r\n"},
        {"buffer", [](firmware& f) { f.fail_service("AllocatePages", EFI_NOT_FOUND); }, nullptr, EFI_NOT_FOUND,
         "EFI stub: ERROR: Failed to decompress kernel\r\n"},
        {"initrd", nullptr, u"initrd=absent", EFI_NOT_FOUND,
         "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n"},
        {"exit_boot", [](firmware& f) { f.fail_service("InstallConfigurationTable", EFI_OUT_OF_RESOURCES); }, nullptr,
         EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: exit_boot() failed!\r\n"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        TearDown();
        SetUp();
        kernel_handoff_page* page = nullptr;
        std::unique_ptr<fake_efi::media> media;
        if (s.load_options) {
            media = std::make_unique<fake_efi::media>(*fw);
            media->set_image_device(media->add_volume());
            fw->set_load_options(s.load_options);
        } else {
            page = static_cast<kernel_handoff_page*>(fw->alloc_low(4096, 4096));
            char* cmdline = static_cast<char*>(fw->alloc_low(32));
            strcpy(cmdline, "console=ttyS0");
            page->header_copy.cmdline_addr_lo = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cmdline));
        }
        if (s.inject) s.inject(*fw);
        EXPECT_EQ(exit_status(page), s.status);
        const std::string out = fw->console_text();
        const std::string tail = std::string(s.tail) + "EFI stub: ERROR: efi_stub_entry() failed!\r\n";
        EXPECT_TRUE(out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0)
            << out;
        EXPECT_FALSE(fw->boot_services_ended());
        EXPECT_EQ(fw->ebs_calls, 0);
    }
}

// On Apple firmware the device properties reach the kernel ahead of the
// E820 records beyond 128, and only 64-bit firmware is told the OS; any
// other vendor is asked nothing.
TEST_P(StubMain, AppleStepsOnlyOnAppleFirmware) {
    for (const bool apple : {true, false}) {
        SCOPED_TRACE(apple);
        TearDown();
        SetUp();
        fake_efi::set_firmware_vendor(*fw, apple ? u"Apple" : u"Apple Inc.");
        auto props = fake_efi::install_apple_properties(*fw, 0x10000, std::vector<uint8_t>(0x40, 0x5c));
        std::vector<uint8_t> smbios = fake_efi::smbios_system_information(1, "MacBookPro15,1");
        const auto end = fake_efi::smbios_structure(127, 2, {}, {});
        smbios.insert(smbios.end(), end.begin(), end.end());
        fake_efi::install_smbios_protocol(*fw, smbios);
        auto set_os = fake_efi::install_apple_set_os(*fw, 2);
        for (int i = 0; i < 150; ++i)
            fw->add_map_entry(i % 2 ? EfiACPIMemoryNVS : EfiReservedMemoryType, (64ull << 30) + uint64_t(i) * 2 * MiB, 1);

        kernel_handoff_page* page = page_of(boot());
        std::vector<uint32_t> kinds;
        boot_data_walk(page, [&](boot_data_record* r) {
            kinds.push_back(r->record_type);
            return true;
        });
        if (apple)
            EXPECT_EQ(kinds, (std::vector<uint32_t>{boot_data_type::device_properties_record,
                                                    boot_data_type::e820_extension_record}));
        else
            EXPECT_EQ(kinds, std::vector<uint32_t>{boot_data_type::e820_extension_record});
        EXPECT_EQ(props->sizes_in.empty(), !apple);
        EXPECT_EQ(set_os->calls.size(), apple && fw->is_64bit() ? 2u : 0u);
    }
}

// A RAM disk of no bytes (a loader's LoadFile2 that ends up with nothing)
// leaves the loader's own RAM-disk fields alone; one with bytes replaces
// them, both halves of address and size.
TEST_P(StubMain, EmptyRamDiskLeavesTheLoadersFields) {
    for (const size_t bytes : {size_t(0), size_t(5000)}) {
        SCOPED_TRACE(bytes);
        TearDown();
        SetUp();
        fake_efi::media media(*fw);
        media.add_loader_initrd(std::vector<uint8_t>(bytes, 0x3c));
        media.loader_first_size = 8192;
        auto* page = static_cast<kernel_handoff_page*>(fw->alloc_low(4096, 4096));
        page->header_copy.initrd_base_lo = 0x7f00000;
        page->initrd_base_hi = 1;
        page->header_copy.initrd_len_lo = 0x2000;
        page->initrd_len_hi = 2;
        boot(page);
        const auto* table = reinterpret_cast<const initrd_location_table*>(fw->config_table(initrd_media_guid));
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->size, bytes);
        const uint64_t base = bytes ? table->base : 0x107f00000ull;
        const uint64_t size = bytes ? bytes : 0x200002000ull;
        EXPECT_EQ(join_halves(page->header_copy.initrd_base_lo, page->initrd_base_hi), base);
        EXPECT_EQ(join_halves(page->header_copy.initrd_len_lo, page->initrd_len_hi), size);
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, StubMain, ::testing::Values(width::fw64, width::fw32),
                         [](const auto& info) { return info.param == width::fw64 ? "fw64" : "fw32"; });

class StubMain64 : public StubMain {};
INSTANTIATE_TEST_SUITE_P(Fw64, StubMain64, ::testing::Values(width::fw64));

TEST_P(StubMain64, CorruptPayloadGoesBackToTheFirmware) {
    kernel.payload[kernel.payload.size() / 2] ^= 0xff;
    kernel.install();
    const uint64_t pages_before = fw->pages_outstanding();
    EXPECT_EQ(exit_status(), EFI_LOAD_ERROR);
    const std::string out = fw->console_text();
    EXPECT_TRUE(contains(out, "EFI stub: WARNING: Decompression failed: ZSTD-compressed data is corrupt"));
    EXPECT_TRUE(contains(out, "EFI stub: ERROR: Failed to decompress kernel\r\nEFI stub: ERROR: efi_stub_entry() failed!"));
    EXPECT_EQ(fw->pages_outstanding(), pages_before + 1);  // the hand-off page stays, the buffer is freed
    EXPECT_FALSE(fw->boot_services_ended());
}

// No room for zstd's workspace: the unpack's own message reaches the
// firmware console, the buffer is freed and the firmware gets
// EFI_LOAD_ERROR.
TEST_P(StubMain64, NoRoomForTheDecompressorGoesBackToTheFirmware) {
    bump_heap_place();
    bump_heap_end = bump_heap_start + 0x1000;
    const uint64_t pages_before = fw->pages_outstanding();
    EXPECT_EQ(exit_status(), EFI_LOAD_ERROR);
    EXPECT_TRUE(contains(fw->console_text(),
                         "EFI stub: WARNING: Decompression failed: Out of memory while allocating zstd_dctx\r\n"
                         "EFI stub: ERROR: Failed to decompress kernel\r\n"
                         "EFI stub: ERROR: efi_stub_entry() failed!\r\n"))
        << fw->console_text();
    EXPECT_EQ(fw->pages_outstanding(), pages_before + 1);  // the hand-off page stays, the buffer is freed
    bump_heap_place();
}

// Exit that comes back (a loader's handover passes a handle that is not
// the running image) ends in a plain return from the entry, with the same
// status: the loader or the firmware goes on.
TEST_P(StubMain64, ExitThatComesBackReturnsFromTheEntry) {
    kernel.payload[kernel.payload.size() / 2] ^= 0xff;
    kernel.install();
    fw->exit_returns = true;
    try {
        boot();
        FAIL() << "the kernel was entered";
    } catch (const sim::returned_to_firmware& r) {
        EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    }
    EXPECT_EQ(fw->exit_status, EFI_LOAD_ERROR);
    EXPECT_FALSE(sim::current().halted_forever);
}

// The page of the PE road: zero but for four header fields and the
// command line from the load options.
TEST_P(StubMain, PeRoadHandoffPage) {
    fw_loaded_image = 0xdeadbeefdeadbeefull;
    kernel_handoff_page* page = nullptr;
    ASSERT_EQ(make_handoff_page(reinterpret_cast<EFI_HANDLE>(fw->image_handle()), &page), EFI_SUCCESS);
    EXPECT_EQ(fw_loaded_image, fw->loaded_image());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
    EXPECT_EQ(fw->memory_type_at(reinterpret_cast<uintptr_t>(page)), EfiLoaderData);
    kernel_handoff_page expected{};
    expected.header_copy.mount_root_ro = 1;
    expected.header_copy.requested_video_mode = 0xffff;
    expected.header_copy.loader_kind = 0x21;
    expected.header_copy.initrd_limit = 0x7fffffff;
    const uint64_t cmdline = join_halves(page->header_copy.cmdline_addr_lo, page->cmdline_addr_hi);
    ASSERT_NE(cmdline, 0u);
    expected.header_copy.cmdline_addr_lo = page->header_copy.cmdline_addr_lo;
    expected.cmdline_addr_hi = page->cmdline_addr_hi;
    EXPECT_EQ(std::memcmp(page, &expected, sizeof expected), 0);
}

// The screen, its EDID and the seed table are made before boot services end
// and reach the kernel with the page.
TEST_P(StubMain, ScreenEdidAndSeedReachTheKernel) {
    fake_gop gop(*fw, "Gop", {gop_mode(1024, 768, PixelBlueGreenRedReserved8BitPerColor),
                              gop_mode(1280, 800, PixelBlueGreenRedReserved8BitPerColor)},
                 1, true);
    gop.add_edid(EFI_EDID_ACTIVE_PROTOCOL_GUID, 128, false, 0x10);
    fw->set_variable(u"RandomSeed", random_seed_table_guid,
                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, std::vector<uint8_t>(16, 0x5a));
    const auto e = boot();
    const kernel_handoff_page* page = page_of(e);
    EXPECT_EQ(page->video.display_kind, 0x70);
    EXPECT_EQ(page->video.frame_width_px, 1280);
    EXPECT_EQ(page->video.frame_base_lo, uint32_t(fake_gop::frame_base_of(1)));
    EXPECT_EQ(page->monitor_edid[0], 0x10);
    EXPECT_EQ(page->monitor_edid[127], 0x10 + 127);
    const uint64_t seed = fw->config_table(random_seed_table_guid);
    ASSERT_NE(seed, 0u);
    EXPECT_EQ(reinterpret_cast<const random_seed_table*>(seed)->byte_count, 16u);
}

// No command line could be made from the load options: the new page is
// freed and the firmware gets EFI_OUT_OF_RESOURCES, with nothing printed.
TEST_P(StubMain, NoCommandLineFreesTheHandoffPage) {
    const uint64_t pages_before = fw->pages_outstanding();
    fw->fail_service("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(exit_status(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw->pages_outstanding(), pages_before);
    EXPECT_EQ(fw->call_count("AllocatePages"), 1u);
    EXPECT_EQ(fw->call_count("FreePages"), 1u);
    EXPECT_EQ(fw->console_text(), "");
}

TEST_P(StubMain64, NoLoadedImageExits) {
    fw->fail_service("HandleProtocol", EFI_UNSUPPORTED);
    EXPECT_EQ(exit_status(), EFI_UNSUPPORTED);
    EXPECT_EQ(fw->console_text(), "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n");
}

// No page for the hand-off page: its status goes back, with nothing
// printed and nothing left allocated.
TEST_P(StubMain64, NoHandoffPageExitsSilently) {
    const uint64_t pages_before = fw->pages_outstanding();
    fw->fail_service("AllocatePages", EFI_NOT_FOUND);
    EXPECT_EQ(exit_status(), EFI_NOT_FOUND);
    EXPECT_EQ(fw->console_text(), "");
    EXPECT_EQ(fw->pages_outstanding(), pages_before);
    EXPECT_EQ(fw->pools_outstanding(), 0u);
}

// A system table without its signature is never called through: the entry
// returns EFI_INVALID_PARAMETER to its caller.
TEST_P(StubMain64, BadSystemTableSignatureReturnsWithoutCalls) {
    *reinterpret_cast<uint64_t*>(fw->system_table()) ^= 1;
    try {
        stub_entry_common(reinterpret_cast<void*>(fw->image_handle()), fw->system_table(), nullptr);
        FAIL() << "the stub went on";
    } catch (const sim::returned_to_firmware& r) {
        EXPECT_EQ(r.status, EFI_INVALID_PARAMETER);
    }
    EXPECT_TRUE(fw->calls.empty());
    EXPECT_TRUE(fw->console_output.empty());
    EXPECT_EQ(fw_system_table, fw->system_table());
}

// A loader's page (handover roads) keeps the loader's header values and
// command line; the stub has no loaded image there.
TEST_P(StubMain64, HandoverRoadKeepsTheLoadersPage) {
    auto* page = static_cast<kernel_handoff_page*>(fw->alloc_low(4096, 4096));
    char* cmdline = static_cast<char*>(fw->alloc_low(64));
    strcpy(cmdline, "xmem=1 mem=2G quiet");
    page->header_copy.mount_root_ro = 0;
    page->header_copy.requested_video_mode = 5;
    page->header_copy.loader_kind = 0x72;
    page->header_copy.initrd_limit = 0x3fffffff;
    page->header_copy.cmdline_addr_lo = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cmdline));
    page->secboot_state = 3;
    fw_loaded_image = 0x1234;
    const auto e = boot(page);
    EXPECT_EQ(page_of(e), page);
    EXPECT_EQ(fw_loaded_image, 0u);  // no loaded image: only the PE road looks it up
    EXPECT_EQ(fw->call_count("HandleProtocol"), 0u);
    EXPECT_EQ(page->header_copy.mount_root_ro, 0);
    EXPECT_EQ(page->header_copy.requested_video_mode, 5);
    EXPECT_EQ(page->header_copy.loader_kind, 0x72);
    EXPECT_EQ(page->header_copy.initrd_limit, 0x3fffffffu);
    EXPECT_EQ(page->header_copy.cmdline_addr_lo, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cmdline)));
    EXPECT_EQ(page->secboot_state, 3);
    // "mem=2G" forbids physical randomisation although "xmem=" came first.
    EXPECT_STREQ(placement_blocking_option, "mem=");
}

TEST_P(StubMain64, MapBeyond128RecordsFillsTheExtension) {
    for (int i = 0; i < 150; ++i)
        fw->add_map_entry(i % 2 ? EfiACPIMemoryNVS : EfiReservedMemoryType, (64ull << 30) + uint64_t(i) * 2 * MiB, 1);
    const auto e = boot();
    kernel_handoff_page* page = page_of(e);
    EXPECT_EQ(page->e820_count, 128);
    const boot_data_record* ext = boot_data_find(page, boot_data_type::e820_extension_record);
    ASSERT_NE(ext, nullptr);
    ASSERT_GT(ext->body_len, 0u);
    ASSERT_EQ(ext->body_len % 20, 0u);
    std::vector<e820_record> all(page->e820_ranges, page->e820_ranges + 128);
    const auto* body = reinterpret_cast<const e820_record*>(ext->body());
    all.insert(all.end(), body, body + ext->body_len / 20);
    for (int i = 0; i < 150; ++i) {
        const uint64_t base = (64ull << 30) + uint64_t(i) * 2 * MiB;
        const uint32_t kind = i % 2 ? e820_acpi_nvs : e820_reserved;
        bool found = false;
        for (const auto& r : all) found |= r.base == base && r.length == 4096 && r.kind == kind;
        EXPECT_TRUE(found) << i;
    }
}

TEST(StubMainScan, PlacementBlockersAsWholeWords) {
    struct scan_case {
        const char* line;
        const char* found;
    };
    const scan_case cases[] = {
        {"mem=1G", "mem="},
        {"quiet memmap=exactmap", "memmap="},
        {"hugepages=4", "hugepages="},
        {"hugepagesz=1G", nullptr},
        {"xmem=1 memmap=x", "memmap="},
        {"xmem=1 mem=2G", "mem="},
        {"a=xmem=1\tmem=2G", "mem="},
        {"memory=1 nomem=2", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const char* got = scan_placement_blockers(c.line);
        if (c.found)
            EXPECT_STREQ(got, c.found);
        else
            EXPECT_EQ(got, nullptr);
    }
    EXPECT_EQ(scan_placement_blockers(nullptr), nullptr);
}

// The seed: the firmware's RNG bytes XOR the boot entropy; a failing RNG
// leaves the entropy alone; "nokaslr" draws nothing.
TEST_P(StubMain64, SeedMixesFirmwareRandomBytesWithBootEntropy) {
    auto* page = static_cast<kernel_handoff_page*>(fw->alloc_low(4096, 4096));
    fw->install_rng();
    active_handoff_page = page;
    const uint64_t entropy = boot_entropy_u64("EFI");

    load_placement p{};
    ASSERT_EQ(choose_load_placement(page, &p), EFI_SUCCESS);
    EXPECT_EQ(p.seed, 0x1716151413121110ull ^ entropy);
    EXPECT_EQ(p.physical_seed, static_cast<uint32_t>(p.seed));
    EXPECT_EQ(p.virtual_position, virtual_position_from_seed(p.seed, kernel_mem_extent));
    EXPECT_EQ(fw->rng_requests, std::vector<uint64_t>{8});
    EXPECT_EQ(p.buffer_address % (2 * MiB), 0u);
    fw_boot_call(FW_BS(FreePages), p.buffer_address, p.buffer_size / 4096);

    page->header_copy.load_mode_flags = 0;
    fw->rng_status = EFI_DEVICE_ERROR;
    const uint64_t entropy2 = boot_entropy_u64("EFI");
    ASSERT_EQ(choose_load_placement(page, &p), EFI_SUCCESS);
    EXPECT_EQ(p.seed, entropy2);
    fw_boot_call(FW_BS(FreePages), p.buffer_address, p.buffer_size / 4096);

    page->header_copy.load_mode_flags = 0;
    opt_nokaslr = 1;
    fw->rng_requests.clear();
    ASSERT_EQ(choose_load_placement(page, &p), EFI_SUCCESS);
    EXPECT_TRUE(fw->rng_requests.empty());
    EXPECT_EQ(p.seed, 0u);
    EXPECT_EQ(p.physical_seed, 0u);
    EXPECT_EQ(p.virtual_position, 0x1000000u);
    EXPECT_EQ(page->header_copy.load_mode_flags & load_mode_randomised, 0);
    EXPECT_EQ(fw->pools_outstanding(), 0u);  // every private map freed
}

// No slot anywhere: out of resources, no allocation tried, the map freed.
TEST_P(StubMain64, NoSlotMeansOutOfResources) {
    kernel_mem_extent = fw->arena_size() + 2 * MiB;
    auto* page = static_cast<kernel_handoff_page*>(fw->alloc_low(4096, 4096));
    load_placement p{};
    EXPECT_EQ(choose_load_placement(page, &p), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw->call_count("AllocatePages"), 0u);
    EXPECT_EQ(fw->pools_outstanding(), 0u);
}

// Memory above 4 GiB, a terabyte of it, takes part in the placement on
// 64-bit firmware only (the fake backs none of it, so the allocation there
// fails): on 32-bit firmware the whole buffer stays below 4 GiB.
TEST_P(StubMain, PlacementStaysBelowTheFirmwaresHighestAddress) {
    fw->add_map_entry(EfiConventionalMemory, 8ull << 30, 1ull << 28);
    auto* page = static_cast<kernel_handoff_page*>(fw->alloc_low(4096, 4096));
    load_placement p{};
    const EFI_STATUS status = choose_load_placement(page, &p);
    if (fw->is_64bit()) {
        EXPECT_EQ(status, EFI_NOT_FOUND);
        return;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_NE(p.buffer_address, 0u);
    EXPECT_LE(p.buffer_address + p.buffer_size, 1ull << 32);
}

// The retry's map cannot be read (the call fails, or succeeds with a size
// beyond the buffer): a failure, with no second callback and no second
// exit.
TEST_P(StubMain, RetryWhoseMapCannotBeReadFails) {
    for (const bool oversized : {false, true}) {
        SCOPED_TRACE(oversized);
        TearDown();
        SetUp();
        auto* page = static_cast<kernel_handoff_page*>(fw->alloc_low(4096, 4096));
        boot_exit_context ctx{page, &page->fw_info, nullptr, 0};
        static int callbacks;
        callbacks = 0;
        auto counting = [](memory_map_table*, boot_exit_context*) -> EFI_STATUS {
            ++callbacks;
            return EFI_SUCCESS;
        };
        fw->ebs_forced_failures = 1;
        fw->on_ebs_failure = [&] {
            if (!oversized) return fw->fail_service("GetMemoryMap", EFI_DEVICE_ERROR);
            answer_memory_map([&](void* size, void*, void* desc_size) -> EFI_STATUS {
                fw->write_natural(size, fw->read_natural(size) + fw->descriptor_size);
                fw->write_natural(desc_size, fw->descriptor_size);
                return EFI_SUCCESS;
            });
        };
        EXPECT_EQ(leave_boot_services(reinterpret_cast<EFI_HANDLE>(fw->image_handle()), &ctx, counting),
                  oversized ? EFI_BUFFER_TOO_SMALL : EFI_DEVICE_ERROR);
        EXPECT_EQ(callbacks, 1);
        EXPECT_EQ(fw->ebs_calls, 1);
    }
}

// The E820 extension cannot be allocated: the private map goes back, and
// boot services are not left.
TEST_P(StubMain, NoRoomForTheE820ExtensionFreesTheMap) {
    fw->fragment_map(60);
    ASSERT_GT(fw->memory_map().size(), 96u);
    auto* page = static_cast<kernel_handoff_page*>(fw->alloc_low(4096, 4096));
    const size_t pools = fw->pools_outstanding();
    fw->fail_service("AllocatePool", EFI_OUT_OF_RESOURCES, 1, 1);  // the map's pool, then the extension's
    uint32_t count = 0;
    EXPECT_EQ(exit_boot(reinterpret_cast<EFI_HANDLE>(fw->image_handle()), page, &count), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw->pools_outstanding(), pools);
    EXPECT_EQ(fw->ebs_calls, 0);
}

// A firmware whose descriptors lie closer together than the structure:
// its map is refused before any buffer is made for it, so the placement
// finds no map and the boot goes back to the firmware, and the exit stops
// before boot services end.
TEST_P(StubMain, DescriptorSizeBelowTheDescriptorIsRefused) {
    fw->descriptor_size = 24;
    EXPECT_EQ(exit_status(), EFI_LOAD_ERROR);
    EXPECT_TRUE(contains(fw->console_text(), "EFI stub: ERROR: Failed to decompress kernel\r\n"));
    EXPECT_EQ(fw->call_count("ExitBootServices"), 0u);

    TearDown();
    SetUp();
    fw->descriptor_size = 24;
    auto* page = static_cast<kernel_handoff_page*>(fw->alloc_low(4096, 4096));
    const size_t pools = fw->pools_outstanding();
    uint32_t count = 0xdead;
    EXPECT_EQ(exit_boot(reinterpret_cast<EFI_HANDLE>(fw->image_handle()), page, &count), EFI_LOAD_ERROR);
    EXPECT_FALSE(fw->boot_services_ended());
    EXPECT_EQ(count, 0xdeadu);
    EXPECT_EQ(fw->call_count("AllocatePool"), 0u);
    EXPECT_EQ(fw->pools_outstanding(), pools);
}

// A callback that fails before the exit: the configuration table is
// removed before its buffer is freed.
TEST_P(StubMain64, FailedCallbackRemovesTheTableBeforeFreeingIt) {
    auto* page = static_cast<kernel_handoff_page*>(fw->alloc_low(4096, 4096));
    boot_exit_context ctx{page, &page->fw_info, nullptr, 0};
    const size_t pools = fw->pools_outstanding();
    auto failing = [](memory_map_table*, boot_exit_context*) -> EFI_STATUS { return EFI_ABORTED; };
    EXPECT_EQ(leave_boot_services(reinterpret_cast<EFI_HANDLE>(fw->image_handle()), &ctx, failing), EFI_ABORTED);
    EXPECT_EQ(fw->config_table(memory_map_table_guid), 0u);
    EXPECT_EQ(fw->pools_outstanding(), pools);
    EXPECT_EQ(fw->ebs_calls, 0);
    const auto* install = fw->last_call("InstallConfigurationTable");
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install->raw[1], 0u);
    EXPECT_EQ(fw->calls.back().name, "FreePool");
}

}  // namespace
