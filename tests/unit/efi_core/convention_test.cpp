// The firmware-call convention: status widening and folding, marshalling
// into 32-bit argument positions, table members and configuration-table
// entries in both layouts.
#include <cstring>
#include <vector>

#include "fixture.h"

// Checks how calls and data cross between the 64-bit stub and firmware of either width. Status
// codes are widened and folded, arguments are laid out in 32-bit positions, and tables, arrays and
// out values are read in the firmware's own layout. The parameterised tests run on the fake
// firmware that the fixture attaches, and compare what the wrappers return with what the fake
// holds or received.
TEST(status_conversion, widening_and_folding) {
    // Widening moves the error bit from bit 31 to bit 63 and keeps the low 31 bits: 0xffffffff
    // becomes 0x8000000000000000 + 0x7fffffff.
    struct {
        uint32_t s32;
        EFI_STATUS s64;
    } widen[] = {
        {0, 0},
        {0x80000005u, 0x8000000000000005ull},  // EFI_BUFFER_TOO_SMALL
        {0x00000004u, 4},                      // a warning stays a warning
        {0xffffffffu, 0x800000007fffffffull},
    };
    for (auto c : widen) EXPECT_EQ(fw_widen_status(c.s32), c.s64) << std::hex << c.s32;
    // Folding is the reverse: 0x8000000000000002 keeps its code 2, and the error bit drops to bit
    // 31.
    EXPECT_EQ(fw_fold_status(EFI_INVALID_PARAMETER), 0x80000002u);
    EXPECT_EQ(fw_fold_status(EFI_SUCCESS), 0u);
    EXPECT_EQ(fw_fold_status(EFI_WARN_BUFFER_TOO_SMALL), 4u);
    // Round trip of every status code the stub deals in.
    for (EFI_STATUS s : {EFI_LOAD_ERROR, EFI_UNSUPPORTED, EFI_NOT_FOUND, EFI_TIMEOUT, EFI_OUT_OF_RESOURCES})
        EXPECT_EQ(fw_widen_status(fw_fold_status(s)), s);
}

class convention : public on_firmware {};
ON_BOTH_WIDTHS(convention);

TEST_P(convention, system_table_members_read_in_the_firmware_layout) {
    EXPECT_EQ(fw_boot_services(), fw->boot_services());
    EXPECT_EQ(fw_runtime_services(), fw->runtime_services());
    EXPECT_NE(fw_con_in(), 0u);
    EXPECT_NE(fw_con_out(), 0u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(fw_firmware_vendor())), u"EDK II");
    EXPECT_EQ(fw_config_table_count(), 0u);
    // A 16-byte GUID plus a pointer of 8 or 4 bytes.
    EXPECT_EQ(fw_config_entry_size(), w64() ? 24u : 20u);
}

TEST_P(convention, configuration_entries_have_the_firmware_stride) {
    const EFI_GUID a = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EFI_GUID b = a, c = a;
    b.Data1 = 0x22;
    c.Data1 = 0x33;
    fw->install_config_table(a, 0x1000);
    fw->install_config_table(b, 0x2000);
    fw->install_config_table(c, 0x3000);
    ASSERT_EQ(fw_config_table_count(), 3u);
    EFI_GUID got;
    // Entry 2 starts at byte 48 on 64-bit firmware and at byte 40 on 32-bit. A wrong stride would
    // read a GUID or address from the middle of another entry.
    EXPECT_EQ(fw_config_entry(2, &got), 0x3000u);
    EXPECT_EQ(got.Data1, 0x33u);
}

TEST_P(convention, arguments_reach_the_firmware_in_its_width) {
    std::vector<uint64_t> seen;
    // Records all eight positions, more than the call passes, and returns an error so that the
    // status coming back is checked as well.
    const uint64_t fn = fw->make_function("probe", [&](fake_efi::args& a) -> EFI_STATUS {
        for (unsigned i = 0; i < 8; ++i) seen.push_back(a.raw(i));
        return EFI_BUFFER_TOO_SMALL;
    });
    auto* buffer = static_cast<uint8_t*>(fw->alloc_low(16));
    // The function address goes in whole and as its low half, one for each width. fw_u64 and
    // fw_status_arg mark the arguments that need more than plain truncation on 32-bit firmware:
    // one is split, the other folded.
    const EFI_STATUS s = fw_call_function(fn, static_cast<uint32_t>(fn), buffer, fw_u64{0x123456789abcdef0ull}, 7u,
                                          fw_status_arg{EFI_INVALID_PARAMETER}, EfiLoaderData);
    EXPECT_EQ(s, EFI_BUFFER_TOO_SMALL);
    ASSERT_EQ(seen.size(), 8u);
    const uint64_t p = reinterpret_cast<uint64_t>(buffer);
    if (w64()) {
        EXPECT_EQ(seen[0], p);
        EXPECT_EQ(seen[1], 0x123456789abcdef0ull);
        EXPECT_EQ(seen[2], 7u);
        EXPECT_EQ(seen[3], EFI_INVALID_PARAMETER);
        EXPECT_EQ(seen[4], static_cast<uint64_t>(EfiLoaderData));
    } else {
        // Pointer as its low half, the UINT64 as two positions low half
        // first, the status folded; eight positions always.
        ASSERT_FALSE(fw32_sim::calls().empty());
        const auto& c = fw32_sim::calls().back();
        // The split UINT64 shifts what follows by one, so the fifth argument lands in position 5
        // and two positions remain to be zero.
        const uint32_t want[8] = {static_cast<uint32_t>(p), 0x9abcdef0u, 0x12345678u, 7u, 0x80000002u,
                                  static_cast<uint32_t>(EfiLoaderData), 0, 0};
        for (int i = 0; i < 8; ++i) EXPECT_EQ(c.args[i], want[i]) << "position " << i;
    }
}

TEST_P(convention, natural_width_out_values_are_written_in_the_firmware_width) {
    // GetMemoryMap writes UINTN outputs.  Zeroed beforehand (as the
    // convention requires) they read back whole; on 32-bit firmware an
    // unzeroed upper half survives, which is why the rule exists.
    uint64_t size = 0, key = 0, dsize = 0;
    uint32_t version = 0;
    // A zero size with no buffer asks only for the size needed, which the next call then uses.
    EXPECT_EQ(fw_boot_call(FW_BS(GetMemoryMap), &size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, fw->memory_map().size() * 48);
    EXPECT_EQ(dsize, 48u);

    auto* buffer = fw->alloc_low(size);
    // 32-bit firmware stores four bytes, so the low half becomes the key and the upper aaaaaaaa
    // stays.
    uint64_t poisoned = 0xaaaaaaaaaaaaaaaaull;
    ASSERT_EQ(fw_boot_call(FW_BS(GetMemoryMap), &size, buffer, &poisoned, &dsize, &version), EFI_SUCCESS);
    if (w64())
        EXPECT_EQ(poisoned, fw->map_key());
    else
        EXPECT_EQ(poisoned, 0xaaaaaaaa00000000ull | fw->map_key());
}

TEST_P(convention, natural_width_arrays) {
    auto* arr = static_cast<uint8_t*>(fw->alloc_low(32));
    const uint64_t a = reinterpret_cast<uint64_t>(arr);
    fw_set_array_entry(a, 0, 0x11111111);
    fw_set_array_entry(a, 1, 0x22222222);
    // Entry 1 must lie 8 or 4 bytes in, depending on the width; the raw read checks the place
    // itself, not just that setter and getter agree.
    EXPECT_EQ(fw->read_natural(arr + fw->natural_size()), 0x22222222u);
    EXPECT_EQ(fw_array_entry(a, 1), 0x22222222u);
    EXPECT_EQ(fw_natural_size(), fw->natural_size());
}
