// The UEFI road's slot choice and the E820 conversion over firmware memory
// maps of any descriptor size, byte count and contents.  Each map sits at
// the very end of an allocation of its exact size, so a read past it is
// caught.
//
// Slot choice: a map whose descriptor size is below the descriptor's own
// size gives no slot.  Otherwise the answer is the slot that the seed names
// among the counted slots in map order (only more-reliable memory when it
// holds any slot): aligned, at or above the minimum, its last byte at or
// below the maximum, inside one conventional descriptor that is neither
// hot-pluggable nor (when soft-reserved memory is honoured) soft-reserved;
// no slot exactly when none exists.
//
// E820 conversion: a map whose descriptor size is below the descriptor's
// size is refused.  Otherwise the records are the map's descriptors in map
// order with the kinds of the UEFI types, neighbours of one kind merged;
// the first 128 in the page, the rest in the extension (refused when it is
// missing or too small for what may still come), which is then appended to
// the record chain; every unaccepted descriptor is handed on to be marked,
// in map order.
//
// Input: one control byte for the map's shape, then the descriptors.
// fuzz-uses: host-code
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "efi.h"
#include "efi_base/stub_options.h"
#include "efi_stub/exit_boot.h"
#include "efi_stub/placement.h"
#include "fuzz_common.h"
#include "handoff.h"
#include "sim_machine.h"


// The conversion hands every unaccepted descriptor to this: recorded here.
static std::vector<std::pair<uint64_t, uint64_t>> marked;
void mark_unaccepted(uint64_t start, uint64_t end) { marked.emplace_back(start, end); }

namespace {

constexpr uint64_t descriptor_bytes = sizeof(EFI_MEMORY_DESCRIPTOR);  // 40

struct descriptor {
    uint32_t type;
    uint64_t start, pages, attr;
};

descriptor read_descriptor(const uint8_t* d) {
    descriptor r;
    memcpy(&r.type, d, 4);
    memcpy(&r.start, d + 8, 8);
    memcpy(&r.pages, d + 24, 8);
    memcpy(&r.attr, d + 32, 8);
    return r;
}

// The map's descriptor bytes: count descriptors of the given stride, most
// with fields that make sense, some raw; then a byte count that may cut the
// last one or not be a multiple of the stride.
std::vector<uint8_t> make_map(FuzzedDataProvider& in, uint64_t stride) {
    const int count = stride ? in.ConsumeIntegralInRange<int>(0, 160) : 0;
    std::vector<uint8_t> bytes(count * stride, 0);
    uint64_t next = uint64_t(in.ConsumeIntegral<uint16_t>()) << 12;
    for (int i = 0; i < count; ++i) {
        uint8_t* d = bytes.data() + i * stride;
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
            std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(stride);
            if (!raw.empty()) memcpy(d, raw.data(), raw.size());
            continue;
        }
        descriptor e{};
        e.type = in.ConsumeIntegralInRange<int>(0, 6) == 0 ? in.ConsumeIntegralInRange<uint32_t>(0, 20)
                                                          : (in.ConsumeBool() ? 7u : in.ConsumeIntegralInRange<uint32_t>(0, 15));
        // Mostly contiguous, so that merging happens; sometimes anywhere.
        e.start = in.ConsumeIntegralInRange<int>(0, 3) == 0 ? fuzz::grid_value(in) : next;
        e.pages = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 0x40000) : fuzz::grid_value(in) >> 12;
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) e.pages = in.ConsumeIntegral<uint64_t>();
        // Unaccepted memory is page-aligned and of a size one can accept.
        if (e.type == EfiUnacceptedMemoryType) e.start &= ~uint64_t(0xfff);
        e.attr = 0;
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0) e.attr |= EFI_MEMORY_MORE_RELIABLE;
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0) e.attr |= EFI_MEMORY_SP;
        if (in.ConsumeIntegralInRange<int>(0, 5) == 0) e.attr |= EFI_MEMORY_HOT_PLUGGABLE;
        next = e.start + (e.pages << 12);
        // The fields a short stride leaves out are simply not written.
        uint8_t full[48] = {};
        memcpy(full, &e.type, 4);
        memcpy(full + 8, &e.start, 8);
        memcpy(full + 24, &e.pages, 8);
        memcpy(full + 32, &e.attr, 8);
        memcpy(d, full, stride < sizeof full ? stride : sizeof full);
    }
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) bytes.resize(in.ConsumeIntegralInRange<size_t>(0, bytes.size() + 64));
    return bytes;
}

// --- the slot choice --------------------------------------------------------

void slot_choice(FuzzedDataProvider& in, uint64_t stride) {
    const std::vector<uint8_t> bytes = make_map(in, stride);
    const uint64_t align_choices[] = {0x200000, 0, 1, 0x1000, 0x2000, 0x400000, 0x40000000};
    const uint64_t align = align_choices[in.ConsumeIntegralInRange<int>(0, 6)];
    const uint64_t size = in.ConsumeBool() ? uint64_t(in.ConsumeIntegralInRange<int>(1, 64)) << 21
                                           : in.ConsumeIntegralInRange<uint64_t>(1, 1ull << 40);
    const uint64_t min = in.ConsumeBool() ? 0x1000000 : fuzz::grid_value(in);
    const uint64_t max = in.ConsumeBool() ? ~0ull : in.ConsumeBool() ? 0xffffffffull : fuzz::grid_value(in);
    const uint32_t seed = in.ConsumeIntegral<uint32_t>();
    const bool soft = in.ConsumeBool();

    // The table, ending exactly where the descriptors end.
    const size_t total = sizeof(memory_map_table) + bytes.size();
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[total]);
    auto* map = reinterpret_cast<memory_map_table*>(buffer.get());
    memset(map, 0, sizeof *map);
    map->used_bytes = bytes.size();
    map->capacity_bytes = bytes.size();
    map->desc_stride = stride;
    if (!bytes.empty()) memcpy(map->descriptors(), bytes.data(), bytes.size());

    uint64_t got = 0;
    const bool found = pick_random_slot(map, size, align, min, max, seed, soft, &got);

    if (stride < descriptor_bytes) {
        CHECK(!found);
        return;
    }

    // Slots per descriptor, from the UEFI fields, in map order.
    const uint64_t a = align < 0x1000 ? 0x1000 : align;
    const uint64_t lowest = min ? min : a;
    const uint64_t s = (size + 0xfff) & ~uint64_t(0xfff);
    struct counted {
        uint64_t first, n;
        bool reliable;
    };
    std::vector<counted> slots;
    uint64_t total_all = 0, total_reliable = 0;
    for (size_t off = 0; off + stride <= bytes.size(); off += stride) {
        const descriptor d = read_descriptor(bytes.data() + off);
        counted c{0, 0, (d.attr & EFI_MEMORY_MORE_RELIABLE) != 0};
        const bool eligible = d.type == EfiConventionalMemory && !(d.attr & EFI_MEMORY_HOT_PLUGGABLE) &&
                              !(soft && (d.attr & EFI_MEMORY_SP)) && d.pages != 0 && d.pages <= (~0ull >> 12) &&
                              (d.pages << 12) - 1 <= ~0ull - d.start;
        if (eligible) {
            const uint64_t last_byte = std::min(d.start + ((d.pages << 12) - 1), max);
            const uint64_t lo = std::max(d.start, lowest);
            if (last_byte >= s - 1 && lo <= ~0ull - (a - 1)) {
                const uint64_t first = (lo + a - 1) & ~(a - 1);
                const uint64_t last = (last_byte - (s - 1)) & ~(a - 1);
                if (last >= first) {
                    c.first = first;
                    c.n = (last - first) / a + 1;
                }
            }
        }
        slots.push_back(c);
        total_all += c.n;
        if (c.reliable) total_reliable += c.n;
    }
    const bool reliable_only = total_reliable != 0;
    const uint64_t total_slots = reliable_only ? total_reliable : total_all;
    CHECK(found == (total_slots != 0));
    if (!found) return;

    uint64_t target = static_cast<uint64_t>((static_cast<unsigned __int128>(seed) * total_slots) >> 32);
    uint64_t want = 0;
    bool picked = false;
    for (const counted& c : slots) {
        if (reliable_only && !c.reliable) continue;
        if (target < c.n) {
            want = c.first + target * a;
            picked = true;
            break;
        }
        target -= c.n;
    }
    CHECK(picked);
    CHECK(got == want);
    CHECK(got % a == 0 && got >= lowest && got <= max && max - got >= s - 1);
}

// --- the E820 conversion ----------------------------------------------------

uint32_t kind_of(const descriptor& d, bool soft) {
    switch (d.type) {
        case 0: case 5: case 6: case 11: case 12: case 13: return e820_reserved;
        case 1: case 2: case 3: case 4: case 7: return soft && (d.attr & EFI_MEMORY_SP) ? e820_soft_reserved : e820_usable;
        case 8: return e820_unusable;
        case 9: return e820_acpi_reclaim;
        case 10: return e820_acpi_nvs;
        case 14: return e820_persistent;
        case 15: return e820_usable;
        default: return 0;
    }
}

void conversion(FuzzedDataProvider& in, uint64_t stride) {
    std::vector<uint8_t> bytes = make_map(in, stride);
    // Firmware reports its map size and descriptor size in 32 bits here.
    const uint32_t map_bytes = static_cast<uint32_t>(bytes.size());
    const bool soft = in.ConsumeBool();
    opt_nosoftreserve = soft ? 0 : 1;

    std::unique_ptr<uint8_t[]> map(new uint8_t[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty()) memcpy(map.get(), bytes.data(), bytes.size());

    std::unique_ptr<kernel_handoff_page> page(new kernel_handoff_page);
    memset(page.get(), 0, sizeof *page);
    // A record chain already there: the extension goes at its tail.
    std::unique_ptr<uint8_t[]> existing;
    if (in.ConsumeBool()) {
        existing.reset(new uint8_t[32]());
        page->header_copy.extra_records = reinterpret_cast<uintptr_t>(existing.get());
    }
    firmware_info& fw = page->fw_info;
    fw.loader_tag = loader_tag_el64;
    fw.desc_stride = static_cast<uint32_t>(stride);
    fw.map_bytes = map_bytes;
    const uint64_t map_addr = reinterpret_cast<uintptr_t>(map.get());
    fw.map_addr_lo = static_cast<uint32_t>(map_addr);
    fw.map_addr_hi = static_cast<uint32_t>(map_addr >> 32);

    const uint32_t count = stride ? map_bytes / static_cast<uint32_t>(stride) : 0;
    // The extension as exit_boot reserves it, or a smaller or missing one.
    uint64_t ext_size = e820_extension_bytes(count);
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: ext_size = 0; break;
        case 1: ext_size = in.ConsumeIntegralInRange<uint64_t>(16, 16 + 20 * 200); break;
        default: break;
    }
    std::unique_ptr<uint8_t[]> ext;
    if (ext_size) ext.reset(new uint8_t[ext_size]);
    boot_exit_context context{page.get(), &page->fw_info,
                              ext ? reinterpret_cast<boot_data_record*>(ext.get()) : nullptr, ext_size};

    marked.clear();
    uint32_t out_count = 0xdead;
    const EFI_STATUS status = convert_memory_map_to_e820(&context, &out_count);

    if (stride < descriptor_bytes) {
        CHECK(EFI_ERROR(status));
        return;
    }

    // The records and marks the UEFI types give, in map order.
    std::vector<e820_record> want;
    std::vector<std::pair<uint64_t, uint64_t>> want_marks;
    EFI_STATUS want_status = EFI_SUCCESS;
    for (uint32_t i = 0; i < count; ++i) {
        const descriptor d = read_descriptor(bytes.data() + uint64_t(i) * stride);
        const uint32_t kind = kind_of(d, soft);
        if (kind == 0) continue;
        const uint64_t length = d.pages << 12;
        if (d.type == EfiUnacceptedMemoryType) want_marks.emplace_back(d.start, d.start + length);
        if (!want.empty() && want.back().kind == kind && want.back().base + want.back().length == d.start) {
            want.back().length += length;
            continue;
        }
        if (want.size() == handoff_e820_max) {
            const uint64_t room = uint64_t(count - i) * sizeof(e820_record) + sizeof(boot_data_record);
            if (!ext || ext_size < room) {
                want_status = EFI_BUFFER_TOO_SMALL;
                break;
            }
        }
        e820_record r;
        r.base = d.start;
        r.length = length;
        r.kind = kind;
        want.push_back(r);
    }
    CHECK(status == want_status);
    if (EFI_ERROR(status)) return;
    CHECK(marked == want_marks);

    const size_t in_page = std::min<size_t>(want.size(), handoff_e820_max);
    CHECK(out_count == in_page);
    for (size_t i = 0; i < want.size(); ++i) {
        const e820_record& got = i < handoff_e820_max
                                     ? page->e820_ranges[i]
                                     : reinterpret_cast<const e820_record*>(ext.get() + 16)[i - handoff_e820_max];
        CHECK(got.base == want[i].base && got.length == want[i].length && got.kind == want[i].kind);
    }
    // The extension is in the chain exactly when it holds records.
    const uint64_t ext_addr = reinterpret_cast<uintptr_t>(ext.get());
    const uint64_t tail_link = existing ? reinterpret_cast<boot_data_record*>(existing.get())->next_addr
                                        : page->header_copy.extra_records;
    if (want.size() > handoff_e820_max) {
        const auto* rec = reinterpret_cast<const boot_data_record*>(ext.get());
        CHECK(tail_link == ext_addr);
        CHECK(rec->next_addr == 0 && rec->record_type == boot_data_type::e820_extension_record);
        CHECK(rec->body_len == (want.size() - handoff_e820_max) * sizeof(e820_record));
    } else {
        CHECK(tail_link == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    sim::reset();
    const uint8_t control = in.ConsumeIntegral<uint8_t>();
    // Descriptor sizes: the standard's, a later revision's, and any other.
    uint64_t stride;
    switch (control & 3) {
        case 0: stride = 48; break;
        case 1: stride = 40; break;
        default:
            // Any size, odd ones too: descriptors then lie unaligned.
            stride = in.ConsumeIntegralInRange<uint64_t>(0, 96);
            break;
    }
    if (control & 4)
        conversion(in, stride);
    else
        slot_choice(in, stride);
    opt_nosoftreserve = 0;
    return 0;
}
