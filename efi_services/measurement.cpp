// Measured boot: tagged events in PCR 9 and the event-log table.
#include "efi_services/measurement.h"

#include "efi_base/fw_call.h"
#include "efi_base/fw_services.h"
#include "efi_base/stub_console.h"
#include "efi_tcg.h"
#include "libc.h"

// Plain data, so the image needs no relocation for it.
const measured_event_row measured_event_template[measured_event_rows] = {
    {9, 0x8F3B22EC, 13, "Quvix initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

constexpr uint32_t measured_pcr = 9;

template <typename T>
T read_at(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void write_at(uint8_t* p, T v) {
    memcpy(p, &v, sizeof v);
}

// The measurement protocol the firmware offers: TCG2 first.
struct measurer {
    uint64_t interface = 0;
    bool cc = false;  // the confidential-computing protocol
};

measurer find_measurer() {
    measurer m;
    EFI_GUID tcg2 = EFI_TCG2_PROTOCOL_GUID;
    if (!EFI_ERROR(fw_boot_call(FW_BS(LocateProtocol), &tcg2, nullptr, &m.interface)) && m.interface) return m;
    m.interface = 0;
    EFI_GUID cc = EFI_CC_MEASUREMENT_PROTOCOL_GUID;
    if (!EFI_ERROR(fw_boot_call(FW_BS(LocateProtocol), &cc, nullptr, &m.interface)) && m.interface) {
        m.cc = true;
        return m;
    }
    m.interface = 0;
    return m;
}

EFI_STATUS get_event_log(const measurer& m, uint32_t format, uint64_t* location, uint64_t* last) {
    uint8_t truncated = 0;
    *location = 0;
    *last = 0;
    if (m.cc)
        return fw_call_member(m.interface, FW_MEMBER(EFI_CC_MEASUREMENT_PROTOCOL, GetEventLog), m.interface, format,
                              location, last, &truncated);
    return fw_call_member(m.interface, FW_MEMBER(EFI_TCG2_PROTOCOL, GetEventLog), m.interface, format, location,
                          last, &truncated);
}

// Bytes of the final-events entries in `table` (a final-events table or
// null), as many as it says it holds, stopping at the first that cannot be
// sized or that would pass the cap.
uint32_t final_events_bytes(const uint8_t* log, const uint8_t* table) {
    if (!table) return 0;
    const int32_t count = static_cast<int32_t>(read_at<uint64_t>(table + 8));
    uint64_t sum = 0;
    const uint8_t* entry = table + sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);
    for (int32_t i = 0; i < count; ++i) {
        const uint64_t size = crypto_agile_entry_size(log, entry + sum);
        if (size == 0 || sum + size > event_log_max_bytes) break;
        sum += size;
    }
    return static_cast<uint32_t>(sum);
}

// The number of hash algorithms that the header event opening the
// crypto-agile log at `log` lists, or 0 when it is no valid header event
// or lists more than the cap or more than its data holds.
uint32_t spec_id_algorithm_total(const uint8_t* log) {
    // The header event, in TCG 1.2 entry form, and TCG's signature of it
    // (NUL included).
    static constexpr char signature[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ', 'E', 'v', 'e', 'n', 't', '0', '3', 0};
    if (read_at<uint32_t>(log) != 0 || read_at<uint32_t>(log + 4) != EV_NO_ACTION) return 0;
    for (uint32_t i = 8; i < 28; ++i)
        if (log[i] != 0) return 0;
    if (memcmp(log + spec_id_signature, signature, sizeof signature) != 0) return 0;
    // No algorithms at all gives 0 as well.
    const uint32_t algorithms = read_at<uint32_t>(log + spec_id_algorithm_count);
    if (algorithms > event_log_max_algorithms) return 0;
    // The algorithm list must lie inside the header event's data.
    const uint32_t spec_id_data = read_at<uint32_t>(log + tcg12_entry_event_size);
    if (spec_id_data < (spec_id_algorithms - spec_id_signature) + 4 * algorithms) return 0;
    return algorithms;
}

// Bytes of the TCG 1.2 entry at `entry`, or 0 past the cap.
uint64_t tcg12_entry_size(const uint8_t* entry) {
    const uint32_t event_size = read_at<uint32_t>(entry + tcg12_entry_event_size);
    return event_size > event_log_max_bytes ? 0 : tcg12_entry_header_bytes + uint64_t(event_size);
}

}  // namespace

uint32_t tagged_event_size(uint32_t row) {
    return tagged_event_fixed_bytes + measured_event_template[row].description_len;
}

void build_tagged_event(uint8_t* out, uint32_t row, uint32_t index) {
    const measured_event_row& r = measured_event_template[row];
    write_at<uint32_t>(out + 0, tagged_event_size(row));                   // Size
    write_at<uint32_t>(out + 4, sizeof(EFI_TCG2_EVENT_HEADER));           // HeaderSize
    write_at<uint16_t>(out + 8, 1);                                       // HeaderVersion
    write_at<uint32_t>(out + 10, index);                                  // PCRIndex / MrIndex
    write_at<uint32_t>(out + 14, EV_EVENT_TAG);                           // EventType
    write_at<uint32_t>(out + 18, r.tag_id);                               // taggedEventID
    write_at<uint32_t>(out + 22, r.description_len);                      // taggedEventDataSize
    memcpy(out + tagged_event_fixed_bytes, r.description, r.description_len);
}

EFI_STATUS log_tagged_measurement(uint64_t data, uint64_t length, uint32_t event_row) {
    if (event_row >= measured_event_rows) return EFI_INVALID_PARAMETER;
    const measurer m = find_measurer();
    if (!m.interface) return EFI_UNSUPPORTED;

    uint64_t event = 0;
    EFI_STATUS status = EFI_SUCCESS;
    uint32_t index = measured_event_template[event_row].target_pcr;
    if (m.cc) {
        index = 0;
        status = fw_call_member(m.interface, FW_MEMBER(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex), m.interface,
                                measured_event_template[event_row].target_pcr, &index);
    }
    if (!EFI_ERROR(status))
        status = fw_boot_call(FW_BS(AllocatePool), uint32_t(EfiLoaderData), tagged_event_size(event_row), &event);
    if (!EFI_ERROR(status)) {
        build_tagged_event(reinterpret_cast<uint8_t*>(event), event_row, index);
        if (m.cc)
            status = fw_call_member(m.interface, FW_MEMBER(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent),
                                    m.interface, fw_u64{0}, fw_u64{data}, fw_u64{length}, event);
        else
            status = fw_call_member(m.interface, FW_MEMBER(EFI_TCG2_PROTOCOL, HashLogExtendEvent), m.interface,
                                    fw_u64{0}, fw_u64{data}, fw_u64{length}, event);
    }
    if (EFI_ERROR(status))
        stub_log_message(STUB_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n",
                         static_cast<int>(event_row), status);
    if (event) fw_boot_call(FW_BS(FreePool), event);
    return status;
}

uint64_t crypto_agile_entry_size(const uint8_t* log, const uint8_t* entry) {
    const uint32_t algorithms = spec_id_algorithm_total(log);
    if (algorithms == 0) return 0;
    if (read_at<uint32_t>(entry + agile_entry_digest_count) != algorithms) return 0;
    uint64_t off = agile_entry_digests;
    for (uint32_t d = 0; d < algorithms; ++d) {
        const uint16_t id = read_at<uint16_t>(entry + off);
        uint32_t digest_size = 0;
        bool listed = false;
        for (uint32_t k = 0; k < algorithms && !listed; ++k) {
            const uint8_t* pair = log + spec_id_algorithms + 4 * k;
            if (read_at<uint16_t>(pair) == id) {
                listed = true;
                digest_size = read_at<uint16_t>(pair + 2);
            }
        }
        if (!listed || digest_size > event_log_max_digest_bytes) return 0;
        off += 2 + digest_size;
    }
    const uint32_t event_type = read_at<uint32_t>(entry + 4);
    const uint32_t event_size = read_at<uint32_t>(entry + off);
    if (event_type == 0 && event_size == 0) return 0;
    if (event_size > event_log_max_bytes) return 0;
    return off + 4 + event_size;
}

void save_event_log() {
    const measurer m = find_measurer();
    if (!m.interface) return;

    uint64_t location = 0, last = 0;
    uint32_t format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    const uint8_t* final_table = nullptr;
    EFI_STATUS status = get_event_log(m, format, &location, &last);
    if (!EFI_ERROR(status) && location) {
        final_table = static_cast<const uint8_t*>(
            find_config_table(m.cc ? EFI_CC_FINAL_EVENTS_TABLE_GUID : EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    } else if (m.cc) {
        return;
    } else {
        format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        if (EFI_ERROR(get_event_log(m, format, &location, &last))) return;
    }
    if (!location) return;

    const auto* log = reinterpret_cast<const uint8_t*>(location);
    uint64_t log_bytes = 0;
    if (last) {
        // A last entry before the log's start, or too far past it, is not
        // read at all.
        if (last < location || last - location > event_log_max_bytes) return;
        const auto* entry = reinterpret_cast<const uint8_t*>(last);
        uint64_t last_size;
        if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2)
            last_size = tcg12_entry_size(entry);
        else if (last == location)  // the header event alone, in TCG 1.2 form
            last_size = spec_id_algorithm_total(log) ? tcg12_entry_size(entry) : 0;
        else
            last_size = crypto_agile_entry_size(log, entry);
        // An entry that cannot be sized is left out.
        log_bytes = (last - location) + last_size;
        if (log_bytes > event_log_max_bytes) return;
    }

    uint64_t buffer = 0;
    status = fw_boot_call(FW_BS(AllocatePool), uint32_t(EfiACPIReclaimMemory), log_bytes + 12, &buffer);
    if (EFI_ERROR(status)) {
        stub_log_message(STUB_ERROR "ERROR: Unable to allocate memory for event log\n");
        return;
    }
    // A TCG 1.2 log has no final-events table.
    const uint32_t final_bytes = final_events_bytes(log, final_table);

    auto* table = reinterpret_cast<event_log_table*>(buffer);
    memset(table, 0, log_bytes + 12);
    table->log_bytes = static_cast<uint32_t>(log_bytes);
    table->final_preboot_bytes = final_bytes;
    table->log_format = static_cast<uint8_t>(format);
    memcpy(table->log, log, log_bytes);

    EFI_GUID guid = event_log_table_guid;
    if (EFI_ERROR(fw_boot_call(FW_BS(InstallConfigurationTable), &guid, buffer))) fw_boot_call(FW_BS(FreePool), buffer);
}
