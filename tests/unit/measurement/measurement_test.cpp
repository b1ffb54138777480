// Measured boot against the fake firmware, in both widths: the tagged
// events handed to the TCG2 and the confidential-computing measurement
// protocols, and the event-log table built from the firmware's logs.
#include <sys/mman.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "efi_base/stub_options.h"
#include "efi_services/measurement.h"
#include "efi_tcg.h"
#include "unit/efi_core/fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

void put32(bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

constexpr uint16_t alg_sha1 = 0x0004, alg_sha256 = 0x000b;

// An event log as the firmware keeps it.
struct event_log {
    bytes data;
    std::vector<size_t> starts;  // offset of each entry

    // The header event that opens a crypto-agile log.
    static event_log crypto_agile(const std::vector<std::pair<uint16_t, uint16_t>>& algorithms) {
        event_log l;
        bytes id_event;
        const char sig[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ', 'E', 'v', 'e', 'n', 't', '0', '3', 0};
        id_event.insert(id_event.end(), sig, sig + 16);
        put32(id_event, 0);           // platformClass
        id_event.insert(id_event.end(), {0, 2, 0, 2});  // version 2.0, errata 0, uintnSize 2
        put32(id_event, static_cast<uint32_t>(algorithms.size()));
        for (auto [id, size] : algorithms) {
            put16(id_event, id);
            put16(id_event, size);
        }
        id_event.push_back(0);  // vendorInfoSize
        l.tcg12(0, EV_NO_ACTION, id_event);
        return l;
    }
    // A TCG 1.2 entry.
    void tcg12(uint32_t pcr, uint32_t type, const bytes& event, uint8_t digest_byte = 0) {
        starts.push_back(data.size());
        put32(data, pcr);
        put32(data, type);
        data.insert(data.end(), 20, digest_byte);
        put32(data, static_cast<uint32_t>(event.size()));
        data.insert(data.end(), event.begin(), event.end());
    }
    // A crypto-agile entry with one digest of each (algorithm, size).
    static bytes agile(uint32_t pcr, uint32_t type, const std::vector<std::pair<uint16_t, uint16_t>>& digests,
                       const bytes& event) {
        bytes b;
        put32(b, pcr);
        put32(b, type);
        put32(b, static_cast<uint32_t>(digests.size()));
        for (auto [id, size] : digests) {
            put16(b, id);
            b.insert(b.end(), size, static_cast<uint8_t>(id));
        }
        put32(b, static_cast<uint32_t>(event.size()));
        b.insert(b.end(), event.begin(), event.end());
        return b;
    }
    void add(const bytes& entry) {
        starts.push_back(data.size());
        data.insert(data.end(), entry.begin(), entry.end());
    }
};

const std::vector<std::pair<uint16_t, uint16_t>> both_banks = {{alg_sha1, 20}, {alg_sha256, 32}};

// What a measurement protocol was handed.
struct extend_call {
    uint64_t flags, data, length;
    bytes event;
};

// A TCG2 or confidential-computing measurement protocol as the TCG EFI
// protocol standard and UEFI define them: HashLogExtendEvent checks
// the event header (HeaderSize 14, HeaderVersion 1, Size covering the
// header, a PCR below 24 or a measurement register the platform has);
// the confidential protocol maps PCRs to registers as a TDX guest's
// firmware does (PCR 0 -> 0, 1 and 7 -> 1, 2..6 -> 2, 8..15 -> 3).
struct measurement_peer {
    fake_efi::firmware& fw;
    bool cc;
    std::string name;
    uint64_t interface = 0;
    std::vector<extend_call> extends;
    std::vector<uint32_t> formats_asked;
    std::vector<int> event_memory_types;
    // GetEventLog's answers by format: status, location, last entry.
    struct answer {
        EFI_STATUS status;
        uint64_t location, last;
    };
    std::optional<answer> log_format[3];

    measurement_peer(fake_efi::firmware& f, bool confidential) : fw(f), cc(confidential) {
        name = cc ? "Cc" : "Tcg2";
        std::vector<std::pair<std::string, fake_efi::service>> fns = {
            {"GetCapability", nullptr},
            {"GetEventLog", [this](fake_efi::args& a) { return get_event_log(a); }},
            {"HashLogExtendEvent", [this](fake_efi::args& a) { return hash_log_extend(a); }},
        };
        if (cc)
            fns.push_back({"MapPcrToMrIndex", [](fake_efi::args& a) -> EFI_STATUS {
                               a.natural();
                               const uint64_t pcr = a.natural();
                               auto* mr = a.ptr<uint32_t>();
                               if (!mr || pcr > 15) return EFI_INVALID_PARAMETER;
                               *mr = pcr == 0 ? 0 : (pcr == 1 || pcr == 7) ? 1 : pcr <= 6 ? 2 : 3;
                               return EFI_SUCCESS;
                           }});
        else
            for (const char* n : {"SubmitCommand", "GetActivePcrBanks", "SetActivePcrBanks", "GetResult"})
                fns.push_back({n, nullptr});
        interface = fw.make_interface(name, fns);
        fw.install_protocol(0, cc ? EFI_CC_MEASUREMENT_PROTOCOL_GUID : EFI_TCG2_PROTOCOL_GUID, interface);
    }

    EFI_STATUS get_event_log(fake_efi::args& a) {
        a.natural();
        const uint32_t format = static_cast<uint32_t>(a.natural());
        auto* location = a.ptr<uint64_t>();
        auto* last = a.ptr<uint64_t>();
        auto* truncated = a.ptr<uint8_t>();
        formats_asked.push_back(format);
        if (!location || !last || !truncated) return EFI_INVALID_PARAMETER;
        if (format > 2 || !log_format[format]) return EFI_INVALID_PARAMETER;
        // A failing answer still leaves its values behind: the outputs
        // mean nothing unless the call succeeds.
        const answer& ans = *log_format[format];
        *location = ans.location;  // EFI_PHYSICAL_ADDRESS: 64 bits in both widths
        *last = ans.last;
        *truncated = 0;
        return ans.status;
    }

    EFI_STATUS hash_log_extend(fake_efi::args& a) {
        a.natural();
        extend_call c;
        c.flags = a.u64();
        c.data = a.u64();
        c.length = a.u64();
        auto* event = a.ptr<uint8_t>();
        if (!event) return EFI_INVALID_PARAMETER;
        uint32_t size, header_size, index;
        uint16_t version;
        memcpy(&size, event, 4);
        memcpy(&header_size, event + 4, 4);
        memcpy(&version, event + 8, 2);
        memcpy(&index, event + 10, 4);
        c.event.assign(event, event + size);
        event_memory_types.push_back(fw.memory_type_at(reinterpret_cast<uint64_t>(event)));
        extends.push_back(c);
        if (header_size != 14 || version != 1 || size < 4 + header_size) return EFI_INVALID_PARAMETER;
        if (index > (cc ? 3u : 23u)) return EFI_INVALID_PARAMETER;
        return EFI_SUCCESS;
    }

    // Places `log` in firmware memory and answers GetEventLog(format) with
    // it; `last` is the index of the entry reported last (-1: address 0).
    uint64_t offer_log(uint32_t format, const event_log& log, int last) {
        auto* mem = static_cast<uint8_t*>(fw.alloc_low(log.data.size() + 64));
        memcpy(mem, log.data.data(), log.data.size());
        const uint64_t loc = reinterpret_cast<uint64_t>(mem);
        log_format[format] = answer{EFI_SUCCESS, loc, last < 0 ? 0 : loc + log.starts.at(last)};
        return loc;
    }
};

// A final-events table of `entries` in firmware memory, installed under
// `guid`; NumberOfEvents is `count` (default: the entries' number).
uint64_t install_final_events(fake_efi::firmware& fw, const EFI_GUID& guid, const std::vector<bytes>& entries,
                              std::optional<uint64_t> count = {}) {
    // Large tables go to the allocatable pages, small ones to the
    // firmware's own region.
    bytes t;
    put32(t, 1);
    put32(t, 0);
    const uint64_t n = count.value_or(entries.size());
    put32(t, static_cast<uint32_t>(n));
    put32(t, static_cast<uint32_t>(n >> 32));
    for (const auto& e : entries) t.insert(t.end(), e.begin(), e.end());
    t.insert(t.end(), 256, 0);
    uint8_t* mem;
    if (t.size() < (1u << 20)) {
        mem = static_cast<uint8_t*>(fw.alloc_low(t.size()));
    } else {
        uint64_t addr = 0;
        if (EFI_ERROR(alloc_pages_below(t.size(), &addr, ~0ull))) throw std::runtime_error("no room for the table");
        mem = reinterpret_cast<uint8_t*>(addr);
    }
    memcpy(mem, t.data(), t.size());
    fw.install_config_table(guid, reinterpret_cast<uint64_t>(mem));
    return reinterpret_cast<uint64_t>(mem);
}

class measurement : public on_firmware {
protected:
    void SetUp() override {
        on_firmware::SetUp();
        fw->poison_pool = true;  // firmware pool memory is not zeroed
        stub_log_level = 5;
        payload = static_cast<uint8_t*>(fw->alloc_low(4096));
        for (int i = 0; i < 4096; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    }
    uint64_t data() const { return reinterpret_cast<uint64_t>(payload); }
    // A new firmware for the next case of a table.
    void fresh() {
        TearDown();
        SetUp();
    }

    // The installed event-log table: header fields and the copied log.
    struct table_view {
        uint32_t log_bytes, final_bytes;
        uint8_t format;
        bytes log;
        int memory_type;
    };
    std::optional<table_view> table() const {
        const uint64_t t = fw->config_table(event_log_table_guid);
        if (!t) return std::nullopt;
        auto* p = reinterpret_cast<const uint8_t*>(t);
        table_view v;
        memcpy(&v.log_bytes, p, 4);
        memcpy(&v.final_bytes, p + 4, 4);
        v.format = p[8];
        v.log.assign(p + 9, p + 9 + v.log_bytes);
        v.memory_type = fw->memory_type_at(t);
        return v;
    }

    // A crypto-agile log: header event (SHA-1, SHA-256) and three events.
    event_log agile_log() {
        event_log l = event_log::crypto_agile(both_banks);
        l.add(event_log::agile(0, 8, both_banks, {1, 2, 3}));
        l.add(event_log::agile(7, 0x80000001, both_banks, bytes(40, 0x55)));
        l.add(event_log::agile(4, 0x80000003, both_banks, bytes(7, 0x66)));
        return l;
    }

    uint8_t* payload = nullptr;
};
ON_BOTH_WIDTHS(measurement);

// The exact bytes of a tagged event.
bytes golden_event(uint32_t index, uint32_t tag, const std::string& text) {
    bytes b;
    const uint32_t len = static_cast<uint32_t>(text.size() + 1);
    put32(b, 26 + len);
    put32(b, 14);
    put16(b, 1);
    put32(b, index);
    put32(b, 6);
    put32(b, tag);
    put32(b, len);
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

TEST_P(measurement, tcg2_events_byte_for_byte) {
    measurement_peer tcg(*fw, false);
    ASSERT_EQ(log_tagged_measurement(data(), 1000, measured_event_initrd), EFI_SUCCESS);
    ASSERT_EQ(log_tagged_measurement(data() + 16, 77, measured_event_load_options), EFI_SUCCESS);
    ASSERT_EQ(tcg.extends.size(), 2u);
    EXPECT_EQ(tcg.extends[0].event, golden_event(9, 0x8F3B22EC, "Quvix initrd"));
    EXPECT_EQ(tcg.extends[0].event.size(), 39u);
    EXPECT_EQ(tcg.extends[1].event, golden_event(9, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions"));
    EXPECT_EQ(tcg.extends[1].event.size(), 52u);
    EXPECT_EQ(tcg.extends[0].flags, 0u);
    EXPECT_EQ(tcg.extends[0].data, data());
    EXPECT_EQ(tcg.extends[0].length, 1000u);
    EXPECT_EQ(tcg.extends[1].data, data() + 16);
    EXPECT_EQ(tcg.extends[1].length, 77u);
    // The event lives in loader-data pool memory of exactly its size and
    // is freed afterwards.
    EXPECT_EQ(tcg.event_memory_types[0], static_cast<int>(EfiLoaderData));
    EXPECT_EQ(fw->last_call("AllocatePool")->raw[1], 52u);
    EXPECT_EQ(fw->pools_outstanding(), 0u);
    EXPECT_EQ(fw->console_text(), "");
}

TEST_P(measurement, extend_call_argument_positions) {
    // 64-bit: This, Flags, DataToHash, DataToHashLen, Event.  32-bit: the
    // three UINT64 take two positions each, all eight positions in use.
    measurement_peer tcg(*fw, false);
    const uint64_t len = 0x12345;
    ASSERT_EQ(log_tagged_measurement(data(), len, measured_event_initrd), EFI_SUCCESS);
    const auto* c = fw->last_call("Tcg2.HashLogExtendEvent");
    ASSERT_NE(c, nullptr);
    if (w64()) {
        const std::vector<uint64_t> want = {tcg.interface, 0, data(), len, c->raw[4]};
        EXPECT_EQ(std::vector<uint64_t>(c->raw.begin(), c->raw.begin() + 5), want);
        EXPECT_NE(c->raw[4], 0u);
    } else {
        const std::vector<uint64_t> want = {tcg.interface & 0xffffffff, 0, 0, data() & 0xffffffff, data() >> 32,
                                            len, 0, c->raw[7]};
        EXPECT_EQ(c->raw, want);
        EXPECT_NE(c->raw[7], 0u);
    }
}

TEST_P(measurement, confidential_protocol_measures_into_the_register_of_pcr9) {
    measurement_peer cc(*fw, true);
    ASSERT_EQ(log_tagged_measurement(data(), 300, measured_event_initrd), EFI_SUCCESS);
    ASSERT_EQ(log_tagged_measurement(data(), 20, measured_event_load_options), EFI_SUCCESS);
    ASSERT_EQ(cc.extends.size(), 2u);
    // PCR 9 is register 3 on this platform.
    EXPECT_EQ(cc.extends[0].event, golden_event(3, 0x8F3B22EC, "Quvix initrd"));
    EXPECT_EQ(cc.extends[1].event, golden_event(3, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions"));
    const auto* map = fw->last_call("Cc.MapPcrToMrIndex");
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->raw[1], 9u);
    EXPECT_EQ(cc.extends[0].flags, 0u);
    EXPECT_EQ(cc.extends[0].data, data());
    EXPECT_EQ(cc.extends[0].length, 300u);
    EXPECT_EQ(fw->pools_outstanding(), 0u);
}

TEST_P(measurement, tcg2_is_preferred_for_measurement_and_log) {
    measurement_peer cc(*fw, true);
    measurement_peer tcg(*fw, false);
    event_log l = agile_log();
    tcg.offer_log(2, l, 3);
    cc.offer_log(2, l, 1);
    ASSERT_EQ(log_tagged_measurement(data(), 10, measured_event_initrd), EFI_SUCCESS);
    save_event_log();
    EXPECT_EQ(tcg.extends.size(), 1u);
    EXPECT_TRUE(cc.extends.empty());
    EXPECT_TRUE(cc.formats_asked.empty());
    EXPECT_EQ(fw->call_count("Cc.MapPcrToMrIndex"), 0u);
    ASSERT_TRUE(table());
    EXPECT_EQ(table()->log, l.data);
}

TEST_P(measurement, nothing_without_a_measurement_protocol) {
    EXPECT_EQ(log_tagged_measurement(data(), 10, measured_event_initrd), EFI_UNSUPPORTED);
    save_event_log();
    EXPECT_FALSE(table());
    EXPECT_EQ(fw->console_text(), "");
    EXPECT_EQ(fw->call_count("AllocatePool"), 0u);
}

TEST_P(measurement, failed_measurement_warns_returns_the_status_and_frees_the_event) {
    struct {
        bool cc;
        const char* service;
        EFI_STATUS status;
        uint32_t row;
        const char* text;
    } cases[] = {
        {false, "Tcg2.HashLogExtendEvent", EFI_DEVICE_ERROR, 1,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000007\r\n"},
        {false, "AllocatePool", EFI_OUT_OF_RESOURCES, 0,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000009\r\n"},
        {true, "Cc.MapPcrToMrIndex", EFI_INVALID_PARAMETER, 1,
         "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000002\r\n"},
        {true, "Cc.HashLogExtendEvent", EFI_VOLUME_FULL, 0,
         "EFI stub: WARNING: Failed to measure data for event 0: 0x800000000000000b\r\n"},
    };
    for (const auto& c : cases) {
        fresh();
        measurement_peer peer(*fw, c.cc);
        fw->fail_service(c.service, c.status);
        EXPECT_EQ(log_tagged_measurement(data(), 10, c.row), c.status) << c.service;
        EXPECT_EQ(fw->console_text(), c.text) << c.service;
        EXPECT_EQ(fw->pools_outstanding(), 0u) << c.service;
        if (std::string(c.service) == "Cc.MapPcrToMrIndex") EXPECT_EQ(fw->call_count("AllocatePool"), 0u);
    }
    fresh();
    measurement_peer tcg(*fw, false);
    EXPECT_EQ(log_tagged_measurement(data(), 10, 2), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(tcg.extends.empty());
}

TEST_P(measurement, crypto_agile_log_with_final_events) {
    measurement_peer tcg(*fw, false);
    event_log l = agile_log();
    tcg.offer_log(2, l, 3);
    const bytes f1 = event_log::agile(9, 6, both_banks, bytes(13, 1));
    const bytes f2 = event_log::agile(9, 6, {{alg_sha256, 32}, {alg_sha1, 20}}, bytes(26, 2));
    // Not listed by the log's header event: the sum ends before it.
    const bytes f3 = event_log::agile(9, 6, {{alg_sha1, 20}, {0x000c, 48}}, bytes(5, 3));
    install_final_events(*fw, EFI_TCG2_FINAL_EVENTS_TABLE_GUID, {f1, f2, f3, f1});
    save_event_log();
    auto t = table();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->format, 2);
    EXPECT_EQ(t->log_bytes, l.data.size());
    EXPECT_EQ(t->log, l.data);
    EXPECT_EQ(t->final_bytes, f1.size() + f2.size());
    EXPECT_EQ(t->memory_type, static_cast<int>(EfiACPIReclaimMemory));
    // log + 12 bytes, zero-filled past the log.
    EXPECT_EQ(fw->last_call("AllocatePool")->raw[1], l.data.size() + 12);
    const auto* end = reinterpret_cast<const uint8_t*>(fw->config_table(event_log_table_guid)) + 9 + l.data.size();
    EXPECT_EQ(bytes(end, end + 3), bytes(3, 0));
    EXPECT_EQ(tcg.formats_asked, (std::vector<uint32_t>{2}));
    EXPECT_EQ(fw->console_text(), "");
}

TEST_P(measurement, final_events_count_is_taken_as_signed_low_half) {
    const bytes f1 = event_log::agile(9, 6, both_banks, bytes(13, 1));
    struct {
        uint64_t count;
        size_t want_entries;
    } cases[] = {{0, 0}, {1, 1}, {0x100000002ull, 2}, {0x80000000ull, 0}};
    for (auto c : cases) {
        fresh();
        measurement_peer tcg(*fw, false);
        tcg.offer_log(2, agile_log(), 3);
        install_final_events(*fw, EFI_TCG2_FINAL_EVENTS_TABLE_GUID, {f1, f1, f1}, c.count);
        save_event_log();
        ASSERT_TRUE(table());
        EXPECT_EQ(table()->final_bytes, c.want_entries * f1.size()) << std::hex << c.count;
    }
}

TEST_P(measurement, confidential_log_uses_its_own_final_events_table) {
    measurement_peer cc(*fw, true);
    event_log l = agile_log();
    cc.offer_log(2, l, 2);
    const bytes f = event_log::agile(3, 6, both_banks, bytes(39, 1));
    install_final_events(*fw, EFI_TCG2_FINAL_EVENTS_TABLE_GUID, {f, f});
    install_final_events(*fw, EFI_CC_FINAL_EVENTS_TABLE_GUID, {f});
    save_event_log();
    auto t = table();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->format, 2);
    // The log up to and including its third entry.
    EXPECT_EQ(t->log_bytes, l.starts[3]);
    EXPECT_EQ(t->log, bytes(l.data.begin(), l.data.begin() + l.starts[3]));
    EXPECT_EQ(t->final_bytes, f.size());
}

TEST_P(measurement, tcg_1_2_log_when_no_crypto_agile_log) {
    event_log l;
    l.tcg12(0, 8, {1, 2, 3, 4}, 0xaa);
    l.tcg12(4, 0x80000003, bytes(50, 7), 0xbb);
    l.tcg12(9, 6, bytes(9, 8), 0xcc);
    for (int no_agile = 0; no_agile < 2; ++no_agile) {
        fresh();
        measurement_peer tcg(*fw, false);
        if (no_agile == 0) {
            // The failed call leaves a valid-looking log behind: not used.
            tcg.offer_log(2, agile_log(), 3);
            tcg.log_format[2]->status = EFI_INVALID_PARAMETER;
        } else
            tcg.log_format[2] = measurement_peer::answer{EFI_SUCCESS, 0, 0};  // success, no log
        tcg.offer_log(1, l, 2);
        install_final_events(*fw, EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                             {event_log::agile(9, 6, both_banks, bytes(3, 1))});
        save_event_log();
        auto t = table();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->format, 1);
        EXPECT_EQ(t->log, l.data);
        EXPECT_EQ(t->final_bytes, 0u);
        EXPECT_EQ(tcg.formats_asked, (std::vector<uint32_t>{2, 1}));
    }
}

TEST_P(measurement, no_table_when_the_firmware_gives_no_log) {
    struct {
        bool cc;
        std::optional<measurement_peer::answer> agile, tcg12;
    } cases[] = {
        {false, measurement_peer::answer{EFI_UNSUPPORTED, 0, 0}, measurement_peer::answer{EFI_UNSUPPORTED, 0, 0}},
        {false, measurement_peer::answer{EFI_SUCCESS, 0, 0}, measurement_peer::answer{EFI_SUCCESS, 0, 0}},
        {true, measurement_peer::answer{EFI_UNSUPPORTED, 0, 0}, {}},
        {true, measurement_peer::answer{EFI_SUCCESS, 0, 0}, {}},
    };
    for (const auto& c : cases) {
        fresh();
        measurement_peer peer(*fw, c.cc);
        peer.log_format[2] = c.agile;
        peer.log_format[1] = c.tcg12;
        // Failed calls that leave a log behind.
        if (c.tcg12 && EFI_ERROR(c.tcg12->status)) {
            event_log l;
            l.tcg12(0, 8, {1, 2});
            peer.offer_log(1, l, 0);
            peer.log_format[1]->status = c.tcg12->status;
        }
        if (c.cc && EFI_ERROR(c.agile->status)) {
            peer.offer_log(2, agile_log(), 3);
            peer.log_format[2]->status = c.agile->status;
        }
        save_event_log();
        EXPECT_FALSE(table());
        EXPECT_EQ(fw->pools_outstanding(), 0u);
        EXPECT_EQ(fw->console_text(), "");
        // The confidential protocol has no TCG 1.2 log to fall back to.
        EXPECT_EQ(peer.formats_asked.size(), c.cc ? 1u : 2u);
    }
}

TEST_P(measurement, empty_log_gives_an_empty_table) {
    measurement_peer tcg(*fw, false);
    tcg.offer_log(2, agile_log(), -1);
    save_event_log();
    auto t = table();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->log_bytes, 0u);
    EXPECT_EQ(t->format, 2);
}

TEST_P(measurement, log_of_the_spec_id_event_alone) {
    // The last entry is the log's header event itself, in TCG 1.2 form: it is
    // copied whole, and the final-events entries it describes are summed.
    const bytes f = event_log::agile(9, 6, both_banks, bytes(13, 1));
    for (bool valid : {true, false}) {
        fresh();
        measurement_peer tcg(*fw, false);
        event_log l = event_log::crypto_agile(both_banks);
        if (!valid) l.data[32] = 's';
        tcg.offer_log(2, l, 0);
        install_final_events(*fw, EFI_TCG2_FINAL_EVENTS_TABLE_GUID, {f});
        save_event_log();
        auto t = table();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->format, 2);
        // Not a valid header event: left out like any entry that cannot
        // be sized.
        EXPECT_EQ(t->log, valid ? l.data : bytes{});
        EXPECT_EQ(t->final_bytes, valid ? f.size() : 0u);
    }
}

TEST_P(measurement, allocation_and_installation_failures) {
    {
        measurement_peer tcg(*fw, false);
        tcg.offer_log(2, agile_log(), 3);
        fw->fail_service("AllocatePool", EFI_OUT_OF_RESOURCES);
        save_event_log();
        EXPECT_FALSE(table());
        EXPECT_EQ(fw->console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
    }
    fresh();
    measurement_peer tcg(*fw, false);
    tcg.offer_log(2, agile_log(), 3);
    fw->fail_service("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    save_event_log();
    EXPECT_FALSE(table());
    EXPECT_EQ(fw->pools_outstanding(), 0u);
    EXPECT_EQ(fw->console_text(), "");
}

// --- the crypto-agile entry size and the caps ------------------------------------

bytes spec_id_with(const std::vector<std::pair<uint16_t, uint16_t>>& algs) {
    return event_log::crypto_agile(algs).data;
}

TEST(crypto_agile_entry, sizes_and_refusals) {
    const bytes log = spec_id_with(both_banks);
    const bytes good = event_log::agile(9, 6, both_banks, bytes(10, 1));
    EXPECT_EQ(crypto_agile_entry_size(log.data(), good.data()), good.size());
    // Digests in another order than the list are fine.
    const bytes swapped = event_log::agile(9, 6, {{alg_sha256, 32}, {alg_sha1, 20}}, {});
    EXPECT_EQ(crypto_agile_entry_size(log.data(), swapped.data()), swapped.size());
    // Type and size 0: an empty slot, not an entry.  Type 0 with data is one.
    EXPECT_EQ(crypto_agile_entry_size(log.data(), event_log::agile(0, 0, both_banks, {}).data()), 0u);
    const bytes type0 = event_log::agile(0, 0, both_banks, {5});
    EXPECT_EQ(crypto_agile_entry_size(log.data(), type0.data()), type0.size());
    EXPECT_EQ(crypto_agile_entry_size(log.data(), event_log::agile(9, 0, both_banks, {}).data()), 0u);
    const bytes pcr0 = event_log::agile(0, 6, both_banks, {});
    EXPECT_EQ(crypto_agile_entry_size(log.data(), pcr0.data()), pcr0.size());
    // A digest count that is not the header event's, even when the
    // digests themselves would walk.
    EXPECT_EQ(crypto_agile_entry_size(log.data(), event_log::agile(9, 6, {{alg_sha1, 20}}, {}).data()), 0u);
    for (uint8_t count : {1, 3}) {
        bytes miscounted = good;
        miscounted[8] = count;
        EXPECT_EQ(crypto_agile_entry_size(log.data(), miscounted.data()), 0u) << int(count);
    }
    // An algorithm the log's header event does not list, whatever its digest
    // bytes (here zeros that would read as an empty event).
    EXPECT_EQ(
        crypto_agile_entry_size(log.data(), event_log::agile(9, 6, {{alg_sha1, 20}, {0x000d, 64}}, {}).data()), 0u);
    EXPECT_EQ(
        crypto_agile_entry_size(log.data(), event_log::agile(9, 6, {{alg_sha1, 20}, {0x0000, 32}}, {}).data()), 0u);
    // The first matching pair of the list gives the digest size.
    const bytes dup = spec_id_with({{alg_sha1, 20}, {alg_sha1, 32}});
    const bytes e = event_log::agile(9, 6, {{alg_sha1, 20}, {alg_sha1, 20}}, {9});
    EXPECT_EQ(crypto_agile_entry_size(dup.data(), e.data()), e.size());
}

TEST(crypto_agile_entry, spec_id_event_must_be_valid) {
    const bytes entry = event_log::agile(9, 6, both_banks, bytes(10, 1));
    auto damaged = [&](size_t offset, uint8_t value) {
        bytes log = spec_id_with(both_banks);
        log[offset] = value;
        return crypto_agile_entry_size(log.data(), entry.data());
    };
    EXPECT_EQ(damaged(0, 1), 0u);      // PCRIndex 0
    EXPECT_EQ(damaged(4, 4), 0u);      // EV_NO_ACTION
    EXPECT_EQ(damaged(8, 1), 0u);      // digest all zero
    EXPECT_EQ(damaged(27, 1), 0u);
    EXPECT_EQ(damaged(32, 's'), 0u);   // signature
    EXPECT_EQ(damaged(47, 'x'), 0u);   // its NUL
    EXPECT_EQ(damaged(56, 0), 0u);     // numberOfAlgorithms 0
    const bytes none = spec_id_with({});
    EXPECT_EQ(crypto_agile_entry_size(none.data(), event_log::agile(9, 6, {}, {1}).data()), 0u);
    EXPECT_EQ(damaged(56, 2), entry.size());
}

TEST(crypto_agile_entry, caps) {
    // Up to 16 algorithms are taken; 17 are not.
    std::vector<std::pair<uint16_t, uint16_t>> many;
    for (uint16_t i = 0; i < 17; ++i) many.push_back({static_cast<uint16_t>(0x100 + i), 1});
    const bytes log17 = spec_id_with(many);
    const bytes e17 = event_log::agile(9, 6, many, {});
    EXPECT_EQ(crypto_agile_entry_size(log17.data(), e17.data()), 0u);
    many.pop_back();
    const bytes log16 = spec_id_with(many);
    const bytes e16 = event_log::agile(9, 6, many, {});
    EXPECT_EQ(crypto_agile_entry_size(log16.data(), e16.data()), e16.size());

    // A huge numberOfAlgorithms whose list would run past the header event.
    bytes big = spec_id_with(both_banks);
    big[56] = 0xff;
    big[57] = 0xff;
    big[58] = 0xff;
    big[59] = 0x7f;
    EXPECT_EQ(crypto_agile_entry_size(big.data(), event_log::agile(9, 6, both_banks, {}).data()), 0u);
    // The list must fit in the header event's data.
    bytes short_spec = spec_id_with(both_banks);
    short_spec[28] = 28 + 4;  // room for one pair, two claimed
    EXPECT_EQ(crypto_agile_entry_size(short_spec.data(), event_log::agile(9, 6, both_banks, {}).data()), 0u);

    // Digests of more than 64 bytes.
    const bytes wide = spec_id_with({{alg_sha1, 20}, {0x0077, 65}});
    EXPECT_EQ(crypto_agile_entry_size(wide.data(), event_log::agile(9, 6, {{alg_sha1, 20}, {0x0077, 65}}, {}).data()),
              0u);
    const bytes w64 = spec_id_with({{alg_sha1, 20}, {0x000d, 64}});
    const bytes e64 = event_log::agile(9, 6, {{alg_sha1, 20}, {0x000d, 64}}, {});
    EXPECT_EQ(crypto_agile_entry_size(w64.data(), e64.data()), e64.size());

    // An EventSize beyond the log cap.
    const bytes log = spec_id_with(both_banks);
    bytes huge = event_log::agile(9, 6, both_banks, {});
    const uint32_t too_big = event_log_max_bytes + 1;
    memcpy(huge.data() + huge.size() - 4, &too_big, 4);
    EXPECT_EQ(crypto_agile_entry_size(log.data(), huge.data()), 0u);
}

TEST_P(measurement, log_caps) {
    // A last entry that cannot be sized (EventSize past the cap) is left
    // out, in either format.
    {
        measurement_peer tcg(*fw, false);
        event_log l = agile_log();
        const uint32_t too_big = 0xfffffff0;
        memcpy(l.data.data() + l.data.size() - 7 - 4, &too_big, 4);
        tcg.offer_log(2, l, 3);
        save_event_log();
        ASSERT_TRUE(table());
        EXPECT_EQ(table()->log_bytes, l.starts[3]);
    }
    fresh();
    {
        measurement_peer tcg(*fw, false);
        event_log l;
        l.tcg12(0, 8, {1});
        l.tcg12(0, 8, {2, 3});
        const uint32_t too_big = 0x7fffffff;
        memcpy(l.data.data() + l.starts[1] + 28, &too_big, 4);
        tcg.log_format[2] = measurement_peer::answer{EFI_UNSUPPORTED, 0, 0};
        tcg.offer_log(1, l, 1);
        save_event_log();
        ASSERT_TRUE(table());
        EXPECT_EQ(table()->log_bytes, l.starts[1]);
    }
    // A last entry before the log, or one so far past it that the copy
    // would pass the cap: no table, and neither the log nor the entry is
    // read (both lie in memory that cannot be read).
    const size_t reserve = event_log_max_bytes + 2 * 4096;
    void* guard = mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(guard, MAP_FAILED);
    const uint64_t base = reinterpret_cast<uint64_t>(guard);
    struct {
        uint64_t location, last;
    } unread[] = {
        {base + 4096, base},                                  // before the log
        {base, base + event_log_max_bytes + 4096},            // past the cap
        {0xffffffffffff0000ull, 0x1000},                      // before, within the cap once wrapped
    };
    for (auto c : unread) {
        fresh();
        measurement_peer tcg(*fw, false);
        tcg.log_format[2] = measurement_peer::answer{EFI_SUCCESS, c.location, c.last};
        save_event_log();
        EXPECT_FALSE(table()) << std::hex << c.location << " " << c.last;
        EXPECT_EQ(fw->call_count("AllocatePool"), 0u);
    }
    munmap(guard, reserve);

    // A last entry inside the cap whose size takes the copy past it: no
    // table.
    fresh();
    {
        measurement_peer tcg(*fw, false);
        uint64_t mem = 0;
        ASSERT_EQ(alloc_pages_below(event_log_max_bytes + 4096, &mem, ~0ull), EFI_SUCCESS);
        auto* entry = reinterpret_cast<uint8_t*>(mem + event_log_max_bytes - 64);
        memset(entry, 0, 32);
        const uint32_t event_size = 100;
        memcpy(entry + 28, &event_size, 4);
        tcg.log_format[2] = measurement_peer::answer{EFI_UNSUPPORTED, 0, 0};
        tcg.log_format[1] = measurement_peer::answer{EFI_SUCCESS, mem, reinterpret_cast<uint64_t>(entry)};
        save_event_log();
        EXPECT_FALSE(table());
        EXPECT_EQ(fw->call_count("AllocatePool"), 0u);
    }
}

TEST_P(measurement, final_events_sum_stops_at_the_cap) {
    measurement_peer tcg(*fw, false);
    tcg.offer_log(2, agile_log(), 3);
    // Entries of 6 MiB: two fit under 16 MiB, the third does not.
    const bytes big = event_log::agile(9, 6, both_banks, bytes(6u << 20, 0));
    install_final_events(*fw, EFI_TCG2_FINAL_EVENTS_TABLE_GUID, {big, big, big});
    save_event_log();
    ASSERT_TRUE(table());
    EXPECT_EQ(table()->final_bytes, 2 * big.size());
}

}  // namespace
