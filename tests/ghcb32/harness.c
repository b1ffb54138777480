/*
 * Runs the 32-bit GHCB pieces (ghcb_msr_cpuid32, vc_handler32_cpuid,
 * idt32_set_gate, idt32_load) and the encryption-bit position that the
 * 32-bit entry asks for (cbit_position) in a 32-bit process.
 *
 * At user privilege WRMSR, RDMSR, HLT and LIDT fault (SIGSEGV); the signal
 * handler carries them out against a small model of the GHCB MSR and of the
 * hypervisor.  VMGEXIT does not fault reliably at user privilege (under a
 * hypervisor it may be taken as a hypercall), so before the tests run each
 * VMGEXIT in the 32-bit code is replaced by two UD2s, and the SIGILL they
 * raise stands for it.  CPUID does not trap at all, so in cbit_position
 * each CPUID is replaced by a UD2 too: the SIGILL answers it from the
 * processor's table, or, in an SEV-ES guest, enters vc_handler32_cpuid
 * with the frame the processor would push for a #VC.
 */
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

/* Eight 32-bit fields leave no padding, so the tests can compare two of these with one memcmp. The
   sentinels initializer is positional and depends on this field order. */
struct regs {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp, esp;
};

/* Declared as char arrays so that the bare name yields the address. The patch functions also use
   idt32_set_gate and cbit_check32 as the ends of the ranges they scan, so the order of the
   routines in memory matters. */
extern char ghcb_msr_cpuid32[], vc_handler32_cpuid[], idt32_set_gate[], idt32_load[];
extern uint8_t idt32_table[256];
extern uint8_t idt32_desc[6];
extern char vc_cpuid_site[];
extern char cbit_position[], cbit_check32[];
/* The globals of cbit_check32, which shares cbit_position's file. */
uint64_t cc_status, cbit_check_word;
/* The ESP that the tests expect in out.esp after a call. It replaces the in.esp placeholder before
   registers are compared. */
extern uint32_t call_esp;
void call_with_regs(void* fn, const struct regs* in, struct regs* out);
void invoke_vc(const struct regs* in, struct regs* out, uint32_t error_code);

#define GHCB_MSR 0xc0010130u

/* ---- the machine and the hypervisor ----------------------------------- */

static uint64_t ghcb_msr;
/* C is logged too, for a CPUID caught at a patched site. The tests compare the whole string, so it
   fixes both the number and the order of the traps. */
static char events[256];          /* W wrmsr, V vmgexit, R rdmsr, H hlt, L lidt */
/* Holds the first 32 requests after a reset; n_requests stops counting there as well. */
static uint64_t requests[32];     /* GHCB MSR at each VMGEXIT */
static int n_requests;
static int term_count, term_set, term_code;
static int halts_to_resume;       /* HLTs that return before the stop */
static uint32_t lidt_operand;
static uint8_t lidt_loaded[6];
/* Filled once at startup by patch_vmgexit and left alone by reset_machine, since the code stays
   patched for the whole process. */
static uintptr_t vmgexit_sites[8];
static int n_vmgexit_sites;
/* Set by run and run_vc just before the call under test. on_trap jumps here to abandon that call,
   with 1 for a final HLT and 2 for a trap it can't carry out. */
static sigjmp_buf stop_env;
static uint64_t sev_status;       /* MSR 0xc0010131 */
static int es_guest;              /* CPUID raises #VC */
static uintptr_t cpuid_sites[8];
static int n_cpuid_sites;
/* Describes the last trap outside the model, for the failure messages; empty after a reset. */
static char unexpected[128];

/* CPUID as the hypervisor reports it. */
struct leaf {
    /* r is indexed by the register number of the GHCB request: 0 EAX, 1 EBX, 2 ECX, 3 EDX. */
    uint32_t leaf, r[4];
};
/* Refilled by each test after reset_machine, which empties the table by zeroing the count. */
static struct leaf hv_leaves[8];
static int n_hv_leaves;
/* Optional wrong answer: gets the request and the proper response. */
static uint64_t (*answer_hook)(uint64_t request, uint64_t proper);

/* The first entry with a matching leaf wins. The subleaf is no parameter, so a leaf has one answer
   whatever ECX held. */
static uint32_t hv_cpuid(uint32_t leaf, unsigned reg) {
    for (int i = 0; i < n_hv_leaves; ++i)
        if (hv_leaves[i].leaf == leaf) return hv_leaves[i].r[reg];
    /* A leaf not in the table still gets a value that differs by register, so a mixed-up register
       shows. Leaf 1 gives 0x11111101 for EAX and 0x44444454 for EDX. */
    return (leaf << 4) ^ (0x11111111u * (reg + 1));
}

/* Relies on the zeroed buffer for the terminator: at most 255 characters are stored and later
   events are dropped, so the last byte stays 0. */
static void add_event(char c) {
    size_t n = strlen(events);
    if (n + 1 < sizeof events) events[n] = c;
}

/* Plays the other side of a VMGEXIT: the request is taken from ghcb_msr and the response
   overwrites it there, where the guest's next RDMSR finds it. */
static void hypervisor(void) {
    const uint64_t req = ghcb_msr;
    if (n_requests < 32) requests[n_requests++] = req;
    switch (req & 0xfff) {
        case 0x004: {
            /* The leaf is in bits 63:32 and the register number in bits 31:30. Request
               0x8000001f80000004 asks for register 2 (ECX) of leaf 0x8000001f; if that is 0x2233,
               the proper response is 0x0000223300000005. */
            uint64_t proper = ((uint64_t)hv_cpuid((uint32_t)(req >> 32), (req >> 30) & 3) << 32) | 0x005;
            ghcb_msr = answer_hook ? answer_hook(req, proper) : proper;
            break;
        }
        /* Termination request: 0xa1100 splits into set 1 and code 10. The MSR is left as it was
           and the guest goes on to its HLT, so a stop that loops is counted once per round. */
        case 0x100:
            ++term_count;
            term_set = (req >> 12) & 0xf;
            term_code = (req >> 16) & 0xff;
            break;
        /* Other requests get no response: the guest reads its own request back. */
        default:
            break;
    }
}

/* Runs at the start of each case, before es_guest, sev_status, the leaves or the hook are set,
   because it clears them all. The patched sites and the failure count survive it. */
static void reset_machine(void) {
    ghcb_msr = 0;
    memset(events, 0, sizeof events);
    n_requests = 0;
    term_count = term_set = term_code = 0;
    halts_to_resume = 0;
    lidt_operand = 0;
    memset(lidt_loaded, 0, sizeof lidt_loaded);
    n_hv_leaves = 0;
    answer_hook = NULL;
    unexpected[0] = 0;
    sev_status = 0;
    es_guest = 0;
}

/* Tells a planted UD2 from an illegal instruction reached by mistake, which must end the run as
   unexpected. */
static int is_vmgexit_site(uintptr_t ip) {
    for (int i = 0; i < n_vmgexit_sites; ++i)
        if (vmgexit_sites[i] == ip) return 1;
    return 0;
}

static int is_cpuid_site(uintptr_t ip) {
    for (int i = 0; i < n_cpuid_sites; ++i)
        if (cpuid_sites[i] == ip) return 1;
    return 0;
}

/* Maps the ModRM base number to the saved register; the encoding order is EAX, ECX, EDX, EBX, ESP,
   EBP, ESI, EDI. Number 4 announces a SIB byte instead of a base, and on_trap turns it away before
   calling. */
static uint32_t modrm_base(const greg_t* g, int rm) {
    static const int reg_index[8] = {REG_EAX, REG_ECX, REG_EDX, REG_EBX, -1, REG_EBP, REG_ESI, REG_EDI};
    return reg_index[rm] < 0 ? 0 : (uint32_t)g[reg_index[rm]];
}

/* Emulates one instruction by editing the saved context, which the kernel loads back when the
   handler returns. Each resumed path must move EIP past the instruction or to a new target,
   otherwise the same trap recurs at once. */
static void on_trap(int sig, siginfo_t* si, void* ctx) {
    (void)si;
    ucontext_t* uc = ctx;
    greg_t* g = uc->uc_mcontext.gregs;
    const uint8_t* ip = (const uint8_t*)g[REG_EIP];

    if (sig == SIGILL && is_vmgexit_site((uintptr_t)ip)) {
        add_event('V');
        hypervisor();
        /* Steps over both UD2s, which together take the four bytes of the VMGEXIT they replaced. */
        g[REG_EIP] += 4;
        return;
    }
    if (sig == SIGILL && is_cpuid_site((uintptr_t)ip)) {
        add_event('C');
        if (es_guest) {
            /* #VC: EFLAGS, CS, EIP and the exit code (0x72) on the stack. */
            uint32_t* sp = (uint32_t*)(uintptr_t)((uint32_t)g[REG_ESP] - 16);
            /* The exit code lies lowest, where the processor leaves an error code, followed by
               EIP, CS and EFLAGS. The saved EIP still points at the trapped CPUID, as for a fault,
               so a handler that returned without advancing it by 2 would trap here again and log
               another C. */
            sp[0] = 0x72;
            sp[1] = (uint32_t)g[REG_EIP];
            sp[2] = (uint32_t)g[REG_CS];
            sp[3] = (uint32_t)g[REG_EFL];
            g[REG_ESP] = (greg_t)(uintptr_t)sp;
            g[REG_EIP] = (greg_t)(uintptr_t)vc_handler32_cpuid;
            return;
        }
        /* Read before EAX is overwritten below, as all four lookups need the original leaf. */
        const uint32_t leaf = (uint32_t)g[REG_EAX];
        g[REG_EAX] = (greg_t)hv_cpuid(leaf, 0);
        g[REG_EBX] = (greg_t)hv_cpuid(leaf, 1);
        g[REG_ECX] = (greg_t)hv_cpuid(leaf, 2);
        g[REG_EDX] = (greg_t)hv_cpuid(leaf, 3);
        g[REG_EIP] += 2;
        return;
    }
    if (sig == SIGSEGV && ip[0] == 0x0f && ip[1] == 0x30) {
        add_event('W');
        if ((uint32_t)g[REG_ECX] == GHCB_MSR)
            ghcb_msr = ((uint64_t)(uint32_t)g[REG_EDX] << 32) | (uint32_t)g[REG_EAX];
        else
            snprintf(unexpected, sizeof unexpected, "wrmsr to %#x", (unsigned)g[REG_ECX]);
        /* WRMSR, RDMSR and CPUID are each two bytes long. */
        g[REG_EIP] += 2;
        return;
    }
    if (sig == SIGSEGV && ip[0] == 0x0f && ip[1] == 0x32) {
        add_event('R');
        const uint32_t msr = (uint32_t)g[REG_ECX];
        /* An MSR other than the GHCB MSR and the SEV status reads as 0. */
        uint64_t v = msr == GHCB_MSR ? ghcb_msr : msr == 0xc0010131u ? sev_status : 0;
        g[REG_EAX] = (greg_t)(uint32_t)v;
        g[REG_EDX] = (greg_t)(uint32_t)(v >> 32);
        g[REG_EIP] += 2;
        return;
    }
    if (sig == SIGSEGV && ip[0] == 0xf4) {
        add_event('H');
        /* Lets a test see what the guest does after a HLT that returns: with a count of 1 the
           first HLT is stepped over and the second ends the run. */
        if (halts_to_resume > 0) {
            --halts_to_resume;
            g[REG_EIP] += 1;
            return;
        }
        /* The guest has stopped for good, so its frames are abandoned and run or run_vc returns 1. */
        siglongjmp(stop_env, 1);
    }
    /* Opcode 0f 01 is shared by several instructions; the middle three bits of the ModRM byte
       select LIDT when they are 3. For example, 0x18 is mod 0, reg 3, rm 0: LIDT [eax]. */
    if (sig == SIGSEGV && ip[0] == 0x0f && ip[1] == 0x01 && ((ip[2] >> 3) & 7) == 3) {
        /* LIDT m: only the forms [reg], [reg + disp8], [reg + disp32]. */
        const int mod = ip[2] >> 6, rm = ip[2] & 7;
        /* Two opcode bytes and the ModRM byte; a displacement adds 1 or 4 below. */
        int len = 3;
        uint32_t addr;
        /* These encodings need other decoding: rm 4 brings a SIB byte, mod 3 names a register, and
           mod 0 with rm 5 is a bare 32-bit address without a base. */
        if (rm == 4 || mod == 3 || (mod == 0 && rm == 5)) {
            snprintf(unexpected, sizeof unexpected, "lidt form %#x", ip[2]);
            siglongjmp(stop_env, 2);
        }
        addr = modrm_base(g, rm);
        if (mod == 1) {
            /* The 8-bit displacement is signed: 0xfc means 4 bytes below the base, not 252 above
               it. */
            addr += (uint32_t)(int32_t)(int8_t)ip[3];
            len += 1;
        } else if (mod == 2) {
            int32_t d;
            memcpy(&d, ip + 3, 4);
            addr += (uint32_t)d;
            len += 4;
        }
        add_event('L');
        lidt_operand = addr;
        /* A 32-bit LIDT operand is six bytes, a 16-bit limit and then a 32-bit base. It is copied
           now so that the test sees what was loaded at this moment. */
        memcpy(lidt_loaded, (const void*)(uintptr_t)addr, 6);
        g[REG_EIP] += len;
        return;
    }
    /* Whatever gets here is outside the model. Result 2 keeps it apart from a proper stop at a
       HLT. */
    snprintf(unexpected, sizeof unexpected, "signal %d at %p (%02x %02x)", sig, (const void*)ip, ip[0], ip[1]);
    siglongjmp(stop_env, 2);
}

/* Replaces VMGEXIT (f3 0f 01 d9) in [start, end) by UD2 UD2. */
static int patch_vmgexit_in(uint8_t* start, uint8_t* end) {
    long page = sysconf(_SC_PAGESIZE);
    /* mprotect wants a page-aligned start. With 4096-byte pages, 0x08049a10 is rounded down to
       0x08049000 and the length grows by the same 0xa10. */
    uintptr_t lo = (uintptr_t)start & ~(uintptr_t)(page - 1);
    /* Execute permission stays on because other code may share these pages. */
    if (mprotect((void*)lo, (size_t)(end - (uint8_t*)lo) + 4, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        perror("mprotect");
        return -1;
    }
    /* A plain byte scan that doesn't decode instructions, so main checks the number of matches
       against the number it expects. */
    for (uint8_t* p = start; p + 4 <= end; ++p) {
        if (p[0] == 0xf3 && p[1] == 0x0f && p[2] == 0x01 && p[3] == 0xd9) {
            if (n_vmgexit_sites < 8) vmgexit_sites[n_vmgexit_sites++] = (uintptr_t)p;
            /* The replacement has the same length, so no branch offset or label in the routine
               moves. */
            p[0] = 0x0f, p[1] = 0x0b, p[2] = 0x0f, p[3] = 0x0b;
        }
    }
    /* The running total over all calls, not the matches of this range alone. */
    return n_vmgexit_sites;
}

/* The routines that exit: the GHCB routines and cbit_position's stop. */
static int patch_vmgexit(void) {
    /* The first range has to cover vc_handler32_cpuid as well, so that routine must be linked
       between these two symbols. The return value of the second call already includes the first
       call's sites. */
    if (patch_vmgexit_in((uint8_t*)ghcb_msr_cpuid32, (uint8_t*)idt32_set_gate) < 0) return -1;
    return patch_vmgexit_in((uint8_t*)cbit_position, (uint8_t*)cbit_check32);
}

/* Replaces CPUID (0f a2) in cbit_position by UD2. */
static int patch_cpuid(void) {
    /* The scan ends at cbit_check32, so a CPUID in that routine keeps running on the real
       processor. */
    uint8_t* start = (uint8_t*)cbit_position;
    uint8_t* end = (uint8_t*)cbit_check32;
    long page = sysconf(_SC_PAGESIZE);
    uintptr_t lo = (uintptr_t)start & ~(uintptr_t)(page - 1);
    if (mprotect((void*)lo, (size_t)(end - (uint8_t*)lo), PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
        perror("mprotect");
        return -1;
    }
    for (uint8_t* p = start; p + 2 <= end; ++p) {
        if (p[0] == 0x0f && p[1] == 0xa2) {
            if (n_cpuid_sites < 8) cpuid_sites[n_cpuid_sites++] = (uintptr_t)p;
            /* CPUID and UD2 are both two bytes, which is why on_trap advances EIP by 2 at these
               sites. */
            p[0] = 0x0f, p[1] = 0x0b;
        }
    }
    return n_cpuid_sites;
}

/* ---- checking ------------------------------------------------------------ */

static int failures;
/* A failed check is counted and printed and the test goes on. The message arguments are evaluated
   only on failure, and the do-while form makes the macro a single statement, as its use under an
   if in test_cpuid32 needs. */
#define CHECK(cond, ...)                                          \
    do {                                                          \
        if (!(cond)) {                                            \
            ++failures;                                           \
            printf("FAIL %s:%d: %s: ", __func__, __LINE__, #cond); \
            printf(__VA_ARGS__);                                  \
            printf("\n");                                         \
        }                                                         \
    } while (0)

/* Each register gets its own pattern, so a lost or swapped register shows up in the comparison.
   ESP is a placeholder; the tests put call_esp there before comparing. */
static const struct regs sentinels = {0xa0a0a0a0, 0xb1b1b1b1, 0xc2c2c2c2, 0xd3d3d3d3,
                                      0x5e5e5e5e, 0xd1d1d1d1, 0xbebebebe, 0};

/* Runs fn with the registers; 0 when it returned, 1 when it stopped at a
 * HLT, 2 on an unexpected trap. */
static int run(void* fn, const struct regs* in, struct regs* out) {
    /* The nonzero second argument saves the signal mask, so the siglongjmp out of on_trap restores
       it too. */
    int r = sigsetjmp(stop_env, 1);
    if (r == 0) call_with_regs(fn, in, out);
    return r;
}

/* Like run, but enters through invoke_vc, with error_code as the #VC exit code; the results 0, 1
   and 2 mean the same. */
static int run_vc(const struct regs* in, struct regs* out, uint32_t error_code) {
    int r = sigsetjmp(stop_env, 1);
    if (r == 0) invoke_vc(in, out, error_code);
    return r;
}

/* Expects a present, ring 0, 32-bit interrupt gate (0x8e) with selector 8 and the handler address
   split around them. Handler 0x12345678 gives 78 56 08 00 00 8e 34 12. */
static void check_gate(const uint8_t* gate, uint32_t handler, const char* what) {
    const uint8_t want[8] = {(uint8_t)handler, (uint8_t)(handler >> 8), 0x08, 0x00,
                             0x00, 0x8e, (uint8_t)(handler >> 16), (uint8_t)(handler >> 24)};
    CHECK(memcmp(gate, want, 8) == 0, "%s: gate %02x %02x %02x %02x %02x %02x %02x %02x", what, gate[0],
          gate[1], gate[2], gate[3], gate[4], gate[5], gate[6], gate[7]);
}

/* Calls idt32_set_gate with the handler in EAX, the vector in EDX and the table in ECX. The rows
   cover the first and last gates of a 32-gate table and addresses with one half all zeros or all
   ones. */
static void test_set_gate(void) {
    static const struct {
        uint32_t handler, vector;
    } rows[] = {{0x12345678, 29}, {0xffff0000, 0}, {0x0000ffff, 31}, {0x00100c2a, 13}};
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        /* The 16 spare bytes catch a write past gate 31, whose last byte is 255. */
        uint8_t table[256 + 16];
        memset(table, 0xcc, sizeof table);
        struct regs in = sentinels, out;
        reset_machine();
        in.eax = rows[i].handler;
        in.edx = rows[i].vector;
        in.ecx = (uint32_t)(uintptr_t)table;
        CHECK(run(idt32_set_gate, &in, &out) == 0, "%s", unexpected);
        check_gate(table + 8 * rows[i].vector, rows[i].handler, "idt32_set_gate");
        int untouched = 1;
        /* For vector 29 the gate is bytes 232 to 239; every other byte must keep its 0xcc fill. */
        for (unsigned b = 0; b < sizeof table; ++b)
            if ((b < 8 * rows[i].vector || b >= 8 * rows[i].vector + 8) && table[b] != 0xcc) untouched = 0;
        CHECK(untouched, "bytes outside gate %u changed", rows[i].vector);
        in.esp = call_esp;
        CHECK(memcmp(&in, &out, sizeof in) == 0, "registers changed (eax %#x ecx %#x edx %#x)", out.eax,
              out.ecx, out.edx);
        /* Writing a gate is plain memory work, so no trap may have been logged. */
        CHECK(events[0] == 0, "trapped: %s", events);
    }
}

static void test_idt32_load(void) {
    struct regs in = sentinels, out;
    reset_machine();
    /* Clears gate 29 first, so that the check below proves this call wrote it. */
    memset(idt32_table + 29 * 8, 0, 8);
    CHECK(run(idt32_load, &in, &out) == 0, "%s", unexpected);
    CHECK(strcmp(events, "L") == 0, "events %s", events);
    CHECK(lidt_operand == (uint32_t)(uintptr_t)idt32_desc, "lidt operand %#x, idt32_desc %p", lidt_operand,
          (void*)idt32_desc);
    uint16_t limit;
    uint32_t base;
    /* Copied with memcpy because the base starts at offset 2 and is not aligned for a 32-bit read. */
    memcpy(&limit, lidt_loaded, 2);
    memcpy(&base, lidt_loaded + 2, 4);
    /* The limit is the table's size less one: 32 gates of 8 bytes make 256, hence 0xff. */
    CHECK(limit == 0xff, "limit %#x", limit);
    CHECK(base == (uint32_t)(uintptr_t)idt32_table, "base %#x", base);
    check_gate(idt32_table + 29 * 8, (uint32_t)(uintptr_t)vc_handler32_cpuid, "gate 29");
    int others_zero = 1;
    for (int b = 0; b < 256; ++b)
        if ((b < 29 * 8 || b >= 30 * 8) && idt32_table[b] != 0) others_zero = 0;
    CHECK(others_zero, "a gate besides 29 is set");
    in.esp = call_esp;
    CHECK(memcmp(&in, &out, sizeof in) == 0, "registers changed");
}

/* These hooks each spoil a proper response in one way, so that a row shows which parts of it the
   guest checks. */
static uint64_t set_bit12(uint64_t req, uint64_t proper) { (void)req; return proper | 0x1000; }
static uint64_t set_bits_31_30(uint64_t req, uint64_t proper) { (void)req; return proper | 0xc0000000; }
static uint64_t set_bit29(uint64_t req, uint64_t proper) { (void)req; return proper | 0x20000000; }
/* The data stays right but the low 12 bits carry the request code 4 instead of the response code
   5. */
static uint64_t wrong_code(uint64_t req, uint64_t proper) { (void)req; return (proper & ~0xfffull) | 0x004; }
/* Answers with the next register's value in a well-formed response: for request register 1 of leaf
   1 the guest gets 0x33, the ECX value, instead of 0x22. */
static uint64_t other_register(uint64_t req, uint64_t proper) {
    (void)proper;
    return ((uint64_t)hv_cpuid((uint32_t)(req >> 32), (((req >> 30) & 3) + 1) & 3) << 32) | 0x005;
}

/* The routine takes the register number in EAX and the leaf in EDX. It returns 0 in EAX with the
   value in EDX, or all ones in EAX when it refuses the response. */
static void test_cpuid32(void) {
    static const struct {
        uint32_t reg, leaf;
        uint64_t (*hook)(uint64_t, uint64_t);
        uint64_t request;
        uint32_t eax, edx;
    } rows[] = {
        {2, 0x8000001f, NULL, 0x8000001f80000004ull, 0, 0x2233},
        {0, 0x8000001f, NULL, 0x8000001f00000004ull, 0, 0x0003},
        {3, 1, NULL, 0x00000001c0000004ull, 0, 0x44},
        {1, 1, set_bits_31_30, 0x0000000140000004ull, 0, 0x22},       /* 31:30 not looked at */
        {1, 1, set_bit12, 0x0000000140000004ull, 0xffffffff, 0},       /* bits 29:12 must be 0 */
        {1, 1, set_bit29, 0x0000000140000004ull, 0xffffffff, 0},
        {1, 1, wrong_code, 0x0000000140000004ull, 0xffffffff, 0},
        {1, 1, other_register, 0x0000000140000004ull, 0, 0x33},        /* cannot be told apart */
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        struct regs in = sentinels, out;
        reset_machine();
        hv_leaves[n_hv_leaves++] = (struct leaf){0x8000001f, {0x0003, 0x1133, 0x2233, 0x3333}};
        hv_leaves[n_hv_leaves++] = (struct leaf){1, {0x11, 0x22, 0x33, 0x44}};
        answer_hook = rows[i].hook;
        in.eax = rows[i].reg;
        in.edx = rows[i].leaf;
        CHECK(run(ghcb_msr_cpuid32, &in, &out) == 0, "row %u: %s", i, unexpected);
        /* One exchange: the request is written, the guest exits, and the response is read back. */
        CHECK(strcmp(events, "WVR") == 0, "row %u: events %s", i, events);
        CHECK(n_requests == 1 && requests[0] == rows[i].request, "row %u: request %#llx", i,
              (unsigned long long)requests[0]);
        CHECK(out.eax == rows[i].eax, "row %u: eax %#x", i, out.eax);
        /* EDX has a defined value only on success, so the refused rows leave it unchecked. */
        if (rows[i].eax == 0) CHECK(out.edx == rows[i].edx, "row %u: edx %#x", i, out.edx);
        CHECK(out.ebx == in.ebx && out.ecx == in.ecx && out.esi == in.esi && out.edi == in.edi &&
                  out.ebp == in.ebp && out.esp == call_esp,
              "row %u: registers besides eax and edx changed", i);
    }
}

/* Enters the #VC handler as a CPUID would and expects all four registers from the hypervisor. The
   answers for 0x80000000 and 0x8000001f are chosen to pass the checks that
   test_vc_handler_failures provokes. */
static void test_vc_handler_answers_cpuid(void) {
    static const struct {
        uint32_t leaf, ecx_in;
        struct leaf answer;
    } rows[] = {
        {0x8000001f, 0, {0x8000001f, {0x0001b, 0x0b3, 0x1fd, 0x1f}}},
        {0x80000000, 0, {0x80000000, {0x8000001f, 0x68747541, 0x444d4163, 0x69746e65}}},
        {7, 1, {7, {0, 0x219c97a9, 0x0040069c, 0x10}}},  /* the subleaf is not passed */
        {1, 0, {1, {0x00a00f11, 0x00000800, 0xfef83203, 0x178bfbff}}},
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        struct regs in = sentinels, out;
        reset_machine();
        hv_leaves[n_hv_leaves++] = rows[i].answer;
        in.eax = rows[i].leaf;
        in.ecx = rows[i].ecx_in;
        CHECK(run_vc(&in, &out, 0x72) == 0, "row %u: %s", i, unexpected);
        /* One exchange for each of EAX, EBX, ECX and EDX, in that order. */
        CHECK(strcmp(events, "WVRWVRWVRWVR") == 0, "row %u: events %s", i, events);
        CHECK(n_requests == 4, "row %u: %d requests", i, n_requests);
        /* The second bound keeps the loop off entries this run did not record. For leaf 7, request
           1 must be 0x0000000740000004. */
        for (int r = 0; r < 4 && r < n_requests; ++r)
            CHECK(requests[r] == (((uint64_t)rows[i].leaf << 32) | ((uint64_t)r << 30) | 4), "row %u: request %d %#llx",
                  i, r, (unsigned long long)requests[r]);
        const uint32_t* want = rows[i].answer.r;
        CHECK(out.eax == want[0] && out.ebx == want[1] && out.ecx == want[2] && out.edx == want[3],
              "row %u: %#x %#x %#x %#x", i, out.eax, out.ebx, out.ecx, out.edx);
        CHECK(out.esi == in.esi && out.edi == in.edi && out.ebp == in.ebp, "row %u: other registers changed", i);
        /* The error code and the whole frame are gone. */
        CHECK(out.esp == call_esp, "row %u: esp %#x, expected %#x", i, out.esp, call_esp);
        CHECK(term_count == 0, "row %u: terminated", i);
    }
}

static void test_vc_handler_failures(void) {
    static const struct {
        const char* what;
        uint32_t error_code, leaf;
        struct leaf answer;
        uint64_t (*hook)(uint64_t, uint64_t);
        /* Complete exchanges before the stop: 0 when the exit code is refused, 1 when the first
           response is malformed, 4 when the values are judged after all registers were fetched. */
        int requests_before;
    } rows[] = {
        {"exit code other than CPUID", 0x7b, 1, {1, {1, 2, 3, 4}}, NULL, 0},
        {"exit code 0", 0, 1, {1, {1, 2, 3, 4}}, NULL, 0},
        {"highest extended leaf too low", 0x72, 0x80000000, {0x80000000, {0x8000001e, 0, 0, 0}}, NULL, 4},
        {"no SEV in the SEV leaf", 0x72, 0x8000001f, {0x8000001f, {0x1, 0x33, 0, 0}}, NULL, 4},
        {"bad response", 0x72, 1, {1, {1, 2, 3, 4}}, set_bit12, 1},
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        struct regs in = sentinels, out;
        reset_machine();
        hv_leaves[n_hv_leaves++] = rows[i].answer;
        answer_hook = rows[i].hook;
        halts_to_resume = 1;  /* the stop repeats its request after a HLT */
        in.eax = rows[i].leaf;
        CHECK(run_vc(&in, &out, rows[i].error_code) == 1, "%s: did not stop (%s)", rows[i].what, unexpected);
        char want[64] = "";
        for (int r = 0; r < rows[i].requests_before; ++r) strcat(want, "WVR");
        /* The stop runs twice, since the first HLT is resumed and the second ends the run. */
        strcat(want, "WVHWVH");
        CHECK(strcmp(events, want) == 0, "%s: events %s", rows[i].what, events);
        /* Two rounds of the stop make two terminations; request 0x100 carries set 0 and code 0. */
        CHECK(term_count == 2 && term_set == 0 && term_code == 0, "%s: %d terminations (%d, %d)", rows[i].what,
              term_count, term_set, term_code);
        CHECK(n_requests >= 1 && requests[n_requests - 1] == 0x100, "%s: last request %#llx", rows[i].what,
              (unsigned long long)requests[n_requests - 1]);
    }
}

/* Both markers lie far outside the positions the rows expect back (0 and 32 to 51), so they can't
   be mistaken for one. */
#define TERMINATED 0xffffffffu  /* termination requested, then the halt */
#define HALTED 0xfffffffeu      /* the halt alone */

/* Follows cbit_position through its decisions: the highest extended leaf, the SEV bit of leaf
   0x8000001f, the status MSR, then the range of the position. The event string shows where it left
   off: "CC" means it never read the status. */
static void test_cbit_position(void) {
    static const struct {
        const char* what;
        int es;
        uint32_t max_ext;       /* CPUID 0x80000000 EAX */
        /* EAX bit 1 is SEV support. The position is the low six bits of EBX: 0xffffffef gives
           0x2f, 0x73 gives 0x33 and 0x40 gives 0, so the rows with higher bits set test the
           masking. */
        uint32_t sev_eax, sev_ebx;  /* CPUID 0x8000001f EAX, EBX */
        /* Bit 0 means SEV is active and bit 1 SEV-ES. The rows with bit 32 set show that the upper
           half must not count: 0x100000000 is still inactive. */
        uint64_t status;
        uint32_t position;      /* returned; TERMINATED or HALTED: the guest stops */
        const char* events;
    } rows[] = {
        {"no SEV leaf", 0, 0x80000008, 0, 0, 1, 0, "C"},
        {"highest leaf 0x8000001e", 0, 0x8000001e, 0x2, 0x2f, 1, 0, "C"},
        {"SEV not supported", 0, 0x8000001f, 0x1, 0x2f, 1, 0, "CC"},
        {"SEV not active", 0, 0x8000001f, 0x2, 0x2f, 0x100000000ull, 0, "CCR"},
        {"SEV not active, position 0", 0, 0x8000001f, 0x2, 0x40, 0x100000000ull, 0, "CCR"},
        {"SEV active", 0, 0x80000021, 0x1b, 0xffffffef, 1, 0x2f, "CCR"},
        {"SEV active, position 32", 0, 0x8000001f, 0x2, 0x20, 1, 32, "CCR"},
        {"SEV active, position 51", 0, 0x8000001f, 0x2, 0x33, 1, 51, "CCR"},
        /* A position that cannot stand in an entry's upper half below its
         * address field's end.  Plain SEV has no GHCB MSR: a halt, with no
         * MSR written. */
        {"SEV active, position 0", 0, 0x8000001f, 0x2, 0x40, 1, HALTED, "CCRH"},
        {"SEV active, position 31", 0, 0x8000001f, 0x2, 0x1f, 1, HALTED, "CCRH"},
        {"SEV active, position 52", 0, 0x8000001f, 0x2, 0x34, 1, HALTED, "CCRH"},
        {"SEV active, position 63", 0, 0x8000001f, 0x2, 0x3f, 1, HALTED, "CCRH"},
        {"SEV active, status 0x100000001, position 0", 0, 0x8000001f, 0x2, 0x40, 0x100000001ull, HALTED, "CCRH"},
        /* SEV-ES: both CPUIDs go through the #VC handler, which asks the
         * hypervisor for each register over the MSR protocol.  A position
         * refused: termination (1, 10) through the MSR, the request's upper
         * half 0 whatever the status's upper half. */
        {"SEV-ES", 1, 0x8000001f, 0xb, 0x73, 3, 0x33, "CWVRWVRWVRWVRCWVRWVRWVRWVRR"},
        {"SEV-ES, position 1", 1, 0x8000001f, 0xb, 0x41, 3, TERMINATED, "CWVRWVRWVRWVRCWVRWVRWVRWVRRWVH"},
        {"SEV-ES, status 0x100000003, position 52", 1, 0x8000001f, 0xb, 0x74, 0x100000003ull, TERMINATED,
         "CWVRWVRWVRWVRCWVRWVRWVRWVRRWVH"},
    };
    for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        struct regs in = sentinels, out;
        /* Equals the result expected from run: 1 for a stop and 0 for a return, so an unexpected
           trap (2) fails either way. */
        const int stops = rows[i].position == TERMINATED || rows[i].position == HALTED;
        reset_machine();
        es_guest = rows[i].es;
        sev_status = rows[i].status;
        hv_leaves[n_hv_leaves++] = (struct leaf){0x80000000, {rows[i].max_ext, 0x68747541, 0x444d4163, 0x69746e65}};
        hv_leaves[n_hv_leaves++] = (struct leaf){0x8000001f, {rows[i].sev_eax, rows[i].sev_ebx, 0x1fd, 0x1}};
        CHECK(run(cbit_position, &in, &out) == stops, "%s: %s", rows[i].what, unexpected);
        CHECK(strcmp(events, rows[i].events) == 0, "%s: events %s", rows[i].what, events);
        if (rows[i].position == TERMINATED) {
            /* Code 10 in set 1 is request 0xa1100, which the next check compares whole. */
            CHECK(term_count == 1 && term_set == 1 && term_code == 10, "%s: %d terminations (%d, %d)",
                  rows[i].what, term_count, term_set, term_code);
            CHECK(n_requests >= 1 && requests[n_requests - 1] == 0xa1100, "%s: last request %#llx", rows[i].what,
                  (unsigned long long)requests[n_requests - 1]);
        }
        /* A stopped call was left by siglongjmp and never came back through call_with_regs, so
           there are no returned registers to compare. */
        if (stops) continue;
        CHECK(out.eax == rows[i].position, "%s: position %u", rows[i].what, out.eax);
        /* ECX and EDX are left out: the routine may change them. */
        CHECK(out.ebx == in.ebx && out.esi == in.esi && out.edi == in.edi && out.ebp == in.ebp &&
                  out.esp == call_esp,
              "%s: EBX, ESI, EDI, EBP or ESP changed", rows[i].what);
        CHECK(term_count == 0, "%s: terminated", rows[i].what);
    }
}

/* The signal handlers and both patches must be in place before the first test, because the tests
   run privileged instructions that on_trap has to catch. */
int main(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_trap;
    /* SA_SIGINFO gives on_trap the register context it edits; SA_NODEFER leaves the signal
       unblocked while the handler runs. */
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, NULL);
    sigaction(SIGILL, &sa, NULL);
    /* Unbuffered, so that messages printed before a crash are not lost. */
    setvbuf(stdout, NULL, _IONBF, 0);

    /* One VMGEXIT in the CPUID exchange, one in the #VC handler's stop,
     * one in cbit_position's stop. */
    const int sites = patch_vmgexit();
    /* A lower count would mean that a real VMGEXIT is still in the code and would be executed by
       the tests. */
    CHECK(sites == 3, "%d VMGEXIT instructions found", sites);

    const int cpuids = patch_cpuid();
    /* One CPUID for the highest extended leaf and one for the SEV leaf. */
    CHECK(cpuids == 2, "%d CPUID instructions found in cbit_position", cpuids);

    test_set_gate();
    test_idt32_load();
    test_cpuid32();
    test_vc_handler_answers_cpuid();
    test_vc_handler_failures();
    test_cbit_position();

    /* The second format has no conversion, so printf ignores the extra argument. */
    printf(failures ? "%d checks failed\n" : "all checks passed\n", failures);
    return failures ? 1 : 0;
}
