// The initial RAM disk under UEFI, on the fake firmware of both widths:
// the loader's LoadFile2 road, the "initrd=" files of the load options,
// the configuration table, every failure with its message, and that
// nothing stays allocated or open after a failure.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "efi_base/stub_options.h"
#include "efi_services/initrd.h"
#include "efi_services/load_options.h"
#include "sim/fake_media.h"
#include "unit/efi_core/fixture.h"

namespace {
// One call of log_tagged_measurement as the code under test made it. The address stays a plain
// integer so that it can be compared with the table's base.
struct measurement {
    uint64_t data, length;
    uint32_t row;
};
// The fake below is a free function with no fixture to write to, so its log is global. SetUp
// clears it, and a test that loads twice must clear it itself before expect_loaded, which wants
// exactly one entry.
std::vector<measurement> measured;
// What the fake measurement answers. A test may set a failure here, and SetUp puts success back
// for the next one.
EFI_STATUS measure_status = EFI_SUCCESS;
}  // namespace

// The measurement, recorded.
EFI_STATUS log_tagged_measurement(uint64_t data, uint64_t length, uint32_t event_row) {
    // The call is recorded before the status is returned, so a measurement told to fail still
    // leaves its entry.
    measured.push_back({data, length, event_row});
    return measure_status;
}

namespace {

constexpr uint64_t MiB = 1 << 20;

// Test bytes that betray a misplaced page. The term i * 7 alone repeats every 256 bytes, so i >>
// 12 adds one more for each 4096. With seed 1, byte 0 is 1, while byte 4096 is 28672 + 1 + 1,
// whose low byte is 2. Different seeds tell files apart.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 12));
    return v;
}

// The first vector is taken by value and grown, so the caller's own copy keeps its bytes.
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The two disk nodes have the same type, 4, and subtype, 1, and differ only in their fill bytes,
// so a path can hold a second disk node that is not a repeat of the first.
const std::vector<uint8_t> hd_node = fake_efi::dp_node(MEDIA_DEVICE_PATH, 1, std::vector<uint8_t>(38, 0x11));
const std::vector<uint8_t> hd2_node = fake_efi::dp_node(MEDIA_DEVICE_PATH, 1, std::vector<uint8_t>(38, 0x22));
// The boot volume's path. It has no node in common with the disk nodes, so a text path that starts
// with hd_node cannot lead to the boot volume.
const std::vector<uint8_t> pci_node = fake_efi::dp_node(HARDWARE_DEVICE_PATH, 1, {0, 3});

// Fixture for the whole load: a fake firmware with a boot volume that is also the image's device.
// Tests add files or a loader disk, call acquire, then check the outcome with expect_loaded or
// expect_nothing_left, which count what the firmware still holds.
class initrd : public on_firmware {
protected:
    void SetUp() override {
        // The base must come first, because the media below is built on the firmware object fw.
        on_firmware::SetUp();
        media = std::make_unique<fake_efi::media>(*fw);
        boot_volume = media->add_volume({pci_node});
        media->set_image_device(boot_volume);
        measured.clear();
        measure_status = EFI_SUCCESS;
        // These switches are globals of the code under test and outlive a fixture, so a value left
        // by one test would steer the next.
        opt_noinitrd = opt_nochunk = 0;
        // At 5 the tests see errors and warnings but not the "Loaded" and "Measured" lines. Those
        // appear when a test raises the level to 10.
        stub_log_level = 5;
        // The text protocol is looked up once and then remembered here. Zero forces a new lookup,
        // so an address found in an earlier test is not used again.
        devpath_text_protocol = 0;
        // These flags make the firmware-bug warnings come once. Left set, they would silence the
        // warnings that the boot record test expects.
        load_option_descriptor_warned = load_option_workaround_warned = 0;
    }
    void TearDown() override {
        opt_noinitrd = opt_nochunk = 0;
        stub_log_level = 5;
        devpath_text_protocol = 0;
        // The media was built on the firmware, so it goes before the base takes its own state
        // down.
        media.reset();
        on_firmware::TearDown();
    }

    // What one load gave. The data is a copy, so it can still be compared after the disk's pages
    // are freed, whereas table points at the firmware pool and dies with it.
    struct result {
        EFI_STATUS status;
        initrd_location_table* table;
        std::vector<uint8_t> data;
    };
    // Runs one load and copies the disk out. The defaults are a soft limit just under 2 GiB and no
    // hard limit. With with_image false the image is null, so there are no load options to search.
    result acquire(uint64_t soft = 0x7fffffff, uint64_t hard = ~0ull, bool with_image = true) {
        initrd_location_table* table = nullptr;
        const EFI_STATUS status =
            acquire_initrd(with_image ? reinterpret_cast<void*>(fw->loaded_image()) : nullptr, soft, hard, &table);
        std::vector<uint8_t> data;
        if (table) {
            // The table holds a firmware address, which has to be turned into a host pointer
            // before the bytes can be read.
            const auto* p = static_cast<const uint8_t*>(fw->host_ptr(table->base));
            data.assign(p, p + table->size);
        }
        return {status, table, data};
    }
    // After a failure or with no disk: nothing left behind.
    void expect_nothing_left(const char* what) {
        // Both counts cover the whole firmware, so a test that keeps an earlier disk must release
        // its pages and its table before it calls this.
        EXPECT_EQ(fw->pages_outstanding(), 0u) << what;
        EXPECT_EQ(fw->pools_outstanding(), 0u) << what;
        EXPECT_EQ(fw->config_table(initrd_media_guid), 0u) << what;
        EXPECT_EQ(media->open_handles(), 0) << what;
    }
    // A disk was loaded: its table, its pages, its measurement.
    void expect_loaded(const result& r, const std::vector<uint8_t>& want) {
        // A failed ASSERT leaves this helper but not the test that called it, which runs on with
        // its next statement.
        ASSERT_EQ(r.status, EFI_SUCCESS) << fw->console_text();
        ASSERT_NE(r.table, nullptr);
        EXPECT_EQ(fw->config_table(initrd_media_guid), reinterpret_cast<uint64_t>(r.table));
        EXPECT_EQ(r.table->size, want.size());
        EXPECT_TRUE(r.data == want) << "the RAM disk's bytes differ";
        // An exact count, so pages kept from a smaller, outgrown buffer would show. A disk of
        // 300000 bytes takes 74 pages of 4096.
        EXPECT_EQ(fw->pages_outstanding(), page_count(want.size()));
        EXPECT_EQ(fw->pools_outstanding(), 1u);  // the table
        EXPECT_EQ(fw->memory_type_at(reinterpret_cast<uint64_t>(r.table)), int(EfiLoaderData));
        EXPECT_EQ(fw->memory_type_at(r.table->base), int(EfiLoaderData));
        ASSERT_EQ(measured.size(), 1u);
        EXPECT_EQ(measured[0].data, r.table->base);
        EXPECT_EQ(measured[0].length, want.size());
        EXPECT_EQ(measured[0].row, 0u);
        EXPECT_EQ(media->open_handles(), 0);
    }
    // The closing line that follows a failed load, after any more specific message. The status is
    // printed in hex without padding, so a 64-bit EFI_NOT_FOUND reads 0x800000000000000e. The
    // buffer has room for the prefix, sixteen digits and the NUL.
    std::string failure(EFI_STATUS status) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(status));
        return std::string("EFI stub: ERROR: Failed to load initrd: ") + hex + "\r\n";
    }

    std::unique_ptr<fake_efi::media> media;
    uint64_t boot_volume = 0;
};

TEST_P(initrd, loader_road_wins_over_the_options) {
    const auto data = pattern(300000, 1);
    media->add_loader_initrd(data);
    // A file the options do name, with other bytes and another length, so that loading it by
    // mistake could not pass for the loader's disk.
    media->add_file(boot_volume, u"x", pattern(100, 2));
    fw->set_load_options(u"quiet initrd=x");
    stub_log_level = 10;
    const auto r = acquire();
    expect_loaded(r, data);
    // The loader's disk ends the search: the named file is not even opened.
    EXPECT_TRUE(media->opened.empty());
    EXPECT_EQ(fw->console_text(),
              "EFI stub: Loaded initrd from QUVIX_EFI_INITRD_MEDIA_GUID device path\r\n"
              "EFI stub: Measured initrd data into PCR 9\r\n");
}

TEST_P(initrd, loader_road_also_on_the_handover_roads_and_quietly_by_default) {
    const auto data = pattern(5000, 3);
    media->add_loader_initrd(data);
    measure_status = EFI_UNSUPPORTED;  // no measurement: no message, the load goes on
    // No image is passed here, so the disk can come from the loader alone.
    auto r = acquire(0x7fffffff, ~0ull, false);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_TRUE(r.data == data);
    EXPECT_EQ(fw->console_text(), "");

    // With "efi=debug": the load is told, the failed measurement is not.
    // The caller need not want the table's address.
    fw->install_config_table(initrd_media_guid, 0);
    stub_log_level = 10;
    ASSERT_EQ(acquire_initrd(nullptr, 0x7fffffff, ~0ull, nullptr), EFI_SUCCESS);
    // With no out pointer the caller gets no address back, so the configuration table is where the
    // disk shows up.
    EXPECT_NE(fw->config_table(initrd_media_guid), 0u);
    EXPECT_EQ(fw->console_text(), "EFI stub: Loaded initrd from QUVIX_EFI_INITRD_MEDIA_GUID device path\r\n");
}

TEST_P(initrd, only_a_missing_loader_instance_falls_through_to_the_files) {
    const auto loader = pattern(9000, 4), x = pattern(100, 2);
    media->add_loader_initrd(loader);
    media->add_file(boot_volume, u"x", x);
    fw->set_load_options(u"initrd=x");
    // The failing service and its status together decide the road. HandleProtocol answering
    // EFI_NOT_FOUND counts as no loader, while a device error from either service ends the load.
    const struct {
        const char* service;
        EFI_STATUS status;
        bool files;  // the files are loaded instead
    } cases[] = {
        {"LocateDevicePath", EFI_DEVICE_ERROR, false},
        {"HandleProtocol", EFI_NOT_FOUND, true},
        {"HandleProtocol", EFI_DEVICE_ERROR, false},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.service) + " " + std::to_string(c.status);
        fw->console_output.clear();
        media->opened.clear();
        // expect_loaded wants one measurement, and the log would otherwise carry over from the
        // previous case.
        measured.clear();
        fw->fail_service(c.service, c.status);  // the loader road's lookup only
        const auto r = acquire();
        if (c.files) {
            expect_loaded(r, x);
            EXPECT_EQ(media->opened, std::vector<std::u16string>{u"x"}) << what;
            // Installing a zero address removes the entry. The disk has to go before the next
            // case, which expects nothing outstanding. The pages are freed first, because their
            // size and base are read from the table that is freed last.
            fw->install_config_table(initrd_media_guid, 0);
            free_pages_range(r.table->size, r.table->base);
            fw_boot_call(FW_BS(FreePool), r.table);
            continue;
        }
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(fw->console_text(), failure(c.status)) << what;
        // The named file was there to be loaded, so an empty list shows that the failure did not
        // fall through to it.
        EXPECT_TRUE(media->opened.empty()) << what;
        expect_nothing_left(what.c_str());
    }
}

TEST_P(initrd, the_hard_limit_holds_on_both_roads) {
    // The middle of the arena, so there is room above the limit that a wrong allocation could have
    // used.
    const uint64_t hard = fw->arena_base() + fw->arena_size() / 2;
    media->add_loader_initrd(pattern(9000, 4));
    auto r = acquire(~0ull, hard);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    // The limit is the last address that may be used. The disk's last byte, base + 8999, may equal
    // it, hence the one added on the right.
    EXPECT_LE(r.table->base + 9000, hard + 1);

    // Files with a soft limit above the hard one: the hard limit alone.
    fw->install_config_table(initrd_media_guid, 0);
    measured.clear();
    media->add_file(boot_volume, u"a", pattern(5000, 1));
    fw->set_load_options(u"initrd=a");
    fw->fail_service("LocateDevicePath", EFI_NOT_FOUND);  // no loader this time
    r = acquire(~0ull, hard);
    ASSERT_EQ(r.status, EFI_SUCCESS) << fw->console_text();
    EXPECT_TRUE(r.data == pattern(5000, 1));
    EXPECT_LE(r.table->base + 5000, hard + 1);
}

TEST_P(initrd, loader_failures_end_the_load) {
    // LoadFile2 is called twice: first without a buffer, where EFI_BUFFER_TOO_SMALL is the good
    // answer and brings the size, then with a buffer to fill. That is why a first call that
    // succeeds is a failure here.
    const struct {
        const char* what;
        EFI_STATUS first, second, alloc;
        EFI_STATUS want;
        // Zero lets the fake tell the disk's true size, 9000. With 100 the code holds one page,
        // while 9000 bytes would need three, so freeing by the later size would upset the page
        // count.
        uint64_t first_size = 0;
        // Optional because zero is itself a size that the second call can report, as the next test
        // does.
        std::optional<uint64_t> second_size = {};
    } cases[] = {
        {"first call succeeds", EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_LOAD_ERROR},
        {"first call fails", EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS, EFI_LOAD_ERROR},
        {"second call fails", EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_LOAD_ERROR},
        // No room for the loader's disk is an error, not a missing loader.
        {"no pages", EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_NOT_FOUND, EFI_NOT_FOUND},
        {"out of pages", EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
        // The second call wants more room than the first asked for: the
        // pages allocated are freed, not as many as it now names.
        {"data grew", EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_SUCCESS, EFI_LOAD_ERROR, 100},
        // The second call claims more than the room it was given.
        {"claims a byte more", EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_SUCCESS, EFI_LOAD_ERROR, 0, 9001},
        {"claims 1 MiB", EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, EFI_SUCCESS, EFI_LOAD_ERROR, 100, MiB},
    };
    media->add_loader_initrd(pattern(9000, 4));
    media->add_file(boot_volume, u"x", pattern(100, 2));
    fw->set_load_options(u"initrd=x");
    for (const auto& c : cases) {
        fw->console_output.clear();
        // Each of the four settings is written on each pass, so one case leaves nothing behind for
        // the next.
        media->loader_first_status = c.first;
        media->loader_second_status = c.second;
        media->loader_first_size = c.first_size;
        media->loader_second_size = c.second_size;
        if (c.alloc != EFI_SUCCESS) fw->fail_service("AllocatePages", c.alloc);
        const auto r = acquire();
        EXPECT_EQ(r.status, c.want) << c.what;
        // The general line stands alone: a failure on the loader's road has no message of its own.
        EXPECT_EQ(fw->console_text(), failure(c.want)) << c.what;
        EXPECT_TRUE(media->opened.empty()) << c.what << ": fell through to the files";
        expect_nothing_left(c.what);
    }
}

TEST_P(initrd, a_zero_byte_disk_from_the_loader_is_not_measured) {
    media->add_loader_initrd(pattern(9000, 4));
    media->loader_second_size = 0;  // less than the room given: taken as it is
    stub_log_level = 10;
    const auto r = acquire();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    ASSERT_NE(r.table, nullptr);
    EXPECT_EQ(r.table->size, 0u);
    // At level 10 a measurement would have printed its line, so the empty log and the single
    // message below agree that none was made.
    EXPECT_TRUE(measured.empty());
    EXPECT_EQ(fw->console_text(), "EFI stub: Loaded initrd from QUVIX_EFI_INITRD_MEDIA_GUID device path\r\n");
}

TEST_P(initrd, noinitrd_and_no_source_load_nothing) {
    media->add_loader_initrd(pattern(100, 1));
    opt_noinitrd = 1;
    EXPECT_EQ(acquire().status, EFI_SUCCESS);
    // The option is obeyed before any lookup, so the firmware is not asked for a loader at all.
    EXPECT_EQ(fw->call_count("LocateDevicePath"), 0u);
    expect_nothing_left("noinitrd");
}

TEST_P(initrd, no_loader_and_no_image_is_no_disk) {
    // Neither source exists here. That counts as success with no table, and no message is printed.
    const auto r = acquire(0x7fffffff, ~0ull, false);
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.table, nullptr);
    EXPECT_EQ(fw->console_text(), "");
    expect_nothing_left("handover road");
}

TEST_P(initrd, option_files_are_concatenated_in_order) {
    const auto a = pattern(5000, 5), b = pattern(100, 6);
    media->add_file(boot_volume, u"a.img", a);
    media->add_file(boot_volume, u"b.img", b);
    // One name starts with a backslash and one with a slash. Both are opened without it, as the
    // list below shows.
    fw->set_load_options(u"\\boot.efi console=ttyS0 initrd=\\a.img initrd=/b.img quiet");
    stub_log_level = 10;
    const auto r = acquire();
    // 5000 and 100 bytes make 5100, which fits in the two pages, 8192 bytes, taken for the first
    // file.
    expect_loaded(r, concat(a, b));
    // The second file fits in the pages already held.
    EXPECT_EQ(fw->call_count("AllocatePages"), 1u);
    EXPECT_EQ(media->opened, (std::vector<std::u16string>{u"a.img", u"b.img"}));
    EXPECT_EQ(fw->console_text(),
              "EFI stub: Loaded initrd from command line option\r\n"
              "EFI stub: Measured initrd data into PCR 9\r\n");
}

TEST_P(initrd, growing_copies_what_is_loaded_and_frees_the_old_pages) {
    // The sizes force a new buffer for each file: 3000 bytes need one page, 9000 need three, and
    // the third file brings the total to 515 pages.
    const auto a = pattern(3000, 7), b = pattern(6000, 8), c = pattern(2 * MiB + 5, 9);
    media->add_file(boot_volume, u"a", a);
    media->add_file(boot_volume, u"b", b);
    media->add_file(boot_volume, u"c", c);
    fw->set_load_options(u"initrd=a initrd=b initrd=c");
    expect_loaded(acquire(), concat(concat(a, b), c));
    EXPECT_EQ(fw->call_count("AllocatePages"), 3u);
    // Each of the two moves frees the buffer it leaves. The last buffer belongs to the loaded
    // disk.
    EXPECT_EQ(fw->call_count("FreePages"), 2u);
}

TEST_P(initrd, item_names) {
    // The rules for names: "initrd=" matches in exact case, even inside a word. Leading slashes of
    // both kinds are dropped and the others become backslashes. A space or a newline ends a name,
    // a tab does not.
    const struct {
        std::u16string options;
        std::vector<std::u16string> opened;
    } cases[] = {
        {u"initrd=/boot/x", {u"boot\\x"}},
        {u"initrd=\\boot\\x", {u"boot\\x"}},
        {u"initrd=//\\boot/x", {u"boot\\x"}},
        {u"myinitrd=boot/x", {u"boot\\x"}},
        {u"initrd=boot/x\ninitrd=boot/x", {u"boot\\x", u"boot\\x"}},
        {u"initrd=boot/x\tinitrd=y", {u"boot\\x\tinitrd=y"}},
        {u"a initrd=", {}},
        {u"initrd=\\ initrd=/", {}},  // no name at all: passed over, never the root directory
        {u"initrd=\\ initrd=boot/x", {u"boot\\x"}},
        {u"INITRD=boot/x", {}},
        {u"initrd:boot/x initrdboot/x", {}},
    };
    media->add_file(boot_volume, u"boot\\x", pattern(10, 1));
    for (const auto& c : cases) {
        media->opened.clear();
        fw->set_load_options(c.options);
        const auto r = acquire();
        // The list also holds names whose opening failed, so a case can check a name for which no
        // file exists, such as the one with a tab.
        EXPECT_EQ(media->opened, c.opened);
        // Cases that name no file, or one that is missing, give no table and have nothing to
        // release.
        if (r.table) {
            fw->install_config_table(initrd_media_guid, 0);
            free_pages_range(r.table->size, r.table->base);
            fw_boot_call(FW_BS(FreePool), r.table);
        }
        measured.clear();
    }
    EXPECT_EQ(media->open_handles(), 0);
}

TEST_P(initrd, a_long_name_is_cut_to_255_units) {
    // 300 units are more than a name may hold. The file exists under the first 255 alone, so the
    // load succeeds only if the name is cut exactly there.
    const std::u16string name(300, u'n');
    media->add_file(boot_volume, name.substr(0, 255), pattern(10, 1));
    fw->set_load_options(u"initrd=" + name);
    const auto r = acquire();
    EXPECT_EQ(media->opened, std::vector<std::u16string>{name.substr(0, 255)});
    EXPECT_EQ(r.status, EFI_SUCCESS);

    // The search goes on right behind the cut: an item that follows the
    // 255th unit directly is found.
    fw->install_config_table(initrd_media_guid, 0);
    media->opened.clear();
    media->add_file(boot_volume, u"b", pattern(10, 2));
    // No space stands between the cut name and the second item, so the search must resume at unit
    // 256 and not skip ahead to a separator.
    fw->set_load_options(u"initrd=" + name.substr(0, 255) + u"initrd=b");
    EXPECT_EQ(acquire().status, EFI_SUCCESS);
    EXPECT_EQ(media->opened, (std::vector<std::u16string>{name.substr(0, 255), u"b"}));
}

TEST_P(initrd, empty_files_load_nothing) {
    media->add_file(boot_volume, u"e1", {});
    media->add_file(boot_volume, u"e2", {});
    fw->set_load_options(u"initrd=e1 initrd=e2");
    const auto r = acquire();
    EXPECT_EQ(r.status, EFI_SUCCESS);
    // Both files open, but their sizes add up to zero, so there is neither a buffer nor a table,
    // and the load still succeeds.
    EXPECT_EQ(r.table, nullptr);
    EXPECT_TRUE(measured.empty());
    expect_nothing_left("empty files");
}

TEST_P(initrd, file_failures) {
    // Most cases load this file first, so the second file fails while two pages are already held.
    // That is what gives the check for leftovers its meaning.
    auto& good = media->add_file(boot_volume, u"good", pattern(5000, 1));
    (void)good;
    auto& info = media->add_file(boot_volume, u"info", pattern(10, 1));
    info.info_status = EFI_DEVICE_ERROR;
    auto& unsupported = media->add_file(boot_volume, u"unsup", pattern(10, 1));
    unsupported.info_status = EFI_UNSUPPORTED;
    auto& dir = media->add_file(boot_volume, u"dir", {});
    dir.directory = true;
    auto& huge = media->add_file(boot_volume, u"huge", {});
    huge.has_size_override = true;
    // 1 TiB, more than the firmware can find room for, so the allocation itself fails with
    // EFI_NOT_FOUND.
    huge.size_override = 1ull << 40;
    auto& wraps = media->add_file(boot_volume, u"wraps", {});
    wraps.has_size_override = true;
    // A size that makes the sum overflow: 2^64 - 101 plus the 5000 already loaded wraps to 4899,
    // which would seem to fit in the two pages held. The load must end with EFI_OUT_OF_RESOURCES
    // instead.
    wraps.size_override = ~0ull - 100;
    auto& bad_read = media->add_file(boot_volume, u"badread", pattern(2 * MiB + 100, 2));
    // Reads are counted from zero and ask for at most 1 MiB, so the second of three fails, after
    // part of the file has already arrived.
    bad_read.read_fail_at = 1;
    auto& short_read = media->add_file(boot_volume, u"short", pattern(3000, 3));
    // A read that succeeds with no bytes before the end of the file. Treated as progress, it would
    // be repeated for ever, so it ends the load with EFI_END_OF_FILE.
    short_read.zero_read_at = 0;
    auto& overclaim = media->add_file(boot_volume, u"overclaim", pattern(3000, 3));
    overclaim.overclaim_read_at = 0;
    auto& denied = media->add_file(boot_volume, u"denied", pattern(10, 1));
    denied.open_status = EFI_ACCESS_DENIED;

    const struct {
        std::u16string options;
        EFI_STATUS status;
        std::string message;
    } cases[] = {
        {u"initrd=good initrd=missing", EFI_NOT_FOUND, "EFI stub: ERROR: Failed to open file: missing\r\n"},
        {u"initrd=good initrd=denied", EFI_ACCESS_DENIED, "EFI stub: ERROR: Failed to open file: denied\r\n"},
        {u"initrd=good initrd=info", EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to get file info\r\n"},
        // Only a missing file system means "no disk": any other refusal is an error.
        {u"initrd=good initrd=unsup", EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to get file info\r\n"},
        {u"initrd=good initrd=dir", EFI_INVALID_PARAMETER, "EFI stub: ERROR: Not a file: dir\r\n"},
        {u"initrd=good initrd=huge", EFI_NOT_FOUND, "EFI stub: ERROR: Failed to allocate memory for files\r\n"},
        {u"initrd=good initrd=wraps", EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to allocate memory for files\r\n"},
        {u"initrd=good initrd=badread", EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\r\n"},
        {u"initrd=good initrd=short", EFI_END_OF_FILE, "EFI stub: ERROR: Failed to read file\r\n"},
        {u"initrd=good initrd=overclaim", EFI_END_OF_FILE, "EFI stub: ERROR: Failed to read file\r\n"},
    };
    for (const auto& c : cases) {
        fw->console_output.clear();
        fw->set_load_options(c.options);
        const auto r = acquire();
        const std::string what(c.message);
        EXPECT_EQ(r.status, c.status) << what;
        // Two lines in this order: the step that failed names its cause, then the caller reports
        // the status.
        EXPECT_EQ(fw->console_text(), c.message + failure(c.status));
        expect_nothing_left(what.c_str());
    }
    // A read that claims more than it was asked for is not read on from.
    media->read_requests.clear();
    fw->set_load_options(u"initrd=overclaim");
    EXPECT_EQ(acquire().status, EFI_END_OF_FILE);
    // The one request is for the 3000 bytes of the file. Counting on from an inflated answer would
    // have moved the position past the buffer's end.
    EXPECT_EQ(media->read_requests.size(), 1u);
}

TEST_P(initrd, table_failures_free_the_disk) {
    media->add_file(boot_volume, u"a", pattern(5000, 1));
    fw->set_load_options(u"initrd=a");
    // The disk is already in its pages when the table is allocated, so a failure here has to give
    // those pages back.
    fw->fail_service("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(acquire().status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw->console_text(), failure(EFI_OUT_OF_RESOURCES));
    expect_nothing_left("table allocation");

    fw->console_output.clear();
    // One step later the table's own memory is held as well, so both the pool and the pages must
    // be freed.
    fw->fail_service("InstallConfigurationTable", EFI_DEVICE_ERROR);
    EXPECT_EQ(acquire().status, EFI_DEVICE_ERROR);
    EXPECT_EQ(fw->console_text(), failure(EFI_DEVICE_ERROR));
    expect_nothing_left("table installation");
}

TEST_P(initrd, image_device_without_a_file_system_is_no_disk) {
    // A new handle carries no protocols, so the file system lookup is refused. The message is
    // printed, yet the load counts as having found no disk.
    media->set_image_device(fw->new_handle());
    fw->set_load_options(u"initrd=a");
    const auto r = acquire();
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.table, nullptr);
    EXPECT_EQ(fw->console_text(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
    expect_nothing_left("no file system");

    // No device at all is an error, not a missing file system.
    fw->console_output.clear();
    media->set_image_device(0);
    EXPECT_EQ(acquire().status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw->console_text(), "EFI stub: ERROR: Failed to handle fs_proto\r\n" + failure(EFI_INVALID_PARAMETER));
    expect_nothing_left("no device");

    // Its volume refusing to open is an error.
    fw->console_output.clear();
    media->set_image_device(boot_volume);
    // The same status means something else at this step: from the lookup EFI_UNSUPPORTED says
    // there is no file system, from opening the volume it is a failure.
    media->open_volume_status = EFI_UNSUPPORTED;
    EXPECT_EQ(acquire().status, EFI_UNSUPPORTED);
    EXPECT_EQ(fw->console_text(), "EFI stub: ERROR: Failed to open volume\r\n" + failure(EFI_UNSUPPORTED));
}

TEST_P(initrd, files_are_read_in_pieces_unless_nochunk) {
    const auto a = pattern(2 * MiB + MiB / 2, 1);
    media->add_file(boot_volume, u"a", a);
    fw->set_load_options(u"initrd=a");
    auto r = acquire();
    ASSERT_TRUE(r.data == a);
    // 2.5 MiB are read as two pieces of 1 MiB and a rest of half of one.
    EXPECT_EQ(media->read_requests, (std::vector<uint64_t>{MiB, MiB, MiB / 2}));

    fw->install_config_table(initrd_media_guid, 0);
    media->read_requests.clear();
    opt_nochunk = 1;
    r = acquire();
    ASSERT_TRUE(r.data == a);
    // With the option set, the file is asked for in a single request of its full size.
    EXPECT_EQ(media->read_requests, (std::vector<uint64_t>{a.size()}));

    // Reads that bring less than asked go on from where they stopped.
    fw->install_config_table(initrd_media_guid, 0);
    const auto b = pattern(10000, 2);
    // At most 3000 bytes come back per read, so 10000 take four: three full ones and a last one of
    // 1000. The option is still set, so the short answers alone split the reading.
    media->add_file(boot_volume, u"b", b).read_max = 3000;
    fw->set_load_options(u"initrd=b");
    r = acquire();
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_TRUE(r.data == b) << "short reads";
}

TEST_P(initrd, soft_limit_then_hard_limit) {
    media->add_file(boot_volume, u"a", pattern(5000, 1));
    fw->set_load_options(u"initrd=a");
    // No room below the soft limit: the hard limit is tried.
    auto r = acquire(0x800);
    // The soft limit of 0x800 lies below the end of the first page, so no page can fit under it.
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(fw->call_count("AllocatePages"), 1u);  // the soft try made no call

    // Below the soft limit when it can.
    fw->install_config_table(initrd_media_guid, 0);
    // Half way up the arena, so there is room on both sides and the result shows that the limit
    // was kept.
    const uint64_t soft = fw->arena_base() + fw->arena_size() / 2;
    r = acquire(soft);
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_LE(r.table->base + 5000, soft + 1);

    // Another failure under the soft limit is not retried.
    fw->install_config_table(initrd_media_guid, 0);
    fw->console_output.clear();
    // The injected failure meets the try under the soft limit. A second try would have succeeded,
    // so the error shows that none was made.
    fw->fail_service("AllocatePages", EFI_DEVICE_ERROR);
    EXPECT_EQ(acquire(soft).status, EFI_DEVICE_ERROR);
    EXPECT_EQ(fw->console_text(), "EFI stub: ERROR: Failed to allocate memory for files\r\n" + failure(EFI_DEVICE_ERROR));

    fw->console_output.clear();
    // Running out of room is the answer that does lead on to the hard limit. The failure is spent
    // on the first try, and the second succeeds.
    fw->fail_service("AllocatePages", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(acquire(soft).status, EFI_SUCCESS);
}

TEST_P(initrd, text_device_paths_choose_the_volume) {
    // Makes the firmware able to turn text into device paths. The texts registered below are the
    // ones it knows; "plain" is not among them and is looked for on the image's volume.
    media->install_text_to_path();
    const uint64_t other = media->add_volume({hd_node});
    media->add_file(other, u"c.img", pattern(700, 1));
    media->add_file(boot_volume, u"plain", pattern(300, 2));
    const std::u16string long_name(300, u'q');
    // The name in the node starts with a backslash, which takes one of the 255 units, so 254 units
    // of the long name are left.
    media->add_file(other, long_name.substr(0, 254), pattern(20, 3));
    media->add_text_path(u"HD(1)/c.img", concat(hd_node, fake_efi::dp_file_node(u"\\c.img")));
    media->add_text_path(u"HD(1)/long", concat(hd_node, fake_efi::dp_file_node(u"\\" + long_name)));
    // What remains after the volume's node must name a file. Here it is a second disk node, and
    // the warning prints its type and subtype, (4, 1).
    media->add_text_path(u"HD(1)/HD(2)", concat(hd_node, hd2_node));
    media->add_text_path(u"HD(1)/VenHw", concat(hd_node, fake_efi::dp_node(HARDWARE_DEVICE_PATH, 4, {})));

    fw->set_load_options(u"initrd=HD(1)/c.img initrd=plain initrd=HD(1)/long");
    const auto r = acquire();
    // The disk keeps the order of the options although the files alternate between the two
    // volumes.
    expect_loaded(r, concat(concat(pattern(700, 1), pattern(300, 2)), pattern(20, 3)));
    EXPECT_EQ(media->opened, (std::vector<std::u16string>{u"\\c.img", u"plain", u"\\" + long_name.substr(0, 254)}));
    EXPECT_EQ(fw->call_count("LocateProtocol"), 1u);  // the text protocol is looked up once

    fw->install_config_table(initrd_media_guid, 0);
    fw->console_output.clear();
    fw->set_load_options(u"initrd=HD(1)/HD(2)");
    EXPECT_EQ(acquire().status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw->console_text(),
              "EFI stub: WARNING: Unexpected device path node type: (4, 1)\r\n" + failure(EFI_LOAD_ERROR));
    fw->console_output.clear();
    fw->set_load_options(u"initrd=HD(1)/VenHw");
    EXPECT_EQ(acquire().status, EFI_LOAD_ERROR);
    EXPECT_EQ(fw->console_text(),
              "EFI stub: WARNING: Unexpected device path node type: (1, 4)\r\n" + failure(EFI_LOAD_ERROR));
}

// A file node whose name has no NUL still gives a terminated name, its own
// (not the rest of the text it came from); one too short to hold a name
// names the root directory, which is refused.
TEST_P(initrd, file_nodes_without_a_terminated_name) {
    media->install_text_to_path();
    const uint64_t other = media->add_volume({hd_node});
    media->add_file(other, u"c.img", pattern(700, 1));
    std::vector<uint8_t> bare;
    // Each unit goes in low byte first, as UTF-16 is laid out in a file node. Six units make
    // twelve bytes, with no NUL behind them.
    for (char16_t c : std::u16string(u"\\c.img")) bare.insert(bare.end(), {uint8_t(c), uint8_t(c >> 8)});
    media->add_text_path(u"HD(1)/unterminated", concat(hd_node, fake_efi::dp_node(MEDIA_DEVICE_PATH, 4, bare)));
    // Written by hand because its length is wrong on purpose: 3, less than the four bytes of the
    // header itself, so no name can be in it.
    std::vector<uint8_t> stub = {MEDIA_DEVICE_PATH, 4, 3, 0};
    media->add_text_path(u"HD(1)/short", concat(hd_node, stub));

    fw->set_load_options(u"initrd=HD(1)/unterminated");
    expect_loaded(acquire(), pattern(700, 1));
    EXPECT_EQ(media->opened, std::vector<std::u16string>{u"\\c.img"});

    fw->install_config_table(initrd_media_guid, 0);
    fw->console_output.clear();
    media->opened.clear();
    fw->set_load_options(u"initrd=HD(1)/short");
    EXPECT_EQ(acquire().status, EFI_INVALID_PARAMETER);
    // The short node gave an empty name, which was opened and then refused as a directory, with
    // the same status as a named directory gets.
    EXPECT_EQ(media->opened, std::vector<std::u16string>{u""});
}

// The volume a text path names refusing to open: "not there" or
// "unsupported" fall back to the image's volume, with the text as the name;
// any other refusal ends the load.
TEST_P(initrd, a_named_volume_that_does_not_open) {
    media->install_text_to_path();
    const uint64_t other = media->add_volume({hd_node});
    media->add_file(other, u"c.img", pattern(700, 1));
    // After the fallback the whole text is the name, with its slash turned into a backslash. This
    // file has 300 bytes and the one on the named volume 700, so the result shows which was read.
    media->add_file(boot_volume, u"HD(1)\\c.img", pattern(300, 2));
    media->add_text_path(u"HD(1)/c.img", concat(hd_node, fake_efi::dp_file_node(u"\\c.img")));
    fw->set_load_options(u"initrd=HD(1)/c.img");
    for (EFI_STATUS status : {EFI_UNSUPPORTED, EFI_NOT_FOUND, EFI_DEVICE_ERROR}) {
        const std::string what = std::to_string(status);
        fw->console_output.clear();
        measured.clear();
        media->opened.clear();
        // Set for the named volume alone, so the image's volume still opens and the fallback can
        // work.
        media->volume_open_status[other] = status;
        const auto r = acquire();
        if (status == EFI_DEVICE_ERROR) {
            EXPECT_EQ(r.status, EFI_DEVICE_ERROR);
            EXPECT_EQ(fw->console_text(), "EFI stub: ERROR: Failed to open volume\r\n" + failure(EFI_DEVICE_ERROR));
            expect_nothing_left(what.c_str());
            // The failed load left nothing to release, so the clean-up below is skipped.
            continue;
        }
        expect_loaded(r, pattern(300, 2));
        EXPECT_EQ(media->opened, std::vector<std::u16string>{u"HD(1)\\c.img"}) << what;
        EXPECT_EQ(fw->console_text(), "EFI stub: ERROR: Failed to open volume\r\n") << what;
        fw->install_config_table(initrd_media_guid, 0);
        // The disk of this pass must go, or the page and pool counts of the next one would include
        // it.
        free_pages_range(r.table->size, r.table->base);
        fw_boot_call(FW_BS(FreePool), r.table);
    }

    // Its file system not answering falls back the same way, silently.
    media->volume_open_status.clear();
    fw->console_output.clear();
    measured.clear();
    media->opened.clear();
    fw->fail_service("HandleProtocol", EFI_UNSUPPORTED);  // the named volume's
    expect_loaded(acquire(), pattern(300, 2));
    EXPECT_EQ(media->opened, std::vector<std::u16string>{u"HD(1)\\c.img"});
    EXPECT_EQ(fw->console_text(), "");
}

// A boot entry record as the load options: only its OptionalData names
// files, and the firmware-bug warnings come once although both the command
// line and the files unwrap it.
TEST_P(initrd, a_wrapped_record_names_files_in_its_optional_data) {
    media->add_file(boot_volume, u"a", pattern(100, 1));
    // A boot entry record built from 16-bit units: attributes, length of the path list,
    // description with its NUL, path list, then the optional data.
    std::u16string record;
    record += char16_t(1);  // Attributes ACTIVE (two units)
    record += char16_t(0);
    record += char16_t(4);  // FilePathListLength (one unit), then the description
    // The description looks like an option on purpose. No file "x" exists, so a search that read
    // the record as plain text would try to open it and fail.
    record += u"initrd=x";
    record += char16_t(0);
    record += char16_t(0xff7f);  // the end node: 7f ff 04 00
    record += char16_t(4);
    record += u"initrd=a";
    fw->set_load_options(record);
    // The command line is built before the disk is loaded, so it is the first to unwrap the record
    // and the load finds the warnings already given.
    char* cmdline = load_options_to_cmdline(reinterpret_cast<void*>(fw->loaded_image()));
    ASSERT_NE(cmdline, nullptr);
    EXPECT_STREQ(cmdline, "initrd=a");
    // expect_loaded counts a single pool allocation, the table, so the command line has to be
    // freed first.
    fw_boot_call(FW_BS(FreePool), cmdline);
    // Drops anything logged while the command line was built, so that the disk's own measurement
    // is the single entry.
    measured.clear();
    const auto r = acquire();
    expect_loaded(r, pattern(100, 1));
    EXPECT_EQ(media->opened, std::vector<std::u16string>{u"a"});
    EXPECT_EQ(fw->console_text(),
              "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
              "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n");
}

TEST_P(initrd, null_out_pointers_and_null_options) {
    // Both start at 1, so the zeros checked at the end can only have been written by the call.
    uint64_t base = 1, size = 1;
    static const CHAR16 name[] = u"initrd=";
    // The 14 is the length of the option name in bytes: seven units of two bytes, without the NUL.
    // Either out pointer being null is refused.
    EXPECT_EQ(load_option_files(reinterpret_cast<void*>(fw->loaded_image()), name, 14, ~0ull, ~0ull, nullptr, &size),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_option_files(reinterpret_cast<void*>(fw->loaded_image()), name, 14, ~0ull, ~0ull, &base, nullptr),
              EFI_INVALID_PARAMETER);
    // LoadOptions null with a size: no options, nothing read.
    auto* li = reinterpret_cast<uint8_t*>(fw->loaded_image());
    // The field lies at a different offset in the 32-bit structure, so the offset is picked by the
    // width under test, and the pointer is written in the firmware's own size.
    fw->write_natural(li + pick(w64(), offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions),
                                offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, LoadOptions)),
                      0);
    *reinterpret_cast<uint32_t*>(li + pick(w64(), offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize),
                                           offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, LoadOptionsSize))) = 64;
    // A null pointer with a size of 64 counts as having no options, which has its own status,
    // EFI_NOT_READY, and leaves the base and size zeroed.
    EXPECT_EQ(load_option_files(li, name, 14, ~0ull, ~0ull, &base, &size), EFI_NOT_READY);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(size, 0u);
}

// Runs each test above once for every firmware width, so expected values must hold for both.
ON_BOTH_WIDTHS(initrd);

}  // namespace
