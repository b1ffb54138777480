// The load options as the command line, on the fake firmware of both
// widths: the UTF-16 to UTF-8 conversion, its 2047-byte cut, the
// EFI_LOAD_OPTION unwrap and the measurement of the raw options.
#include <cstring>
#include <string>
#include <vector>

#include "efi_base/stub_options.h"
#include "efi_services/load_options.h"
#include "unit/efi_core/fixture.h"

namespace {
struct measurement {
    uint64_t data, length;
    uint32_t row;
};
std::vector<measurement> measured;
}  // namespace

// The measurement, recorded.
EFI_STATUS log_tagged_measurement(uint64_t data, uint64_t length, uint32_t event_row) {
    measured.push_back({data, length, event_row});
    return EFI_SUCCESS;
}

namespace {

std::vector<uint8_t> utf16_bytes(const std::u16string& s) {
    std::vector<uint8_t> b;
    for (char16_t c : s) {
        b.push_back(static_cast<uint8_t>(c));
        b.push_back(static_cast<uint8_t>(c >> 8));
    }
    return b;
}

// An EFI_LOAD_OPTION record: attributes, description, device-path nodes
// (each {type, subtype, payload bytes}) and optional data.
struct dp_node {
    uint8_t type, subtype;
    uint32_t payload;
    int16_t length_fix = 0;  // added to the node's Length field
};
std::vector<uint8_t> load_option(uint32_t attributes, const std::u16string& description, const std::vector<dp_node>& nodes,
                                 const std::vector<uint8_t>& optional, int path_length_fix = 0, bool terminate = true) {
    std::vector<uint8_t> paths;
    for (const auto& n : nodes) {
        const uint16_t len = static_cast<uint16_t>(4 + n.payload + n.length_fix);
        paths.insert(paths.end(), {n.type, n.subtype, uint8_t(len), uint8_t(len >> 8)});
        paths.insert(paths.end(), n.payload, 0x5a);
    }
    const uint16_t list_length = static_cast<uint16_t>(paths.size() + path_length_fix);
    std::vector<uint8_t> r = {uint8_t(attributes), uint8_t(attributes >> 8), uint8_t(attributes >> 16),
                              uint8_t(attributes >> 24), uint8_t(list_length), uint8_t(list_length >> 8)};
    auto d = utf16_bytes(description);
    r.insert(r.end(), d.begin(), d.end());
    if (terminate) r.insert(r.end(), {0, 0});
    r.insert(r.end(), paths.begin(), paths.end());
    r.insert(r.end(), optional.begin(), optional.end());
    return r;
}

const std::vector<dp_node> disk_file_end = {{4, 1, 38}, {4, 4, 22}, {0x7f, 0xff, 0}};

class load_options : public on_firmware {
protected:
    void SetUp() override {
        on_firmware::SetUp();
        fw->poison_pool = true;  // the NUL must be stored, not found
        measured.clear();
        load_option_descriptor_warned = load_option_workaround_warned = 0;
    }
    void TearDown() override {
        load_option_descriptor_warned = load_option_workaround_warned = 0;
        on_firmware::TearDown();
    }

    // Puts `bytes` (at an odd address with `misalign`) as the load options
    // with LoadOptionsSize `size` (the byte count by default).
    const uint8_t* set_options(const std::vector<uint8_t>& bytes, int64_t size = -1, unsigned misalign = 0) {
        auto* p = static_cast<uint8_t*>(fw->alloc_low(bytes.size() + 16, 16)) + misalign;
        if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
        set_raw(p, size < 0 ? static_cast<uint32_t>(bytes.size()) : static_cast<uint32_t>(size));
        return p;
    }
    void set_raw(const void* pointer, uint32_t size) {
        auto* li = reinterpret_cast<uint8_t*>(fw->loaded_image());
        *reinterpret_cast<uint32_t*>(li + pick(w64(), offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize),
                                               offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, LoadOptionsSize))) = size;
        fw->write_natural(li + pick(w64(), offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions),
                                    offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, LoadOptions)),
                          reinterpret_cast<uint64_t>(pointer));
    }
    // The command line; checks that the pool buffer is exactly the text
    // plus its NUL.
    std::string cmdline() {
        const char* c = load_options_to_cmdline(reinterpret_cast<void*>(fw->loaded_image()));
        EXPECT_NE(c, nullptr);
        if (!c) return "<null>";
        const auto* alloc = fw->last_call("AllocatePool");
        EXPECT_NE(alloc, nullptr);
        if (alloc) {
            EXPECT_EQ(alloc->raw[0], uint64_t(EfiLoaderData));
            EXPECT_EQ(alloc->raw[1], std::strlen(c) + 1) << "buffer size against the text '" << c << "'";
        }
        return c;
    }
};

TEST_P(load_options, utf16_text_to_utf8) {
    const struct {
        std::u16string text;
        std::string want;
    } cases[] = {
        {u"", ""},
        {u"console=ttyS0 root=/dev/vda", "console=ttyS0 root=/dev/vda"},
        {u"\u00e9\u20ac\U0001F600", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {u"x\u07ff\u0800\uffff", "x\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
        {u"\u007f\u0080", "\x7f\xc2\x80"},
        {u"ab\xd800", "ab"},                           // a half character at the end is dropped
        {u"ab\xd800\nxyz", "ab"},                      // the same before a line feed
        {u"ab\xd800 c", "ab\xef\xbf\xbd c"},           // an unpaired high surrogate inside: U+FFFD
        {u"a\xdc00z", "a\xef\xbf\xbdz"},               // a lone low surrogate: U+FFFD
        {u"a\xdc00", "a\xef\xbf\xbd"},                 // also as the last unit
        {u"\xdc00\xd800", "\xef\xbf\xbd"},
        {u"a\xd800\xd800\xdc00", "a\xef\xbf\xbd\xf0\x90\x80\x80"},
        {std::u16string(u"abc\0def", 7), "abc"},       // NUL inside the size
        {u"abc\ndef", "abc"},                          // line feed inside the size
        {u"a\tb\rc", "a\tb\rc"},
        {u"quoted=\"a b\"", "quoted=\"a b\""},
    };
    for (unsigned misalign : {0u, 1u}) {
        for (const auto& c : cases) {
            set_options(utf16_bytes(c.text), -1, misalign);
            EXPECT_EQ(cmdline(), c.want) << "case of " << c.text.size() << " units, misalign " << misalign;
        }
    }
    // The usual form: the text with its NUL, and an odd last byte ignored.
    set_options({'a', 0, 'b', 0, 'c'});
    EXPECT_EQ(cmdline(), "ab");
    set_options({'a', 0, 'b', 0, 0, 0, 'c', 0});
    EXPECT_EQ(cmdline(), "ab");
    set_options({'a'});
    EXPECT_EQ(cmdline(), "");
    // A high surrogate that ends LoadOptionsSize is dropped, whatever follows
    // it in memory.
    set_options(utf16_bytes(u"ab\xd800\xdc00"), 6);
    EXPECT_EQ(cmdline(), "ab");
    EXPECT_EQ(fw->console_text(), "");
}

TEST_P(load_options, no_options_give_an_empty_line) {
    set_raw(nullptr, 0);
    EXPECT_EQ(cmdline(), "");
    // A null pointer with a size is no text: nothing is read or measured.
    set_raw(nullptr, 8);
    EXPECT_EQ(cmdline(), "");
    set_options({'a', 0}, 0);
    EXPECT_EQ(cmdline(), "");
    EXPECT_TRUE(measured.empty());
}

TEST_P(load_options, long_text_is_cut_at_a_blank_outside_quotes) {
    const struct {
        std::u16string text;
        size_t kept;  // bytes kept, npos: whole
    } cases[] = {
        {std::u16string(2047, u'a'), std::string::npos},
        {std::u16string(2046, u'a') + u" ", std::string::npos},
        {std::u16string(1000, u'a') + u" " + std::u16string(1045, u'b') + u" c", 2046},  // 2048 bytes
        {std::u16string(2047, u'a') + u" b", 2047},                                     // a blank at byte 2047
        {std::u16string(100, u'a') + u" x=\"" + std::u16string(2000, u'b') + u" c\"", 100},
        {u"\"" + std::u16string(2100, u'q') + u"\"", 0},
        {std::u16string(100, u'a') + u" x=\"" + std::u16string(1000, u'b') + u" " + std::u16string(1000, u'c') +
             u"\" d",
         100},  // a blank inside quotes is no cut point
        {std::u16string(3000, u'z'), 0},
        {std::u16string(1000, u'\u00e9') + u"\t" + std::u16string(20, u'\u20ac'), 2000},
        {std::u16string(500, u'\u00e9') + u"\xd800 " + std::u16string(1100, u'x'), 1000},  // the half character goes too
    };
    for (const auto& c : cases) {
        fw->console_output.clear();
        set_options(utf16_bytes(c.text));
        const std::string got = cmdline();
        if (c.kept == std::string::npos) {
            EXPECT_EQ(got.size(), c.text.size()) << "a text that fits is kept whole";
            EXPECT_EQ(fw->console_text(), "");
            continue;
        }
        EXPECT_EQ(got.size(), c.kept);
        EXPECT_EQ(fw->console_text(),
                  "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(c.kept) + " bytes\r\n");
    }
}

TEST_P(load_options, quiet_hides_the_cut_message) {
    stub_log_level = 3;
    set_options(utf16_bytes(std::u16string(3000, u'z')));
    EXPECT_EQ(cmdline(), "");
    EXPECT_EQ(fw->console_text(), "");
    stub_log_level = 5;
}

TEST_P(load_options, unwrap_table) {
    const std::vector<uint8_t> quiet = utf16_bytes(u"quiet");
    const struct {
        const char* what;
        std::vector<uint8_t> record;
        bool unwrapped;
        size_t size = 0;       // LoadOptionsSize when it ends inside the record
        size_t optional = 10;  // OptionalData bytes ("quiet")
    } cases[] = {
        {"a boot entry", load_option(1, u"Boot", disk_file_end, quiet), true},
        {"hidden, with a category", load_option(0x109, u"Boot", disk_file_end, quiet), true},
        {"force reconnect", load_option(3, u"Boot", disk_file_end, quiet), false},
        {"a high attribute bit", load_option(0x10001, u"Boot", disk_file_end, quiet), false},
        {"a bit above the category", load_option(0x2001, u"Boot", disk_file_end, quiet), false},
        {"a path list of 300 bytes", load_option(1, u"Boot", {{4, 4, 292}, {0x7f, 0xff, 0}}, quiet), true},
        {"a description unit with a zero byte", load_option(1, u"\u4e00\u0100", disk_file_end, quiet), true},
        {"a node of length 0", load_option(1, u"Boot", {{4, 4, 0, -4}, {0x7f, 0xff, 0}}, quiet), false},
        // The size ends inside the record; the rest of it follows in memory.
        {"the size ends inside the header", load_option(1, u"", {{0x7f, 0xff, 0}}, {}), false, 5},
        {"the size ends inside the description", load_option(1, u"Boot", disk_file_end, quiet), false, 10},
        {"the size ends inside a node", load_option(1, u"Boot", disk_file_end, quiet), false, 6 + 10 + 20},
        {"path list length off by 2", load_option(1, u"Boot", disk_file_end, quiet, 2), false},
        {"path list length short by 2", load_option(1, u"Boot", disk_file_end, quiet, -2), false},
        {"a node of length 3", load_option(1, u"Boot", {{4, 4, 0, -1}, {0x7f, 0xff, 0}}, quiet), false},
        {"a node longer than the rest", load_option(1, u"B", {{4, 4, 8, 100}}, {}), false},
        {"no end node", load_option(1, u"Boot", {{4, 1, 38}}, {}), false},
        {"description without a NUL", load_option(1, u"Boot", {}, {}, 0, false), false},
        {"end instance passed over",
         load_option(1, u"", {{4, 1, 38}, {0x7f, 0x01, 0}, {4, 4, 10}, {0xff, 0xff, 0}}, quiet), true},
        {"empty optional data", load_option(1, u"Boot", disk_file_end, {}), true, 0, 0},
        {"optional data of an odd size", load_option(1, u"Boot", disk_file_end, {'a', 0, 'b'}), true, 0, 3},
        {"too short", {1, 0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        const uint8_t* p = c.record.data();
        const uint32_t given = static_cast<uint32_t>(c.size ? c.size : c.record.size());
        uint32_t size = given;
        unwrap_load_option(&p, &size);
        if (!c.unwrapped) {
            EXPECT_EQ(p, c.record.data()) << c.what;
            EXPECT_EQ(size, given) << c.what;
            continue;
        }
        const size_t optional_at = c.record.size() - c.optional;
        EXPECT_EQ(size, c.record.size() - optional_at) << c.what;
        EXPECT_EQ(p, size ? c.record.data() + optional_at : nullptr) << c.what;
    }
    // No options at all, whatever the size says.
    const uint8_t* none = nullptr;
    uint32_t size = 64;
    unwrap_load_option(&none, &size);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(size, 64u);
    // The two warnings, once in a boot.
    EXPECT_EQ(fw->console_text(),
              "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
              "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n");
}

TEST_P(load_options, a_wrapped_record_gives_its_optional_data_and_the_raw_bytes_are_measured) {
    auto record = load_option(1, u"Boot", disk_file_end, utf16_bytes(u"quiet"));
    const uint8_t* raw = set_options(record, -1, 1);  // OptionalData at an odd address
    EXPECT_EQ(cmdline(), "quiet");
    ASSERT_EQ(measured.size(), 1u);
    EXPECT_EQ(measured[0].data, reinterpret_cast<uint64_t>(raw));
    EXPECT_EQ(measured[0].length, record.size());
    EXPECT_EQ(measured[0].row, 1u);
    EXPECT_NE(fw->console_text().find("Using OptionalData"), std::string::npos);

    // Empty OptionalData: an empty line; the warnings are not repeated.
    fw->console_output.clear();
    set_options(load_option(1, u"Boot", disk_file_end, {}));
    EXPECT_EQ(cmdline(), "");
    EXPECT_EQ(fw->console_text(), "");
}

TEST_P(load_options, failed_allocation_gives_null) {
    set_options(utf16_bytes(u"quiet"));
    fw->fail_service("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(load_options_to_cmdline(reinterpret_cast<void*>(fw->loaded_image())), nullptr);
    EXPECT_EQ(fw->pools_outstanding(), 0u);
}

ON_BOTH_WIDTHS(load_options);

}  // namespace
