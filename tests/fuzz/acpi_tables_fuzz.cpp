// The ACPI root pointer search and the SRAT walk over firmware tables whose
// lengths, counts and revisions lie.
//
// Every structure is backed by exactly the bytes it claims: the root
// pointer by 20 bytes when its revision is below 2 (ACPI 1.0) and by 36
// otherwise, each table by its Length field, the EFI configuration-table
// array by the entries it holds; nothing else near them is memory, so a
// read beyond what a structure provides is caught.  Pointers the tables
// hold to elsewhere lead to a few bytes of their own.
//
// Besides that: the SRAT walk returns exactly the fixed ranges of the
// table's memory-affinity entries (not hot-pluggable, of non-zero length,
// whole inside the table), in table order, or 0 for a damaged table (a
// zero-length subtable, too many ranges, a root or SRAT longer than the
// reader accepts); "acpi=off", "acpi=rsdt" and "acpi_rsdp" are honoured.
// The root pointer search returns the loader's pointer, else the EFI
// configuration table's, else the first BIOS-area candidate whose checksums
// hold, and stops the machine only for an EFI boot without tables.
// fuzz-uses: host-code
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/early_console.h"
#include "base/firmware_tables.h"
#include "efi.h"
#include "fuzz_common.h"
#include "handoff.h"
#include "sim_machine.h"


namespace {

// Where things are: apart, so that each structure's backing ends where it
// ends.
constexpr uint64_t cmdline_phys = 0x9000;
constexpr uint64_t rsdp_phys = 0x10000;
constexpr uint64_t root_phys = 0x20000;
constexpr uint64_t srat_phys = 0x200000;
constexpr uint64_t decoy_phys = 0x400000;
constexpr uint64_t system_table_phys = 0x500000;
constexpr uint64_t config_phys = 0x510000;
constexpr uint64_t ebda_segment_phys = 0x40e;
constexpr uint64_t bios_area = 0xe0000, bios_area_end = 0x100000;

constexpr uint32_t rsdp_v1_bytes = 20, rsdp_v2_bytes = 36;

// A table's claimed length, mostly the true size of what follows, often a
// lie in either direction, sometimes beyond what the reader accepts.
uint32_t claimed_length(FuzzedDataProvider& in, uint32_t true_size) {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: return in.ConsumeIntegralInRange<uint32_t>(0, 64);
        case 1: return true_size + in.ConsumeIntegralInRange<uint32_t>(0, 256);
        case 2: return true_size - std::min<uint32_t>(true_size, in.ConsumeIntegralInRange<uint32_t>(0, 64));
        case 3: return in.ConsumeBool() ? acpi_table_length_max + 1 : in.ConsumeIntegral<uint32_t>();
        default: return true_size;
    }
}

// Backs a table of `claimed` bytes at addr (at least its signature and
// length field: a reader has to look at those) and writes what fits of
// `bytes` into it.  A claim beyond what the reader accepts is not read past
// its header, so only the header is backed then.
uint8_t* back_table(uint64_t addr, uint32_t claimed, const std::vector<uint8_t>& bytes) {
    uint64_t size = claimed > acpi_table_length_max ? 8 : std::max<uint32_t>(claimed, 8);
    uint8_t* mem = sim::current().add_memory(addr, size);
    memcpy(mem, bytes.data(), std::min<uint64_t>(size, bytes.size()));
    return mem;
}

uint8_t checksum_fix(const uint8_t* p, unsigned len, unsigned at) {
    uint8_t sum = 0;
    for (unsigned i = 0; i < len; ++i)
        if (i != at) sum = static_cast<uint8_t>(sum + p[i]);
    return static_cast<uint8_t>(-sum);
}

// An RSDP image (36 bytes) with correct checksums unless told otherwise.
std::vector<uint8_t> rsdp_bytes(uint8_t revision, uint32_t rsdt, uint64_t xsdt, bool good20, bool good36) {
    std::vector<uint8_t> r(36, 0);
    memcpy(r.data(), "RSD PTR ", 8);
    r[15] = revision;
    fuzz::put<uint32_t>(&r[16], rsdt);
    fuzz::put<uint32_t>(&r[20], 36);
    fuzz::put<uint64_t>(&r[24], xsdt);
    r[8] = checksum_fix(r.data(), 20, 8);
    if (!good20) r[8] ^= 0x5a;
    r[32] = checksum_fix(r.data(), 36, 32);
    if (!good36) r[32] ^= 0x33;
    return r;
}

struct srat_model {
    std::vector<memory_region> ranges;
    bool damaged = false;
};

// The SRAT walk's rules over the table's bytes (its claimed length, the
// whole of it backed).
srat_model walk_srat(const uint8_t* t, uint32_t length) {
    srat_model m;
    if (length > acpi_table_length_max) {
        m.damaged = true;
        return m;
    }
    for (uint64_t sub = 48; sub + 2 < length;) {
        const uint8_t type = t[sub], len = t[sub + 1];
        if (len == 0) {
            m.damaged = true;
            return m;
        }
        if (sub + len > length) break;
        if (type == 1 && len >= 40) {
            const uint64_t base = fuzz::get<uint64_t>(t + sub + 8), size = fuzz::get<uint64_t>(t + sub + 16);
            const uint32_t flags = fuzz::get<uint32_t>(t + sub + 28);
            if (!(flags & 2) && size != 0) {
                m.ranges.push_back({base, size});
                if (m.ranges.size() == srat_fixed_range_max) {
                    m.damaged = true;
                    return m;
                }
            }
        }
        sub += len;
    }
    return m;
}

std::vector<uint8_t> make_srat(FuzzedDataProvider& in) {
    std::vector<uint8_t> t(48, 0);
    memcpy(t.data(), "SRAT", 4);
    const int subtables = in.ConsumeIntegralInRange<int>(0, 40);
    for (int i = 0; i < subtables; ++i) {
        if (in.ConsumeIntegralInRange<int>(0, 5) == 0) {
            std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<int>(0, 48));
            t.insert(t.end(), raw.begin(), raw.end());
            continue;
        }
        // A memory-affinity entry; its length byte may lie.
        uint8_t e[40] = {};
        e[0] = in.ConsumeIntegralInRange<int>(0, 4) == 0 ? in.ConsumeIntegral<uint8_t>() : 1;
        e[1] = in.ConsumeIntegralInRange<int>(0, 4) == 0 ? in.ConsumeIntegral<uint8_t>() : 40;
        fuzz::put<uint64_t>(e + 8, in.ConsumeIntegral<uint64_t>());
        fuzz::put<uint64_t>(e + 16, in.ConsumeBool() ? uint64_t(in.ConsumeIntegral<uint16_t>()) << 20 : in.ConsumeIntegral<uint64_t>());
        fuzz::put<uint32_t>(e + 28, in.ConsumeIntegralInRange<uint32_t>(0, 7));
        t.insert(t.end(), e, e + 40);
    }
    return t;
}

void srat_walk(FuzzedDataProvider& in, kernel_handoff_page* page) {
    sim::machine& m = sim::current();

    // The root pointer, backed by what its revision provides.
    const uint8_t revision = in.ConsumeBool() ? (in.ConsumeBool() ? 0 : 2) : in.ConsumeIntegral<uint8_t>();
    const bool use_xsdt_field = in.ConsumeBool();
    const std::vector<uint8_t> rsdp =
        rsdp_bytes(revision, in.ConsumeIntegralInRange<int>(0, 7) == 0 ? 0 : root_phys,
                   use_xsdt_field ? root_phys : (in.ConsumeBool() ? 0 : decoy_phys + 0x100), true, true);
    const uint32_t rsdp_size = revision < 2 ? rsdp_v1_bytes : rsdp_v2_bytes;
    memcpy(m.add_memory(rsdp_phys, rsdp_size), rsdp.data(), rsdp_size);

    // The options.
    std::string line;
    bool off = false, force_rsdt = false, rsdp_by_option = false;
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
        case 0: line = "acpi=off"; off = true; break;
        case 1: line = "acpi=rsdt"; force_rsdt = true; break;
        case 2: line = "acpi=offx quiet"; break;
        case 3: line = "acpi_rsdp=0x10000"; rsdp_by_option = true; break;
        case 4: line = "acpi_rsdp=zz"; break;
        case 5: line = "acpi_rsdp=0x000000000000000010000"; break;  // too long for the reader: not used
        default: break;
    }
    memcpy(m.add_memory(cmdline_phys, line.size() + 1), line.c_str(), line.size() + 1);
    page->header_copy.cmdline_addr_lo = static_cast<uint32_t>(cmdline_phys);
    page->acpi_root_pointer = rsdp_by_option ? 0 : rsdp_phys;

    const bool xsdt = !force_rsdt && revision > 1 && fuzz::get<uint64_t>(&rsdp[24]) != 0;
    const uint32_t width = xsdt ? 8 : 4;

    // The SRAT, a decoy table, and the root table that lists them.
    std::vector<uint8_t> srat = make_srat(in);
    const uint32_t srat_len = claimed_length(in, static_cast<uint32_t>(srat.size()));
    fuzz::put<uint32_t>(&srat[4], srat_len);
    const uint8_t* srat_mem = back_table(srat_phys, srat_len, srat);
    std::vector<uint8_t> decoy(64, 0);
    memcpy(decoy.data(), in.ConsumeBool() ? "APIC" : "SRAX", 4);
    fuzz::put<uint32_t>(&decoy[4], 64);
    back_table(decoy_phys, 64, decoy);

    std::vector<uint8_t> root(36, 0);
    memcpy(root.data(), xsdt ? "XSDT" : "RSDT", 4);
    const int entries = in.ConsumeIntegralInRange<int>(0, 12);
    std::vector<uint64_t> elsewhere;
    for (int i = 0; i < entries; ++i) {
        uint64_t v;
        switch (in.ConsumeIntegralInRange<int>(0, 4)) {
            case 0: v = srat_phys; break;
            case 1: v = decoy_phys; break;
            case 2: v = 0; break;
            default: {
                // Some other table, with a few bytes of zeros.
                v = 0x1000000 + (uint64_t(in.ConsumeIntegral<uint16_t>()) << 12);
                if (xsdt && in.ConsumeBool()) v += uint64_t(in.ConsumeIntegral<uint16_t>()) << 32;
                elsewhere.push_back(v);
                break;
            }
        }
        uint8_t b[8];
        fuzz::put<uint64_t>(b, v);
        root.insert(root.end(), b, b + width);
    }
    for (uint64_t v : elsewhere)
        if (!m.mem(v)) m.add_memory(v, 8);
    const uint32_t root_len = claimed_length(in, static_cast<uint32_t>(root.size()));
    fuzz::put<uint32_t>(&root[4], root_len);
    // The root table lies where the root pointer's field says.
    back_table(root_phys, root_len, root);
    if (fuzz::get<uint64_t>(&rsdp[24]) == decoy_phys + 0x100 && xsdt) m.add_memory(decoy_phys + 0x100, 8);

    int32_t got = -1;
    try {
        got = collect_srat_fixed_ranges();
    } catch (const sim::halted&) {
        CHECK(!"the SRAT walk stopped the machine");
    }

    // The rules.
    std::vector<memory_region> want;
    do {
        if (off) break;
        const uint64_t root_addr = xsdt ? fuzz::get<uint64_t>(&rsdp[24]) : fuzz::get<uint32_t>(&rsdp[16]);
        if (root_addr != root_phys) break;  // no root (RSDT field 0), or the decoy address: no entries there
        if (root_len < 36 + width || root_len > acpi_table_length_max) break;
        const uint32_t n = (root_len - 36) / width;
        const uint8_t* r = m.mem(root_phys);
        uint64_t found = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t v = width == 8 ? fuzz::get<uint64_t>(r + 36 + uint64_t(i) * 8) : fuzz::get<uint32_t>(r + 36 + uint64_t(i) * 4);
            if (!v) continue;
            if (memcmp(m.mem(v), "SRAT", 4) == 0) {
                found = v;
                break;
            }
        }
        if (found != srat_phys) break;
        const srat_model sm = walk_srat(srat_mem, srat_len);
        if (!sm.damaged) want = sm.ranges;
    } while (false);

    CHECK(got == static_cast<int32_t>(want.size()));
    for (size_t i = 0; i < want.size(); ++i)
        CHECK(srat_fixed_ranges[i].start == want[i].start && srat_fixed_ranges[i].size == want[i].size);
}

// --- the root pointer search -------------------------------------------------

void rsdp_search(FuzzedDataProvider& in, kernel_handoff_page* page) {
    sim::machine& m = sim::current();
    memcpy(m.add_memory(cmdline_phys, 1), "", 1);

    uint64_t want = 0;
    bool want_halt = false;
    const int road = in.ConsumeIntegralInRange<int>(0, 3);
    if (road == 0) {
        // The loader's pointer, returned as it is.
        page->acpi_root_pointer = in.ConsumeIntegralInRange<uint64_t>(1, ~0ull);
        want = page->acpi_root_pointer;
    }
    bool bios = road != 0;
    if (road == 1) {
        // An EFI boot: the configuration tables, whose count may lie.
        const bool w64 = in.ConsumeBool();
        page->fw_info.loader_tag = w64 ? loader_tag_el64 : loader_tag_el32;
        const uint64_t stride = w64 ? 24 : 20;
        const int held = in.ConsumeIntegralInRange<int>(0, 8);
        const uint32_t count = in.ConsumeBool() ? held : in.ConsumeIntegral<uint32_t>();
        const bool no_system_table = in.ConsumeIntegralInRange<int>(0, 9) == 0;
        const bool no_array = in.ConsumeIntegralInRange<int>(0, 9) == 0;
        uint64_t st = no_system_table ? 0 : system_table_phys;
        page->fw_info.system_table_lo = static_cast<uint32_t>(st);
        uint8_t* stm = m.add_memory(system_table_phys, 0x80);
        const uint64_t array = no_array ? 0 : config_phys;
        if (w64) {
            fuzz::put<uint64_t>(stm + 0x68, count);
            fuzz::put<uint64_t>(stm + 0x70, array);
        } else {
            fuzz::put<uint32_t>(stm + 0x40, count);
            fuzz::put<uint32_t>(stm + 0x44, static_cast<uint32_t>(array));
        }
        // The array backs only the entries read: those held, or as many as
        // the walk takes when the count is larger.
        const uint64_t read = std::min<uint64_t>(count, efi_config_table_max);
        const uint64_t backed = std::max<uint64_t>(held, read);
        uint8_t* cfg = m.add_memory(config_phys, backed * stride + 1);
        uint64_t acpi20 = 0, acpi10 = 0;
        for (int i = 0; i < held; ++i) {
            const int kind = in.ConsumeIntegralInRange<int>(0, 2);
            const EFI_GUID g = kind == 0 ? EFI_ACPI_20_TABLE_GUID : kind == 1 ? ACPI_TABLE_GUID : EFI_GUID{};
            const uint64_t addr = in.ConsumeIntegralInRange<uint64_t>(1, 0xffffffff);
            memcpy(cfg + i * stride, &g, 16);
            if (w64)
                fuzz::put<uint64_t>(cfg + i * stride + 16, addr);
            else
                fuzz::put<uint32_t>(cfg + i * stride + 16, static_cast<uint32_t>(addr));
            if (uint64_t(i) < read) {
                if (kind == 0 && !acpi20) acpi20 = addr;
                if (kind == 1 && !acpi10) acpi10 = addr;
            }
        }
        if (!st || !array) {
            want_halt = true;
        } else if (acpi20 || acpi10) {
            want = acpi20 ? acpi20 : acpi10;
            bios = false;
        }
    }

    if (bios && !want_halt) {
        // The BIOS areas: the extended BIOS data area, then 0xe0000 to
        // 0xfffff (the last candidate's 36 bytes end past it: backed).
        // The first pages hold the BIOS data area and any extended area
        // that starts among them.
        uint8_t* low = m.add_memory(0, 0x1000 + 1024 + 36);
        const uint16_t segment = in.ConsumeBool() ? 0x9fc0 : in.ConsumeIntegralInRange<uint16_t>(0, 0x9fc0);
        memcpy(low + ebda_segment_phys, &segment, 2);
        uint8_t* ebda = segment > 0x40 && uint64_t(segment) * 16 >= 0x1000 ? m.add_memory(uint64_t(segment) * 16, 1024 + 36) : nullptr;
        uint8_t* area = m.add_memory(bios_area, bios_area_end - bios_area + 36);
        const int candidates = in.ConsumeIntegralInRange<int>(0, 6);
        for (int i = 0; i < candidates; ++i) {
            const bool in_ebda = ebda && in.ConsumeBool();
            const uint64_t off = uint64_t(in.ConsumeIntegralInRange<int>(0, in_ebda ? 63 : 0x1fff)) * 16 +
                                 (in.ConsumeIntegralInRange<int>(0, 7) == 0 ? 8 : 0);  // some off the 16-byte grid
            const std::vector<uint8_t> r = rsdp_bytes(in.ConsumeIntegralInRange<uint8_t>(0, 3), 1, 2,
                                                      in.ConsumeIntegralInRange<int>(0, 3) != 0, in.ConsumeBool());
            memcpy((in_ebda ? ebda : area) + off, r.data(), 36);
        }
        auto accepted = [](const uint8_t* p) {
            if (memcmp(p, "RSD PTR ", 8) != 0) return false;
            uint8_t s = 0;
            for (int i = 0; i < 20; ++i) s = static_cast<uint8_t>(s + p[i]);
            if (s != 0) return false;
            if (p[15] > 1) {
                for (int i = 20; i < 36; ++i) s = static_cast<uint8_t>(s + p[i]);
                if (s != 0) return false;
            }
            return true;
        };
        want = 0;
        if (ebda)
            for (uint64_t a = 0; a < 1024 && !want; a += 16)
                if (accepted(ebda + a)) want = uint64_t(segment) * 16 + a;
        for (uint64_t a = 0; a < bios_area_end - bios_area && !want; a += 16)
            if (accepted(area + a)) want = bios_area + a;
    }

    uint64_t got = 0;
    bool halted = false;
    try {
        got = find_acpi_rsdp();
    } catch (const sim::halted&) {
        halted = true;
    }
    CHECK(halted == want_halt);
    if (!halted) CHECK(got == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    sim::reset();
    console_serial_port = 0;
    text_columns = text_rows = 0;
    static kernel_handoff_page page;
    memset(&page, 0, sizeof page);
    active_handoff_page = &page;
    if (in.ConsumeBool())
        srat_walk(in, &page);
    else
        rsdp_search(in, &page);
    active_handoff_page = nullptr;
    return 0;
}
