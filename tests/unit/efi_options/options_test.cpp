// The stub's command-line options, on the fake firmware of both widths.
#include <cstring>
#include <string>

#include "efi_base/stub_options.h"
#include "efi_services/graphics.h"
#include "unit/efi_core/fixture.h"

namespace {

// Snapshot of the option variables, so that a whole parse result can be compared at once and an
// option that changes a neighbour's variable is caught as well. The defaults are the state with no
// option given and must agree with reset_options(), since a table case that wants {} is compared
// against them.
struct option_state {
    uint8_t nokaslr = 0, noinitrd = 0, no5lvl = 0, nochunk = 0, novamap = 0, nosoftreserve = 0, pci_dma_off = 0;
    // mem_encrypt has three states: 1 for on, -1 for off, 0 when no recognised value was seen.
    int32_t mem_encrypt = 0, log_level = 5;
    uint32_t video = fb_request_none;  // what "video=efifb:" asked for
    bool operator==(const option_state&) const = default;
};

// The initialisers are positional and must keep the member order of option_state; two swapped
// flags would still compile.
option_state current() {
    return {opt_nokaslr, opt_noinitrd,  opt_no5lvl,      opt_nochunk,    opt_novamap,
            opt_nosoftreserve, opt_pci_dma_off, opt_mem_encrypt, stub_log_level, requested_fb_mode.request};
}

// The options are globals that outlive a test, so anything added to option_state has to be cleared
// here too.
void reset_options() {
    opt_nokaslr = opt_noinitrd = opt_no5lvl = opt_nochunk = opt_novamap = opt_nosoftreserve = opt_pci_dma_off = 0;
    opt_mem_encrypt = 0;
    stub_log_level = 5;
    requested_fb_mode = {};
}

// Spells out the values for failure messages; std::to_string promotes the uint8_t flags to int, so
// they print as digits and not as raw characters.
std::string describe(const option_state& s) {
    return "nokaslr=" + std::to_string(s.nokaslr) + " noinitrd=" + std::to_string(s.noinitrd) +
           " no5lvl=" + std::to_string(s.no5lvl) + " nochunk=" + std::to_string(s.nochunk) +
           " novamap=" + std::to_string(s.novamap) + " nosoftreserve=" + std::to_string(s.nosoftreserve) +
           " pci_dma_off=" + std::to_string(s.pci_dma_off) + " mem_encrypt=" + std::to_string(s.mem_encrypt) +
           " log_level=" + std::to_string(s.log_level) + " video=" + std::to_string(s.video);
}

class stub_options : public on_firmware {
protected:
    void SetUp() override {
        on_firmware::SetUp();
        reset_options();
    }
    // Undoes SetUp in reverse order, so later tests find the defaults.
    void TearDown() override {
        reset_options();
        on_firmware::TearDown();
    }
    // Parses a copy in firmware-reachable memory; checks that the line is
    // left as it was and that the private copy went back to the pool.
    EFI_STATUS parse(const std::string& line) {
        // The extra byte holds the terminating NUL.
        char* text = static_cast<char*>(fw->alloc_low(line.size() + 1));
        std::memcpy(text, line.c_str(), line.size() + 1);
        const EFI_STATUS status = parse_stub_options(text);
        EXPECT_EQ(std::string(text), line) << "the command line itself changed";
        // Holds on the failure path too, where no pool was handed out. EXPECT is used because
        // ASSERT cannot return from a function with a value.
        EXPECT_EQ(fw->pools_outstanding(), 0u);
        return status;
    }
};

TEST_P(stub_options, every_option_to_every_variable) {
    // Builds an expected state from the defaults plus the named changes, so each case lists just
    // what differs.
    auto with = [](auto change) {
        option_state s;
        change(s);
        return s;
    };
    // Several cases pin down order. Each "efi=" clears nochunk and nosoftreserve set by an earlier
    // one, while novamap and pci_dma_off persist: "efi=novamap,nochunk,nosoftreserve efi=" leaves
    // novamap alone set. no_disable_early_pci_dma wins whether it comes before or after its
    // opposite. For the log level the later option wins, so "quiet efi=debug" gives 10 and the
    // reverse gives 3. A bare "--" ends parsing, but "--=1" does not.
    const struct {
        const char* line;
        option_state want;
    } cases[] = {
        {"", {}},
        {"root=/dev/sda1 console=ttyS0", {}},
        {"nokaslr", with([](auto& s) { s.nokaslr = 1; })},
        {"nokaslr=0", with([](auto& s) { s.nokaslr = 1; })},
        {"NOKASLR nokaslrx xnokaslr", {}},
        {"noinitrd no5lvl", with([](auto& s) { s.noinitrd = s.no5lvl = 1; })},
        {"quiet", with([](auto& s) { s.log_level = 3; })},
        {"quiet efi=debug", with([](auto& s) { s.log_level = 10; })},
        {"efi=debug quiet", with([](auto& s) { s.log_level = 3; })},
        {"efi=nochunk", with([](auto& s) { s.nochunk = 1; })},
        {"efi=nochunk efi=debug", with([](auto& s) { s.log_level = 10; })},
        {"efi=novamap efi=debug", with([](auto& s) { s.novamap = 1, s.log_level = 10; })},
        {"efi=nosoftreserve", with([](auto& s) { s.nosoftreserve = 1; })},
        {"efi=nosoftreserve,nochunk efi=", with([](auto&) {})},
        {"efi=novamap,nochunk,nosoftreserve efi=", with([](auto& s) { s.novamap = 1; })},
        {"efi=disable_early_pci_dma", with([](auto& s) { s.pci_dma_off = 1; })},
        {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
        {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {}},
        {"efi=disable_early_pci_dma efi=debug", with([](auto& s) { s.pci_dma_off = 1, s.log_level = 10; })},
        {"efi=debugx,xdebug,nochunk", with([](auto& s) { s.nochunk = 1; })},
        {"efi", {}},
        {"efi=\"debug,nochunk\"", with([](auto& s) { s.nochunk = 1, s.log_level = 10; })},
        {"mem_encrypt=on", with([](auto& s) { s.mem_encrypt = 1; })},
        {"mem_encrypt=on,off", with([](auto& s) { s.mem_encrypt = 1; })},
        {"mem_encrypt=off", with([](auto& s) { s.mem_encrypt = -1; })},
        {"mem_encrypt=off mem_encrypt=yes", with([](auto& s) { s.mem_encrypt = -1; })},
        {"mem_encrypt=yes", {}},
        {"mem_encrypt", {}},
        {"-- nokaslr", {}},
        {"quiet -- nokaslr efi=debug", with([](auto& s) { s.log_level = 3; })},
        {"--=1 nokaslr", with([](auto& s) { s.nokaslr = 1; })},
        {"  \t nokaslr  ", with([](auto& s) { s.nokaslr = 1; })},
        {"\"nokaslr\" \"efi=nochunk\"", with([](auto& s) { s.nokaslr = 1, s.nochunk = 1; })},
        {"video=vesafb:auto nokaslr", with([](auto& s) { s.nokaslr = 1; })},
        {"video=efifb: noinitrd", with([](auto& s) { s.noinitrd = 1; })},
        {"video=efifb:auto", with([](auto& s) { s.video = fb_request_largest; })},
        {"video=\"efifb:list\" quiet", with([](auto& s) { s.video = fb_request_list, s.log_level = 3; })},
        {"video=efifb;list video=efifbauto video", {}},
    };
    for (const auto& c : cases) {
        // Parsing leaves options that a line does not mention as they were, so without this a case
        // would inherit the previous one's results.
        reset_options();
        ASSERT_EQ(parse(c.line), EFI_SUCCESS) << c.line;
        EXPECT_EQ(current(), c.want) << "'" << c.line << "' gave " << describe(current());
    }
}

TEST_P(stub_options, only_the_first_2047_bytes_are_examined) {
    // A token that straddles the cut is seen cut short; one after it is not seen.
    std::string line(2039, 'x');
    line += " nokaslr";  // 'nokaslr' occupies bytes 2040..2046: whole
    ASSERT_EQ(parse(line), EFI_SUCCESS);
    EXPECT_EQ(opt_nokaslr, 1);

    reset_options();
    line = std::string(2040, 'x') + " nokaslr";  // the last byte falls off: "nokasl"
    ASSERT_EQ(parse(line), EFI_SUCCESS);
    EXPECT_EQ(opt_nokaslr, 0);

    reset_options();
    // The space is byte 2046, the last one examined, so the option starts just past the cut.
    line = std::string(2046, 'x') + " noinitrd";
    ASSERT_EQ(parse(line), EFI_SUCCESS);
    EXPECT_EQ(opt_noinitrd, 0);
    // One private copy for each of the three parses above.
    EXPECT_EQ(fw->call_count("AllocatePool"), 3u);
    const auto* last = fw->last_call("AllocatePool");
    EXPECT_EQ(last->raw[0], uint64_t(EfiLoaderData));
    // 2047 examined bytes plus the terminator.
    EXPECT_EQ(last->raw[1], 2048u);
}

TEST_P(stub_options, null_line_and_failed_copy_change_nothing) {
    // Values other than the defaults, so that a parser which reset the options instead of leaving
    // them alone would be noticed.
    opt_nokaslr = 1;
    stub_log_level = 3;
    const option_state before = current();
    EXPECT_EQ(parse_stub_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(current(), before);
    EXPECT_EQ(fw->call_count("AllocatePool"), 0u);

    fw->fail_service("AllocatePool", EFI_OUT_OF_RESOURCES);
    // Had this line been parsed, noinitrd would be 1 and the log level 10, so the comparison below
    // shows that nothing was applied before the copy failed.
    EXPECT_EQ(parse("noinitrd efi=debug"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current(), before);
    EXPECT_EQ(fw->call_count("FreePool"), 0u);
}

TEST_P(stub_options, soft_reserve_follows_the_last_efi_option) {
    EXPECT_TRUE(soft_reserve_honoured());
    ASSERT_EQ(parse("efi=nosoftreserve"), EFI_SUCCESS);
    EXPECT_FALSE(soft_reserve_honoured());
    // No reset in between: the "efi=" of a second parse clears the flag left by the first.
    ASSERT_EQ(parse("efi=debug"), EFI_SUCCESS);
    EXPECT_TRUE(soft_reserve_honoured());
}

ON_BOTH_WIDTHS(stub_options);

}  // namespace
