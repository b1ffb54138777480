// The firmware memory map as the stub reads it from firmware of either
// width, and every consumer of it, against a firmware whose GetMemoryMap
// answers what the input says: probe sizes and descriptor sizes of any
// value, map sizes beyond the buffer or cut short, failures that report
// sizes, stale map keys, and descriptors with unaccepted ranges anywhere in
// the address space.  Each input runs one consumer on the fake firmware of
// the width it names: the fetch alone (installed as the configuration table
// or not), the random or lowest placement of the kernel's buffer, or the
// whole exit from boot services (the private map, the E820 extension, the
// unaccepted-memory table built from the map, the installed map with the
// retry of ExitBootServices, the hand-off copy and the E820 conversion,
// whose unaccepted ranges a simulated TDX module accepts).
//
// The fake firmware poisons the memory it has not handed out, and every
// pool block past the bytes asked for, so an access outside a block is a
// sanitizer report.  Besides, the rules:
//   * the firmware is never told of a buffer larger than the pool block it
//     lies in;
//   * a fetch refuses with EFI_LOAD_ERROR, before allocating, a probe that
//     does not report the buffer too small or whose sizes make no buffer
//     the hand-off page can describe and the firmware's UINTN carries
//     (descriptors closer together than the descriptor, room for more
//     than 4 GiB - 1 bytes of descriptors, a buffer past 4 GiB on 32-bit
//     firmware); otherwise it asks for the probe's size, 32 descriptors
//     and the header;
//   * after a fetch succeeds, the map's used bytes lie inside the block
//     allocated for it and fit 32 bits, at a stride no smaller than the
//     descriptor and no larger than 32 bits; every map the stub fetches for
//     itself is freed, whatever happens;
//   * an address asked for the kernel's buffer is 2 MiB-aligned, at or
//     above 16 MiB, and the whole buffer lies at or below the firmware's
//     highest address;
//   * an exit that fails before ExitBootServices was called leaves nothing
//     behind: no pool block, no configuration table, no unaccepted-memory
//     table in use; once it was called, the fake firmware itself refuses
//     any call but GetMemoryMap and ExitBootServices;
//   * a halt comes only after boot services have ended (the TDX module
//     refusing to accept memory twice); after a successful exit the
//     hand-off page describes the installed map with exactly the size
//     and stride the stub read it with, inside the installed block, and the
//     unaccepted-memory table, when one is installed, holds its bitmap.
//
// Input: byte 0 names the width (bit 0) and the consumer (bits 1-2); the
// rest is the map and the firmware's answers.
// fuzz-uses: host-code
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "confidential/unaccepted_memory.h"
#include "efi.h"
#include "efi_base/fw_call.h"
#include "efi_base/stub_console.h"
#include "efi_base/stub_options.h"
#include "efi_stub/exit_boot.h"
#include "efi_stub/placement.h"
#include "fake_efi.h"
#include "fuzz_common.h"
#include "handoff.h"
#include "sim_machine.h"
#include "tdx_module.h"

namespace {

constexpr uint64_t header_bytes = sizeof(memory_map_table);
constexpr uint64_t descriptor_bytes = sizeof(EFI_MEMORY_DESCRIPTOR);
constexpr uint64_t slack_descriptors = 32;
constexpr uint64_t arena_bytes = 40ull << 20;
constexpr uint64_t M2 = 0x200000, M16 = 0x1000000;

uint64_t addr_of(const void* p) { return reinterpret_cast<uint64_t>(p); }

// A size as hostile firmware reports it: a boundary of the two widths or
// of the descriptor, or anything.
uint64_t hostile_size(FuzzedDataProvider& in) {
    static const uint64_t edges[] = {0,
                                     1,
                                     descriptor_bytes - 1,
                                     descriptor_bytes,
                                     48,
                                     1ull << 27,
                                     0xffffffffull - header_bytes - slack_descriptors * 48,
                                     0xffffffffull - header_bytes - slack_descriptors * 48 + 1,
                                     0xffffffffull,
                                     1ull << 32,
                                     1ull << 59,
                                     ~0ull - slack_descriptors * 48 - 8,
                                     ~0ull};
    if (in.ConsumeBool()) return edges[in.ConsumeIntegralInRange<size_t>(0, std::size(edges) - 1)];
    return fuzz::grid_value(in);
}

// The descriptors the firmware hands out: mostly its real map (so that
// memory can be allocated where they say), then ranges of any type
// anywhere, unaccepted ones among them; sometimes many, for the E820
// extension.
std::vector<uint8_t> make_descriptors(FuzzedDataProvider& in, const fake_efi::firmware& fw, uint64_t stride) {
    std::vector<EFI_MEMORY_DESCRIPTOR> list;
    if (in.ConsumeIntegralInRange<int>(0, 3) != 0) list = fw.memory_map();
    const int extra = in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegralInRange<int>(90, 140)
                                                                 : in.ConsumeIntegralInRange<int>(0, 24);
    for (int i = 0; i < extra; ++i) {
        EFI_MEMORY_DESCRIPTOR d{};
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0: case 1: d.Type = EfiUnacceptedMemoryType; break;
            case 2: case 3: d.Type = EfiConventionalMemory; break;
            case 4: d.Type = in.ConsumeIntegralInRange<uint32_t>(0, 15); break;
            default: d.Type = in.ConsumeIntegral<uint32_t>(); break;
        }
        d.PhysicalStart = fuzz::grid_value(in) & ~uint64_t(0xfff);
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
            case 0: d.NumberOfPages = fuzz::grid_value(in) >> 12; break;
            case 1: d.NumberOfPages = in.ConsumeIntegral<uint64_t>(); break;
            default: d.NumberOfPages = in.ConsumeIntegralInRange<uint64_t>(0, 4096); break;
        }
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0) d.Attribute = in.ConsumeIntegral<uint64_t>();
        list.push_back(d);
    }
    std::vector<uint8_t> bytes(list.size() * stride, 0);
    for (size_t i = 0; i < list.size(); ++i) memcpy(bytes.data() + i * stride, &list[i], descriptor_bytes);
    return bytes;
}

// The firmware's GetMemoryMap, answering from the input.
struct hostile_map {
    fake_efi::firmware& fw;
    FuzzedDataProvider& in;
    std::vector<uint8_t> descriptors;
    uint64_t stride;
    // The exit reads the map more than once and builds the unaccepted-
    // memory table from the first read: there every read that succeeds
    // reports the same size and descriptor size, so that the map the
    // conversion marks is the one the table was made for (else marking
    // could ask the TDX module to accept the whole address space).
    bool same_every_read;
    uint64_t read_bytes, read_stride;
    // What the last probe reported, as the stub sees it.
    EFI_STATUS probe_status = 0;
    uint64_t probe_bytes = 0, probe_stride = 0;

    EFI_STATUS answer(fake_efi::args& a) {
        auto* size = a.ptr<uint8_t>();
        auto* buffer = a.ptr<uint8_t>();
        auto* key = a.ptr<uint8_t>();
        auto* desc_size = a.ptr<uint8_t>();
        auto* version = a.ptr<uint32_t>();
        if (!size) return EFI_INVALID_PARAMETER;
        const uint64_t told = fw.read_natural(size);
        if (buffer) CHECK(fw.pool_room(addr_of(buffer)) >= told);
        const uint64_t needed = descriptors.size();
        if (version) *version = EFI_MEMORY_DESCRIPTOR_VERSION;
        if (key) fw.write_natural(key, in.ConsumeIntegralInRange<int>(0, 7) == 0 ? fw.map_key() - 1 : fw.map_key());

        if (!buffer || told < needed) {
            if (desc_size) fw.write_natural(desc_size, in.ConsumeIntegralInRange<int>(0, 3) == 0 ? hostile_size(in) : stride);
            fw.write_natural(size, in.ConsumeIntegralInRange<int>(0, 3) == 0 ? hostile_size(in) : needed);
            EFI_STATUS status = EFI_BUFFER_TOO_SMALL;
            if (in.ConsumeIntegralInRange<int>(0, 15) == 0) status = in.ConsumeBool() ? EFI_SUCCESS : EFI_DEVICE_ERROR;
            if (!buffer) {
                probe_status = status;
                probe_bytes = fw.read_natural(size);
                probe_stride = desc_size ? fw.read_natural(desc_size) : 0;
            }
            return status;
        }
        // The whole buffer, zeros after the descriptors: a size reported
        // past them reads the same bytes in every buffer.
        if (needed) memcpy(buffer, descriptors.data(), needed);
        memset(buffer + needed, 0, told - needed);
        uint64_t bytes = read_bytes, reported_stride = read_stride;
        if (!same_every_read) {
            bytes = in.ConsumeIntegralInRange<int>(0, 3) == 0 ? hostile_size(in) : needed;
            reported_stride = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? hostile_size(in) : stride;
        }
        // Sometimes a size beyond the buffer, with success or without.
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) bytes = told + in.ConsumeIntegralInRange<uint64_t>(1, 4096);
        fw.write_natural(size, bytes);
        if (desc_size) fw.write_natural(desc_size, reported_stride);
        return in.ConsumeIntegralInRange<int>(0, 15) == 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    }
};

// The buffer the stub must ask for after the probe, or 0 when it must
// refuse the probe.
uint64_t expected_pool(const hostile_map& m) {
    if (m.probe_status != EFI_BUFFER_TOO_SMALL || m.probe_stride < descriptor_bytes) return 0;
    const unsigned __int128 room =
        (unsigned __int128)m.probe_bytes + (unsigned __int128)m.probe_stride * slack_descriptors;
    if (room > 0xffffffffu) return 0;
    const uint64_t bytes = static_cast<uint64_t>(room) + header_bytes;
    return bytes <= fw_max_address() ? bytes : 0;
}

void run_fetch(fake_efi::firmware& fw, hostile_map& m, bool install) {
    const size_t pools = fw.call_count("AllocatePool");
    memory_map_table* map = nullptr;
    const EFI_STATUS status = fetch_memory_map(&map, install);
    const uint64_t want = expected_pool(m);
    if (want == 0) {
        CHECK(status == EFI_LOAD_ERROR);
        CHECK(fw.call_count("AllocatePool") == pools);
    } else {
        CHECK(fw.call_count("AllocatePool") == pools + 1);
        CHECK(fw.last_call("AllocatePool")->raw[1] == want);
    }
    if (status != EFI_SUCCESS) {
        CHECK(fw.pools_outstanding() == 0);
        CHECK(fw.config_table(memory_map_table_guid) == 0);
        return;
    }
    CHECK(fw.pool_room(addr_of(map)) == header_bytes + map->capacity_bytes);
    CHECK(map->used_bytes <= map->capacity_bytes && map->used_bytes <= 0xffffffffu);
    CHECK(map->desc_stride >= descriptor_bytes && map->desc_stride <= 0xffffffffu);
    CHECK(fw.config_table(memory_map_table_guid) == (install ? addr_of(map) : 0));
    // Every descriptor the readers take.
    volatile uint64_t sum = 0;
    for (uint64_t i = 0; i < map->descriptor_count(); ++i) sum = sum + map->descriptor(i)->NumberOfPages;
    if (install) fw.install_config_table(memory_map_table_guid, 0);
    free_memory_map(map);
    CHECK(fw.pools_outstanding() == 0);
}

void run_placement(fake_efi::firmware& fw, FuzzedDataProvider& in) {
    const uint64_t size = in.ConsumeIntegralInRange<uint64_t>(1, 16) * M2;
    const uint32_t seed = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint32_t>();  // 0: the lowest slot
    uint64_t address = 0;
    const EFI_STATUS status = alloc_random_address(size, M2, &address, seed, EfiLoaderCode, M16, fw_max_address());
    CHECK(fw.pools_outstanding() == 0);
    for (const uint64_t a : fw.addresses_asked) CHECK(a % M2 == 0 && a >= M16 && a <= fw_max_address() - (size - 1));
    if (status == EFI_SUCCESS) {
        CHECK(fw.addresses_asked.size() == 1 && fw.addresses_asked[0] == address);
        CHECK(fw.memory_type_at(address) == EfiLoaderCode);
    }
}

void run_exit(fake_efi::firmware& fw, FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
        fw.ebs_forced_failures = in.ConsumeIntegralInRange<int>(1, 2);
        if (in.ConsumeBool()) fw.ebs_failure_status = EFI_DEVICE_ERROR;
    }
    auto* page = static_cast<kernel_handoff_page*>(fw.alloc_low(sizeof(kernel_handoff_page), 4096));
    uint32_t count = 0;
    EFI_STATUS status;
    try {
        status = exit_boot(reinterpret_cast<EFI_HANDLE>(fw.image_handle()), page, &count);
    } catch (const sim::halted&) {
        CHECK(fw.boot_services_ended());
        return;
    }
    if (status != EFI_SUCCESS) {
        if (fw.ebs_calls == 0) {
            CHECK(fw.pools_outstanding() == 0);
            CHECK(fw.config_table(memory_map_table_guid) == 0);
            CHECK(fw.config_table(unaccepted_memory_table_guid) == 0);
            CHECK(unaccepted_memory_table_in_use == nullptr);
        }
        return;
    }
    CHECK(fw.boot_services_ended());
    CHECK(count <= handoff_e820_max);
    const firmware_info& info = page->fw_info;
    const auto* installed = reinterpret_cast<const memory_map_table*>(fw.config_table(memory_map_table_guid));
    CHECK(installed != nullptr);
    CHECK(join_halves(info.map_addr_lo, info.map_addr_hi) == addr_of(installed) + header_bytes);
    CHECK(info.map_bytes == installed->used_bytes);
    CHECK(info.desc_stride == installed->desc_stride);
    CHECK(fw.pool_room(addr_of(installed)) >= header_bytes + installed->used_bytes);
    CHECK(info.desc_stride >= descriptor_bytes);
    if (const uint64_t t = fw.config_table(unaccepted_memory_table_guid)) {
        CHECK(fw.pool_room(t) >= sizeof(unaccepted_memory_table));
        CHECK(fw.pool_room(t) - sizeof(unaccepted_memory_table) >=
              reinterpret_cast<const unaccepted_memory_table*>(t)->bitmap_bytes);
    }
}

void reset_stub() {
    boot_services_exit_started = 0;
    con_gone = 0;
    con_system_table = 0;
    opt_pci_dma_off = 0;
    opt_nosoftreserve = 0;
    unaccepted_memory_table_in_use = nullptr;
    accept_platform_probed = 0;
    accept_platform_is_tdx = 0;
    fuzz::context.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    FuzzedDataProvider in(data + 1, size - 1);
    sim::machine& machine = sim::reset();
    machine.tsc_step = 0;
    reset_stub();
    sim::tdx_module td(machine);
    td.make_td();
    {
        fake_efi::firmware fw((control & 1) ? fake_efi::width::fw32 : fake_efi::width::fw64, arena_bytes);
        fake_efi::attach_stub(fw);
        const int consumer = (control >> 1) & 3;
        uint64_t stride = 48;
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: stride = descriptor_bytes; break;
            case 1: stride = in.ConsumeIntegralInRange<uint64_t>(descriptor_bytes, 96); break;
            default: break;
        }
        hostile_map m{fw, in, make_descriptors(in, fw, stride), stride, consumer == 3, 0, 0};
        m.read_bytes = in.ConsumeIntegralInRange<int>(0, 3) == 0 ? hostile_size(in) : m.descriptors.size();
        m.read_stride = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? hostile_size(in) : stride;
        fw.set_member_function(fw.boot_services(),
                               fw.is_64bit() ? offsetof(EFI_BOOT_SERVICES, GetMemoryMap)
                                             : offsetof(EFI_BOOT_SERVICES_32, GetMemoryMap),
                               "GetMemoryMap", [&m](fake_efi::args& a) { return m.answer(a); });
        switch (consumer) {
            case 0: run_fetch(fw, m, false); break;
            case 1: run_fetch(fw, m, true); break;
            case 2: run_placement(fw, in); break;
            default: run_exit(fw, in); break;
        }
    }
    fw_64bit_flag = 1;
    fw_system_table = 0;
    return 0;
}
