// The SNP CPUID table lookup: see snp_cpuid.h.
//
// It runs inside the #VC handlers, so it executes no CPUID itself, takes
// nothing from the heap and keeps its stack small.
#include "confidential/snp_cpuid.h"

#include "hw.h"

[[gnu::section(".data")]] snp_cpuid_table snp_cpuid_local_copy = {};
[[gnu::section(".data")]] uint32_t cpuid_table_max_std_leaf = 0;
[[gnu::section(".data")]] uint32_t cpuid_table_max_hyp_leaf = 0;
[[gnu::section(".data")]] uint32_t cpuid_table_max_ext_leaf = 0;

namespace {

constexpr uint64_t cr4_osxsave = 1ull << 18;
constexpr uint64_t cr4_pke = 1ull << 22;
constexpr uint32_t msr_ia32_xss = 0xda0;

// The legacy XSAVE area and the XSAVE header.
constexpr uint32_t xsave_base_size = 0x240;

// Leaf 0xd, subleaf 1, EAX: XSAVEC and XSAVES.
constexpr uint32_t xsave_has_xsavec = 1u << 1;
constexpr uint32_t xsave_has_xsaves = 1u << 3;
// Leaf 0xd, subleaf n, ECX bit 1: the component starts 64-byte aligned in
// the compacted format.
constexpr uint32_t xsave_component_aligned = 1u << 1;

bool xsave_header_entry(const snp_cpuid_entry& e) {
    // The entries for subleaves 0 and 1 hold for XCR0 = x87 (+ SSE) and no
    // supervisor state; the size is then worked out for the real values.
    return (e.in_xcr0 & ~uint64_t(2)) == 1 && e.in_xss == 0;
}

// Finds the first matching entry; null when none.
const snp_cpuid_entry* find_entry(const cpuid_exchange_record& r) {
    const uint32_t count = snp_cpuid_local_copy.entry_count;
    const bool by_subleaf = cpuid_leaf_takes_subleaf(r.leaf);
    for (uint32_t i = 0; i < count && i < snp_cpuid_max_entries; ++i) {
        const snp_cpuid_entry& e = snp_cpuid_local_copy.entries[i];
        if (e.in_leaf != r.leaf) continue;
        if (by_subleaf && e.in_subleaf != r.subleaf) continue;
        if (r.leaf == 0xd && (r.subleaf == 0 || r.subleaf == 1) && !xsave_header_entry(e)) continue;
        return &e;
    }
    return nullptr;
}

// The first entry for leaf 0xd subleaf n; null when none.
const snp_cpuid_entry* xsave_component(uint32_t n) {
    const uint32_t count = snp_cpuid_local_copy.entry_count;
    for (uint32_t i = 0; i < count && i < snp_cpuid_max_entries; ++i) {
        const snp_cpuid_entry& e = snp_cpuid_local_copy.entries[i];
        if (e.in_leaf == 0xd && e.in_subleaf == n) return &e;
    }
    return nullptr;
}

// The XSAVE area size for the enabled features: standard (subleaf 0) or
// compacted (subleaf 1).  -22 when the table lacks a component or the size
// cannot be told.
int32_t xsave_size(cpuid_exchange_record& r) {
    const bool osxsave = hw::read_cr4() & cr4_osxsave;
    uint64_t features = osxsave ? hw::xgetbv(0) : 1;
    bool compacted = false;
    if (r.subleaf == 1) {
        if (r.eax & xsave_has_xsaves) features |= hw::rdmsr(msr_ia32_xss);
        else if (!(r.eax & xsave_has_xsavec)) return -22;
        compacted = true;
    }
    uint32_t size = xsave_base_size;
    uint64_t found = 0;
    // Components in rising order: the compacted format lays them out so.
    for (uint32_t n = 2; n < 64; ++n) {
        if (!((features >> n) & 1)) continue;
        const snp_cpuid_entry* e = xsave_component(n);
        if (!e) continue;
        found |= uint64_t(1) << n;
        if (compacted) {
            if (e->out_ecx & xsave_component_aligned) size = (size + 63) & ~uint32_t(63);
            size += e->out_eax;
        } else {
            const uint32_t end = e->out_eax + e->out_ebx;
            if (end > size) size = end;
        }
    }
    if (found != (features & ~uint64_t(3)) || size == 0) return -22;
    r.ebx = size;
    return 0;
}

int32_t post_process(cpuid_hv_fetch_fn fetch, void* context, cpuid_exchange_record& r) {
    const uint64_t cr4 = hw::read_cr4();
    switch (r.leaf) {
    case 0x1: {
        cpuid_exchange_record hv = r;
        fetch(context, hv);
        // The initial APIC identifier and the local APIC enable belong to
        // the running processor.
        r.ebx = (r.ebx & 0x00ffffffu) | (hv.ebx & 0xff000000u);
        r.edx = (r.edx & ~(1u << 9)) | (hv.edx & (1u << 9));
        // OSXSAVE mirrors CR4.OSXSAVE, set or clear.
        r.ecx = (r.ecx & ~(1u << 27)) | ((cr4 & cr4_osxsave) ? (1u << 27) : 0);
        return 0;
    }
    case 0x7:
        // OSPKE mirrors CR4.PKE.
        r.ecx = (r.ecx & ~(1u << 4)) | ((cr4 & cr4_pke) ? (1u << 4) : 0);
        return 0;
    case 0xb: {
        // The x2APIC identifier of the running processor.
        cpuid_exchange_record hv = r;
        hv.subleaf = 0;
        fetch(context, hv);
        r.edx = hv.edx;
        return 0;
    }
    case 0xd:
        if (r.subleaf == 0 || r.subleaf == 1) return xsave_size(r);
        return 0;
    case 0x8000001e: {
        // Extended APIC identifier, compute-unit and node identifiers.
        cpuid_exchange_record hv = r;
        fetch(context, hv);
        r.eax = hv.eax;
        r.ebx = (r.ebx & ~0xffu) | (hv.ebx & 0xff);
        r.ecx = (r.ecx & ~0xffu) | (hv.ecx & 0xff);
        return 0;
    }
    default:
        return 0;
    }
}

}  // namespace

int32_t snp_cpuid_table_lookup(cpuid_hv_fetch_fn fetch, void* context, cpuid_exchange_record& r) {
    if (snp_cpuid_local_copy.entry_count == 0) return -95;
    if (const snp_cpuid_entry* e = find_entry(r)) {
        r.eax = e->out_eax;
        r.ebx = e->out_ebx;
        r.ecx = e->out_ecx;
        r.edx = e->out_edx;
        return post_process(fetch, context, r);
    }
    r.eax = r.ebx = r.ecx = r.edx = 0;
    // A leaf the table does not hold reads as zeros; inside a range that
    // the table declares, the corrections still apply.
    if (r.leaf <= cpuid_table_max_std_leaf) return post_process(fetch, context, r);
    if (r.leaf < 0x40000000) return 0;
    if (r.leaf <= cpuid_table_max_hyp_leaf) return post_process(fetch, context, r);
    if (r.leaf < 0x80000000) return 0;
    if (r.leaf <= cpuid_table_max_ext_leaf) return post_process(fetch, context, r);
    return 0;
}

snp_cpuid_table* snp_cpuid_local_copy_address() { return &snp_cpuid_local_copy; }
