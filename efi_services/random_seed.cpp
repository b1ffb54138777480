// The random-seed configuration table.
#include "efi_services/random_seed.h"

#include "efi_base/fw_call.h"
#include "efi_base/fw_services.h"
#include "efi_base/stub_console.h"
#include "efi_protocols.h"
#include "libc.h"

namespace {

constexpr CHAR16 seed_variable_name[] = u"RandomSeed";

void warn_retaining(const random_seed_table* previous) {
    if (previous) stub_log_message(STUB_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

// 32 bytes of the RNG protocol at `out`: the raw algorithm, or the
// firmware's default when the raw one is not offered.
bool rng_bytes(uint64_t rng, uint8_t* out) {
    EFI_GUID raw = EFI_RNG_ALGORITHM_RAW;
    const uint64_t len = seed_rng_bytes;
    EFI_STATUS status = fw_call_member(rng, FW_MEMBER(EFI_RNG_PROTOCOL, GetRNG), rng, &raw, len, out);
    if (status == EFI_UNSUPPORTED)
        status = fw_call_member(rng, FW_MEMBER(EFI_RNG_PROTOCOL, GetRNG), rng, nullptr, len, out);
    return status == EFI_SUCCESS;
}

}  // namespace

EFI_STATUS install_seed_table() {
    // What the firmware is handed lives on the stack (as on the 32-bit
    // road, where it must lie below 4 GiB).
    CHAR16 seed_variable[sizeof seed_variable_name / sizeof(CHAR16)];
    memcpy(seed_variable, seed_variable_name, sizeof seed_variable);
    EFI_GUID vendor = random_seed_table_guid;
    EFI_GUID rng_guid = EFI_RNG_PROTOCOL_GUID;
    uint64_t rng = 0;
    const EFI_STATUS rng_status = fw_boot_call(FW_BS(LocateProtocol), &rng_guid, nullptr, &rng);
    const bool have_rng = !EFI_ERROR(rng_status) && rng;

    // The variable's size, from a read with no room.
    uint64_t variable_size = 0;
    if (fw_get_variable(seed_variable, &vendor, nullptr, &variable_size, nullptr) !=
        EFI_BUFFER_TOO_SMALL)
        variable_size = 0;

    auto* previous = static_cast<random_seed_table*>(find_config_table(random_seed_table_guid));
    uint32_t previous_size = 0;
    if (previous && previous->byte_count <= seed_previous_max) previous_size = previous->byte_count;
    // The table counts its bytes in 32 bits, and 32-bit firmware allocates
    // no more: a variable too large to sit beside the other sources (and
    // the count) is left alone.  The others are small, so nothing wraps.
    const uint64_t others = (have_rng ? seed_rng_bytes : 0) + previous_size + sizeof(uint32_t);
    if (variable_size > seed_table_max_bytes - others) variable_size = 0;
    if (!have_rng && variable_size == 0) return EFI_ERROR(rng_status) ? rng_status : EFI_NOT_FOUND;
    const uint64_t total = others - sizeof(uint32_t) + variable_size;

    uint64_t buffer = 0;
    EFI_STATUS status = fw_boot_call(FW_BS(AllocatePool), EfiACPIReclaimMemory, total + 4, &buffer);
    if (EFI_ERROR(status) || !buffer) {
        stub_log_message(STUB_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
        warn_retaining(previous);
        return EFI_ERROR(status) ? status : EFI_OUT_OF_RESOURCES;
    }
    auto* table = reinterpret_cast<random_seed_table*>(buffer);
    uint64_t obtained = 0;

    if (have_rng && rng_bytes(rng, table->seed_bytes)) obtained = seed_rng_bytes;

    if (variable_size) {
        uint8_t* at = table->seed_bytes + obtained;
        uint64_t size = variable_size;
        status = fw_get_variable(seed_variable, &vendor, nullptr, &size, at);
        if (!EFI_ERROR(status)) {
            // A seed that cannot be deleted could be handed out again: it
            // is never used.
            status = fw_runtime_call(FW_RT(SetVariable), seed_variable, &vendor, 0u, uint64_t(0),
                                     nullptr);
        }
        if (EFI_ERROR(status))
            memset(at, 0, variable_size);
        else
            obtained += size < variable_size ? size : variable_size;
    }

    if (obtained) {
        if (previous_size) {
            memcpy(table->seed_bytes + obtained, previous->seed_bytes, previous_size);
            obtained += previous_size;
        }
        table->byte_count = static_cast<uint32_t>(obtained);
        status = fw_boot_call(FW_BS(InstallConfigurationTable), &vendor, table);
        if (!EFI_ERROR(status)) {
            // The loader's table is out of the configuration table now; its
            // bytes must not be found again.  How the loader allocated it
            // is unknown, so it is not handed to FreePool.
            if (previous_size) memset(previous->seed_bytes, 0, previous_size);
            return EFI_SUCCESS;
        }
    }

    memset(table, 0, total + 4);
    fw_boot_call(FW_BS(FreePool), table);
    stub_log_message(STUB_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_retaining(previous);
    return EFI_ERROR(status) ? status : EFI_NOT_READY;
}
