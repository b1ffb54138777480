// The event-log copy for the kernel against measurement protocols (TCG2 or
// the confidential-computing one) whose logs,
// last-entry addresses, entry sizes, header events and final-events tables
// lie.
//
// The log sits in an allocation that ends where the firmware's answer says
// the copy ends (or where the reads that size the last entry end, when no
// copy is due); the final-events table is followed by a few zero bytes and
// then memory the address sanitizer refuses.  So a read beyond what the
// firmware described is caught.
//
// Oracle, from the TCG log formats: a table is installed exactly when the
// firmware gave a log whose length can be told within the reader's bounds
// (a last entry that lies before the log or too far past it gives none);
// its format is the one the log was given in, its length the bytes up to
// the last entry plus that entry's size (TCG 1.2: 32 + EventSize;
// crypto-agile: sized from the header event's algorithm list, left out when
// it cannot be sized), the copy is the log's first bytes, and the
// final-events size is the sum over the table's sizable entries, at most
// NumberOfEvents of them (0 for a TCG 1.2 log).
// fuzz-uses: host-code
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "efi_base/fw_call.h"
#include "efi_base/stub_console.h"
#include "efi_base/stub_options.h"
#include "efi_services/measurement.h"
#include "efi_tcg.h"
#include "fake_efi.h"
#include "fuzz_common.h"


namespace {

using bytes = std::vector<uint8_t>;
constexpr uint64_t cap = event_log_max_bytes;

void put32(bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

struct algorithm {
    uint16_t id, size;
};

// --- the rules ------------------------------------------------------------------

// The header event's algorithm list, or empty when it is no valid header
// event (or lists more algorithms than the reader accepts, or more than its
// data holds).
std::vector<algorithm> header_algorithms(const uint8_t* log) {
    static const char signature[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ', 'E', 'v', 'e', 'n', 't', '0', '3', 0};
    std::vector<algorithm> none;
    if (fuzz::get<uint32_t>(log) != 0 || fuzz::get<uint32_t>(log + 4) != EV_NO_ACTION) return none;
    for (int i = 8; i < 28; ++i)
        if (log[i]) return none;
    if (memcmp(log + 32, signature, 16) != 0) return none;
    const uint32_t n = fuzz::get<uint32_t>(log + 56);
    if (n == 0 || n > event_log_max_algorithms) return none;
    if (fuzz::get<uint32_t>(log + 28) < 28 + 4 * n) return none;
    std::vector<algorithm> list;
    for (uint32_t k = 0; k < n; ++k) list.push_back({fuzz::get<uint16_t>(log + 60 + 4 * k), fuzz::get<uint16_t>(log + 62 + 4 * k)});
    return list;
}

// Bytes of a crypto-agile entry, 0 when it cannot be sized.
uint64_t agile_size(const uint8_t* log, const uint8_t* entry) {
    const std::vector<algorithm> algs = header_algorithms(log);
    if (algs.empty() || fuzz::get<uint32_t>(entry + 8) != algs.size()) return 0;
    uint64_t off = 12;
    for (size_t d = 0; d < algs.size(); ++d) {
        const uint16_t id = fuzz::get<uint16_t>(entry + off);
        const algorithm* a = nullptr;
        for (const algorithm& x : algs)
            if (x.id == id) {
                a = &x;
                break;
            }
        if (!a || a->size > event_log_max_digest_bytes) return 0;
        off += 2 + a->size;
    }
    const uint32_t type = fuzz::get<uint32_t>(entry + 4), size = fuzz::get<uint32_t>(entry + off);
    if ((type == 0 && size == 0) || size > cap) return 0;
    return off + 4 + size;
}

uint64_t tcg12_size(const uint8_t* entry) {
    const uint32_t size = fuzz::get<uint32_t>(entry + 28);
    return size > cap ? 0 : 32 + uint64_t(size);
}

// --- the firmware's log -------------------------------------------------------------

struct log_image {
    bytes data;
    std::vector<size_t> starts;
    std::vector<algorithm> algs;  // as written in the header event
};

// A crypto-agile entry; with may_lie, its EventSize may claim more than its
// data (or more than the reader accepts).
bytes agile_entry(FuzzedDataProvider& in, const std::vector<algorithm>& algs, bool may_lie) {
    bytes b;
    put32(b, in.ConsumeIntegralInRange<uint32_t>(0, 24));
    put32(b, in.ConsumeIntegralInRange<int>(0, 7) ? in.ConsumeIntegralInRange<uint32_t>(1, 0x80000010) : 0);
    const bool lie_count = in.ConsumeIntegralInRange<int>(0, 9) == 0;
    put32(b, lie_count ? in.ConsumeIntegralInRange<uint32_t>(0, 20) : static_cast<uint32_t>(algs.size()));
    for (size_t d = 0; d < algs.size(); ++d) {
        // Digests in any order, now and then one the header does not list.
        const algorithm a = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? algorithm{0x7777, 20}
                                                                      : algs[in.ConsumeIntegralInRange<size_t>(0, algs.size() - 1)];
        put16(b, a.id);
        b.insert(b.end(), a.size, static_cast<uint8_t>(a.id));
    }
    const uint32_t data = in.ConsumeIntegralInRange<uint32_t>(0, 64);
    uint32_t claimed = data;
    switch (may_lie ? in.ConsumeIntegralInRange<int>(0, 11) : 11) {
        case 0: claimed = data + in.ConsumeIntegralInRange<uint32_t>(1, 0x10000); break;  // past its data
        case 1: claimed = static_cast<uint32_t>(cap + in.ConsumeIntegralInRange<uint32_t>(1, 0x1000)); break;
        case 2: claimed = 0; break;
        default: break;
    }
    put32(b, claimed);
    b.insert(b.end(), data, 0x5e);
    return b;
}

log_image make_log(FuzzedDataProvider& in, uint32_t format) {
    log_image l;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        // The header event, whole or damaged in one of its fields.
        const uint32_t n = in.ConsumeIntegralInRange<int>(0, 15) ? in.ConsumeIntegralInRange<uint32_t>(1, 4)
                                                                : in.ConsumeIntegralInRange<uint32_t>(0, 20);
        const uint16_t ids[] = {0x0004, 0x000b, 0x000c, 0x000d, 0x0012};
        const uint16_t sizes[] = {20, 32, 48, 64, 32};
        // An algorithm listed twice has one size: the final-events table has
        // no length of its own, so its walk can only be bounded by entries
        // that agree with the list.
        uint16_t size_of[5];
        for (int k = 0; k < 5; ++k)
            size_of[k] = in.ConsumeIntegralInRange<int>(0, 15) ? sizes[k] : in.ConsumeIntegralInRange<uint16_t>(0, 100);
        for (uint32_t k = 0; k < n && k < 20; ++k) {
            const int pick = in.ConsumeIntegralInRange<int>(0, 4);
            l.algs.push_back({ids[pick], size_of[pick]});
        }
        bytes ev = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ', 'E', 'v', 'e', 'n', 't', '0', '3', 0};
        put32(ev, 0);
        ev.insert(ev.end(), {0, 2, 0, 2});
        put32(ev, n);
        for (const algorithm& a : l.algs) {
            put16(ev, a.id);
            put16(ev, a.size);
        }
        ev.push_back(0);
        const int damage = in.ConsumeIntegralInRange<int>(0, 15);
        put32(l.data, damage == 1 ? 1 : 0);
        put32(l.data, damage == 2 ? 4 : EV_NO_ACTION);
        l.data.insert(l.data.end(), 20, damage == 3 ? 1 : 0);
        put32(l.data, damage == 4 ? in.ConsumeIntegralInRange<uint32_t>(0, 40) : static_cast<uint32_t>(ev.size()));
        if (damage == 5) ev[3] = 'x';
        l.starts.push_back(0);
        l.data.insert(l.data.end(), ev.begin(), ev.end());
    }
    const int entries = in.ConsumeIntegralInRange<int>(0, 6);
    for (int i = 0; i < entries; ++i) {
        l.starts.push_back(l.data.size());
        bytes e;
        if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
            e = agile_entry(in, l.algs, true);
        } else {
            put32(e, in.ConsumeIntegralInRange<uint32_t>(0, 24));
            put32(e, in.ConsumeIntegral<uint32_t>());
            e.insert(e.end(), 20, 0x11);
            const uint32_t data = in.ConsumeIntegralInRange<uint32_t>(0, 64);
            const int lie = in.ConsumeIntegralInRange<int>(0, 9);
            put32(e, lie == 0 ? data + in.ConsumeIntegralInRange<uint32_t>(1, 0x10000)
                     : lie == 1 ? static_cast<uint32_t>(cap - 31 + in.ConsumeIntegralInRange<uint32_t>(0, 64))
                                : data);
            e.insert(e.end(), data, 0x22);
        }
        l.data.insert(l.data.end(), e.begin(), e.end());
    }
    return l;
}

struct answer {
    EFI_STATUS status;
    uint64_t location, last;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool cc = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    // 64-bit firmware only: the 32-bit fake tells its pointers apart by
    // their low halves, which the sanitizer's own low mappings make
    // ambiguous.  The copy's rules do not depend on the width.
    fake_efi::firmware fw(fake_efi::width::fw64);
    fake_efi::attach_stub(fw);
    fw.poison_pool = true;
    stub_log_level = 0;  // nothing is printed

    // The log, in the format the firmware keeps.
    const bool agile = cc || in.ConsumeBool();
    const uint32_t format = agile ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    const log_image log = make_log(in, format);

    // Where the firmware says the last entry is: at an entry, at none, or
    // somewhere it cannot be.
    int64_t last_off = -1;  // -1: no last entry
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: last_off = -1; break;
        case 1: last_off = -2; break;  // before the log
        case 2: last_off = static_cast<int64_t>(log.data.size()) + in.ConsumeIntegralInRange<int64_t>(0, 0x1000); break;
        case 3: last_off = static_cast<int64_t>(cap) + in.ConsumeIntegralInRange<int64_t>(1, 0x1000); break;
        default:
            last_off = log.starts.empty() ? 0 : static_cast<int64_t>(log.starts[in.ConsumeIntegralInRange<size_t>(0, log.starts.size() - 1)]);
            break;
    }

    // The model: what the copy must hold, and how far the reads may go: the
    // header event with its list, the last entry's fields that size it, and
    // the copy.
    uint64_t read_end = 60 + 4 * event_log_max_algorithms;
    std::optional<uint64_t> want_bytes;
    bytes view = log.data;
    if (last_off == -1) {
        want_bytes = 0;
    } else if (last_off >= 0 && uint64_t(last_off) <= cap) {
        const uint64_t off = uint64_t(last_off);
        read_end = std::max<uint64_t>(read_end, off + 16 + event_log_max_algorithms * (2 + event_log_max_digest_bytes));
        view.resize(std::max<uint64_t>(view.size(), read_end), 0);
        uint64_t last_size;
        if (!agile)
            last_size = tcg12_size(&view[off]);
        else if (off == 0)
            last_size = header_algorithms(view.data()).empty() ? 0 : tcg12_size(&view[0]);
        else
            last_size = agile_size(view.data(), &view[off]);
        if (off + last_size <= cap) {
            want_bytes = off + last_size;
            read_end = std::max<uint64_t>(read_end, *want_bytes);
        }
    }
    read_end = std::max<uint64_t>(read_end, log.data.size());
    view.resize(std::max<uint64_t>(view.size(), read_end), 0);
    std::vector<uint8_t> firmware_log(read_end);
    memcpy(firmware_log.data(), view.data(), read_end);
    const uint64_t location = reinterpret_cast<uintptr_t>(firmware_log.data());
    const uint64_t last = last_off == -1 ? 0 : last_off == -2 ? location - 1 : location + uint64_t(last_off);

    // The protocol's answers: the log in its format; the other format failing.
    answer answers[3] = {{EFI_INVALID_PARAMETER, 0, 0}, {EFI_INVALID_PARAMETER, 0, 0}, {EFI_INVALID_PARAMETER, 0, 0}};
    answers[format] = {EFI_SUCCESS, location, last};
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) answers[format].status = EFI_DEVICE_ERROR;
    if (!agile && in.ConsumeBool()) answers[2] = {EFI_SUCCESS, 0, 0};  // a crypto-agile log with no location
    auto get_event_log = [&answers](fake_efi::args& a) -> EFI_STATUS {
        a.natural();
        const uint64_t f = a.natural();
        auto* loc = a.ptr<uint64_t>();
        auto* lst = a.ptr<uint64_t>();
        auto* truncated = a.ptr<uint8_t>();
        if (!loc || !lst || !truncated || f > 2) return EFI_INVALID_PARAMETER;
        *loc = answers[f].location;
        *lst = answers[f].last;
        *truncated = 0;
        return answers[f].status;
    };
    std::vector<std::pair<std::string, fake_efi::service>> fns = {
        {"GetCapability", nullptr}, {"GetEventLog", get_event_log}, {"HashLogExtendEvent", nullptr}};
    if (cc)
        fns.push_back({"MapPcrToMrIndex", nullptr});
    else
        for (const char* n : {"SubmitCommand", "GetActivePcrBanks", "SetActivePcrBanks", "GetResult"}) fns.push_back({n, nullptr});
    fw.install_protocol(0, cc ? EFI_CC_MEASUREMENT_PROTOCOL_GUID : EFI_TCG2_PROTOCOL_GUID, fw.make_interface("measure", fns));

    // The final-events table, whose count may lie, then zeros, then
    // memory that must not be read.
    uint64_t want_final = 0;
    uint8_t* guard = nullptr;
    constexpr size_t guard_bytes = 64;
    if (in.ConsumeBool()) {
        bytes t;
        put32(t, 1);
        put32(t, 0);
        const int n = in.ConsumeIntegralInRange<int>(0, 5);
        uint64_t count = n;
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0: count = in.ConsumeIntegral<uint64_t>(); break;
            case 1: count = n + in.ConsumeIntegralInRange<int>(1, 4); break;
            default: break;
        }
        put32(t, static_cast<uint32_t>(count));
        put32(t, static_cast<uint32_t>(count >> 32));
        for (int i = 0; i < n; ++i) {
            // An entry's event data stays inside the table: the walk takes
            // each entry's size as where the next one starts.
            bytes e = agile_entry(in, log.algs, false);
            t.insert(t.end(), e.begin(), e.end());
        }
        t.insert(t.end(), 16 + (8 - t.size() % 8) % 8, 0);
        auto* mem = static_cast<uint8_t*>(fw.alloc_low(t.size() + guard_bytes));
        memcpy(mem, t.data(), t.size());
        guard = mem + t.size();
        ASAN_POISON_MEMORY_REGION(guard, guard_bytes);
        fw.install_config_table(cc ? EFI_CC_FINAL_EVENTS_TABLE_GUID : EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
                                reinterpret_cast<uint64_t>(mem));
        if (agile) {
            const int32_t events = static_cast<int32_t>(static_cast<uint32_t>(count));
            uint64_t sum = 0;
            for (int32_t i = 0; i < events; ++i) {
                const uint8_t* entry = mem + 16 + sum;
                if (entry + 12 > guard) break;  // the zeros: not sizable
                const uint64_t s = agile_size(view.data(), entry);
                if (s == 0 || sum + s > cap) break;
                sum += s;
            }
            want_final = sum;
        }
    }

    bool misuse = false;
    try {
        save_event_log();
    } catch (const fake_efi::misuse& e) {
        fprintf(stderr, "firmware misused: %s\n", e.what());
        misuse = true;
    }
    if (guard) ASAN_UNPOISON_MEMORY_REGION(guard, guard_bytes);
    CHECK(!misuse);

    const bool given = answers[format].status == EFI_SUCCESS;
    const uint64_t t = fw.config_table(event_log_table_guid);
    if (!given || !want_bytes) {
        CHECK(t == 0);
    } else {
        CHECK(t != 0);
        const auto* table = reinterpret_cast<const uint8_t*>(t);
        CHECK(fuzz::get<uint32_t>(table) == *want_bytes);
        CHECK(fuzz::get<uint32_t>(table + 4) == (agile ? want_final : 0));
        CHECK(table[8] == format);
        CHECK(memcmp(table + 9, firmware_log.data(), *want_bytes) == 0);
    }
    fw_system_table = 0;
    return 0;
}
