// The two #VC handlers (see vc_handler.h).
#include "confidential/vc_handler.h"

#include "base/cpu_features.h"
#include "base/ident_map.h"
#include "base/paging_globals.h"
#include "confidential/sev_detect.h"
#include "confidential/snp_cpuid.h"
#include "hw.h"
#include "libc.h"

namespace {

constexpr uint32_t msr_xss = 0xda0;
constexpr uint64_t cr4_osxsave = 1ull << 18;
constexpr uint64_t rflags_df = 1ull << 10;
constexpr uint32_t shared_area_bytes = sizeof(ghcb::shared_area);  // 0x7f0

[[noreturn]] void fail() { ghcb_msr_terminate(ghcb_reason::set_general, ghcb_reason::general_failure); }

// One valid bit stands for eight bytes of the page: offset 0x1f8 gives bit 63, the top of word 0,
// and offset 0x200 gives bit 64, the bottom of word 1.
bool valid(const ghcb* g, size_t offset) {
    const size_t bit = offset / 8;
    return (g->valid_field_bits[bit / 64] >> (bit % 64)) & 1;
}

#define GHCB_VALID(g, field) valid(g, offsetof(ghcb, field))
#define GHCB_MARK(g, field) ghcb_mark_valid(g, offsetof(ghcb, field))

bool all_four_valid(const ghcb* g) {
    return GHCB_VALID(g, rax) && GHCB_VALID(g, rbx) && GHCB_VALID(g, rcx) && GHCB_VALID(g, rdx);
}

// CPUID leaf 0xd reports sizes that depend on XCR0, so the value travels with the request. XGETBV
// raises #UD while CR4.OSXSAVE is clear; the value 1 (x87 state only) is sent then.
void put_xcr0(ghcb* g) {
    g->xcr0 = (hw::read_cr4() & cr4_osxsave) ? hw::xgetbv(0) : 1;
    GHCB_MARK(g, xcr0);
}

const uint8_t* at(uint64_t addr) { return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(addr)); }
uint8_t* at_w(uint64_t addr) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr)); }

// --- CPUID -----------------------------------------------------------------------

void emulate_cpuid(ghcb* g, vc_context& ctx, bool with_xss) {
    fault_frame* f = ctx.frame;
    cpuid_exchange_record r{static_cast<uint32_t>(f->rax), static_cast<uint32_t>(f->rcx), 0, 0, 0, 0};
    ghcb_fetch_context fetch{g, &ctx};
    // The lookup may call cpuid_via_ghcb_page for values it wants from the hypervisor, so the
    // fetch context lends it the same page and the same #VC state.
    const int32_t rc = snp_cpuid_table_lookup(cpuid_via_ghcb_page, &fetch, r);
    if (rc == 0) {
        // The 32-bit results zero-extend into the 64-bit frame slots, as CPUID itself does in
        // 64-bit mode.
        f->rax = r.eax;
        f->rbx = r.ebx;
        f->rcx = r.ecx;
        f->rdx = r.edx;
        return;
    }
    // Only -95 leads on to the direct request; any other nonzero result ends the guest.
    if (rc != -95) fail();

    // No table: the hypervisor answers directly.
    g->rax = f->rax;
    GHCB_MARK(g, rax);
    g->rcx = f->rcx;
    GHCB_MARK(g, rcx);
    put_xcr0(g);
    if (with_xss) {
        g->xss = hw::rdmsr(msr_xss);
        GHCB_MARK(g, xss);
    }
    if (ghcb_hypervisor_exit(g, ctx, vc_exit::cpuid, 0, 0) != vc_result::done) fail();
    // Nothing reaches the frame until all four registers are marked valid, so a partial answer is
    // not mixed with old page contents.
    if (!all_four_valid(g)) fail();
    f->rax = g->rax;
    f->rbx = g->rbx;
    f->rcx = g->rcx;
    f->rdx = g->rdx;
}

// --- port I/O ----------------------------------------------------------------------

namespace ioio {
constexpr uint64_t in = 1u << 0;
constexpr uint64_t string = 1u << 2;
constexpr uint64_t rep = 1u << 3;
constexpr uint64_t size8 = 1u << 4, size16 = 1u << 5, size32 = 1u << 6;
constexpr uint64_t addr32 = 1u << 8, addr64 = 1u << 9;  // 16-bit addressing: not in 64-bit mode
constexpr unsigned seg_shift = 10;
constexpr uint64_t seg_es = 0, seg_ds = 3;
constexpr unsigned port_shift = 16;
}  // namespace ioio

// Exit information 1 of the instruction; false for an opcode that is no
// port access.
bool ioio_info(vc_context& ctx, uint64_t* info) {
    // Even opcodes here are the byte forms and odd ones the wide forms. INS is described with ES,
    // OUTS with DS, and 0xe4 to 0xe7 take the port from the immediate byte instead of DX. Example:
    // IN AL,DX with DX = 0x3f8 and 64-bit addressing gives 0x03f80000 + 0x200 + 0x10 + 1 =
    // 0x03f80211.
    decoded_insn& insn = ctx.insn;
    const uint8_t op = insn.opcode.bytes[0];
    // A port instruction is a one-byte opcode of the legacy map (every
    // other map's opcode starts with 0x0f); a VEX, EVEX or XOP form with
    // the same opcode byte is none.
    if (insn.vex.size != 0) return false;
    // Port instructions have no 64-bit form, so an operand size of 8 counts as 32 bits too.
    const uint64_t wide = insn.operand_size == 2 ? ioio::size16 : ioio::size32;
    const uint16_t dx = static_cast<uint16_t>(ctx.frame->rdx);
    uint64_t v;
    uint16_t port = dx;
    switch (op) {
        case 0x6c: v = ioio::in | ioio::string | ioio::size8 | (ioio::seg_es << ioio::seg_shift); break;
        case 0x6d: v = ioio::in | ioio::string | wide | (ioio::seg_es << ioio::seg_shift); break;
        case 0x6e: v = ioio::string | ioio::size8 | (ioio::seg_ds << ioio::seg_shift); break;
        case 0x6f: v = ioio::string | wide | (ioio::seg_ds << ioio::seg_shift); break;
        case 0xe4: v = ioio::in | ioio::size8; port = insn.immediate1.bytes[0]; break;
        case 0xe5: v = ioio::in | wide; port = insn.immediate1.bytes[0]; break;
        case 0xe6: v = ioio::size8; port = insn.immediate1.bytes[0]; break;
        case 0xe7: v = wide; port = insn.immediate1.bytes[0]; break;
        case 0xec: v = ioio::in | ioio::size8; break;
        case 0xed: v = ioio::in | wide; break;
        case 0xee: v = ioio::size8; break;
        case 0xef: v = wide; break;
        default: return false;
    }
    v |= uint64_t(port) << ioio::port_shift;
    switch (insn.address_size) {
        case 4: v |= ioio::addr32; break;
        default: v |= ioio::addr64; break;
    }
    if (decoder_has_rep_prefix(insn)) v |= ioio::rep;
    *info = v;
    return true;
}

// Returns true when RIP may move past the instruction.
bool emulate_ioio(ghcb* g, vc_context& ctx) {
    fault_frame* f = ctx.frame;
    uint64_t info;
    if (!ioio_info(ctx, &info)) fail();
    const unsigned bytes = (info & ioio::size8) ? 1 : (info & ioio::size16) ? 2 : 4;
    // Two bytes give (1 << 16) - 1 = 0xffff.
    const uint64_t mask = bytes == 4 ? 0xffffffffull : (uint64_t(1) << (8 * bytes)) - 1;
    const bool in = info & ioio::in;

    if (!(info & ioio::string)) {
        // An IN sends 0 and an OUT only the bits it writes, so the rest of RAX does not go out to
        // the hypervisor.
        g->rax = in ? 0 : (f->rax & mask);
        GHCB_MARK(g, rax);
        if (ghcb_hypervisor_exit(g, ctx, vc_exit::ioio, info, 0) != vc_result::done) fail();
        if (in) {
            if (!GHCB_VALID(g, rax)) fail();
            // As the processor does: an 8- or 16-bit IN keeps the bits of
            // RAX above its width, a 32-bit one zero-extends.
            f->rax = bytes == 4 ? (g->rax & mask) : ((f->rax & ~mask) | (g->rax & mask));
        }
        return true;
    }

    // String access: one chunk per exchange.  Under a 32-bit address size
    // the instruction uses ECX, ESI and EDI: the count never stalls on bits
    // above them, the addresses wrap at 4 GiB, and the registers written
    // back are zero-extended.
    const bool rep = info & ioio::rep;
    const bool addr64 = info & ioio::addr64;
    const uint64_t width = addr64 ? ~uint64_t(0) : 0xffffffffull;
    const uint64_t count = f->rcx & width;
    const uint64_t per_chunk = shared_area_bytes / bytes;
    // The shared area holds 0x7f0 = 2032 bytes, which is 508 elements of four bytes. REP OUTSD
    // with a count of 1000 therefore takes two exchanges, of 508 and 492. Without REP, RCX is
    // neither used as a count nor changed.
    const uint64_t n = rep ? (count < per_chunk ? count : per_chunk) : 1;
    const bool down = f->rflags & rflags_df;

    if (!in) {
        for (uint64_t i = 0; i < n; ++i) {
            // With the direction flag set, element i is read from below the start, yet it still
            // lands at ascending offsets in the shared area. For two-byte elements and RSI =
            // 0x1000, the sources are 0x1000, 0xffe, 0xffc.
            const uint64_t src = (down ? f->rsi - i * bytes : f->rsi + i * bytes) & width;
            memcpy(g->shared_area + i * bytes, at(src), bytes);
        }
    }
    // The scratch field tells the hypervisor where the data lies. OUTS must fill the area before
    // the exit, and INS may empty it only afterwards.
    g->scratch_field = address_of(g->shared_area);
    GHCB_MARK(g, scratch_field);
    if (ghcb_hypervisor_exit(g, ctx, vc_exit::ioio, info, n) != vc_result::done) fail();
    if (in) {
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t dst = (down ? f->rdi - i * bytes : f->rdi + i * bytes) & width;
            memcpy(at_w(dst), g->shared_area + i * bytes, bytes);
        }
    }
    // The reference writes straight into the frame, so the interrupted code sees the advanced
    // index register, and a repeated fault continues from there.
    uint64_t& index = in ? f->rdi : f->rsi;
    index = (down ? index - n * bytes : index + n * bytes) & width;
    if (!rep) return true;
    const uint64_t left = count - n;
    f->rcx = left;  // under a 32-bit address size: ECX, zero-extended
    // While elements remain, RIP stays on the instruction: it runs again, faults again and goes on
    // with the reduced count. A count of 0 on entry leaves 0 and lets RIP advance.
    return left == 0;
}

// --- RDTSC and RDTSCP -------------------------------------------------------------

void emulate_rdtsc(ghcb* g, vc_context& ctx, uint64_t exit_code) {
    // With secure TSC active the guest reads its own counter, so a time value from the hypervisor
    // is refused.
    if (cc_status & sev_status_secure_tsc) fail();
    if (ghcb_hypervisor_exit(g, ctx, exit_code, 0, 0) != vc_result::done) fail();
    const bool aux = exit_code == vc_exit::rdtscp;
    // RDTSCP also returns a value in ECX, so it needs one more valid register than RDTSC.
    if (!GHCB_VALID(g, rax) || !GHCB_VALID(g, rdx) || (aux && !GHCB_VALID(g, rcx))) fail();
    ctx.frame->rax = g->rax;
    ctx.frame->rdx = g->rdx;
    if (aux) ctx.frame->rcx = g->rcx;
}

bool opcode_is(const decoded_insn& insn, uint8_t a, uint8_t b) {
    return insn.opcode.size == 2 && insn.opcode.bytes[0] == a && insn.opcode.bytes[1] == b;
}

}  // namespace

void cpuid_via_ghcb_page(void* context, cpuid_exchange_record& record) {
    auto* fetch = static_cast<ghcb_fetch_context*>(context);
    ghcb* g = fetch->page;
    g->rax = record.leaf;
    GHCB_MARK(g, rax);
    g->rcx = record.subleaf;
    GHCB_MARK(g, rcx);
    put_xcr0(g);
    // A failure here ends the guest with its own reason pair, not the general one used by fail().
    if (ghcb_hypervisor_exit(g, *fetch->context, vc_exit::cpuid, 0, 0) != vc_result::done || !all_four_valid(g))
        ghcb_msr_terminate(ghcb_reason::set_boot, ghcb_reason::cpuid_hv_failed);
    record.eax = static_cast<uint32_t>(g->rax);
    record.ebx = static_cast<uint32_t>(g->rbx);
    record.ecx = static_cast<uint32_t>(g->rcx);
    record.edx = static_cast<uint32_t>(g->rdx);
}

int vc_read_faulting_insn(vc_context& ctx) {
    // The full buffer is copied whatever the instruction's length, since that is known only after
    // decoding. The decoded form points into this copy, so ctx must not be copied or moved while
    // insn is in use.
    memcpy(ctx.insn_bytes, at(ctx.frame->rip), sizeof ctx.insn_bytes);
    if (decoder_decode_buffer(ctx.insn, ctx.insn_bytes, sizeof ctx.insn_bytes, 1) != 0)
        return vc_result::decode_failed;
    return vc_result::done;
}

extern "C" void vc_handler_cpuid_msr_only(fault_frame* f, uint64_t exit_code) {
    const uint8_t* ip = at(f->rip);
    // No decoder is used here: the two raw bytes must be exactly 0f a2. A CPUID with a prefix is
    // refused, which is why RIP can later move by a fixed 2.
    if (ip[0] != 0x0f || ip[1] != 0xa2 || exit_code != vc_exit::cpuid) fail();
    cpuid_exchange_record r{static_cast<uint32_t>(f->rax), static_cast<uint32_t>(f->rcx), 0, 0, 0, 0};
    int32_t rc = snp_cpuid_table_lookup(ghcb_msr_cpuid_or_stop, nullptr, r);
    // Without a table the MSR protocol answers directly; its own error ends in the check below.
    if (rc == -95) rc = ghcb_msr_cpuid(r);
    if (rc != 0) fail();
    f->rax = r.eax;
    f->rbx = r.ebx;
    f->rcx = r.ecx;
    f->rdx = r.edx;
    // Code that looks for SEV first asks for the highest extended leaf, then for leaf 0x8000001f,
    // where EAX bit 1 reports SEV. Answers that would make an SEV guest look like a plain one end
    // it: a highest leaf of 0x80000008 does, 0x8000001f passes.
    if (r.leaf == 0x80000000 && r.eax < 0x8000001f) fail();
    if (r.leaf == 0x8000001f && !(r.eax & 2)) fail();
    f->rip += 2;
}

extern "C" void vc_handler_with_ghcb(fault_frame* f, uint64_t exit_code) {
    // The page is set up by the first #VC that needs it; later ones find active_ghcb already set.
    if (!active_ghcb && !ghcb_page_setup()) fail();
    ghcb* g = active_ghcb;

    // Decided before any GHCB field of this exit is written: the test may
    // load the feature words with CPUID, each a #VC of its own on the same
    // page.
    const bool with_xss =
        exit_code == vc_exit::cpuid && f->rax == 0xd && f->rcx == 1 && cpu_feature_test(cpu_feature_leaf7_ecx7);

    // Marks left by an earlier exit would make stale fields count as valid, so both words are
    // cleared before any field is written, and only after the feature test above.
    g->valid_field_bits[0] = 0;
    g->valid_field_bits[1] = 0;
    vc_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.frame = f;

    // These 32 codes stand for intercepted exceptions, which are not emulated; the guest ends
    // before the instruction is even read.
    if (exit_code >= vc_exit::exception_first && exit_code <= vc_exit::exception_last) fail();
    if (vc_read_faulting_insn(ctx) != vc_result::done) fail();

    bool advance = true;
    switch (exit_code) {
        case vc_exit::cpuid:
            // The exit code must agree with the bytes at RIP, or the wrong instruction would be
            // emulated and skipped. For port I/O, ioio_info makes this check.
            if (!opcode_is(ctx.insn, 0x0f, 0xa2)) fail();
            emulate_cpuid(g, ctx, with_xss);
            break;
        case vc_exit::ioio:
            advance = emulate_ioio(g, ctx);
            break;
        case vc_exit::rdtsc:
            if (!opcode_is(ctx.insn, 0x0f, 0x31)) fail();
            emulate_rdtsc(g, ctx, exit_code);
            break;
        case vc_exit::rdtscp:
            // Opcode 0f 01 is shared by many instructions; only the ModRM byte 0xf9 singles out
            // RDTSCP.
            if (!opcode_is(ctx.insn, 0x0f, 0x01) || ctx.insn.modrm.bytes[0] != 0xf9) fail();
            emulate_rdtsc(g, ctx, exit_code);
            break;
        default:
            fail();
    }
    // The decoded length includes prefixes. Only an unfinished REP string access leaves RIP where
    // it was.
    if (advance) f->rip += ctx.insn.length;
}
