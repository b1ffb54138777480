// Conversion of the final EFI memory map into E820 records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "efi_base/stub_options.h"
#include "efi_stub/exit_boot.h"
#include "map_builder.h"

namespace {
// Holds each start and end address passed to the hook, the end being exclusive. SetUp empties it,
// so a test sees just its own calls.
std::vector<std::pair<uint64_t, uint64_t>> g_unaccepted;
}  // namespace

// The unaccepted-memory hook, recorded by the tests.
void mark_unaccepted(uint64_t start, uint64_t end) { g_unaccepted.emplace_back(start, end); }

namespace {

constexpr uint64_t MiB = 1 << 20;

// Bundles the two results of one conversion so that a test can check the status before relying on
// the count.
struct converted {
    EFI_STATUS status;
    uint32_t count;
};

class E820 : public ::testing::Test {
protected:
    // The option and the recorded ranges are globals that outlive a test, so both are reset here.
    // The page comes from aligned_alloc, which leaves its memory uninitialised; zeroing it also
    // gives the record chain an empty head.
    void SetUp() override {
        opt_nosoftreserve = 0;
        g_unaccepted.clear();
        page = static_cast<kernel_handoff_page*>(std::aligned_alloc(4096, 4096));
        std::memset(page, 0, 4096);
    }
    void TearDown() override { std::free(page); }

    // The context has no pointer to the map itself, so its address, size and stride travel through
    // fw_info, the address in two 32-bit halves. They are read from the table at call time, which
    // lets a test alter the table after filling it. The page is not cleared here, so a second call
    // in one test sees what the first left.
    converted convert(test_map& map, boot_data_record* ext = nullptr, uint64_t ext_size = 0) {
        boot_exit_context ctx{page, &page->fw_info, ext, ext_size};
        const uint64_t addr = reinterpret_cast<uintptr_t>(map.table()->descriptors());
        page->fw_info.map_addr_lo = static_cast<uint32_t>(addr);
        page->fw_info.map_addr_hi = static_cast<uint32_t>(addr >> 32);
        page->fw_info.map_bytes = static_cast<uint32_t>(map.table()->used_bytes);
        page->fw_info.desc_stride = static_cast<uint32_t>(map.table()->desc_stride);
        // A recognisable start value, so a count that was never written cannot pass for a real
        // one.
        uint32_t count = 0xdead;
        EFI_STATUS s = convert_memory_map_to_e820(&ctx, &count);
        return {s, count};
    }

    kernel_handoff_page* page;
};

// Neighbours merge when they touch and map to the same kind, even if their EFI types differ: 16 +
// 16 + 32 pages become one record of 0x40000 bytes. The type 16 entry yields no record, so the 15
// and 16 pages around it join into 0x1f000.
TEST_F(E820, KindsAndMerging) {
    test_map m;
    m.add(EfiLoaderCode, 0x100000, 16)                 // \ one RAM record
        .add(EfiBootServicesData, 0x110000, 16)        //  |
        .add(EfiConventionalMemory, 0x120000, 32)      // /
        .add(EfiRuntimeServicesData, 0x140000, 1)      // breaks the run
        .add(EfiConventionalMemory, 0x141000, 15)      // \ type 16 between does not
        .add(16, 0x150000, 1)                          //  |
        .add(EfiConventionalMemory, 0x150000, 16)      // /
        .add(EfiReservedMemoryType, 0x200000, 1)
        .add(EfiUnusableMemory, 0x300000, 1)
        .add(EfiACPIReclaimMemory, 0x400000, 1)
        .add(EfiACPIMemoryNVS, 0x500000, 1)
        .add(EfiMemoryMappedIO, 0x600000, 1)
        .add(EfiPersistentMemory, 0x700000, 1)
        .add(EfiUnacceptedMemoryType, 0x800000, 4);
    auto r = convert(m);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    struct want { uint64_t base, length; uint32_t kind; };
    const want expected[] = {
        {0x100000, 0x40000, 1}, {0x140000, 0x1000, 2}, {0x141000, 0x1f000, 1}, {0x200000, 0x1000, 2},
        {0x300000, 0x1000, 5},  {0x400000, 0x1000, 3}, {0x500000, 0x1000, 4},  {0x600000, 0x1000, 2},
        {0x700000, 0x1000, 7},  {0x800000, 0x4000, 1},
    };
    ASSERT_EQ(r.count, std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(page->e820_ranges[i].base, expected[i].base);
        EXPECT_EQ(page->e820_ranges[i].length, expected[i].length);
        EXPECT_EQ(page->e820_ranges[i].kind, expected[i].kind);
    }
    // Unaccepted memory is listed as kind 1 and also reported to the hook: four pages from
    // 0x800000 end at 0x804000.
    ASSERT_EQ(g_unaccepted.size(), 1u);
    EXPECT_EQ(g_unaccepted[0], std::make_pair(uint64_t(0x800000), uint64_t(0x804000)));
    // Ten records fit in the page, so nothing is linked into the chain.
    EXPECT_EQ(page->header_copy.extra_records, 0u);
}

TEST_F(E820, SoftReservedSplitsARunOnlyWhileHonoured) {
    for (bool honoured : {true, false}) {
        SCOPED_TRACE(honoured);
        // The option is negative: 0 honours the soft reservation, 1 ignores it.
        opt_nosoftreserve = honoured ? 0 : 1;
        test_map m;
        // The second region starts exactly where the first ends and has the same type, so the
        // EFI_MEMORY_SP attribute alone can keep them apart. Ignored, it leaves one record of 32
        // pages, 0x20000 bytes.
        m.add(EfiConventionalMemory, 0x100000, 16).add(EfiConventionalMemory, 0x110000, 16, EFI_MEMORY_WB | EFI_MEMORY_SP);
        auto r = convert(m);
        ASSERT_EQ(r.status, EFI_SUCCESS);
        if (honoured) {
            ASSERT_EQ(r.count, 2u);
            EXPECT_EQ(page->e820_ranges[0].kind, 1u);
            EXPECT_EQ(page->e820_ranges[1].kind, e820_soft_reserved);
        } else {
            ASSERT_EQ(r.count, 1u);
            EXPECT_EQ(page->e820_ranges[0].length, 0x20000u);
        }
    }
}

// The size is a 16-byte header plus 20 bytes for each descriptor above 96, and 0 up to that point:
// 97 gives 20 + 16 = 36.
TEST(E820Extension, ReservedOnlyBeyond96Descriptors) {
    EXPECT_EQ(e820_extension_bytes(96), 0u);
    EXPECT_EQ(e820_extension_bytes(97), 36u);
    EXPECT_EQ(e820_extension_bytes(200), 104u * 20 + 16);
}

// 131 descriptors: 128 separate ranges, one that continues the 128th
// (merged across the page/extension boundary) and two more, which go into
// the extension appended after the loader's record.
TEST_F(E820, RecordsBeyond128GoIntoTheExtensionAtTheChainTail) {
    test_map m(48, 200);
    // Alternating types, along with the gaps between the ranges, keep neighbours from merging, so
    // each descriptor of the first loop needs its own record.
    auto type_of = [](int i) { return uint32_t(i % 2 ? EfiACPIReclaimMemory : EfiConventionalMemory); };
    for (int i = 0; i < 128; ++i) m.add(type_of(i), uint64_t(i) * MiB, 1);
    // Starts where the 128th range ends and has its type, so the last record in the page grows to
    // 0x2000 bytes instead of a new one opening in the extension.
    m.add(type_of(127), 127 * MiB + 0x1000, 1);
    m.add(type_of(128), 129 * MiB, 1).add(type_of(129), 130 * MiB, 1);
    boot_data_record loader_record{};
    loader_record.record_type = 4;
    page->header_copy.extra_records = reinterpret_cast<uintptr_t>(&loader_record);
    // For 131 descriptors this is 35 * 20 + 16 = 716 bytes. The store below rounds that up to 90
    // words, whose type also aligns the record.
    const uint64_t size = e820_extension_bytes(static_cast<uint32_t>(m.count()));
    std::vector<uint64_t> ext_store(size / 8 + 1);
    auto* ext = reinterpret_cast<boot_data_record*>(ext_store.data());
    auto r = convert(m, ext, size);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    // The count covers the records in the page alone, not the two in the extension.
    EXPECT_EQ(r.count, 128u);
    EXPECT_EQ(page->e820_ranges[127].base, 127 * MiB);
    EXPECT_EQ(page->e820_ranges[127].length, 0x2000u);
    EXPECT_EQ(loader_record.next_addr, reinterpret_cast<uintptr_t>(ext));
    EXPECT_EQ(ext->record_type, 1u);
    EXPECT_EQ(ext->next_addr, 0u);
    // The body length tells the bytes filled, 40, not the 700 reserved for records.
    ASSERT_EQ(ext->body_len, 2u * 20);
    auto* body = reinterpret_cast<const e820_record*>(ext->body());
    EXPECT_EQ(body[0].base, 129 * MiB);
    EXPECT_EQ(body[0].kind, 1u);
    EXPECT_EQ(body[1].base, 130 * MiB);
    EXPECT_EQ(body[1].kind, 3u);
}

// Descriptors closer together than the structure are refused as a whole:
// nothing is written and nothing is marked.
TEST_F(E820, ADescriptorSizeBelowTheDescriptorIsRefused) {
    // 39 is one byte short of the 40-byte descriptor; the stride of exactly 40 further down is
    // accepted.
    for (const uint64_t stride : {0ull, 1ull, 24ull, 39ull}) {
        SCOPED_TRACE(stride);
        test_map m;
        m.add(EfiUnacceptedMemoryType, 64 * MiB, 512).add(EfiConventionalMemory, 66 * MiB, 512);
        // Changed after the descriptors are added, so they stay where the builder put them and
        // just the reported stride is wrong.
        m.table()->desc_stride = stride;
        // A non-zero pattern makes an untouched record distinguishable from one written with
        // zeros.
        std::memset(page->e820_ranges, 0xee, sizeof page->e820_ranges);
        const auto r = convert(m);
        EXPECT_EQ(r.status, EFI_BUFFER_TOO_SMALL);
        EXPECT_EQ(page->e820_ranges[0].kind, 0xeeeeeeeeu);
        EXPECT_TRUE(g_unaccepted.empty());
    }
    test_map plain(40);
    plain.add(EfiConventionalMemory, 64 * MiB, 512);
    const auto r = convert(plain);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.count, 1u);
}

// An empty chain gets the extension as its head; an extension that is
// missing or too small for what is left fails.
TEST_F(E820, ExtensionHeadOfEmptyChainAndTooSmall) {
    test_map m(40, 200);
    // No two of these ranges merge, so 130 descriptors need 130 records, two more than the page
    // holds.
    for (int i = 0; i < 130; ++i) m.add(i % 2 ? EfiACPIReclaimMemory : EfiConventionalMemory, uint64_t(i) * MiB, 1);
    const uint64_t size = e820_extension_bytes(130);
    std::vector<uint64_t> ext_store(size / 8 + 1);
    auto* ext = reinterpret_cast<boot_data_record*>(ext_store.data());

    EXPECT_EQ(convert(m).status, EFI_BUFFER_TOO_SMALL);
    // Room for the header and one record, where two are left over.
    EXPECT_EQ(convert(m, ext, 16 + 20).status, EFI_BUFFER_TOO_SMALL);
    // Neither failure may link the extension, or the successful call below would not find an empty
    // chain.
    EXPECT_EQ(page->header_copy.extra_records, 0u);

    auto r = convert(m, ext, size);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(page->header_copy.extra_records, reinterpret_cast<uintptr_t>(ext));
    EXPECT_EQ(ext->body_len, 40u);
}

}  // namespace
