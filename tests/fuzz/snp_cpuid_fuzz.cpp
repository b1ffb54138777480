// The SNP CPUID table lookup over tables of any contents (an entry count
// beyond the 64 entries the page holds included), any table maxima, and
// any CR4, XCR0 and IA32_XSS, for any query.
//
// Oracle, from the table's rules and the architecture's CPUID definitions:
// an empty table answers -95 and leaves the record alone; otherwise the
// first matching entry (by leaf; by subleaf for the leaves that take one;
// for leaf 0xd subleaves 0 and 1 only the entry for XCR0 = x87 (+SSE) and
// no supervisor state), or zeros inside a range the table declares, with
// the values only the processor or the hypervisor knows filled in: leaf 1
// (APIC identifier and enable from the hypervisor, OSXSAVE = CR4.OSXSAVE),
// leaf 7 (OSPKE = CR4.PKE), leaf 0xb (x2APIC identifier from the
// hypervisor's subleaf 0), leaf 0xd subleaves 0 and 1 (the XSAVE area size
// of the enabled features, standard or compacted with 64-byte aligned
// components where the entry says so; -22 when a component is missing),
// leaf 0x8000001e (identifiers from the hypervisor).  The hypervisor is
// asked exactly for those leaves, and nothing is read outside the table.
// fuzz-uses: host-code
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "confidential/snp_cpuid.h"
#include "sim_machine.h"
#include "fuzz_common.h"


namespace {

constexpr uint64_t cr4_osxsave = 1ull << 18, cr4_pke = 1ull << 22;

struct hypervisor {
    uint64_t seed;
    std::vector<std::pair<uint32_t, uint32_t>> asked;
    void answer(cpuid_exchange_record& r) {
        asked.emplace_back(r.leaf, r.subleaf);
        uint64_t h = seed ^ (uint64_t(r.leaf) << 32 | r.subleaf);
        h *= 0x9e3779b97f4a7c15ull;
        r.eax = static_cast<uint32_t>(h);
        r.ebx = static_cast<uint32_t>(h >> 16);
        r.ecx = static_cast<uint32_t>(h >> 32);
        r.edx = static_cast<uint32_t>(h >> 40);
    }
};

void fetch(void* context, cpuid_exchange_record& r) { static_cast<hypervisor*>(context)->answer(r); }

bool takes_subleaf(uint32_t leaf) {
    switch (leaf) {
        case 0x4: case 0x7: case 0xb: case 0xd: case 0xf: case 0x10: case 0x12: case 0x14: case 0x17: case 0x18:
        case 0x1d: case 0x1e: case 0x1f: case 0x24: case 0x8000001d:
            return true;
        default:
            return false;
    }
}

struct machine_state {
    uint64_t cr4, xcr0, xss;
};

// The lookup's rules over a copy of the table.
struct model {
    std::vector<snp_cpuid_entry> entries;  // the ones that exist (at most 64)
    uint32_t max_std, max_hyp, max_ext;
    machine_state st;
    hypervisor hv;

    const snp_cpuid_entry* find(uint32_t leaf, uint32_t subleaf) const {
        for (const snp_cpuid_entry& e : entries) {
            if (e.in_leaf != leaf) continue;
            if (takes_subleaf(leaf) && e.in_subleaf != subleaf) continue;
            if (leaf == 0xd && (subleaf == 0 || subleaf == 1) && !((e.in_xcr0 == 1 || e.in_xcr0 == 3) && e.in_xss == 0))
                continue;
            return &e;
        }
        return nullptr;
    }

    int32_t xsave(cpuid_exchange_record& r) const {
        uint64_t features = (st.cr4 & cr4_osxsave) ? st.xcr0 : 1;
        bool compacted = false;
        if (r.subleaf == 1) {
            if (r.eax & (1u << 3))
                features |= st.xss;
            else if (!(r.eax & (1u << 1)))
                return -22;
            compacted = true;
        }
        uint32_t size = 0x240;
        for (uint32_t n = 2; n < 64; ++n) {
            if (!((features >> n) & 1)) continue;
            const snp_cpuid_entry* c = nullptr;
            for (const snp_cpuid_entry& e : entries)
                if (e.in_leaf == 0xd && e.in_subleaf == n) {
                    c = &e;
                    break;
                }
            if (!c) return -22;
            if (compacted) {
                if (c->out_ecx & 2) size = (size + 63) & ~63u;
                size += c->out_eax;
            } else if (c->out_eax + c->out_ebx > size) {
                size = c->out_eax + c->out_ebx;
            }
        }
        if (size == 0) return -22;
        r.ebx = size;
        return 0;
    }

    int32_t post(cpuid_exchange_record& r) {
        switch (r.leaf) {
            case 0x1: {
                cpuid_exchange_record h = r;
                hv.answer(h);
                r.ebx = (r.ebx & 0x00ffffff) | (h.ebx & 0xff000000);
                r.edx = (r.edx & ~(1u << 9)) | (h.edx & (1u << 9));
                r.ecx = (r.ecx & ~(1u << 27)) | ((st.cr4 & cr4_osxsave) ? 1u << 27 : 0);
                return 0;
            }
            case 0x7:
                r.ecx = (r.ecx & ~(1u << 4)) | ((st.cr4 & cr4_pke) ? 1u << 4 : 0);
                return 0;
            case 0xb: {
                cpuid_exchange_record h = r;
                h.subleaf = 0;
                hv.answer(h);
                r.edx = h.edx;
                return 0;
            }
            case 0xd:
                return r.subleaf <= 1 ? xsave(r) : 0;
            case 0x8000001e: {
                cpuid_exchange_record h = r;
                hv.answer(h);
                r.eax = h.eax;
                r.ebx = (r.ebx & ~0xffu) | (h.ebx & 0xff);
                r.ecx = (r.ecx & ~0xffu) | (h.ecx & 0xff);
                return 0;
            }
            default:
                return 0;
        }
    }

    int32_t lookup(cpuid_exchange_record& r) {
        if (entries.empty()) return -95;
        if (const snp_cpuid_entry* e = find(r.leaf, r.subleaf)) {
            r.eax = e->out_eax;
            r.ebx = e->out_ebx;
            r.ecx = e->out_ecx;
            r.edx = e->out_edx;
            return post(r);
        }
        r.eax = r.ebx = r.ecx = r.edx = 0;
        if (r.leaf <= max_std) return post(r);
        if (r.leaf < 0x40000000) return 0;
        if (r.leaf <= max_hyp) return post(r);
        if (r.leaf < 0x80000000) return 0;
        if (r.leaf <= max_ext) return post(r);
        return 0;
    }
};

uint32_t some_leaf(FuzzedDataProvider& in) {
    static const uint32_t leaves[] = {0x0, 0x1, 0x4, 0x7, 0xb, 0xd, 0xd, 0xd, 0xf, 0x14, 0x1f, 0x24,
                                      0x40000000, 0x40000001, 0x40000010, 0x80000000, 0x80000001,
                                      0x8000001d, 0x8000001e, 0x8000001f, 0x80000030};
    return in.ConsumeIntegralInRange<int>(0, 4) ? leaves[in.ConsumeIntegralInRange<size_t>(0, sizeof leaves / 4 - 1)]
                                               : in.ConsumeIntegral<uint32_t>();
}

uint32_t some_subleaf(FuzzedDataProvider& in) {
    return in.ConsumeIntegralInRange<int>(0, 5) ? in.ConsumeIntegralInRange<uint32_t>(0, 20) : in.ConsumeIntegral<uint32_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    sim::machine& m = sim::reset();

    model mo;
    mo.st.cr4 = in.ConsumeBool() ? cr4_osxsave : 0;
    if (in.ConsumeBool()) mo.st.cr4 |= cr4_pke;
    mo.st.xcr0 = in.ConsumeBool() ? (in.ConsumeIntegralInRange<uint64_t>(0, 0xff) | 1) : in.ConsumeIntegral<uint64_t>();
    mo.st.xss = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 0x1ff00) & ~0xffull : in.ConsumeIntegral<uint64_t>();
    m.cr4 = mo.st.cr4;
    m.xcr0 = mo.st.xcr0;
    m.msrs[0xda0] = mo.st.xss;
    mo.hv.seed = in.ConsumeIntegral<uint64_t>();

    snp_cpuid_table& t = snp_cpuid_local_copy;
    memset(&t, 0, sizeof t);
    uint32_t held = in.ConsumeIntegralInRange<uint32_t>(0, snp_cpuid_max_entries);
    for (uint32_t i = 0; i < held; ++i) {
        snp_cpuid_entry& e = t.entries[i];
        e.in_leaf = some_leaf(in);
        e.in_subleaf = e.in_leaf == 0xd && in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 20) : some_subleaf(in);
        e.in_xcr0 = in.ConsumeIntegralInRange<int>(0, 3) ? in.ConsumeIntegralInRange<uint64_t>(0, 7) : in.ConsumeIntegral<uint64_t>();
        e.in_xss = in.ConsumeIntegralInRange<int>(0, 3) ? 0 : in.ConsumeIntegral<uint64_t>();
        e.out_eax = in.ConsumeIntegralInRange<int>(0, 2) ? in.ConsumeIntegralInRange<uint32_t>(0, 0x2000) : in.ConsumeIntegral<uint32_t>();
        e.out_ebx = in.ConsumeIntegralInRange<int>(0, 2) ? in.ConsumeIntegralInRange<uint32_t>(0, 0x2000) : in.ConsumeIntegral<uint32_t>();
        e.out_ecx = in.ConsumeIntegral<uint32_t>();
        e.out_edx = in.ConsumeIntegral<uint32_t>();
        mo.entries.push_back(e);
    }
    // Often an XSAVE set-up that hangs together: the header entries for
    // subleaves 0 and 1 and an entry for each enabled component, so that
    // the size is worked out to the end.
    if (in.ConsumeBool()) {
        uint64_t enabled = mo.st.xcr0 | mo.st.xss;
        if (in.ConsumeBool()) {
            mo.st.cr4 |= cr4_osxsave;
            mo.st.xcr0 = 3 | (uint64_t(in.ConsumeIntegral<uint8_t>()) << 2);
            mo.st.xss = uint64_t(in.ConsumeIntegralInRange<int>(0, 3)) << 11;
            m.cr4 = mo.st.cr4;
            m.xcr0 = mo.st.xcr0;
            m.msrs[0xda0] = mo.st.xss;
            enabled = mo.st.xcr0 | mo.st.xss;
        }
        auto add = [&](const snp_cpuid_entry& e) {
            if (held < snp_cpuid_max_entries) {
                t.entries[held++] = e;
                mo.entries.push_back(e);
            }
        };
        for (uint32_t sub = 0; sub < 2; ++sub) {
            snp_cpuid_entry e{};
            e.in_leaf = 0xd;
            e.in_subleaf = sub;
            e.in_xcr0 = in.ConsumeBool() ? 1 : 3;
            e.out_eax = sub == 1 ? in.ConsumeIntegralInRange<uint32_t>(0, 15) : in.ConsumeIntegral<uint32_t>();
            e.out_ebx = in.ConsumeIntegral<uint32_t>();
            add(e);
        }
        for (uint32_t n = 2; n < 64; ++n) {
            if (!((enabled >> n) & 1) || !in.ConsumeIntegralInRange<int>(0, 15)) continue;
            snp_cpuid_entry e{};
            e.in_leaf = 0xd;
            e.in_subleaf = n;
            e.out_eax = in.ConsumeIntegralInRange<uint32_t>(1, 0x400);
            e.out_ebx = in.ConsumeIntegralInRange<uint32_t>(0, 0x1000);
            e.out_ecx = in.ConsumeIntegralInRange<uint32_t>(0, 3);
            add(e);
        }
    }
    // The count: as held, or one that claims more than the page has room for.
    t.entry_count = in.ConsumeIntegralInRange<int>(0, 7) ? held : in.ConsumeIntegral<uint32_t>();
    if (t.entry_count < held) mo.entries.resize(t.entry_count);
    if (t.entry_count > held) {
        // Entries past those held are there, zero, up to the page's 64.
        const uint32_t upto = t.entry_count < snp_cpuid_max_entries ? t.entry_count : snp_cpuid_max_entries;
        for (uint32_t i = held; i < upto; ++i) mo.entries.push_back(t.entries[i]);
    }
    mo.max_std = cpuid_table_max_std_leaf = in.ConsumeIntegralInRange<int>(0, 3) ? in.ConsumeIntegralInRange<uint32_t>(0, 0x24) : in.ConsumeIntegral<uint32_t>();
    mo.max_hyp = cpuid_table_max_hyp_leaf = 0x40000000 + in.ConsumeIntegralInRange<uint32_t>(0, 0x20);
    mo.max_ext = cpuid_table_max_ext_leaf = 0x80000000 + in.ConsumeIntegralInRange<uint32_t>(0, 0x30);

    const int queries = in.ConsumeIntegralInRange<int>(1, 4);
    for (int q = 0; q < queries; ++q) {
        cpuid_exchange_record r{};
        r.leaf = some_leaf(in);
        r.subleaf = r.leaf == 0xd && in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 1) : some_subleaf(in);
        r.eax = r.ebx = r.ecx = r.edx = 0xa5a5a5a5;
        cpuid_exchange_record want = r;
        mo.hv.asked.clear();
        const int32_t want_result = mo.lookup(want);
        const std::vector<std::pair<uint32_t, uint32_t>> want_asked = mo.hv.asked;

        hypervisor real{mo.hv.seed, {}};
        const int32_t result = snp_cpuid_table_lookup(fetch, &real, r);
        CHECK(result == want_result);
        CHECK(r.leaf == want.leaf && r.subleaf == want.subleaf);
        CHECK(r.eax == want.eax && r.ebx == want.ebx && r.ecx == want.ecx && r.edx == want.edx);
        CHECK(real.asked == want_asked);
    }
    return 0;
}
