// PCI option ROMs, Apple device properties, the OS identification for
// Apple firmware and the firmware-vendor test, against the fake firmware
// in both widths.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi_apple.h"
#include "efi_stub/firmware_quirks.h"
#include "sim/fake_apple.h"
#include "unit/efi_core/fixture.h"

namespace {

using fake_efi::pci_device;

// ROM bytes below 2 GiB where a 32-bit pointer names them alone, so that
// 32-bit firmware's RomImage can name them (or, asked for, wherever the
// host puts them: above 4 GiB).
struct low_bytes {
    explicit low_bytes(size_t n, bool high = false) : size(n), high(high) {
        void* p = high ? mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                       : fake_efi::map_below_2g(n);
        if (!p || p == MAP_FAILED) throw std::runtime_error("mmap");
        bytes = static_cast<uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + n);
    }
    ~low_bytes() { high ? void(munmap(bytes, size)) : fake_efi::unmap_low(bytes, size); }
    uint64_t addr() const { return reinterpret_cast<uint64_t>(bytes); }
    uint8_t* bytes;
    size_t size;
    bool high;
};

class quirks : public on_firmware {
protected:
    void SetUp() override {
        on_firmware::SetUp();
        page = static_cast<kernel_handoff_page*>(fw->alloc_low(sizeof(kernel_handoff_page), 4096));
    }

    pci_device& device_with_rom(uint32_t bus, uint32_t dev, uint16_t vendor, uint16_t id, const low_bytes& rom) {
        pci_device& d = fw->add_pci_device(bus, dev, 0, 0x0200, 0);
        d.config[0] = static_cast<uint8_t>(vendor);
        d.config[1] = static_cast<uint8_t>(vendor >> 8);
        d.config[2] = static_cast<uint8_t>(id);
        d.config[3] = static_cast<uint8_t>(id >> 8);
        fw->set_pci_rom(d, rom.size, rom.addr());
        return d;
    }

    // A new firmware (and page) for the next case of a table.
    void fresh_firmware() {
        on_firmware::fresh_firmware();
        page = static_cast<kernel_handoff_page*>(fw->alloc_low(sizeof(kernel_handoff_page), 4096));
    }

    std::vector<boot_data_record*> chain() {
        std::vector<boot_data_record*> out;
        boot_data_walk(page, [&](boot_data_record* r) {
            out.push_back(r);
            return true;
        });
        return out;
    }

    static const pci_rom_body* rom_body(const boot_data_record* r) {
        return reinterpret_cast<const pci_rom_body*>(r->body());
    }

    kernel_handoff_page* page = nullptr;
};
ON_BOTH_WIDTHS(quirks);

// --- firmware vendor -----------------------------------------------------------

TEST_P(quirks, vendor_is_apple_only_for_exactly_apple) {
    const struct {
        std::u16string vendor;
        bool apple;
    } cases[] = {{u"Apple", true}, {u"Apple Computer", false}, {u"Appl", false},
                 {u"apple", false}, {u"EDK II", false},         {u"", false}};
    for (const auto& c : cases) {
        fake_efi::set_firmware_vendor(*fw, c.vendor);
        EXPECT_EQ(firmware_vendor_is_apple(), c.apple) << std::string(c.vendor.begin(), c.vendor.end());
    }
}

// --- PCI option ROMs -----------------------------------------------------------

TEST_P(quirks, roms_are_appended_in_handle_order_with_their_fields) {
    // A record the loader left is kept in front.
    auto* old = static_cast<boot_data_record*>(fw->alloc_low(32, 8));
    old->record_type = 1;
    page->header_copy.extra_records = reinterpret_cast<uint64_t>(old);

    low_bytes rom_a(0x800), rom_b(0x3d000, w64()), rom_c(0x1200);
    if (w64()) ASSERT_GT(rom_b.addr(), 0xffffffffu);  // 64-bit firmware's ROMs may lie anywhere
    fw->poison_pool = true;  // the location fields' upper halves must be cleared by the stub
    device_with_rom(0, 2, 0x8086, 0x100e, rom_a);
    fw->add_pci_device(0, 3, 0, 0x0300, 0);  // no ROM
    pci_device& b = device_with_rom(1, 4, 0x1af4, 0x1000, rom_b);
    b.segment = 0;
    b.function = 0;
    pci_device& c = device_with_rom(2, 0x1f, 0x10de, 0x2204, rom_c);
    c.function = 7;
    c.segment = 1;

    capture_pci_option_roms(page);

    const auto records = chain();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], old);
    const low_bytes* roms[] = {&rom_a, &rom_b, &rom_c};
    const uint16_t ids[][2] = {{0x8086, 0x100e}, {0x1af4, 0x1000}, {0x10de, 0x2204}};
    const uint64_t locations[][4] = {{0, 0, 2, 0}, {0, 1, 4, 0}, {1, 2, 0x1f, 7}};
    for (int i = 0; i < 3; ++i) {
        const boot_data_record* r = records[i + 1];
        const pci_rom_body* body = rom_body(r);
        EXPECT_EQ(r->record_type, boot_data_type::pci_rom_record);
        EXPECT_EQ(r->body_len, roms[i]->size + 0x30);
        EXPECT_EQ(body->vendor_id, ids[i][0]);
        EXPECT_EQ(body->device_id, ids[i][1]);
        EXPECT_EQ(std::memcmp(body->pad, "\0\0\0\0", 4), 0);
        EXPECT_EQ(body->rom_len, roms[i]->size);
        EXPECT_EQ(body->pci_segment, locations[i][0]);
        EXPECT_EQ(body->pci_bus, locations[i][1]);
        EXPECT_EQ(body->pci_device, locations[i][2]);
        EXPECT_EQ(body->pci_function, locations[i][3]);
        EXPECT_EQ(std::memcmp(r->body() + 0x30, roms[i]->bytes, roms[i]->size), 0);
    }
    EXPECT_EQ(records[3]->next_addr, 0u);
    // Only the records stay: the handle buffer is freed.
    EXPECT_EQ(fw->pools_outstanding(), 3u);
}

TEST_P(quirks, rom_size_limits_and_null_image) {
    fake_efi::firmware& f = *fw;
    low_bytes big(0x1000000 + 1);
    const struct {
        uint64_t size, image;
        bool captured;
    } cases[] = {
        {0x1000000, big.addr(), true},
        {0x1000001, big.addr(), false},
        {0, big.addr(), false},
        {0x100, 0, false},
    };
    for (const auto& c : cases) {
        page->header_copy.extra_records = 0;
        const size_t pools = f.pools_outstanding();
        pci_device& d = f.add_pci_device(0, 5, 0, 0x0200, 0);
        f.set_pci_rom(d, c.size, c.image);
        capture_pci_option_roms(page);
        const auto records = chain();
        ASSERT_EQ(records.size(), c.captured ? 1u : 0u) << std::hex << c.size;
        if (c.captured) {
            EXPECT_EQ(records[0]->body_len, 0x1000030u);
            EXPECT_EQ(rom_body(records[0])->rom_len, 0x1000000u);
            EXPECT_EQ(f.last_call("AllocatePool")->raw[1], 0x1000040u);  // the record's whole size
            fw_boot_call(FW_BS(FreePool), reinterpret_cast<uint64_t>(records[0]));
        }
        EXPECT_EQ(f.pools_outstanding(), pools);
        EXPECT_TRUE(f.console_output.empty());
        f.uninstall_protocol(d.handle, EFI_PCI_IO_PROTOCOL_GUID);
    }
}

TEST_P(quirks, rom_failures_are_per_device) {
    low_bytes rom(0x400);
    const struct {
        const char* what;
        const char* message;
    } cases[] = {
        {"vendor", "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
        {"devid", "EFI stub: ERROR: Failed to read rom->devid\r\n"},
        {"location", ""},
        {"pool", "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n"},
        {"no interface", ""},
        {"handle protocol", ""},
    };
    for (const auto& c : cases) {
        fresh_firmware();

        pci_device& bad = device_with_rom(0, 1, 0x8086, 0x100e, rom);
        device_with_rom(0, 2, 0x1234, 0x5678, rom);
        const std::string what = c.what;
        if (what == "vendor") bad.read_failures[0] = EFI_DEVICE_ERROR;
        if (what == "devid") bad.read_failures[2] = EFI_DEVICE_ERROR;
        if (what == "location") bad.location_status = EFI_UNSUPPORTED;
        if (what == "pool") fw->fail_service("AllocatePool", EFI_OUT_OF_RESOURCES);
        if (what == "no interface") {
            // A protocol installed with a null interface: HandleProtocol
            // succeeds and hands out null.
            const uint64_t bad_handle = bad.handle;
            fw->set_member_function(fw->boot_services(),
                                    pick(w64(), offsetof(EFI_BOOT_SERVICES, HandleProtocol),
                                         offsetof(EFI_BOOT_SERVICES_32, HandleProtocol)),
                                    "HandleProtocol", [&, bad_handle](fake_efi::args& a) -> EFI_STATUS {
                                        const uint64_t h = a.natural();
                                        auto* guid = a.ptr<EFI_GUID>();
                                        fw->write_natural(a.ptr(), h == bad_handle ? 0 : fw->protocol_on(h, *guid));
                                        return EFI_SUCCESS;
                                    });
        }
        if (what == "handle protocol") fw->fail_service("HandleProtocol", EFI_UNSUPPORTED);

        capture_pci_option_roms(page);
        EXPECT_EQ(fw->console_text(), c.message) << what;
        // The failed device's record is gone; the next device is captured.
        const auto records = chain();
        ASSERT_EQ(records.size(), 1u) << what;
        EXPECT_EQ(rom_body(records[0])->vendor_id, 0x1234) << what;
        EXPECT_EQ(fw->pools_outstanding(), 1u) << what;
    }
}

TEST_P(quirks, no_pci_handles_is_silent) {
    fw->fail_service("LocateHandleBuffer", EFI_NOT_FOUND);
    capture_pci_option_roms(page);
    EXPECT_EQ(page->header_copy.extra_records, 0u);
    EXPECT_EQ(fw->pools_outstanding(), 0u);
    EXPECT_TRUE(fw->console_output.empty());

    // A failure that still hands out a buffer, naming a device with a ROM:
    // the buffer goes back and no handle in it is used.
    low_bytes rom(0x100);
    const uint64_t handle = device_with_rom(0, 2, 0x8086, 0x100e, rom).handle;
    uint64_t buffer = 0;
    ASSERT_EQ(fw_boot_call(FW_BS(AllocatePool), uint32_t(EfiBootServicesData), uint64_t(16), &buffer), EFI_SUCCESS);
    fw->write_natural(reinterpret_cast<void*>(buffer), handle);
    fw->set_member_function(fw->boot_services(),
                            pick(w64(), offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer),
                                 offsetof(EFI_BOOT_SERVICES_32, LocateHandleBuffer)),
                            "LocateHandleBuffer", [&](fake_efi::args& a) -> EFI_STATUS {
                                a.natural();  // SearchType
                                a.ptr();      // Protocol
                                a.ptr();      // SearchKey
                                fw->write_natural(a.ptr(), 1);
                                fw->write_natural(a.ptr(), buffer);
                                return EFI_DEVICE_ERROR;
                            });
    capture_pci_option_roms(page);
    EXPECT_EQ(page->header_copy.extra_records, 0u);
    EXPECT_EQ(fw->pools_outstanding(), 0u);
    EXPECT_TRUE(fw->console_output.empty());
}

TEST_P(quirks, records_never_hang_on_a_chain_without_an_end) {
    // A loader's chain that loops: nothing can be appended, and the new
    // records go back to the firmware.
    auto* loop = static_cast<boot_data_record*>(fw->alloc_low(32, 8));
    loop->record_type = 1;
    loop->next_addr = reinterpret_cast<uint64_t>(loop);
    page->header_copy.extra_records = reinterpret_cast<uint64_t>(loop);
    low_bytes rom(0x100);
    device_with_rom(0, 2, 0x8086, 0x100e, rom);
    fake_efi::install_apple_properties(*fw, 0x10000, std::vector<uint8_t>(0x40, 1));

    capture_pci_option_roms(page);
    capture_apple_properties(page);

    EXPECT_EQ(page->header_copy.extra_records, reinterpret_cast<uint64_t>(loop));
    EXPECT_EQ(loop->next_addr, reinterpret_cast<uint64_t>(loop));
    EXPECT_EQ(fw->pools_outstanding(), 0u);
}

// --- Apple device properties ------------------------------------------------

TEST_P(quirks, properties_read_after_the_size_query) {
    std::vector<uint8_t> blob(0x234);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i ^ 0x5a);
    auto props = fake_efi::install_apple_properties(*fw, 0x10000, blob);
    capture_apple_properties(page);

    const auto records = chain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->record_type, boot_data_type::device_properties_record);
    EXPECT_EQ(records[0]->body_len, blob.size());
    EXPECT_EQ(std::memcmp(records[0]->body(), blob.data(), blob.size()), 0);
    EXPECT_EQ(props->null_buffer, (std::vector<bool>{true, false}));
    EXPECT_EQ(props->sizes_in, (std::vector<uint32_t>{0, 0x234}));
    EXPECT_EQ(fw->last_call("AllocatePool")->raw[1], 0x244u);  // header and blob
    EXPECT_EQ(fw->pools_outstanding(), 1u);
}

TEST_P(quirks, properties_growing_twice_then_read) {
    std::vector<uint8_t> blob(0x300, 0x11);
    auto props = fake_efi::install_apple_properties(*fw, 0x10000, blob);
    props->script = {{EFI_BUFFER_TOO_SMALL, 0x100},   // the size query
                     {EFI_BUFFER_TOO_SMALL, 0x200},
                     {EFI_BUFFER_TOO_SMALL, 0x300}};
    capture_apple_properties(page);
    const auto records = chain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->body_len, 0x300u);
    EXPECT_EQ(props->sizes_in, (std::vector<uint32_t>{0, 0x100, 0x200, 0x300}));
    EXPECT_EQ(fw->call_count("FreePool"), 2u);
    EXPECT_EQ(fw->pools_outstanding(), 1u);
    EXPECT_TRUE(fw->console_output.empty());
}

TEST_P(quirks, properties_record_holds_the_size_read) {
    // The blob shrank between the size query and the read.
    auto props = fake_efi::install_apple_properties(*fw, 0x10000, {});
    props->script = {{EFI_BUFFER_TOO_SMALL, 0x100}, {EFI_SUCCESS, 0x80}};
    capture_apple_properties(page);
    const auto records = chain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->body_len, 0x80u);
    EXPECT_TRUE(fw->console_output.empty());
}

TEST_P(quirks, properties_without_a_good_read_reach_no_kernel) {
    const std::string failed = "EFI stub: ERROR: Failed to get device properties\r\n";
    const struct {
        const char* name;
        std::vector<std::pair<EFI_STATUS, uint32_t>> script;
        uint64_t version;
        std::string message;
    } cases[] = {
        {"size 0", {{EFI_BUFFER_TOO_SMALL, 0}}, 0x10000, ""},
        {"device error", {{EFI_BUFFER_TOO_SMALL, 0x40}, {EFI_DEVICE_ERROR, 0x40}}, 0x10000, failed},
        {"success larger than the buffer", {{EFI_BUFFER_TOO_SMALL, 0x40}, {EFI_SUCCESS, 0x80}}, 0x10000, failed},
        {"never enough", std::vector<std::pair<EFI_STATUS, uint32_t>>(40, {EFI_BUFFER_TOO_SMALL, 0x40}), 0x10000,
         failed},
        {"version", {}, 0x20000, "EFI stub: ERROR: Unsupported properties proto version\r\n"},
        {"no protocol", {}, 0, ""},
    };
    for (const auto& c : cases) {
        auto props = fake_efi::install_apple_properties(*fw, c.version, {});
        if (c.version == 0) fw->uninstall_protocol(props->handle, apple_properties_protocol_guid);
        props->script.assign(c.script.begin(), c.script.end());
        fw->console_output.clear();
        capture_apple_properties(page);
        EXPECT_EQ(page->header_copy.extra_records, 0u) << c.name;
        EXPECT_EQ(fw->pools_outstanding(), 0u) << c.name;
        EXPECT_EQ(fw->console_text(), c.message) << c.name;
        if (std::string(c.name) == "never enough")
            EXPECT_EQ(props->sizes_in.size(), 1u + apple_properties_attempts);
        if (c.version != 0) fw->uninstall_protocol(props->handle, apple_properties_protocol_guid);
    }
}

TEST_P(quirks, properties_allocation_failure) {
    auto props = fake_efi::install_apple_properties(*fw, 0x10000, std::vector<uint8_t>(0x40, 1));
    fw->fail_service("AllocatePool", EFI_OUT_OF_RESOURCES);
    capture_apple_properties(page);
    EXPECT_EQ(page->header_copy.extra_records, 0u);
    EXPECT_EQ(fw->console_text(), "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n");
}

// --- SMBIOS and the OS identification ----------------------------------------

TEST(smbios_strings, numbers) {
    const auto s = fake_efi::smbios_structure(1, 0x10, {1, 2, 3}, {"one", "two", "three"});
    const uint8_t n0 = 0, n1 = 1, n3 = 3, n4 = 4, n5 = 5;
    EXPECT_EQ(smbios_record_string(s.data(), &n0, nullptr), nullptr);  // 0: no string
    EXPECT_STREQ(smbios_record_string(s.data(), &n1, nullptr), "one");
    EXPECT_STREQ(smbios_record_string(s.data(), &n3, nullptr), "three");
    EXPECT_STREQ(smbios_record_string(s.data(), &n4, nullptr), "");  // the end of the set
    EXPECT_EQ(smbios_record_string(s.data(), &n5, nullptr), nullptr);
    EXPECT_EQ(smbios_record_string(nullptr, &n1, nullptr), nullptr);

    // Within a table that ends `end` bytes into the structure, a string is
    // one only when its NUL lies before that end (and so do those before
    // it).  The strings start at 7: "one" 7..10, "two" 11..14, "three"
    // 15..20, the set's closing NUL 21.
    ASSERT_EQ(s.size(), 22u);
    const struct {
        size_t end;
        uint8_t number;
        const char* string;  // null: none
    } bounded[] = {
        {22, 4, ""},      {22, 3, "three"}, {21, 3, "three"}, {21, 4, nullptr},
        {20, 3, nullptr}, {20, 2, "two"},   {11, 1, "one"},   {10, 1, nullptr},
        {7, 1, nullptr},  {3, 1, nullptr},  // the strings start past the end
    };
    for (const auto& b : bounded) {
        const char* got = smbios_record_string(s.data(), &b.number, s.data() + b.end);
        if (b.string) {
            EXPECT_STREQ(got, b.string) << b.end << " " << int(b.number);
        } else {
            EXPECT_EQ(got, nullptr) << b.end << " " << int(b.number);
        }
    }
}

class apple_identity : public quirks {
protected:
    std::vector<uint8_t> table(const std::string& product) {
        std::vector<uint8_t> t = fake_efi::smbios_structure(0, 0, std::vector<uint8_t>(0x14, 0), {"vendor"});
        const auto sys = fake_efi::smbios_system_information(1, product);
        t.insert(t.end(), sys.begin(), sys.end());
        const auto end = fake_efi::smbios_structure(127, 2, {}, {});
        t.insert(t.end(), end.begin(), end.end());
        return t;
    }
};
INSTANTIATE_TEST_SUITE_P(widths, apple_identity, ::testing::Values(fake_efi::width::fw64), width_name);

TEST_P(apple_identity, set_os_calls_by_version) {
    const struct {
        uint64_t version;
        std::vector<std::string> calls;
    } cases[] = {
        {2, {"vendor:Apple Inc.", "version:Mac OS X 10.9"}},
        {1, {"version:Mac OS X 10.9"}},
        {0, {}},
        {uint64_t(1) << 32, {"vendor:Apple Inc.", "version:Mac OS X 10.9"}},  // a 64-bit version word
    };
    fake_efi::install_smbios_protocol(*fw, table("MacBookPro15,1"));
    for (const auto& c : cases) {
        auto set_os = fake_efi::install_apple_set_os(*fw, c.version);
        identify_os_to_apple_firmware();
        EXPECT_EQ(set_os->calls, c.calls) << c.version;
        fw->uninstall_protocol(set_os->handle, apple_set_os_protocol_guid);
    }
    EXPECT_TRUE(fw->console_output.empty());
}

TEST_P(apple_identity, set_os_failures_are_reported) {
    fake_efi::install_smbios_protocol(*fw, table("MacBookPro16,4"));
    auto set_os = fake_efi::install_apple_set_os(*fw, 2);
    set_os->vendor_status = EFI_DEVICE_ERROR;
    set_os->version_status = EFI_UNSUPPORTED;
    identify_os_to_apple_firmware();
    EXPECT_EQ(set_os->calls.size(), 2u);
    EXPECT_EQ(fw->console_text(),
              "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"
              "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n");
}

TEST_P(apple_identity, nothing_without_smbios_a_product_name_or_the_protocol) {
    std::vector<uint8_t> formatted(0x1b - 4, 0);
    formatted[0] = 1;  // manufacturer: string 1; product name: 0, none
    const auto no_product = fake_efi::smbios_structure(1, 1, formatted, {"MacBookPro15,1"});
    // A formatted area that ends before the product-name field: the byte
    // where the field would be is the first string's, which names string 2.
    const auto no_field = fake_efi::smbios_structure(1, 1, {1}, {"\x02", "MacBookPro15,1"});
    const struct {
        const char* name;
        std::vector<uint8_t> smbios;  // empty: no SMBIOS at all
        bool set_os;
    } cases[] = {
        {"no SMBIOS", {}, true},
        {"no product name", no_product, true},
        {"no product-name field", no_field, true},
        {"no apple_set_os", table("MacBookPro15,1"), false},
    };
    for (const auto& c : cases) {
        fresh_firmware();
        if (!c.smbios.empty()) fake_efi::install_smbios_protocol(*fw, c.smbios);
        std::shared_ptr<fake_efi::apple_set_os> set_os;
        if (c.set_os) set_os = fake_efi::install_apple_set_os(*fw, 2);
        identify_os_to_apple_firmware();
        if (set_os) EXPECT_TRUE(set_os->calls.empty()) << c.name;
        EXPECT_TRUE(fw->console_output.empty()) << c.name;
    }
}

TEST_P(apple_identity, unlisted_model_asks_nothing) {
    fake_efi::install_smbios_protocol(*fw, table("MacBookPro15,2"));
    auto set_os = fake_efi::install_apple_set_os(*fw, 2);
    identify_os_to_apple_firmware();
    EXPECT_TRUE(set_os->calls.empty());
}

TEST_P(apple_identity, entry_point_when_the_protocol_is_missing) {
    auto set_os = fake_efi::install_apple_set_os(*fw, 2);
    const uint64_t eps = fake_efi::install_smbios_entry_point(*fw, table("MacBookPro11,3"));
    identify_os_to_apple_firmware();
    EXPECT_EQ(set_os->calls.size(), 2u);

    // A broken intermediate checksum: no identification, no message.
    set_os->calls.clear();
    reinterpret_cast<uint8_t*>(eps)[0x15] ^= 1;
    identify_os_to_apple_firmware();
    EXPECT_TRUE(set_os->calls.empty());
    EXPECT_TRUE(fw->console_output.empty());

    // A table that ends inside the type-1 structure, with the rest of it
    // (a listed name) right behind the end: the structure is read only
    // inside the table, so the name counts only when its NUL is inside.
    const auto t = table("MacBookPro11,3");
    const std::string name = "MacBookPro11,3";
    const size_t sys = fake_efi::smbios_structure(0, 0, std::vector<uint8_t>(0x14, 0), {"vendor"}).size();
    const size_t name_nul = static_cast<size_t>(std::search(t.begin(), t.end(), name.begin(), name.end()) - t.begin()) +
                            name.size();
    const struct {
        size_t declared;
        size_t calls;
    } cuts[] = {
        {name_nul + 1, 2},  // the name's NUL is the table's last byte
        {name_nul, 0},      // the name runs to the end
        {sys + 0x1b, 0},    // the formatted area only
        {sys + 5, 0},       // 5 bytes of the structure
    };
    for (const auto& c : cuts) {
        fresh_firmware();
        set_os = fake_efi::install_apple_set_os(*fw, 2);
        fake_efi::install_smbios_entry_point(*fw, t, c.declared);
        identify_os_to_apple_firmware();
        EXPECT_EQ(set_os->calls.size(), c.calls) << c.declared;
    }
}

TEST(smbios_entry_point, walk) {
    fake_efi::firmware fw(fake_efi::width::fw64);
    auto with = [&](std::vector<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> t;
        for (auto& p : parts) t.insert(t.end(), p.begin(), p.end());
        return reinterpret_cast<const uint8_t*>(fake_efi::install_smbios_entry_point(fw, t));
    };
    const auto sys = fake_efi::smbios_system_information(7, "MacBookPro14,3");
    // Zero pairs and a 1 in the formatted area: only its length skips it.
    std::vector<uint8_t> bios_formatted(0x14, 0);
    bios_formatted[2] = 1;
    bios_formatted[3] = 0x1b;
    const auto bios = fake_efi::smbios_structure(0, 0, bios_formatted, {"a", "b"});
    const auto end = fake_efi::smbios_structure(127, 9, {}, {});

    const uint8_t* table_end = nullptr;
    const uint8_t* found = smbios_eps_find_system_information(with({bios, sys, end}), &table_end);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found[2], 7);
    EXPECT_EQ(table_end, found - bios.size() + (bios.size() + sys.size() + end.size()));
    EXPECT_EQ(smbios_eps_find_system_information(with({bios, end, sys}), &table_end), nullptr);  // 127 ends the search
    EXPECT_EQ(smbios_eps_find_system_information(with({bios}), &table_end), nullptr);
    // A structure header too short to hold a structure ends the walk.
    EXPECT_EQ(smbios_eps_find_system_information(with({bios, {1, 0x1b, 7, 0}}), &table_end), nullptr);
    // A type-1 structure is found only with its formatted area inside the
    // table, though the rest of it lies right behind the table's end.
    std::vector<uint8_t> whole = bios;
    whole.insert(whole.end(), sys.begin(), sys.end());
    for (const size_t inside : {size_t(5), size_t(0x1a), size_t(0x1b)}) {
        const auto* eps = reinterpret_cast<const uint8_t*>(
            fake_efi::install_smbios_entry_point(fw, whole, bios.size() + inside));
        found = smbios_eps_find_system_information(eps, &table_end);
        EXPECT_EQ(found != nullptr, inside == 0x1b) << inside;
        if (found) EXPECT_EQ(table_end, found + inside);
    }

    // A table that ends exactly where readable memory ends, after its last
    // structure: one whose strings are closed by one NUL in the table's
    // last byte, the second NUL missing; or one stray byte, too short for
    // a structure header.  The walk steps over it without reading past the
    // table.
    const std::vector<uint8_t> tails[] = {{0, 4, 1, 0, 'x', 0}, {1}};
    for (const auto& tail : tails) {
        SCOPED_TRACE(tail.size());
        const size_t pg = 4096;
        auto* m = static_cast<uint8_t*>(fake_efi::map_below_2g(2 * pg));
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(mprotect(m + pg, pg, PROT_NONE), 0);
        std::vector<uint8_t> t = bios;
        t.insert(t.end(), tail.begin(), tail.end());
        uint8_t* at = m + pg - t.size();
        std::memcpy(at, t.data(), t.size());
        const auto* eps = reinterpret_cast<const uint8_t*>(
            fake_efi::install_smbios_entry_point(fw, reinterpret_cast<uint64_t>(at), t.size()));
        EXPECT_EQ(smbios_eps_find_system_information(eps, &table_end), nullptr);
        fake_efi::unmap_low(m, 2 * pg);
    }

    // Each anchor and each checksum is required: one byte raised, another
    // lowered to keep the other sum right (-1: none).
    const struct {
        int raise, lower;
    } spoiled[] = {
        {0, 4},        // "_SM_" wrong, both sums right
        {0x10, 0x15},  // "_DMI_" wrong, both sums right
        {4, -1},       // the entry point's sum wrong
        {0x15, 4},     // the intermediate sum wrong
        {0x1e, 4},     // the intermediate sum wrong in its last byte
    };
    for (const auto& c : spoiled) {
        auto* eps = const_cast<uint8_t*>(with({sys}));
        ASSERT_NE(smbios_eps_find_system_information(eps, &table_end), nullptr);
        ++eps[c.raise];
        if (c.lower >= 0) --eps[c.lower];
        EXPECT_EQ(smbios_eps_find_system_information(eps, &table_end), nullptr) << c.raise;
    }
    // The entry point's sum covers the length its own length byte gives.
    auto* eps = const_cast<uint8_t*>(with({sys}));
    ASSERT_NE(eps[0x1e], 0);
    --eps[5];
    eps[4] = static_cast<uint8_t>(eps[4] + 1 + eps[0x1e]);
    EXPECT_NE(smbios_eps_find_system_information(eps, &table_end), nullptr);

    // That length must be the structure's own, 0x1f or SMBIOS 2.1's 0x1e;
    // each row's sum made right over the length it names (the bytes past
    // the 31 of the entry point are whatever lies behind it).
    const struct {
        uint8_t length;
        bool accepted;
    } lengths[] = {{0x1f, true}, {0x1e, true}, {0x1d, false}, {0x20, false}, {0xff, false}, {0, false}};
    for (const auto& l : lengths) {
        eps = const_cast<uint8_t*>(with({sys}));
        eps[5] = l.length;
        eps[4] = 0;
        uint8_t sum = 0;
        for (unsigned i = 0; i < l.length; ++i) sum = static_cast<uint8_t>(sum + eps[i]);
        eps[4] = static_cast<uint8_t>(-sum);
        EXPECT_EQ(smbios_eps_find_system_information(eps, &table_end) != nullptr, l.accepted) << int(l.length);
    }
}

}  // namespace
