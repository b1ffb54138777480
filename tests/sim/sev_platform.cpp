/*
 * Connects a machine and its hypervisor model to the state of a simulated SEV platform through
 * callbacks set up in the constructor. Guest instructions arrive through those hooks and end in
 * the RMP map, the SVSM model or the table of GHCB exits. A page-state change passes through the
 * hypervisor's handler first and then leaves the frame unvalidated, until the guest at VMPL 0 or
 * the SVSM on its behalf validates it. The hooks read guest_kind and guest_vmpl at each call, so
 * make_guest has to run before the guest code does. Outcomes a guest can handle come back as
 * result codes, while the rest are thrown as platform_fault.
 */
#include "sev_platform.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr uint64_t frame_4k = 0x1000;
constexpr uint64_t size_2m = 0x200000;
constexpr uint32_t msr_svsm_caa = 0xc001f000;

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

template <typename T>
T get(const uint8_t* p) {
    // Copying avoids alignment and aliasing trouble, as p points into a plain byte buffer. The
    // bytes are taken in host order, so the little-endian page layouts need a little-endian host.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
void put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

// The lambdas capture this, so the object must stay at its address while they are installed; the
// destructor takes the machine's hooks out again.
sev_platform::sev_platform(machine& mach) : m(mach), hv(mach) {
    m.on_pvalidate = [this](uint64_t va, bool huge, bool validate, bool* no_change) {
        return pvalidate(va, huge, validate, no_change, guest_vmpl);
    };
    m.on_rmpadjust = [this](uint64_t va, bool huge, uint64_t attrs) { return rmpadjust(va, huge, attrs, guest_vmpl); };
    m.cpuid_hook = [this](uint32_t leaf, uint32_t subleaf, hw::cpuid_result* out) {
        // Returning false sends hw::cpuid on to the machine's own table.
        if ((guest_kind != kind::sev_es && guest_kind != kind::snp) || !vc_cpuid) return false;
        *out = vc_cpuid(leaf, subleaf);
        return true;
    };
    m.on_phys_access = [this](uint64_t addr) {
        if (trace_memory) trace.push_back("touch " + hex(addr));
    };
    // The GHCB MSR is part of the interface of SEV-ES and SNP guests only:
    // in a plain SEV guest the hypervisor intercepts the write and may
    // answer it with #GP, which no handler of the early code could take.
    m.msr_write_hook = [this](uint32_t msr, uint64_t) {
        // hw::wrmsr logs and stores the value before it calls this hook, so the write stays
        // visible in msr_writes even when the fault is thrown.
        if (msr == sev_hypervisor::ghcb_msr && guest_kind == kind::sev)
            throw platform_fault("WRMSR of the GHCB MSR in an SEV guest without SEV-ES (#GP)");
    };

    // Page-state changes go into the RMP after the hypervisor has answered.
    auto psc = hv.handlers[sev_hypervisor::psc_req];
    // The previous handler is captured by value because this assignment replaces it in the table.
    // If it gives no response, the RMP stays as it was.
    hv.handlers[sev_hypervisor::psc_req] = [this, psc](uint64_t req) -> std::optional<uint64_t> {
        std::optional<uint64_t> resp = psc(req);
        if (resp) on_psc(req, *resp);
        return resp;
    };
    hv.on_run_vmpl = [this](uint32_t vmpl) {
        // Only a guest above VMPL 0 has an SVSM beneath it; a request to run any other level has
        // no effect here.
        if (guest_vmpl != 0 && vmpl == 0) run_svsm();
    };
    hv.ghcb_page_handler = [this](uint64_t gpa) {
        uint8_t* page = guest_page(gpa);
        if (!page) throw platform_fault("GHCB page exit with no page at " + hex(gpa));
        const uint64_t exitcode = get<uint64_t>(page + 0x390);
        trace.push_back("ghcb exit " + hex(exitcode));
        // The page must name a protocol version this hypervisor supports
        // (the standard lets it refuse any other, 0 included): the exit is
        // not carried out, a termination request is lost, and the error
        // for a bad input comes back.
        const uint16_t version = get<uint16_t>(page + 0xffa);
        if (version < hv.protocol_min || version > hv.protocol_max) {
            trace.push_back("ghcb version refused " + std::to_string(version));
            put<uint64_t>(page + 0x398, 2);
            put<uint64_t>(page + 0x3a0, 5);
            return;
        }
        // The bitmap at 0x3f0 holds one bit for each 8-byte field of the page. Offset 0x398 is
        // field 115, thus bit 51 of the second word, which is read from 0x3f8.
        auto valid = [page](unsigned offset) {
            const unsigned bit = offset / 8;
            return (get<uint64_t>(page + 0x3f0 + 8 * (bit / 64)) >> (bit % 64)) & 1;
        };
        if (exitcode == 0x8000fffe && get<uint32_t>(page + 0xffc) == 0 && valid(0x390) && valid(0x398) &&
            valid(0x3a0)) {
            const uint64_t info1 = get<uint64_t>(page + 0x398);
            // The low four bits and the eight above them are recorded separately: 0x21 gives 1 and
            // 2.
            hv.terminations.push_back({uint32_t(info1 & 0xf), uint32_t((info1 >> 4) & 0xff)});
            ghcb_termination_info2.push_back(get<uint64_t>(page + 0x3a0));
            return;
        }
        auto h = ghcb_exits.find(exitcode);
        // The termination code is kept out of the table lookup, so a malformed termination request
        // ends in the error below even if a handler is registered for that code.
        if (h != ghcb_exits.end() && exitcode != 0x8000fffe) {
            h->second(gpa, page);
            return;
        }
        put<uint64_t>(page + 0x398, 1);  // error: exit not handled or fields not valid
    };
}

sev_platform::~sev_platform() {
    // Once reset() has replaced the machine, m refers to a destroyed object and its hooks must not
    // be touched.
    if (&current() != &m) return;
    m.on_pvalidate = nullptr;
    m.on_rmpadjust = nullptr;
    m.cpuid_hook = nullptr;
    m.on_phys_access = nullptr;
    m.msr_write_hook = nullptr;
}

void sev_platform::make_guest(kind k, uint8_t vmpl, uint64_t extra_status) {
    guest_kind = k;
    // A level asked for with a kind other than SNP is dropped, which also keeps the SVSM out of
    // the picture.
    guest_vmpl = k == kind::snp ? vmpl : 0;
    uint64_t status = extra_status;
    switch (k) {
    case kind::none: hv.set_sev_status(status); return;
    case kind::sev: status |= 1; break;
    case kind::sev_es: status |= 3; break;
    // The status bits add up from kind to kind (1, 3, 7), so a stronger guest also reports the
    // features of the weaker ones.
    case kind::snp: status |= 7; break;
    }
    hv.set_sev_guest(status);
    if (guest_vmpl) {
        // The SVSM presents itself in CPUID and through its MSR.
        const uint64_t key = (uint64_t(0x8000001f) << 32) | machine::cpuid_any_subleaf;
        m.cpuid_leaves[key].eax |= 1u << 28;
        // The address is copied at this moment, so a test has to set svsm.calling_area before it
        // calls make_guest. A later remap call updates both places.
        m.msrs[msr_svsm_caa] = svsm.calling_area;
    }
}

// Returns a copy and never inserts, so callers that change an entry must store it back into rmp.
rmp_entry sev_platform::rmp_at(uint64_t gpa) const {
    auto it = rmp.find(gpa / frame_4k);
    return it == rmp.end() ? rmp_entry{} : it->second;
}

void sev_platform::rmp_set(uint64_t gpa, uint64_t size, bool assigned, bool validated, bool huge) {
    // The start is rounded down but the end is not, so a range that begins inside a frame covers
    // each frame it touches: 0x1800 with size 0x1000 sets frames 0x1000 and 0x2000. Permissions of
    // the entries are kept.
    for (uint64_t a = gpa & ~(frame_4k - 1); a < gpa + size; a += frame_4k) {
        rmp_entry& e = rmp[a / frame_4k];
        e.assigned = assigned;
        e.validated = validated;
        e.huge = huge;
    }
}

void sev_platform::on_psc(uint64_t req, uint64_t resp) {
    // Bits 12 to 51 carry the frame number and bits 52 to 55 the operation. A request with
    // 0x0020000000005000 in these bits means frame 0x5000 and operation 2, shared.
    const uint64_t gpa = ((req >> 12) & 0xffffffffffull) * frame_4k;
    const uint32_t op = (req >> 52) & 0xf;
    trace.push_back("psc " + hex(gpa) + (op == 1 ? " private" : op == 2 ? " shared" : " op" + std::to_string(op)));
    // A nonzero upper half of the response is the hypervisor's error, so the RMP must not change.
    // The request has been traced by then all the same.
    if ((resp >> 32) != 0 || (op != 1 && op != 2)) return;
    // All 512 frames lose the huge mark before the one frame changes; the other 511 keep their
    // assignment, validation and permissions. From then on a 2 MiB PVALIDATE of this range reports
    // a size mismatch.
    if (rmp_at(gpa).huge) {
        if (!hv_splits_2m) return;
        const uint64_t base = gpa & ~(size_2m - 1);
        for (uint64_t a = base; a < base + size_2m; a += frame_4k) {
            rmp_entry e = rmp_at(a);
            e.huge = false;
            rmp[a / frame_4k] = e;
        }
    }
    // The hypervisor's update of the entry always clears its validation.
    rmp_entry e = rmp_at(gpa);
    e.assigned = op == 1;
    e.validated = false;
    rmp[gpa / frame_4k] = e;
}

// The virtual address is used as the physical one, so callers need an identity mapping. The SVSM
// model calls this directly with level 0, while the guest's own instruction comes in with
// guest_vmpl.
uint32_t sev_platform::pvalidate(uint64_t va, bool huge, bool validate, bool* no_change, uint8_t vmpl) {
    trace.push_back(std::string("pvalidate ") + (huge ? "2m " : "4k ") + hex(va) +
                    (validate ? " validate" : " rescind"));
    *no_change = false;
    if (vmpl != 0) throw platform_fault("PVALIDATE above VMPL 0");
    if (huge && (va & (size_2m - 1))) return rmp_rc::fail_input;
    const uint64_t base = va & ~((huge ? size_2m : frame_4k) - 1);
    const uint64_t size = huge ? size_2m : frame_4k;
    // The whole range is checked before anything is written, so a mismatch or fault in a late
    // frame leaves the RMP untouched.
    for (uint64_t a = base; a < base + size; a += frame_4k) {
        const rmp_entry e = rmp_at(a);
        if (!e.assigned) throw platform_fault("PVALIDATE of a page not assigned to the guest: " + hex(a));
        if (e.huge != huge) return rmp_rc::fail_size_mismatch;
    }
    // The first frame decides whether there is a change. This case is still a success; only the
    // flag, the counterpart of the carry flag, tells the caller.
    if (rmp_at(base).validated == validate) {
        *no_change = true;
        return rmp_rc::success;
    }
    for (uint64_t a = base; a < base + size; a += frame_4k) {
        rmp_entry e = rmp_at(a);
        e.validated = validate;
        rmp[a / frame_4k] = e;
    }
    return rmp_rc::success;
}

uint32_t sev_platform::rmpadjust(uint64_t va, bool huge, uint64_t attrs, uint8_t vmpl) {
    // The target level sits in bits 0 to 7 and its permissions in bits 8 to 15: attrs 0xf01 gives
    // VMPL 1 the permissions 0xf.
    const uint32_t target = attrs & 0xff;
    const uint8_t perms = (attrs >> 8) & 0xff;
    trace.push_back("rmpadjust " + hex(va) + " vmpl" + std::to_string(target) + " perms" + hex(perms));
    if (guest_kind != kind::snp) throw platform_fault("RMPADJUST outside an SNP guest (#UD)");
    // A caller may only adjust levels less privileged than its own, so a guest at VMPL 0 can
    // target 1 to 3. The upper limit also keeps the index into perms in range.
    if (target <= vmpl || target > 3) return rmp_rc::fail_permission;
    if (huge && (va & (size_2m - 1))) return rmp_rc::fail_input;
    const rmp_entry e = rmp_at(va);
    if (!e.assigned || !e.validated) return rmp_rc::fail_input;
    if (e.huge != huge) return rmp_rc::fail_size_mismatch;
    // A level cannot hand out a permission it lacks itself: with 0x3 of its own, a request for 0x7
    // leaves bit 0x4 over and fails.
    if (perms & ~e.perms[vmpl]) return rmp_rc::fail_permission;
    const uint64_t size = huge ? size_2m : frame_4k;
    for (uint64_t a = va & ~(size - 1); a < (va & ~(size - 1)) + size; a += frame_4k) {
        rmp_entry x = rmp_at(a);
        x.perms[target] = perms;
        rmp[a / frame_4k] = x;
    }
    return rmp_rc::success;
}

void sev_platform::place_cpuid_page(uint64_t gpa, const std::vector<cpuid_page_entry>& entries,
                                    std::optional<uint32_t> count) {
    // Memory already present at gpa must run on for a full page in the same region, because the
    // memset below covers 4096 bytes.
    uint8_t* p = m.mem(gpa);
    if (!p) p = m.add_memory(gpa, frame_4k);
    std::memset(p, 0, frame_4k);
    // The count is written as given, even if it disagrees with the entries, so a test can build an
    // inconsistent page.
    put<uint32_t>(p, count ? *count : static_cast<uint32_t>(entries.size()));
    // The table has room for 64 entries of 48 bytes after a 16-byte header, ending at byte 3088 of
    // the page; further entries are dropped.
    for (size_t i = 0; i < entries.size() && i < 64; ++i) {
        uint8_t* e = p + 16 + 48 * i;
        const cpuid_page_entry& x = entries[i];
        put<uint32_t>(e + 0, x.leaf);
        put<uint32_t>(e + 4, x.subleaf);
        put<uint64_t>(e + 8, x.xcr0);
        put<uint64_t>(e + 16, x.xss);
        put<uint32_t>(e + 24, x.eax);
        put<uint32_t>(e + 28, x.ebx);
        put<uint32_t>(e + 32, x.ecx);
        put<uint32_t>(e + 36, x.edx);
    }
}

std::vector<cpuid_page_entry> sev_platform::cpuid_entries_from_machine() const {
    std::vector<cpuid_page_entry> v;
    for (const auto& [key, r] : m.cpuid_leaves) {
        const uint32_t leaf = key >> 32;
        uint32_t sub = static_cast<uint32_t>(key);
        // The wildcard exists only in the machine's table, so it becomes subleaf 0 in the page.
        if (sub == machine::cpuid_any_subleaf) sub = 0;
        cpuid_page_entry e{leaf, sub};
        if (leaf == 0xd && sub <= 1) e.xcr0 = 1;  // the entries hold for x87 state alone
        e.eax = r.eax;
        e.ebx = r.ebx;
        e.ecx = r.ecx;
        e.edx = r.edx;
        v.push_back(e);
    }
    return v;
}

// Writes only the page. svsm.calling_area and guest_vmpl stay as they are, so a test has to keep
// these arguments in step with make_guest itself.
void sev_platform::place_secrets_page(uint64_t gpa, uint64_t svsm_size, uint64_t calling_area, uint8_t vmpl) {
    uint8_t* p = m.mem(gpa);
    if (!p) p = m.add_memory(gpa, frame_4k);
    std::memset(p, 0, frame_4k);
    put<uint64_t>(p + 0x148, svsm_size);
    put<uint64_t>(p + 0x150, calling_area);
    put<uint8_t>(p + 0x15c, vmpl);
}

void sev_platform::place_cc_blob(uint64_t gpa, uint64_t secrets, uint32_t secrets_len, uint64_t cpuid,
                                 uint32_t cpuid_len, uint32_t magic) {
    uint8_t* p = m.mem(gpa);
    // Regions are added as whole pages: for gpa 0x9f010 the page at 0x9f000 is backed and the
    // pointer moved on by 0x10. The 40 bytes must fit in that page, so the offset may be 0xfd8 at
    // most.
    if (!p) p = m.add_memory(gpa & ~(frame_4k - 1), frame_4k) + (gpa & (frame_4k - 1));
    std::memset(p, 0, 0x28);
    put<uint32_t>(p + 0x00, magic);
    put<uint64_t>(p + 0x08, secrets);
    put<uint32_t>(p + 0x10, secrets_len);
    put<uint64_t>(p + 0x18, cpuid);
    put<uint32_t>(p + 0x20, cpuid_len);
}

uint8_t* sev_platform::guest_page(uint64_t gpa) const { return m.mem(gpa); }

std::vector<std::string> sev_platform::traced(const std::string& prefix) const {
    std::vector<std::string> v;
    for (const std::string& t : trace)
        if (t.compare(0, prefix.size(), prefix) == 0) v.push_back(t);
    return v;
}

void sev_platform::run_svsm() {
    hw::vmgexit_gprs none{};
    // An exit made without registers gets a zeroed set, and results written to it are lost.
    hw::vmgexit_gprs* regs = m.vmgexit_regs ? m.vmgexit_regs : &none;
    uint8_t* ca = m.mem(svsm.calling_area);
    if (!ca) throw platform_fault("SVSM calling area not in memory: " + hex(svsm.calling_area));
    // The registers are saved before RAX and RCX are overwritten with results.
    svsm_call call{regs->rax, regs->rcx, regs->rdx, regs->r8, regs->r9, false, regs->rax};
    // A call that is not taken leaves RAX and the pending byte alone, which is how the guest can
    // tell, but it is still recorded.
    if (svsm.leave_pending || ca[0] != 1) {
        svsm.calls.push_back(call);
        return;
    }
    ca[0] = 0;
    call.taken = true;
    uint64_t result;
    // Busy answers come before a forced result, so a test can combine the two to exercise a retry
    // loop.
    if (svsm.busy_rounds > 0) {
        --svsm.busy_rounds;
        result = svsm_rc::busy;
    } else if (svsm.forced_result) {
        result = *svsm.forced_result;
    } else {
        const uint64_t protocol = regs->rax >> 32, id = regs->rax & 0xffffffff;
        if (protocol != 0) {
            result = svsm_rc::unsupported_protocol;
        } else if (id == 0) {  // remap the calling area
            if ((regs->rcx & (frame_4k - 1)) != 0) {
                result = svsm_rc::invalid_parameter;
            } else if (!m.mem(regs->rcx)) {
                result = svsm_rc::invalid_address;
            } else {
                // Both copies move together, as the next call is looked up through
                // svsm.calling_area while the guest may read the MSR. The pending byte of this
                // call was cleared in the old area.
                svsm.calling_area = regs->rcx;
                m.msrs[msr_svsm_caa] = regs->rcx;
                result = svsm_rc::success;
            }
        } else if (id == 1) {
            result = svsm_pvalidate(regs->rcx);
        } else if (id == 6) {  // query protocol: the core protocol, version 1 only
            const uint64_t asked = regs->rcx;
            // The reply holds the lowest version in the upper half and the highest in the lower
            // half. Asking for protocol 0, version 2 thus returns 0x100000001, and any other
            // protocol returns 0.
            regs->rcx = ((asked >> 32) == 0 && (asked & 0xffffffff) >= 1) ? ((1ull << 32) | 1) : 0;
            result = svsm_rc::success;
        } else {
            result = svsm_rc::unsupported_call;
        }
    }
    regs->rax = result;
    call.result = result;
    svsm.calls.push_back(call);
}

uint64_t sev_platform::svsm_pvalidate(uint64_t request_gpa) {
    uint8_t* req = m.mem(request_gpa);
    if (!req || !m.mem(request_gpa + 7)) return svsm_rc::invalid_address;
    const uint16_t entries = get<uint16_t>(req);
    uint16_t next = get<uint16_t>(req + 2);
    // At most 511 entries fit, since 8 + 8 * 511 is exactly 4096. A next index at or past the
    // count is refused too, so a finished request cannot be submitted again unchanged.
    if (entries == 0 || next >= entries || 8 + 8ull * entries > frame_4k) return svsm_rc::invalid_parameter;
    for (; next < entries; ++next) {
        uint8_t* ep = m.mem(request_gpa + 8 + 8ull * next);
        if (!ep) return svsm_rc::invalid_address;
        const uint64_t e = get<uint64_t>(ep);
        // An entry of 0x200005 means size 1 (2 MiB), validate, and address 0x200000, with an
        // unchanged page counted as an error.
        const uint32_t size = e & 3;
        const bool validate = (e >> 2) & 1, ignore_cf = (e >> 3) & 1;
        const uint64_t gpa = e & ~(frame_4k - 1);
        if (size > 1) {
            put<uint16_t>(req + 2, next);
            return svsm_rc::invalid_parameter;
        }
        trace.push_back("svsm pvalidate " + hex(gpa) + (validate ? " validate" : " rescind"));
        bool cf = false;
        // Runs with the SVSM's level 0, since the guest's own level would fault. The call adds a
        // plain "pvalidate" line after the "svsm pvalidate" one, so traced("pvalidate") finds
        // these as well.
        const uint32_t rc = pvalidate(gpa, size == 1, validate, &cf, 0);
        uint64_t err = svsm_rc::success;
        if (rc == rmp_rc::fail_input) err = svsm_rc::pvalidate_fail_input;
        else if (rc == rmp_rc::fail_size_mismatch) err = svsm_rc::pvalidate_fail_size_mismatch;
        else if (rc != 0) err = svsm_rc::invalid_parameter;
        else if (cf && !ignore_cf) err = svsm_rc::pvalidate_fail_unchanged;
        if (err != svsm_rc::success) {
            // The index of the failing entry goes back to the guest, which can resume there; the
            // entries before it stay applied.
            put<uint16_t>(req + 2, next);
            return err;
        }
        if (validate) {
            // The SVSM gives the guest's VMPL full access to the page.
            const uint64_t span = size == 1 ? size_2m : frame_4k;
            for (uint64_t a = gpa; a < gpa + span; a += frame_4k) {
                rmp_entry x = rmp_at(a);
                x.perms[guest_vmpl] = 0xf;
                rmp[a / frame_4k] = x;
            }
        }
    }
    put<uint16_t>(req + 2, next);
    return svsm_rc::success;
}

}  // namespace sim
