// The firmware service wrappers against the fake firmware, in both widths.
#include <cstring>
#include <stdexcept>
#include <vector>

#include "fixture.h"

// Runs the stub's service wrappers against the fake firmware and checks both what the caller gets
// back and what reached the firmware. A test first prepares the fake with tables, protocols, keys,
// devices or forced failures, then calls a wrapper and reads the fake's call logs and counters.
// The alloc_ fields hold what the replaced AllocatePages was last asked for. make_range_executable
// picks its path from stub_memattr_protocol and stub_dxe_services, which the fixture zeroes before
// each test, so a test must set the one it wants before the call.
class services : public on_firmware {
protected:
    // Replaces AllocatePages with one that records what it was asked for
    // and hands out `give`.
    void capture_allocate_pages(uint64_t give) {
        // The function is replaced at its offset in the services table, which differs between the
        // layouts because pointers are 8 or 4 bytes wide.
        fw->set_member_function(fw->boot_services(),
                                pick(w64(), offsetof(EFI_BOOT_SERVICES, AllocatePages),
                                     offsetof(EFI_BOOT_SERVICES_32, AllocatePages)),
                                "AllocatePages", [this, give](fake_efi::args& a) -> EFI_STATUS {
                                    // Each read moves on to the next argument, so the reads must
                                    // follow the order of the AllocatePages parameters.
                                    alloc_type = a.natural();
                                    alloc_memory_type = a.natural();
                                    alloc_pages = a.natural();
                                    auto* mem = a.ptr<uint64_t>();
                                    // The address is both input and output: on entry it holds the
                                    // highest address allowed, so it has to be saved before the
                                    // result overwrites it.
                                    alloc_max = *mem;
                                    *mem = give;
                                    return EFI_SUCCESS;
                                });
    }
    uint64_t alloc_type = 0, alloc_memory_type = 0, alloc_pages = 0, alloc_max = 0;
};
ON_BOTH_WIDTHS(services);

TEST_P(services, find_config_table) {
    const EFI_GUID a = {0xaaaa, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EFI_GUID b = a, absent = a;
    // The three GUIDs differ in their last byte alone, so a comparison that stops short of all 16
    // bytes would return the wrong table.
    b.Data4[7] = 0xbb;
    absent.Data4[7] = 0xcc;
    fw->install_config_table(a, 0x1234000);
    fw->install_config_table(b, 0x5678000);
    EXPECT_EQ(find_config_table(b), reinterpret_cast<void*>(0x5678000));
    EXPECT_EQ(find_config_table(a), reinterpret_cast<void*>(0x1234000));
    EXPECT_EQ(find_config_table(absent), nullptr);
}

TEST_P(services, find_config_table_never_reads_an_empty_array) {
    const uint32_t off = pick(w64(), offsetof(EFI_SYSTEM_TABLE, ConfigurationTable),
                              offsetof(EFI_SYSTEM_TABLE_32, ConfigurationTable));
    // The entry count is still 0 while the array pointer is bad, so the lookup must go by the
    // count; following the pointer would crash the test.
    fw->write_natural(reinterpret_cast<void*>(fw->system_table() + off), 0x10);  // unmapped
    EXPECT_EQ(find_config_table(EFI_ACPI_20_TABLE_GUID), nullptr);
}

TEST_P(services, alloc_pages_below_highest_address_and_pages) {
    // The highest address is the last byte of the last whole page below the limit: 0x12345678 + 1
    // rounds down to 0x12345000, less 1 is 0x12344fff. A limit of all ones wraps to 0 and back to
    // all ones, which means no limit. On 32-bit firmware the value is capped at 0xffffffff. Sizes
    // round up, so 4097 bytes take 2 pages.
    struct {
        uint64_t size, limit, highest64, highest32, pages;
    } cases[] = {
        {4096, 0x7fffffff, 0x7fffffff, 0x7fffffff, 1},
        {4097, 0x12345678, 0x12344fff, 0x12344fff, 2},
        {4096, ~0ull, ~0ull, 0xffffffff, 1},
        {1, 0x1fffffffff, 0x1fffffffff, 0xffffffff, 1},
        {8192, 0xfff, 0xfff, 0xfff, 2},
    };
    for (auto c : cases) {
        // The address handed out is only a number to compare; nothing is read or written there.
        capture_allocate_pages(0x40000000);
        uint64_t addr = 0;
        EXPECT_EQ(alloc_pages_below(c.size, &addr, c.limit), EFI_SUCCESS);
        EXPECT_EQ(addr, 0x40000000u);
        EXPECT_EQ(alloc_max, w64() ? c.highest64 : c.highest32) << std::hex << c.limit;
        EXPECT_EQ(alloc_pages, c.pages);
        EXPECT_EQ(alloc_type, static_cast<uint64_t>(AllocateMaxAddress));
        EXPECT_EQ(alloc_memory_type, static_cast<uint64_t>(EfiLoaderData));
    }
}

TEST_P(services, alloc_pages_below_refuses_a_limit_below_one_page) {
    // ((limit + 1) & ~0xfff) - 1 would wrap to "no limit".
    for (uint64_t limit : {0ull, 0x800ull, 0xffeull}) {
        // With 0xffe the sum is 0xfff, which rounds down to 0, and subtracting 1 gives all ones.
        // 0xfff is the smallest limit that gets through, as the last row of the table above shows.
        uint64_t addr = 0x5555;
        EXPECT_EQ(alloc_pages_below(4096, &addr, limit), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(addr, 0x5555u);
    }
    // The refusal comes before the firmware is asked at all.
    EXPECT_EQ(fw->call_count("AllocatePages"), 0u);
}

TEST_P(services, alloc_and_free_real_pages) {
    uint64_t addr = 0;
    ASSERT_EQ(alloc_pages_below(2 * 4096, &addr, ~0ull), EFI_SUCCESS);
    EXPECT_EQ(addr & 0xfff, 0u);
    EXPECT_LT(addr, 1ull << 32);
    EXPECT_EQ(fw->memory_type_at(addr), EfiLoaderData);
    EXPECT_EQ(fw->pages_outstanding(), 2u);

    // Below a limit that only part of the arena satisfies.
    const uint64_t limit = fw->arena_base() + fw->arena_size() / 2 + 0x678;
    uint64_t low = 0;
    ASSERT_EQ(alloc_pages_below(4096, &low, limit), EFI_SUCCESS);
    // The limit is not page aligned, so the page has to end at or below the limit rounded down,
    // not merely start below it.
    EXPECT_LE(low + 4096, (limit & ~0xfffull));

    const size_t before = fw->calls.size();
    // A size of 0 makes no firmware call, even with a valid address.
    free_pages_range(0, addr);
    EXPECT_EQ(fw->calls.size(), before);
    // 4097 bytes round up to 2 pages, the same rounding as in the allocation, so the whole first
    // block goes back and only the single page at low is still out.
    free_pages_range(4097, addr);
    EXPECT_EQ(fw->pages_outstanding(), 1u);
    EXPECT_EQ(fw->memory_type_at(addr), EfiConventionalMemory);
    if (!w64()) {
        const auto& c = fw->calls.back();
        EXPECT_EQ(c.name, "FreePages");
        // The address is a UINT64 even on 32-bit firmware and fills two positions, which moves the
        // page count to the third.
        EXPECT_EQ(c.raw[0], addr);
        EXPECT_EQ(c.raw[1], 0u);  // high half of the address
        EXPECT_EQ(c.raw[2], 2u);
    }
}

TEST_P(services, alloc_pages_below_keeps_the_address_on_failure) {
    fw->fail_service("AllocatePages", EFI_OUT_OF_RESOURCES);
    // A marker value: the caller's address must be written only on success.
    uint64_t addr = 0x77;
    EXPECT_EQ(alloc_pages_below(4096, &addr, ~0ull), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(addr, 0x77u);
}

TEST_P(services, fw_random_bytes) {
    uint8_t* buf = static_cast<uint8_t*>(fw->alloc_low(16));
    // Without the RNG protocol installed the wrapper reports that it was not found.
    EXPECT_EQ(fw_random_bytes(16, buf), EFI_NOT_FOUND);

    fw->install_rng();
    // The fake's bytes count up from here, so 0x40 to 0x4f over 16 bytes shows that the buffer was
    // filled from first to last.
    fw->rng_next_byte = 0x40;
    ASSERT_EQ(fw_random_bytes(16, buf), EFI_SUCCESS);
    EXPECT_EQ(buf[0], 0x40);
    EXPECT_EQ(buf[15], 0x4f);
    ASSERT_EQ(fw->rng_requests.size(), 1u);
    EXPECT_EQ(fw->rng_requests[0], 16u);
    EXPECT_EQ(fw->last_call("Rng.GetRNG")->raw[1], 0u);  // default algorithm

    // An error from the protocol itself is handed to the caller unchanged, distinct from the
    // missing protocol above.
    fw->rng_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(fw_random_bytes(16, buf), EFI_DEVICE_ERROR);
}

TEST_P(services, fw_get_variable) {
    const EFI_GUID vendor = EFI_GLOBAL_VARIABLE;
    fw->set_variable(u"SecureBoot", vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
    fw->set_variable(u"RandomSeed", vendor, EFI_VARIABLE_NON_VOLATILE, std::vector<uint8_t>(8, 0x5a));

    uint8_t data[8] = {};
    uint32_t attributes = 0;
    uint64_t size = 1;
    EXPECT_EQ(fw_get_variable(u"SecureBoot", &vendor, &attributes, &size, data), EFI_SUCCESS);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);

    // Two bytes are too few for the 8-byte variable. The call puts the size needed into size, so
    // the second call succeeds without setting it again. The attributes pointer may be null.
    size = 2;
    EXPECT_EQ(fw_get_variable(u"RandomSeed", &vendor, nullptr, &size, data), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(fw_get_variable(u"RandomSeed", &vendor, nullptr, &size, data), EFI_SUCCESS);
    EXPECT_EQ(data[7], 0x5a);

    size = 8;
    EXPECT_EQ(fw_get_variable(u"SetupMode", &vendor, nullptr, &size, data), EFI_NOT_FOUND);
}

TEST_P(services, wait_key_timeout_without_console_input) {
    fw->remove_con_in();
    EFI_INPUT_KEY key{};
    // The missing input is noticed before an event is created, so there is nothing to clean up and
    // no call is logged.
    EXPECT_EQ(wait_key_timeout(1000, &key), EFI_UNSUPPORTED);
    EXPECT_EQ(fw->calls.size(), 0u);
}

TEST_P(services, wait_key_timeout_times_out) {
    EFI_INPUT_KEY key{};
    // The timeout is in microseconds and the timer counts 100 ns units, ten to a microsecond:
    // 10000000 becomes 100000000.
    EXPECT_EQ(wait_key_timeout(10000000, &key), EFI_TIMEOUT);
    ASSERT_EQ(fw->timers_set.size(), 1u);
    EXPECT_EQ(fw->timers_set[0].type, static_cast<uint32_t>(TimerRelative));
    EXPECT_EQ(fw->timers_set[0].trigger, 100000000u);  // 10 s in 100 ns units
    EXPECT_EQ(fw->now_100ns, 100000000u);
    EXPECT_EQ(fw->events_created, 1);
    // The timer event must be closed on the timeout path too, or each wait would leave one open in
    // the firmware.
    EXPECT_EQ(fw->open_events(), 0);
}

TEST_P(services, wait_key_timeout_reads_the_key_that_came_first) {
    fw->push_key({0, u'y'}, 5000000);  // after 0.5 s
    EFI_INPUT_KEY key{};
    EXPECT_EQ(wait_key_timeout(10000000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'y');
    // The fake's clock stopped at the key press, so the wait ended there and did not run on to the
    // 10 s timeout.
    EXPECT_EQ(fw->now_100ns, 5000000u);
    EXPECT_EQ(fw->open_events(), 0);
    // On 32-bit firmware the event array holds 32-bit entries: the fake
    // reads them at its own width and would see a null event otherwise.
    const auto* wait = fw->last_call("WaitForEvent");
    ASSERT_NE(wait, nullptr);
    // Two events are waited for together, the key and the timer; the first argument of
    // WaitForEvent is their count.
    EXPECT_EQ(wait->raw[0], 2u);
}

TEST_P(services, wait_key_timeout_failures) {
    EFI_INPUT_KEY key{};
    // The three forced failures take the steps of the wait from the last back to the first two,
    // and an earlier one no longer holds when the next is set. The call counts run on through the
    // whole test.
    fw->fail_service("WaitForEvent", EFI_INVALID_PARAMETER);
    EXPECT_EQ(wait_key_timeout(10, &key), EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw->open_events(), 0);

    fw->fail_service("CreateEvent", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(wait_key_timeout(10, &key), EFI_OUT_OF_RESOURCES);
    // The one SetTimer call is from the first wait: without an event there is no timer to set.
    EXPECT_EQ(fw->call_count("SetTimer"), 1u);

    fw->fail_service("SetTimer", EFI_INVALID_PARAMETER);
    EXPECT_EQ(wait_key_timeout(10, &key), EFI_INVALID_PARAMETER);
    // Again the count from the first wait; a timer that could not be set must not be waited for,
    // since without a key the wait might never end.
    EXPECT_EQ(fw->call_count("WaitForEvent"), 1u);
    EXPECT_EQ(fw->open_events(), 0);  // the timer that was never set is closed
}

TEST_P(services, make_range_executable_with_the_memory_attribute_protocol) {
    stub_memattr_protocol = fw->install_memory_attribute_protocol();
    // The range is widened to whole pages: 0x12345800 rounds down to 0x12345000, and the end
    // 0x12346800 rounds up to 0x12347000, which makes 0x2000 bytes. Read-only is set before
    // execute protection is cleared, so the pages do not become executable while still writable.
    EXPECT_EQ(make_range_executable(0x12345800, 0x1000), EFI_SUCCESS);
    ASSERT_EQ(fw->memattr_calls.size(), 2u);
    EXPECT_EQ(fw->memattr_calls[0].op, 'S');
    EXPECT_EQ(fw->memattr_calls[0].base, 0x12345000u);
    EXPECT_EQ(fw->memattr_calls[0].length, 0x2000u);
    EXPECT_EQ(fw->memattr_calls[0].attributes, EFI_MEMORY_RO);
    EXPECT_EQ(fw->memattr_calls[1].op, 'C');
    EXPECT_EQ(fw->memattr_calls[1].base, 0x12345000u);
    EXPECT_EQ(fw->memattr_calls[1].length, 0x2000u);
    EXPECT_EQ(fw->memattr_calls[1].attributes, EFI_MEMORY_XP);
    if (!w64()) {
        // Base, length and attributes as two halves each.
        const auto* c = fw->last_call("MemoryAttribute.ClearMemoryAttributes");
        const uint64_t want[7] = {stub_memattr_protocol, 0x12345000, 0, 0x2000, 0, EFI_MEMORY_XP, 0};
        for (int i = 0; i < 7; ++i) EXPECT_EQ(c->raw[i], want[i]) << i;
    }
}

TEST_P(services, make_range_executable_reports_attribute_failures) {
    stub_memattr_protocol = fw->install_memory_attribute_protocol();
    fw->memattr_set_status = EFI_ACCESS_DENIED;
    // When read-only cannot be set the function stops there, so the single logged call is the set;
    // execute protection stays as it was.
    EXPECT_EQ(make_range_executable(0x100000, 0x3000), EFI_ACCESS_DENIED);
    EXPECT_EQ(fw->memattr_calls.size(), 1u);

    fw->memattr_set_status = EFI_SUCCESS;
    // Now the first step succeeds and the second fails, and its status is the one returned. The
    // console text has built up over both calls, so both warnings can be looked for at the end.
    fw->memattr_clear_status = EFI_UNSUPPORTED;
    EXPECT_EQ(make_range_executable(0x100000, 0x3000), EFI_UNSUPPORTED);
    const std::string text = fw->console_text();
    EXPECT_NE(text.find("EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"), std::string::npos);
    EXPECT_NE(text.find("EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n"), std::string::npos);
}

TEST_P(services, make_range_executable_without_protocol_or_dxe_services) {
    // Both globals are zero here, so there is no way to change attributes; this counts as success
    // and not as an error.
    EXPECT_EQ(make_range_executable(0x100000, 0x3000), EFI_SUCCESS);
    EXPECT_TRUE(fw->calls.empty());
}

TEST_P(services, make_range_executable_on_the_gcd_map) {
    stub_dxe_services = fw->install_dxe_services();
    // Columns are base, length, capabilities, attributes and type. The range asked for below,
    // 0x100800 to 0x103800, widens to 0x100000 to 0x104000 and so touches all four entries, but
    // only the last two are system or more reliable memory with an attribute to strip.
    fw->gcd = {
        {0x100000, 0x1000, 0, EFI_MEMORY_RO, EfiGcdMemoryTypeMemoryMappedIo},  // skipped
        {0x101000, 0x1000, 0, 0, EfiGcdMemoryTypeSystemMemory},               // nothing to strip
        {0x102000, 0x1000, 0, EFI_MEMORY_XP, EfiGcdMemoryTypeSystemMemory},
        {0x103000, 0x10000, 0, EFI_MEMORY_RO, EfiGcdMemoryTypeMoreReliable},  // clamped to the range
    };
    EXPECT_EQ(make_range_executable(0x100800, 0x3000), EFI_SUCCESS);
    ASSERT_EQ(fw->gcd_set_calls.size(), 2u);
    EXPECT_EQ(fw->gcd_set_calls[0].base, 0x102000u);
    EXPECT_EQ(fw->gcd_set_calls[0].length, 0x1000u);
    // The new attributes are write-back alone, which drops the execute protection here and the
    // read-only bit in the next call.
    EXPECT_EQ(fw->gcd_set_calls[0].attributes, EFI_MEMORY_WB);
    EXPECT_EQ(fw->gcd_set_calls[1].base, 0x103000u);
    // The entry runs on to 0x113000; memory beyond the requested range must keep its attributes,
    // so only one page is changed.
    EXPECT_EQ(fw->gcd_set_calls[1].length, 0x1000u);  // up to hi = 0x104000
    EXPECT_EQ(fw->gcd_set_calls[1].attributes, EFI_MEMORY_WB);

    // A failure warns and still reports success.
    fw->gcd_set_status = EFI_ACCESS_DENIED;
    EXPECT_EQ(make_range_executable(0x102000, 0x1000), EFI_SUCCESS);
    // The printed end is exclusive, 0x102000 + 0x1000. The status is EFI_ACCESS_DENIED, code 15
    // with the error bit at bit 63, and reads the same on both widths because it was widened.
    EXPECT_NE(fw->console_text().find("WARNING: Unable to unprotect memory range [00102000,00103000]: "
                                          "800000000000000f\r\n"),
                  std::string::npos);

    // A range the GCD map does not describe ends the walk quietly.
    EXPECT_EQ(make_range_executable(0x900000, 0x1000), EFI_SUCCESS);
}

// A firmware whose descriptor does not reach past the address asked for
// (here: the same stale one every time) would never end the walk: one
// look, no change, success.
TEST_P(services, make_range_executable_gcd_walk_always_moves_on) {
    stub_dxe_services = fw->install_dxe_services();
    int looks = 0;
    fw->set_member_function(stub_dxe_services,
                            w64() ? offsetof(EFI_DXE_SERVICES, GetMemorySpaceDescriptor)
                                  : offsetof(EFI_DXE_SERVICES_32, GetMemorySpaceDescriptor),
                            "GetMemorySpaceDescriptor", [&](fake_efi::args& a) -> EFI_STATUS {
                                // Steps over the address argument, which takes two positions on
                                // 32-bit firmware; without this read the next one would not yield
                                // the out pointer.
                                a.u64();
                                auto* out = a.ptr<uint8_t>();
                                // Turns an endless walk into a failed test instead of a hang.
                                if (++looks > 50) throw std::runtime_error("the GCD walk does not end");
                                if (w64()) {
                                    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
                                    // This entry ends at 0x101000, below the 0x200000 asked for,
                                    // so moving on to its end would take the walk backwards.
                                    d.BaseAddress = 0x100000;
                                    d.Length = 0x1000;
                                    d.GcdMemoryType = EfiGcdMemoryTypeReserved;
                                    std::memcpy(out, &d, sizeof d);
                                } else {
                                    // The fake has to write the layout its width uses, or the stub
                                    // would read the fields from the wrong offsets.
                                    EFI_GCD_MEMORY_SPACE_DESCRIPTOR_32 d{};
                                    d.BaseAddress = 0x100000;
                                    d.Length = 0x1000;
                                    d.GcdMemoryType = EfiGcdMemoryTypeReserved;
                                    std::memcpy(out, &d, sizeof d);
                                }
                                return EFI_SUCCESS;
                            });
    EXPECT_EQ(make_range_executable(0x200000, 0x3000), EFI_SUCCESS);
    EXPECT_EQ(looks, 1);
    EXPECT_TRUE(fw->gcd_set_calls.empty());
}

TEST_P(services, protect_image_regions) {
    // The arguments are the image base, its whole size and the size of the code at its start. The
    // function looks the protocol up itself and does not depend on stub_memattr_protocol.
    protect_image_regions(0x200000, 0x10000, 0x4000);  // no protocol: nothing
    EXPECT_EQ(fw->call_count("LocateProtocol"), 1u);

    fw->install_memory_attribute_protocol();
    // The image is reported as already execute protected, so only the code part needs a change:
    // the last call clears the protection on its 0x4000 bytes.
    fw->memattr_get_value = EFI_MEMORY_XP;
    protect_image_regions(0x200000, 0x10000, 0x4000);
    ASSERT_EQ(fw->memattr_calls.size(), 3u);
    EXPECT_EQ(fw->memattr_calls[1].op, 'S');
    EXPECT_EQ(fw->memattr_calls[1].attributes, EFI_MEMORY_RO);
    EXPECT_EQ(fw->memattr_calls[2].op, 'C');
    EXPECT_EQ(fw->memattr_calls[2].length, 0x4000u);

    fw->memattr_calls.clear();
    // Now nothing is execute protected, so the part after the code must be: it starts at 0x200000
    // + 0x4000 and is 0x10000 - 0x4000 = 0xc000 bytes long.
    fw->memattr_get_value = 0;
    protect_image_regions(0x200000, 0x10000, 0x4000);
    ASSERT_EQ(fw->memattr_calls.size(), 3u);
    EXPECT_EQ(fw->memattr_calls[2].op, 'S');
    EXPECT_EQ(fw->memattr_calls[2].base, 0x204000u);
    EXPECT_EQ(fw->memattr_calls[2].length, 0xc000u);
    EXPECT_EQ(fw->memattr_calls[2].attributes, EFI_MEMORY_XP);
}

TEST_P(services, quiesce_pci_dma) {
    // The arguments are bus, device, function, class code and command register. Bit 2 of the
    // command is bus mastering, so 0x0007 has it on and 0x0003 has it off.
    auto& root = fw->add_pci_device(0, 2, 0, 0x0200, 0x0007);     // bus 0: left alone
    auto& vga = fw->add_pci_device(1, 0, 0, 0x0300, 0x0007);      // display: kept connected
    auto& nic = fw->add_pci_device(2, 0, 0, 0x0200, 0x0007);      // disconnected
    auto& bridge = fw->add_pci_device(0, 1, 0, 0x0604, 0x0007);   // bus master cleared
    auto& idle = fw->add_pci_device(0, 3, 0, 0x0604, 0x0003);     // already off: no write
    auto& broken = fw->add_pci_device(0, 4, 0, 0x0604, 0x0007);   // write fails
    broken.write_status = EFI_DEVICE_ERROR;
    auto& lost = fw->add_pci_device(3, 0, 0, 0x0200, 0x0007);     // no location: skipped
    lost.location_status = EFI_UNSUPPORTED;

    quiesce_pci_dma();
    EXPECT_EQ(root.disconnects, 0);
    EXPECT_EQ(vga.disconnects, 0);
    EXPECT_EQ(nic.disconnects, 1);
    EXPECT_EQ(lost.disconnects, 0);
    // 0x0007 without bit 2 is 0x0003: the other command bits must survive, because they keep the
    // bridge decoding I/O and memory.
    EXPECT_EQ(bridge.command(), 0x0003);
    EXPECT_EQ(bridge.config_writes, 1);
    EXPECT_EQ(idle.config_writes, 0);
    // The command register is written for bridges (class 0x0604) only; the network device is
    // quieted by disconnecting it.
    EXPECT_EQ(nic.config_writes, 0);
    // The refused write leaves bus mastering on, and the console error checked below is the only
    // sign of it.
    EXPECT_EQ(broken.command(), 0x0007);
    EXPECT_EQ(fw->pools_outstanding(), 0u);  // the handle buffer is freed
    EXPECT_NE(fw->console_text().find("ERROR: Failed to disable PCI busmastering\r\n"), std::string::npos);
}

TEST_P(services, quiesce_pci_dma_without_pci_handles) {
    quiesce_pci_dma();
    EXPECT_EQ(fw->call_count("HandleProtocol"), 0u);
    EXPECT_NE(fw->console_text().find("ERROR: Failed to locate PCI I/O handles\r\n"), std::string::npos);

    // A failure that still hands out a buffer: it goes back, and no device
    // in it is touched.
    auto& nic = fw->add_pci_device(2, 0, 0, 0x0200, 0x0007);
    fw->handle_buffer_status = EFI_DEVICE_ERROR;
    fw->console_output.clear();
    // Taken before the call, so an equal count afterwards shows that the buffer handed out along
    // with the error was freed.
    const size_t pools = fw->pools_outstanding();
    quiesce_pci_dma();
    EXPECT_EQ(fw->pools_outstanding(), pools);
    EXPECT_EQ(fw->call_count("HandleProtocol"), 0u);
    EXPECT_EQ(nic.disconnects, 0);
    // Compares the whole text, so one failure must give exactly one message.
    EXPECT_EQ(fw->console_text(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
}
