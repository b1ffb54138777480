// The loaded image's load options as the kernel command line.
#include "efi_services/load_options.h"

#include "efi_base/fw_call.h"
#include "efi_base/stub_console.h"
#include "efi_services/measurement.h"

// Builds the command line from a loaded image: the raw options are fetched in the firmware's
// layout, measured, unwrapped, sized and then converted into a pool buffer that passes to the
// caller.
void read_load_options(uint64_t loaded_image, const uint8_t** options, uint32_t* size) {
    const uint32_t size_offset = fw_is_64bit() ? offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize)
                                               : offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, LoadOptionsSize);
    const uint64_t pointer = fw_read_natural(loaded_image, FW_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions));
    uint32_t bytes = *reinterpret_cast<const volatile uint32_t*>(loaded_image + size_offset);
    // No text behind a null pointer, whatever the size says.
    if (!pointer) bytes = 0;
    *options = reinterpret_cast<const uint8_t*>(pointer);
    *size = bytes;
}

char* load_options_to_cmdline(void* loaded_image) {
    const uint8_t* options = nullptr;
    uint32_t size = 0;
    read_load_options(reinterpret_cast<uint64_t>(loaded_image), &options, &size);
    // Must come before the unwrap, which may move options and size past the record's header. Empty
    // options log no event, and a failed measurement does not stop the load.
    if (size) log_tagged_measurement(reinterpret_cast<uint64_t>(options), size, 1);
    unwrap_load_option(&options, &size);

    // Halving drops an odd last byte. Null options come with size 0, so the walk ends before
    // reading and the result is an empty string.
    const load_options_text text = measure_load_options(options, size / 2);
    if (text.truncated)
        stub_log_message(STUB_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
                         static_cast<int>(text.length));

    uint64_t buffer = 0;
    if (fw_boot_call(FW_BS(AllocatePool), uint32_t(EfiLoaderData), uint64_t(text.length) + 1, &buffer) !=
        EFI_SUCCESS)
        return nullptr;
    char* cmdline = reinterpret_cast<char*>(buffer);
    convert_load_options(options, text.units, cmdline);
    return cmdline;
}
