// Mapping of the confidential-computing hand-off block and its CPUID page
// into the extraction tables (SEV-SNP guests only).
#include <cstring>

#include "confidential/sev_startup.h"
#include "paging_support.h"

namespace paging_test {
namespace {

// Runs the mapping call once per row and checks its effect by walking the resulting tables. Rows
// differ in status bits and hand-off address, while the block itself lies in simulated memory
// every time, so only those two inputs can decide whether it is read and mapped.
struct cc_blob_map : paging_fixture {};

constexpr uint64_t blob = 0x7f000000;
constexpr uint64_t cpuid_page = 0x9f001000;

TEST_F(cc_blob_map, MapsTheBlockAndItsCpuidPageOnlyUnderSnpWithABlock) {
    struct row {
        const char* name;
        uint64_t status;
        uint32_t handoff;
        bool mapped;
    };
    const row rows[] = {
        {"SNP with a block", 7, static_cast<uint32_t>(blob), true},
        {"SEV-ES with a block", 3, static_cast<uint32_t>(blob), false},
        // No block (none found, or one above 4 GiB): address 0 is never read.
        {"SNP without a block", 7, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Rebuilds the fixture by hand, because gtest runs this pair once around the whole test,
        // not per row.
        TearDown();
        SetUp();
        sim::machine& m = sim::current();
        uint8_t* b = m.add_memory(blob, 0x1000);
        const uint64_t cpuid_addr = cpuid_page;
        const uint32_t cpuid_len = 0x3000;
        std::memcpy(b + 0x18, &cpuid_addr, 8);
        std::memcpy(b + 0x20, &cpuid_len, 4);
        std::vector<uint64_t> reads;
        m.on_phys_access = [&](uint64_t a) { reads.push_back(a); };

        host_pages pages(16);
        use_boot_tree(pages, 16 * 4096);
        kernel_handoff_page page{};
        page.cc_handoff_addr = r.handoff;
        active_handoff_page = &page;
        cc_status = r.status;

        EXPECT_EQ(map_cc_blob_and_cpuid_page(0x1234000), 0x1234000u);
        const sim::page_walker w = walker(boot_map_root);
        EXPECT_EQ(w.translate(blob).mapped, r.mapped);
        // The last byte, 0x9f001000 + 0x2fff = 0x9f003fff, is in the 2 MiB region at 0x9f000000;
        // 0x9f201000 below is in the next one.
        EXPECT_EQ(w.translate(cpuid_page + cpuid_len - 1).mapped, r.mapped);
        EXPECT_EQ(w.translate(cpuid_page + 0x200000).mapped, false);
        if (!r.mapped) EXPECT_TRUE(reads.empty());
        // The hook holds a reference to this row's vector, so it goes first.
        m.on_phys_access = nullptr;
    }
}

}  // namespace
}  // namespace paging_test
