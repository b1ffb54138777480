// The identity-map walk, the table pool and single-page attribute changes.
#include "paging_support.h"
#include "confidential/ghcb_msr.h"

namespace paging_test {
namespace {

struct range_case {
    const char* name;
    uint64_t start, end;
    int pages_4level;  // table pages taken besides the root; -1: not a 4-level case
    int pages_5level;
};

const range_case range_cases[] = {
    {"one byte", 0x1234, 0x1235, 2, 3},
    {"unaligned across 1 GiB", GiB - MiB - 5, GiB + 3 * MiB + 7, 3, 4},
    {"across 512 GiB", 512 * GiB - 2 * MiB + 1, 512 * GiB + 1, 4, 5},
    {"two gigabytes unaligned", 3 * GiB + 0x1000, 5 * GiB - 0x1000, 3, 4},
    {"across 256 TiB", (uint64_t(1) << 48) - 1, (uint64_t(1) << 48) + 1, -1, 6},
};

struct map_range_test : paging_fixture, ::testing::WithParamInterface<bool> {};

// Every 2 MiB region of the range is mapped one to one with the leaf flags,
// the regions just outside are not, a new table link carries bit 58 at
// levels 5 and 4 and not at level 3, and mapping again changes nothing.
TEST_P(map_range_test, MapsExactlyTheRegionsTouched) {
    const bool five = GetParam();
    for (const range_case& c : range_cases) {
        SCOPED_TRACE(c.name);
        const int expected_pages = five ? c.pages_5level : c.pages_4level;
        if (expected_pages < 0) continue;
        set_paging_globals(five);
        host_pages pages(16);
        use_boot_tree(pages, 16 * 4096);
        auto* root = reinterpret_cast<uint64_t*>(boot_map_root);

        ASSERT_EQ(0, kernel_ident_mapping_init(&boot_map_params, root, c.start, c.end));
        EXPECT_EQ(uint64_t(expected_pages + 1) * 4096, boot_table_pool.pool_used);

        const sim::page_walker w = walker(boot_map_root);
        const uint64_t first = c.start & ~(2 * MiB - 1);
        const uint64_t last = (c.end - 1) & ~(2 * MiB - 1);
        for (uint64_t r = first;; r += 2 * MiB) {
            const sim::translation t = w.translate(r + 0x1234);
            ASSERT_TRUE(t.mapped) << std::hex << r;
            EXPECT_EQ(2 * MiB, t.page_size);
            EXPECT_EQ(r + 0x1234, t.phys);
            EXPECT_EQ(0x1e3u, t.entry & 0xfff);
            if (r == last) break;
        }
        if (first) {
            EXPECT_FALSE(w.translate(first - 1).mapped);
        }
        EXPECT_FALSE(w.translate(last + 2 * MiB).mapped);

        for (int level = five ? 5 : 4; level >= 3; --level) {
            const uint64_t* e = w.entry_at(c.start, level);
            ASSERT_NE(nullptr, e);
            EXPECT_EQ(level >= 4, (*e >> 58) & 1) << "level " << level;
            EXPECT_EQ(0x63u, *e & 0xfff);
        }

        std::vector<uint8_t> before(pages.bytes, pages.bytes + 16 * 4096);
        ASSERT_EQ(0, kernel_ident_mapping_init(&boot_map_params, root, c.start, c.end));
        ASSERT_EQ(0, kernel_ident_mapping_init(&boot_map_params, root, c.start + 0x100, c.start + 0x200));
        EXPECT_EQ(uint64_t(expected_pages + 1) * 4096, boot_table_pool.pool_used);
        EXPECT_EQ(0, std::memcmp(before.data(), pages.bytes, before.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Depth, map_range_test, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "five_level" : "four_level"; });

using ident_map = paging_fixture;

TEST_F(ident_map, ExistingEntriesAreNeverOverwritten) {
    host_pages pages(8);
    use_boot_tree(pages, 8 * 4096);
    auto* root = reinterpret_cast<uint64_t*>(boot_map_root);
    ASSERT_EQ(0, kernel_ident_mapping_init(&boot_map_params, root, 0, 2 * MiB));
    uint64_t* l2 = const_cast<uint64_t*>(walker(boot_map_root).entry_at(0, 2));
    ASSERT_NE(nullptr, l2);
    const uint64_t old_leaf = l2[0];
    l2[1] = 0x70000000 | 0x183;  // someone else's leaf at 2 MiB
    l2[2] = 0x100;               // global bit alone also counts as taken
    ASSERT_EQ(0, kernel_ident_mapping_init(&boot_map_params, root, 0, 8 * MiB));
    EXPECT_EQ(old_leaf, l2[0]);
    EXPECT_EQ(0x70000000u | 0x183, l2[1]);
    EXPECT_EQ(0x100u, l2[2]);
    EXPECT_EQ(6 * MiB | 0x1e3, l2[3]);
}

TEST_F(ident_map, GigabyteLeavesWhenAllowed) {
    host_pages pages(8);
    use_boot_tree(pages, 8 * 4096);
    boot_map_params.use_1g_pages = 1;
    ASSERT_EQ(0, kernel_ident_mapping_init(&boot_map_params, reinterpret_cast<uint64_t*>(boot_map_root),
                                           GiB - 2 * MiB, 3 * GiB));
    const sim::page_walker w = walker(boot_map_root);
    EXPECT_EQ(2 * MiB, w.translate(GiB - 1).page_size);  // partial gigabyte: 2 MiB leaves
    EXPECT_EQ(GiB, w.translate(GiB).page_size);
    EXPECT_EQ(2 * GiB + 5, w.translate(2 * GiB + 5).phys);
    EXPECT_EQ(GiB, w.translate(2 * GiB + 5).page_size);
    EXPECT_EQ(3u * 4096, boot_table_pool.pool_used);  // root, level 3, one level 2
}

TEST_F(ident_map, DefaultTableFlagsAreWrittenBack) {
    mem_enc_mask = uint64_t(1) << 47;
    host_pages pages(8);
    use_boot_tree(pages, 8 * 4096);
    boot_map_params.table_flags = 0;
    ASSERT_EQ(0, kernel_ident_mapping_init(&boot_map_params, reinterpret_cast<uint64_t*>(boot_map_root), 5, 4));
    EXPECT_EQ(mem_enc_mask | 0x63, boot_map_params.table_flags);
    EXPECT_EQ(4096u, boot_table_pool.pool_used);  // an empty range takes nothing
}

// A pool one page short fails with -12, and what was built is a consistent
// tree: every table it reaches was handed out by the pool and filled.
TEST_F(ident_map, PoolExhaustionLeavesNoDanglingLink) {
    for (bool five : {false, true}) {
        SCOPED_TRACE(five ? "five_level" : "four_level");
        set_paging_globals(five);
        const int needed = 1 + (five ? 5 : 4);  // root and the tables of the 512 GiB case
        for (int have = 1; have < needed; ++have) {
            host_pages pages(needed);
            std::memset(pages.bytes, 0, needed * 4096);
            use_boot_tree(pages, uint64_t(have) * 4096);
            EXPECT_EQ(-12, kernel_ident_mapping_init(&boot_map_params, reinterpret_cast<uint64_t*>(boot_map_root),
                                                     512 * GiB - 2 * MiB, 512 * GiB + 2 * MiB));
            EXPECT_EQ(uint64_t(have) * 4096, boot_table_pool.pool_used);
            for (const auto& t : walker(boot_map_root).tables()) {
                if (t.level == 1) continue;
                EXPECT_GE(t.addr, pages.base());
                EXPECT_LT(t.addr, pages.base() + boot_table_pool.pool_used);
            }
        }
    }
}

TEST_F(ident_map, PoolNeverHandsOutMemoryBeyondItsEnd) {
    host_pages pages(2);
    page_table_pool pool{pages.base(), 0x1800, 0};  // one and a half pages
    EXPECT_EQ(pages.page(0), pool_take_page(&pool));
    EXPECT_EQ(nullptr, pool_take_page(&pool));
    EXPECT_EQ(0x1000u, pool.pool_used);
    page_table_pool empty{pages.base(), 0, 0};
    EXPECT_EQ(nullptr, pool_take_page(&empty));
}

TEST_F(ident_map, EnsureIdentityMappedWidensToTwoMegabytes) {
    host_pages pages(8);
    use_boot_tree(pages, 8 * 4096);
    ensure_identity_mapped(0x5000, 0);  // an end of 0 maps nothing
    EXPECT_EQ(4096u, boot_table_pool.pool_used);
    ensure_identity_mapped(0x1ff000, 0x201000);
    const sim::page_walker w = walker(boot_map_root);
    EXPECT_TRUE(w.translate(0).mapped);
    EXPECT_TRUE(w.translate(4 * MiB - 1).mapped);
    EXPECT_FALSE(w.translate(4 * MiB).mapped);
    EXPECT_EQ(0u, sim::current().cr3_writes.size());  // CR3 is not reloaded
}

TEST_F(ident_map, EnsureIdentityMappedHaltsWhenThePoolIsEmpty) {
    host_pages pages(2);
    use_boot_tree(pages, 2 * 4096);  // root and one page: a mapping needs two
    EXPECT_THROW(ensure_identity_mapped(8 * GiB, 8 * GiB + 1), sim::halted);
    EXPECT_EQ("\n\nError: kernel_ident_mapping_init() failed\n\n\n -- System halted", output());
}

// --- single-page attribute changes ---------------------------------------

struct page_change : paging_fixture {
    static constexpr uint64_t region = 5 * GiB + 4 * MiB;
    std::unique_ptr<host_pages> pages;
    void build(uint64_t enc_mask) {
        mem_enc_mask = enc_mask;
        pages = std::make_unique<host_pages>(8);
        use_boot_tree(*pages, 8 * 4096);
        ensure_identity_mapped(region, region + 2 * MiB);
        // The pages the change touches before it walks the tables.
        sim::current().add_memory(region, 2 * MiB);
    }
    const uint64_t* l2_entry() const { return walker(boot_map_root).entry_at(region, 2); }
};

TEST_F(page_change, ClearPresentSplitsTheLeafAndKeepsTheOtherPages) {
    build(0);
    const uint64_t used = boot_table_pool.pool_used;
    ASSERT_EQ(0, page_clear_present(region + 3 * 4096 + 0x10));
    EXPECT_EQ(used + 4096, boot_table_pool.pool_used);
    EXPECT_EQ(0x63u, *l2_entry() & 0xfff);  // now a table link
    const sim::page_walker w = walker(boot_map_root);
    for (uint64_t i = 0; i < 512; ++i) {
        const sim::translation t = w.translate(region + i * 4096);
        if (i == 3) {
            EXPECT_FALSE(t.mapped);
            EXPECT_EQ((region + i * 4096) | 0x162, *w.entry_at(region + i * 4096, 1));
            continue;
        }
        ASSERT_TRUE(t.mapped) << i;
        EXPECT_EQ(4096u, t.page_size);
        EXPECT_EQ((region + i * 4096) | 0x163, t.entry) << i;
    }
    EXPECT_TRUE(sim::current().clflush_log.empty());
    EXPECT_EQ(boot_map_root, sim::current().cr3);

    // A second change in the same region takes no page.
    ASSERT_EQ(0, page_change_bits(region + 7 * 4096, 0x2, 0x2));  // a bit in both masks ends cleared
    EXPECT_EQ(used + 4096, boot_table_pool.pool_used);
    EXPECT_EQ((region + 7 * 4096) | 0x161, *w.entry_at(region + 7 * 4096, 1));
}

TEST_F(page_change, EncryptionBitChangesFlushThePage) {
    const uint64_t enc = uint64_t(1) << 47;
    build(enc);
    const uint64_t page = region + 0x1f000;
    ASSERT_EQ(0, page_clear_enc(page + 0x123));
    const sim::page_walker w = walker(boot_map_root);
    EXPECT_EQ(page | 0x163, w.translate(page).entry);
    EXPECT_EQ(page + 0x1000 | enc | 0x163, w.translate(page + 0x1000).entry);
    EXPECT_EQ((region | enc | 0x1e3) & ~uint64_t(0x80) , w.translate(region).entry);

    const auto& flushes = sim::current().clflush_log;
    ASSERT_EQ(64u, flushes.size());
    for (uint64_t i = 0; i < 64; ++i) EXPECT_EQ(page + i * 64, flushes[i]);

    ASSERT_EQ(0, page_set_enc(page));
    EXPECT_EQ(page | enc | 0x163, w.translate(page).entry);
    EXPECT_EQ(128u, flushes.size());
}

TEST_F(page_change, SplitWithoutAPageFailsAndLeavesTheLeaf) {
    build(0);
    boot_table_pool.pool_size = boot_table_pool.pool_used;
    const uint64_t leaf = *l2_entry();
    EXPECT_EQ(-12, page_clear_present(region));
    EXPECT_EQ(leaf, *l2_entry());
}

// --- the extraction road's tables ----------------------------------------

struct map_setup : paging_fixture {
    std::unique_ptr<host_pages> mem;  // page 0: hand-off page, 1: command line, 2..4: records
    kernel_handoff_page* page = nullptr;

    void SetUp() override {
        paging_fixture::SetUp();
        mem = std::make_unique<host_pages>(5);
        page = reinterpret_cast<kernel_handoff_page*>(mem->page(0));
        std::memset(page_table_area, 0xa5, page_table_area_size);  // the pool must be cleared
    }
    void add_records() {
        uint64_t prev = 0;
        for (int i = 2; i <= 4; ++i) {
            auto* rec = reinterpret_cast<boot_data_record*>(mem->page(i));
            rec->body_len = 100;
            if (prev)
                reinterpret_cast<boot_data_record*>(prev)->next_addr = addr(rec);
            else
                page->header_copy.extra_records = addr(rec);
            prev = addr(rec);
        }
    }
    // The 32-bit entry's tables in the first six pages of the area: 4 GiB
    // of 2 MiB pages.
    void build_entry_tables() {
        auto* t = reinterpret_cast<uint64_t*>(page_table_area);
        std::memset(t, 0, entry_tables_size);
        t[0] = (addr(page_table_area) + 0x1000) | 7;
        for (int i = 0; i < 4; ++i) t[512 + i] = (addr(page_table_area) + 0x2000 + i * 0x1000) | 7;
        for (uint64_t i = 0; i < 2048; ++i) t[1024 + i] = (i * 2 * MiB) | 0x183;
    }
    void expect_mapped(uint64_t root, uint64_t start, uint64_t end) {
        const sim::page_walker w = walker(root);
        for (uint64_t a = start & ~(2 * MiB - 1); a < end; a += 2 * MiB) {
            const sim::translation t = w.translate(a);
            EXPECT_TRUE(t.mapped) << std::hex << a;
            EXPECT_EQ(a, t.phys);
        }
    }
    void expect_road_mapped(uint64_t root) {
        expect_mapped(root, addr(_head), addr(image_end));
        expect_mapped(root, addr(page), addr(page) + 4096);
        for (int i = 2; i <= 4; ++i) expect_mapped(root, addr(mem->page(i)), addr(mem->page(i)) + 116);
    }
};

TEST_F(map_setup, KeepsTheEntryTablesAndExtendsThem) {
    for (bool five : {false, true}) {
        SCOPED_TRACE(five ? "five_level" : "four_level");
        set_paging_globals(five);
        boot_map_params = {};
        build_entry_tables();
        std::memset(page_table_area + entry_tables_size, 0xa5, page_table_area_size - entry_tables_size);
        add_records();
        host_pages top(1);
        uint64_t root = addr(page_table_area);
        if (five) {
            top.page(0)[0] = addr(page_table_area) | 0x67;
            root = top.base();
        }
        sim::current().cr3 = root | 0x18;  // cache-control bits are not part of the address

        identity_map_setup(page);

        EXPECT_EQ(root, boot_map_root);
        EXPECT_EQ(addr(page_table_area) + entry_tables_size, boot_table_pool.pool_base);
        EXPECT_EQ(0x1a000u, boot_table_pool.pool_size);
        EXPECT_EQ(page, active_handoff_page);
        EXPECT_EQ(root, sim::current().cr3);
        expect_road_mapped(root);
        expect_mapped(root, 0, 2 * MiB);  // no command line: the first 2 MiB
        // The entry's low 4 GiB are left as they were.
        EXPECT_EQ((3 * GiB) | 0x183, walker(root).translate(3 * GiB).entry);
        // Every new table came from the rest of the area, which was cleared.
        for (const auto& t : walker(root).tables()) {
            if (t.addr == top.base()) continue;
            EXPECT_GE(t.addr, addr(page_table_area));
            EXPECT_LT(t.addr, addr(page_table_area) + entry_tables_size + boot_table_pool.pool_used);
        }
    }
}

TEST_F(map_setup, ReplacesTheLoaderTablesWithAFreshRoot) {
    for (bool five : {false, true}) {
        SCOPED_TRACE(five ? "five_level" : "four_level");
        set_paging_globals(five);
        host_pages loader(1);
        loader.page(0)[0] = 0x12345000 | 0x63;  // some table of the loader's
        sim::current().cr3 = loader.base();
        const char cmdline[] = "console=ttyS0";
        std::memcpy(mem->page(1), cmdline, sizeof cmdline);
        page->header_copy.cmdline_addr_lo = static_cast<uint32_t>(addr(mem->page(1)));
        page->cmdline_addr_hi = static_cast<uint32_t>(addr(mem->page(1)) >> 32);
        add_records();

        identity_map_setup(page);

        EXPECT_EQ(addr(page_table_area), boot_map_root);
        EXPECT_EQ(addr(page_table_area), boot_table_pool.pool_base);
        EXPECT_EQ(0x20000u, boot_table_pool.pool_size);
        EXPECT_EQ(boot_map_root, sim::current().cr3);
        EXPECT_EQ(0x12345000u | 0x63, loader.page(0)[0]);
        expect_road_mapped(boot_map_root);
        expect_mapped(boot_map_root, addr(mem->page(1)), addr(mem->page(1)) + 2048);
        EXPECT_FALSE(walker(boot_map_root).translate(0).mapped);  // nothing else
    }
}

TEST_F(map_setup, SnpGuestMapsItsBlockThenRefusesUnsupportedFeatures) {
    // The hand-off block and its CPUID page are mapped before the new root
    // is loaded; then a status bit the image does not support stops the
    // guest (below GHCB protocol version 2: through the MSR protocol).
    build_entry_tables();
    sim::current().cr3 = addr(page_table_area);
    constexpr uint64_t blob = 0x7f000000, cpuid_page = 0x19f001000;  // above what the entry mapped
    uint8_t* b = sim::current().add_memory(blob, 0x1000);
    const uint32_t cpuid_len = 0x1000;
    std::memcpy(b + 0x18, &cpuid_page, 8);
    std::memcpy(b + 0x20, &cpuid_len, 4);
    page->cc_handoff_addr = static_cast<uint32_t>(blob);
    cc_status = 0x7 | 0x8;
    ghcb_protocol_version = 1;
    EXPECT_THROW(identity_map_setup(page), sim::halted);
    EXPECT_TRUE(walker(boot_map_root).translate(blob).mapped);
    EXPECT_TRUE(walker(boot_map_root).translate(cpuid_page).mapped);
    EXPECT_EQ(boot_map_root, sim::current().cr3);
    const auto& writes = sim::current().msr_writes;
    const std::pair<uint32_t, uint64_t> terminate{0xc0010130, 0x20100}, none{};
    EXPECT_EQ(writes.empty() ? none : writes.back(), terminate);
    cc_status = 0;
    ghcb_protocol_version = 0;
}

TEST_F(map_setup, EncryptionBitInEveryEntryAndOutOfTheAddressMask) {
    const uint64_t enc = uint64_t(1) << 51;
    mem_enc_mask = enc;
    build_entry_tables();
    sim::current().cr3 = addr(page_table_area) | enc;
    identity_map_setup(page);
    EXPECT_EQ(0x000fffffffffffffull & ~enc, phys_addr_mask);
    // The encryption bit in CR3 is not taken for an address: the entry's
    // tables are recognised and kept.
    EXPECT_EQ(addr(page_table_area), boot_map_root);
    EXPECT_EQ(addr(page_table_area) + entry_tables_size, boot_table_pool.pool_base);
    EXPECT_EQ(enc | 0x63, boot_map_params.table_flags);
    EXPECT_EQ(enc | 0x1e3, boot_map_params.leaf_flags);
    const sim::page_walker w = walker(boot_map_root);
    for (int level = 4; level >= 2; --level) {
        const uint64_t* e = w.entry_at(addr(page), level);
        ASSERT_NE(nullptr, e);
        EXPECT_TRUE(*e & enc) << "level " << level;
    }
}

}  // namespace
}  // namespace paging_test
