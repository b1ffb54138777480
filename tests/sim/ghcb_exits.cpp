/*
 * Answers page-based VMGEXITs for CPUID, port I/O and time-stamp reads by editing the guest's GHCB
 * page in place. The constructor hooks serve into the platform for four exit codes. serve records
 * the request as the guest left it, then runs checks that can end the exit with an error in the
 * page, then computes the result and last rebuilds the valid bitmap. The scripted one-shot answers
 * are consumed only by an exit that gets to that last step.
 */
#include "ghcb_exits.h"

#include <cstring>

namespace sim {

namespace {

// Field offsets of the GHCB layout.
constexpr size_t f_xss = 0x140, f_rax = 0x1f8, f_rcx = 0x308, f_rdx = 0x310, f_rbx = 0x318;
constexpr size_t f_exitcode = 0x390, f_info1 = 0x398, f_info2 = 0x3a0, f_scratch = 0x3a8, f_xcr0 = 0x3e8;
constexpr size_t f_valid = 0x3f0, shared = 0x800, shared_size = 0x7f0;
constexpr size_t f_version = 0xffa, f_usage = 0xffc;

template <typename T>
T get(const uint8_t* p, size_t off) {
    T v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}
template <typename T>
void put(uint8_t* p, size_t off, T v) {
    std::memcpy(p + off, &v, sizeof v);
}

// One bit covers eight bytes of the page, and the bitmap is two 64-bit words. Offset 0x1f8 is bit
// 63, the top of the first word; offset 0x308 is bit 97, which is bit 33 of the second word.
bool is_valid(const uint8_t* page, size_t off) {
    const size_t bit = off / 8;
    return (get<uint64_t>(page, f_valid + 8 * (bit / 64)) >> (bit % 64)) & 1;
}
void mark(uint8_t* page, size_t off) {
    const size_t bit = off / 8;
    put<uint64_t>(page, f_valid + 8 * (bit / 64), get<uint64_t>(page, f_valid + 8 * (bit / 64)) | (1ull << (bit % 64)));
}

}  // namespace

ghcb_exit_server::ghcb_exit_server(sev_platform& p) : p_(p) {
    // The stored lambdas hold this, so the server must stay at its address and outlive the last
    // exit delivered to it.
    for (uint64_t code : {0x6eull, 0x72ull, 0x7bull, 0x87ull})
        p_.ghcb_exits[code] = [this, code](uint64_t gpa, uint8_t* page) { serve(code, gpa, page); };
}

void ghcb_exit_server::serve(uint64_t code, uint64_t gpa, uint8_t* page) {
    exit_record rec{code,
                    get<uint64_t>(page, f_info1),
                    get<uint64_t>(page, f_info2),
                    get<uint64_t>(page, f_rax),
                    get<uint64_t>(page, f_rcx),
                    get<uint64_t>(page, f_xcr0),
                    get<uint64_t>(page, f_xss),
                    is_valid(page, f_rax),
                    is_valid(page, f_rcx),
                    is_valid(page, f_xcr0),
                    is_valid(page, f_xss),
                    get<uint16_t>(page, f_version)};
    // Recorded before the checks, so refused exits are listed too, and the inputs are kept before
    // the answer overwrites RAX and RCX.
    exits.push_back(rec);

    // The standard's error codes (exit information 2 under exit
    // information 1 = 2).
    enum : uint64_t { not_registered = 1, invalid_usage = 2, invalid_scratch = 3, missing_input = 4, invalid_input = 5 };
    // A refusal returns at once: the valid bitmap stays as the guest set it, and next_answer and
    // next_unmarked wait for a later exit.
    auto refuse = [&](uint64_t reason) {
        put<uint64_t>(page, f_info1, 2);
        put<uint64_t>(page, f_info2, reason);
    };
    if (get<uint32_t>(page, f_usage) != 0) return refuse(invalid_usage);
    if (!is_valid(page, f_exitcode) || !is_valid(page, f_info1) || !is_valid(page, f_info2))
        return refuse(missing_input);
    if (p_.guest_kind == sev_platform::kind::snp) {
        bool registered = false;
        for (uint64_t r : p_.hv.registered_gpas) registered |= r == gpa;
        if (!registered) return refuse(not_registered);
    }

    std::vector<size_t> returned;
    const uint64_t info1 = rec.info1;
    uint64_t out_info2 = 0;
    switch (code) {
        case 0x72: {
            if (!rec.rax_valid || !rec.rcx_valid) return refuse(missing_input);
            hw::cpuid_result r{};
            const uint32_t leaf = static_cast<uint32_t>(rec.rax), sub = static_cast<uint32_t>(rec.rcx);
            if (cpuid) {
                r = cpuid(leaf, sub);
            } else {
                auto& t = p_.m.cpuid_leaves;
                auto it = t.find((uint64_t(leaf) << 32) | sub);
                // Keys hold the leaf in the high half and the subleaf in the low half. The exact
                // pair wins over the any-subleaf entry, and a leaf with neither answers zero in
                // all four registers.
                if (it == t.end()) it = t.find((uint64_t(leaf) << 32) | machine::cpuid_any_subleaf);
                if (it != t.end()) r = it->second;
            }
            put<uint64_t>(page, f_rax, r.eax);
            put<uint64_t>(page, f_rbx, r.ebx);
            put<uint64_t>(page, f_rcx, r.ecx);
            put<uint64_t>(page, f_rdx, r.edx);
            returned = {f_rax, f_rbx, f_rcx, f_rdx};
            break;
        }
        case 0x7b: {
            const bool in = info1 & 1, str = info1 & 4;
            // Bit 0 means IN, bit 2 string, bits 4 to 6 the width, bits 16 to 31 the port. So
            // 0x00400011 is a one-byte IN from port 0x40.
            const int size = (info1 & 0x10) ? 1 : (info1 & 0x20) ? 2 : (info1 & 0x40) ? 4 : 0;
            const uint16_t port = static_cast<uint16_t>(info1 >> 16);
            if (size == 0) return refuse(invalid_input);
            auto dev = p_.m.port_map.find(port);
            // 0xff, 0xffff or 0xffffffff. An IN from a port without a device returns this value,
            // all ones at the access width; an OUT to such a port is only recorded.
            const uint64_t mask = size == 4 ? 0xffffffffull : (1ull << (8 * size)) - 1;
            io_record io_rec{port, size, in, {}};
            if (!str) {
                if (in) {
                    const uint32_t v = dev != p_.m.port_map.end() ? dev->second->read(port, size) : uint32_t(mask);
                    io_rec.values.push_back(v & uint32_t(mask));
                    // With in_junk_above all ones, a one-byte IN of 0x5a leaves 0xffffffffffffff5a
                    // in RAX, which exposes a guest that uses more than the access width.
                    put<uint64_t>(page, f_rax, (v & mask) | (in_junk_above & ~mask));
                    returned = {f_rax};
                } else {
                    if (!rec.rax_valid) return refuse(missing_input);
                    const uint32_t v = static_cast<uint32_t>(rec.rax & mask);
                    io_rec.values.push_back(v);
                    if (dev != p_.m.port_map.end()) dev->second->write(port, size, v);
                }
            } else {
                // String: exit information 2 is the element count; the data
                // is in the scratch area, which must lie in the shared buffer.
                const uint64_t count = rec.info2;
                const uint64_t scratch = get<uint64_t>(page, f_scratch);
                if (!is_valid(page, f_scratch)) return refuse(missing_input);
                if (scratch < gpa + shared || count * size > shared_size ||
                    scratch + count * size > gpa + shared + shared_size)
                    return refuse(invalid_scratch);
                // scratch is a guest address, so its distance from gpa is the offset in the page:
                // gpa + 0x800 gives page + 0x800.
                uint8_t* buf = page + (scratch - gpa);
                for (uint64_t i = 0; i < count; ++i) {
                    // Cleared for each element, because a one- or two-byte OUT fills only the low
                    // bytes.
                    uint32_t v = 0;
                    if (in) {
                        v = dev != p_.m.port_map.end() ? dev->second->read(port, size) : uint32_t(mask);
                        std::memcpy(buf + i * size, &v, size);
                    } else {
                        std::memcpy(&v, buf + i * size, size);
                        if (dev != p_.m.port_map.end()) dev->second->write(port, size, v);
                    }
                    io_rec.values.push_back(v & uint32_t(mask));
                }
            }
            io.push_back(io_rec);
            break;
        }
        case 0x6e:
        case 0x87:
            // The counter is split as the instruction does it: 0x1234567890 gives 0x34567890 in
            // RAX and 0x12 in RDX.
            put<uint64_t>(page, f_rax, tsc & 0xffffffff);
            put<uint64_t>(page, f_rdx, tsc >> 32);
            returned = {f_rax, f_rdx};
            if (code == 0x87) {
                put<uint64_t>(page, f_rcx, tsc_aux);
                returned.push_back(f_rcx);
            }
            break;
    }

    // Wiped only now that the guest's valid bits have been used. An OUT returns no field, so it
    // leaves the bitmap empty. For next_unmarked the value is still written and only its bit is
    // missing.
    put<uint64_t>(page, f_valid, 0);
    put<uint64_t>(page, f_valid + 8, 0);
    for (size_t f : returned)
        if (!next_unmarked || *next_unmarked != f) mark(page, f);
    next_unmarked.reset();
    put<uint64_t>(page, f_info1, 0);
    put<uint64_t>(page, f_info2, out_info2);
    // Replaces just the two information fields: the registers, their valid bits and any device
    // access of the normal answer stand.
    if (next_answer) {
        put<uint64_t>(page, f_info1, next_answer->first);
        put<uint64_t>(page, f_info2, next_answer->second);
        next_answer.reset();
    }
}

}  // namespace sim
