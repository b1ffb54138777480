// Options that steer the EFI stub.
#include "efi_base/stub_options.h"

#include "base/cmdline.h"
#include "efi_base/fw_call.h"

// Initialised data, so that the handover entries' clearing of the
// zero-initialised area leaves the initial value alone.
int32_t stub_log_level = 5;

uint8_t opt_nokaslr;
uint8_t opt_noinitrd;
uint8_t opt_no5lvl;
int32_t opt_mem_encrypt;
uint8_t opt_nochunk;
uint8_t opt_novamap;
uint8_t opt_nosoftreserve;
uint8_t opt_pci_dma_off;

namespace {

// The part of the command line the parser looks at.
constexpr uint64_t options_scan_limit = 2047;

bool same(const char* a, const char* b) {
    for (; *a == *b; ++a, ++b) {
        if (*a == 0) return true;
    }
    return false;
}

uint64_t bounded_length(const char* s, uint64_t limit) {
    uint64_t n = 0;
    while (n < limit && s[n]) ++n;
    return n;
}

// The items of "efi=", in a fixed order whatever their order in the list.
void apply_efi_items(const char* list) {
    opt_nochunk = list_has_word(list, "nochunk");
    if (list_has_word(list, "novamap")) opt_novamap = 1;
    opt_nosoftreserve = list_has_word(list, "nosoftreserve");
    if (list_has_word(list, "disable_early_pci_dma")) opt_pci_dma_off = 1;
    if (list_has_word(list, "no_disable_early_pci_dma")) opt_pci_dma_off = 0;
    if (list_has_word(list, "debug")) stub_log_level = 10;
}

// One token; false when it ends the scan.  Straight-line comparisons: the
// image carries no relocations, so no table of name pointers.
bool apply_option(const char* name, const char* value) {
    if (!value && same(name, "--")) return false;
    if (same(name, "nokaslr")) {
        opt_nokaslr = 1;
    } else if (same(name, "quiet")) {
        stub_log_level = 3;
    } else if (same(name, "noinitrd")) {
        opt_noinitrd = 1;
    } else if (same(name, "no5lvl")) {
        opt_no5lvl = 1;
    } else if (same(name, "mem_encrypt")) {
        // list_has_word finds nothing in a missing value.
        if (list_has_word(value, "on")) {
            opt_mem_encrypt = 1;
        } else if (list_has_word(value, "off")) {
            opt_mem_encrypt = -1;
        }
    } else if (same(name, "efi")) {
        if (value) apply_efi_items(value);
    } else if (same(name, "video")) {
        if (value && value[0] == 'e' && value[1] == 'f' && value[2] == 'i' && value[3] == 'f' && value[4] == 'b' &&
            value[5] == ':') {
            parse_fb_options(value + 6);
        }
    }
    return true;
}

}  // namespace

EFI_STATUS parse_stub_options(const char* cmdline) {
    if (!cmdline) return EFI_SUCCESS;
    const uint64_t n = bounded_length(cmdline, options_scan_limit);
    uint64_t buffer = 0;
    EFI_STATUS status = fw_boot_call(FW_BS(AllocatePool), uint32_t(EfiLoaderData), n + 1, &buffer);
    if (status != EFI_SUCCESS) return status;
    char* copy = reinterpret_cast<char*>(buffer);
    for (uint64_t i = 0; i < n; ++i) copy[i] = cmdline[i];
    copy[n] = 0;

    char* position = skip_blanks(copy);
    while (*position) {
        char* name = nullptr;
        char* value = nullptr;
        position = split_param(position, &name, &value);
        if (!apply_option(name, value)) break;
    }
    fw_boot_call(FW_BS(FreePool), copy);
    return EFI_SUCCESS;
}

bool soft_reserve_honoured() { return !opt_nosoftreserve; }
