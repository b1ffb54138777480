// The hand-off page: the scrub of a stale copy, the clamped counts, the
// 32-bit address fields, the E801 rule and the bounded record chain.  (The
// layout itself is pinned by the header's static_asserts.)
#include "handoff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Every byte but the marker is 0xa5 and the scratch buffer holds 0x77, so a cleared byte or one
// copied back from scratch would show in the comparison.
TEST(Scrub, PageWithoutMarkerIsLeftAlone) {
    kernel_handoff_page page;
    std::memset(&page, 0xa5, sizeof(page));
    page.stale_copy_marker = 0;
    std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(&page), reinterpret_cast<uint8_t*>(&page) + 4096);
    std::vector<uint8_t> scratch(4096, 0x77);
    scrub_handoff_page(&page, scratch.data());
    EXPECT_EQ(0, std::memcmp(&page, before.data(), 4096));
}

TEST(Scrub, StaleCopyKeepsExactlyThePreservedRanges) {
    kernel_handoff_page page;
    std::memset(&page, 0xa5, sizeof(page));
    // Any non-zero marker is meant to trigger the scrub; 0xff stands for a page copied without
    // being cleared first.
    page.stale_copy_marker = 0xff;
    std::vector<uint8_t> scratch(4096, 0x77);
    scrub_handoff_page(&page, scratch.data());

    // The expected result is built from the same table the scrub uses, so adding a preserved range
    // needs no change here. The fields named further down pin ranges that must stay out of that
    // table.
    std::vector<bool> kept(4096);
    for (const preserved_range& r : preserved_boot_fields)
        for (uint32_t i = 0; i < r.length; ++i) {
            // An overlap would mean that two entries claim the same byte, which the map alone
            // would hide.
            ASSERT_FALSE(kept[r.offset + i]) << "ranges overlap at " << r.offset + i;
            kept[r.offset + i] = true;
        }
    const auto* bytes = reinterpret_cast<const uint8_t*>(&page);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], kept[i] ? 0xa5 : 0) << "offset " << i;
    // Among the dropped: the RSDP, the high halves, the EDID, the keyboard
    // byte and the marker itself.
    EXPECT_EQ(page.acpi_root_pointer, 0u);
    EXPECT_EQ(page.initrd_base_hi | page.initrd_len_hi | page.cmdline_addr_hi, 0u);
    EXPECT_EQ(page.monitor_edid[0] | page.monitor_edid[127], 0);
    EXPECT_EQ(page.keyboard_flags, 0);
    EXPECT_EQ(page.stale_copy_marker, 0);

    // A second scrub changes nothing.
    std::vector<uint8_t> once(bytes, bytes + 4096);
    // The first scrub cleared the marker along with the rest, so this call takes the path of a
    // page without one.
    scrub_handoff_page(&page, scratch.data());
    EXPECT_EQ(0, std::memcmp(&page, once.data(), 4096));
}

// The page has room for 128 E820 entries and 6 EDD records, while the loader's count bytes can say
// up to 255. Counts up to the capacity pass unchanged; 129 and 7 are cut to 128 and 6.
TEST(Counts, LoaderValuesBeyondThePageAreClamped) {
    kernel_handoff_page page{};
    struct row {
        uint8_t e820, edd;
        uint32_t want_e820, want_edd;
    } rows[] = {{0, 0, 0, 0}, {128, 6, 128, 6}, {129, 7, 128, 6}, {0xff, 0xff, 128, 6}, {5, 2, 5, 2}};
    for (const row& r : rows) {
        page.e820_count = r.e820;
        page.edd_record_count = r.edd;
        EXPECT_EQ(handoff_e820_count(&page), r.want_e820);
        EXPECT_EQ(handoff_edd_record_count(&page), r.want_edd);
    }
}

TEST(Addresses, ThirtyTwoBitFieldsNeverHoldATruncatedAddress) {
    // Starts non-zero to show that a refused store clears the field instead of leaving the old
    // value. 2^32 is the first address that does not fit.
    uint32_t field = 7;
    EXPECT_FALSE(store_u32_address(&field, 1ull << 32));
    EXPECT_EQ(field, 0u);
    EXPECT_EQ(join_halves(0x89abcdef, 0x01234567), 0x0123456789abcdefull);
}

TEST(Firmware, LoaderTag) {
    struct row {
        // Five bytes, so that a four-character tag keeps its terminator and can be printed on
        // failure. Only the first four are copied into the page.
        const char tag[5];
        uint32_t bits;
    } rows[] = {{"EL64", 64}, {"EL32", 32}, {"EL6\0", 0}, {"\0\0\0\0", 0}, {"\xff\xff\xff\xff", 0}, {"EL16", 0}};
    for (const row& r : rows) {
        firmware_info fw{};
        std::memcpy(&fw.loader_tag, r.tag, 4);
        EXPECT_EQ(firmware_info_bits(&fw), r.bits) << r.tag;
    }
}

// AX counts KiB and BX counts 64 KiB blocks. BX is added only when AX is exactly 0x3c00 (15 MiB),
// so the first row gives 15360 + 64 * 256 = 31744 KiB. A smaller AX stands alone and a larger one
// is rejected. Non-zero CX or DX replaces the AX/BX pair.
TEST(ExtendedMemory, E801Rule) {
    struct row {
        uint16_t ax, bx, cx, dx;
        bool failed;
        bool stored;
        uint32_t value;
    } rows[] = {
        {0x3c00, 0x100, 0, 0, false, true, 0x3c00 + 64 * 0x100},
        {0x1000, 0x200, 0, 0, false, true, 0x1000},
        {0x3c00, 0x100, 0x1000, 0x10, false, true, 0x1000},         // CX/DX win
        {0x3c00, 0x100, 0, 0x10, false, true, 0},                   // CX 0, DX non-zero
        {0x3c01, 0x100, 0, 0, false, false, 0},
        {0x3c00, 0x100, 0, 0, true, false, 0},
    };
    for (const row& r : rows) {
        // A sentinel: when the function returns false it must not have written the field.
        uint32_t field = 0xdead;
        EXPECT_EQ(e801_extended_mem_kib(r.ax, r.bx, r.cx, r.dx, r.failed, &field), r.stored);
        EXPECT_EQ(field, r.stored ? r.value : 0xdeadu);
    }
}

// Gives each header some payload directly behind it, where body() is expected to point.
struct record_with_body {
    boot_data_record hdr;
    uint8_t body[32];
};

uint64_t addr_of(const record_with_body& r) { return reinterpret_cast<uintptr_t>(&r); }

TEST(Chain, AppendGoesToTheTail) {
    kernel_handoff_page page{};
    record_with_body recs[4] = {};
    // A leftover link would send later walks to address 0x1234, so append has to end the chain at
    // the new record itself.
    recs[0].hdr.next_addr = 0x1234;  // whatever a writer left: reset by append
    ASSERT_EQ(boot_data_append(&page, &recs[0].hdr), 0);
    EXPECT_EQ(page.header_copy.extra_records, addr_of(recs[0]));
    EXPECT_EQ(recs[0].hdr.next_addr, 0u);
    ASSERT_EQ(boot_data_append(&page, &recs[1].hdr), 0);
    ASSERT_EQ(boot_data_append(&page, &recs[2].hdr), 0);
    ASSERT_EQ(boot_data_append(&page, &recs[3].hdr), 0);
    EXPECT_EQ(recs[2].hdr.next_addr, addr_of(recs[3]));
    // A callback that returns true keeps the walk going, and the return value is the number of
    // records visited.
    EXPECT_EQ(boot_data_walk(&page, [](boot_data_record*) { return true; }), 4u);
}

TEST(Chain, FindStopsAtTheFirstRecordOfTheType) {
    kernel_handoff_page page{};
    record_with_body recs[3] = {};
    recs[0].hdr.record_type = boot_data_type::config_tables_record;
    recs[1].hdr.record_type = boot_data_type::cc_blob_record;
    recs[2].hdr.record_type = boot_data_type::cc_blob_record;
    // The order matters: the two records of the same type follow one of another type, so the
    // search must skip the first and then stop at the earlier match.
    for (auto& r : recs) boot_data_append(&page, &r.hdr);
    EXPECT_EQ(boot_data_find(&page, boot_data_type::cc_blob_record), &recs[1].hdr);
    EXPECT_EQ(boot_data_find(&page, boot_data_type::placement_regions_record), nullptr);
    EXPECT_EQ(boot_data_find(&page, boot_data_type::config_tables_record)->body(), recs[0].body);
}

TEST(Chain, CyclesAndOverlongChainsEndAtTheBound) {
    kernel_handoff_page page{};
    record_with_body a{}, b{};
    a.hdr.record_type = b.hdr.record_type = 2;
    page.header_copy.extra_records = addr_of(a);
    a.hdr.next_addr = addr_of(b);
    b.hdr.next_addr = addr_of(a);  // a cycle
    // The chain has no end, so the walk gives up after the fixed limit and returns that limit as
    // its count.
    EXPECT_EQ(boot_data_walk(&page, [](boot_data_record*) { return true; }), boot_data_chain_limit);
    EXPECT_EQ(boot_data_find(&page, 7), nullptr);
    record_with_body c{};
    // Append needs the last record to link from. When none is found within the bound it returns
    // -22 and changes no link.
    EXPECT_EQ(boot_data_append(&page, &c.hdr), -22);
    EXPECT_EQ(b.hdr.next_addr, addr_of(a));  // unchanged

    // A self-loop likewise.
    a.hdr.next_addr = addr_of(a);
    EXPECT_EQ(boot_data_walk(&page, [](boot_data_record*) { return true; }), boot_data_chain_limit);
}

}  // namespace
