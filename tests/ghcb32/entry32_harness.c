/*
 * Runs 32-bit pieces of the entries in a 32-bit process: the GDT copy of
 * enter_long_mode (the mixed-mode switch of the EFI entries) and the
 * encryption-bit check cbit_check32 of the 32-bit entry.
 *
 * At user privilege CLI, HLT, LGDT and moves to and from control
 * registers fault (SIGSEGV); the signal handler carries them out against a
 * small model of the machine.  RDRAND and SGDT do not fault, so
 * before the tests run each of them in the code under test is replaced by
 * UD2 (and NOPs up to its length), and the SIGILL stands for it.  The
 * enter_long_mode runs end at its LGDT, which is recorded.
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

extern char handover32_entry[], enter_long_mode[], enable_long_mode[];
extern char cbit_check32[];

/* What the code under test refers to. */
uint8_t fw_64bit_flag = 1;
char image_bss_start[16], image_bss_end[1];
void stub_entry_common(void) {}
uint64_t cc_status, cbit_check_word;

static int failures;
#define CHECK(cond, ...)                                   \
    do {                                                   \
        if (!(cond)) {                                     \
            printf("FAIL %s:%d: ", __FILE__, __LINE__);    \
            printf(__VA_ARGS__);                           \
            printf("\n");                                  \
            ++failures;                                    \
        }                                                  \
    } while (0)

/* ---- the machine ------------------------------------------------------- */

enum site_kind { SITE_RDRAND, SITE_SGDT };
struct site {
    uintptr_t at;
    enum site_kind kind;
    int reg;      /* RDRAND: the destination register (0..7) */
    int length;
};
static struct site sites[16];
static int n_sites;


static uint32_t cr0, cr3, cr4;
static uint32_t cr0_writes[8];
static int n_cr0_writes;

static uint32_t rdrand_values[8];
static int rdrand_fail[8];
static int n_rdrand, rdrand_next;

static uint8_t sgdt_value[6];
static uint8_t lgdt_operand[6];
static uintptr_t lgdt_at;
static uintptr_t first_esp;
static int halted;
static int corrupt_on_paging;   /* cbit_check32: the new tables read other bytes */
static sigjmp_buf stop_env;
static char unexpected[128];

static const int greg_of[8] = {REG_EAX, REG_ECX, REG_EDX, REG_EBX, REG_ESP, REG_EBP, REG_ESI, REG_EDI};

static uint32_t* cr_of(int n) {
    return n == 0 ? &cr0 : n == 3 ? &cr3 : n == 4 ? &cr4 : NULL;
}

static void on_signal(int sig, siginfo_t* info, void* ctx_) {
    (void)info;
    ucontext_t* ctx = ctx_;
    greg_t* g = ctx->uc_mcontext.gregs;
    uint8_t* ip = (uint8_t*)g[REG_EIP];
    if (!first_esp) first_esp = (uintptr_t)g[REG_ESP];
    if (sig == SIGILL) {
        for (int i = 0; i < n_sites; ++i) {
            if (sites[i].at != (uintptr_t)ip) continue;
            switch (sites[i].kind) {
                case SITE_RDRAND: {
                    const int k = rdrand_next < n_rdrand ? rdrand_next++ : n_rdrand - 1;
                    g[greg_of[sites[i].reg]] = rdrand_fail[k] ? 0 : rdrand_values[k];
                    if (rdrand_fail[k])
                        g[REG_EFL] &= ~1;
                    else
                        g[REG_EFL] |= 1;
                    break;
                }
                case SITE_SGDT:  /* sgdt (%esp) */
                    memcpy((void*)g[REG_ESP], sgdt_value, 6);
                    break;
            }
            g[REG_EIP] += sites[i].length;
            return;
        }
        snprintf(unexpected, sizeof unexpected, "SIGILL at %p", (void*)ip);
        siglongjmp(stop_env, 2);
    }
    if (ip[0] == 0xfa) {  /* cli */
        g[REG_EIP] += 1;
        return;
    }
    if (ip[0] == 0xf4) {  /* hlt: for ever */
        halted = 1;
        siglongjmp(stop_env, 1);
    }
    if (ip[0] == 0x0f && (ip[1] == 0x20 || ip[1] == 0x22) && (ip[2] & 0xc0) == 0xc0) {
        uint32_t* cr = cr_of((ip[2] >> 3) & 7);
        const int gpr = greg_of[ip[2] & 7];
        if (cr && ip[1] == 0x20) {
            g[gpr] = *cr;
        } else if (cr) {
            *cr = (uint32_t)g[gpr];
            if (cr == &cr0) {
                if (n_cr0_writes < 8) cr0_writes[n_cr0_writes++] = cr0;
                if ((cr0 & 0x80000000u) && corrupt_on_paging) cbit_check_word ^= 0x5a5a5a5a00000000ull;
            }
        }
        if (cr) {
            g[REG_EIP] += 3;
            return;
        }
    }
    if (ip[0] == 0x0f && ip[1] == 0x01 && ip[2] == 0x57 && ip[3] == 0xf8) {  /* lgdt -8(%edi) */
        lgdt_at = (uintptr_t)g[REG_EDI] - 8;
        memcpy(lgdt_operand, (void*)lgdt_at, 6);
        siglongjmp(stop_env, 1);
    }
    snprintf(unexpected, sizeof unexpected, "SIGSEGV at %p: %02x %02x %02x", (void*)ip, ip[0], ip[1], ip[2]);
    siglongjmp(stop_env, 2);
}

/* Replaces every instance of pattern in [from, to) by UD2 and NOPs and
 * records it as a site; returns how many were found. */
static int patch(char* from, char* to, const uint8_t* pattern, int length, enum site_kind kind) {
    int found = 0;
    for (uint8_t* p = (uint8_t*)from; p + length <= (uint8_t*)to; ++p) {
        if (memcmp(p, pattern, length - (kind == SITE_RDRAND)) != 0) continue;
        if (kind == SITE_RDRAND && (p[2] & 0xf8) != 0xf0) continue;
        sites[n_sites].at = (uintptr_t)p;
        sites[n_sites].kind = kind;
        sites[n_sites].reg = p[2] & 7;
        sites[n_sites].length = length;
        ++n_sites;
        p[0] = 0x0f;
        p[1] = 0x0b;
        memset(p + 2, 0x90, length - 2);
        ++found;
    }
    return found;
}

static void writable(char* from, char* to) {
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const uintptr_t a = (uintptr_t)from & ~(page - 1);
    mprotect((void*)a, ((uintptr_t)to - a + page - 1) & ~(page - 1), PROT_READ | PROT_WRITE | PROT_EXEC);
}

static void reset_machine(void) {
    cr0 = 0x11;
    cr3 = 0x123000;
    cr4 = 0x20;
    n_cr0_writes = 0;
    n_rdrand = rdrand_next = 0;
    halted = 0;
    corrupt_on_paging = 0;
    first_esp = 0;
    lgdt_at = 0;
    unexpected[0] = 0;
    cc_status = 0;
    cbit_check_word = 0;
}

/* ---- enter_long_mode's copy of the firmware's GDT --------------------- */

static uint8_t fw_gdt[0x10000] __attribute__((aligned(8)));

/* Enters enter_long_mode as the 32-bit entries do: EBP = run address of
 * handover32_entry, ESI = no hand-off page, the stack holding the image
 * handle and the system table.  The run ends at the LGDT. */
static int run_enter_long_mode(void) {
    int r = sigsetjmp(stop_env, 1);
    if (r) return r;
    __asm__ volatile(
        "movl %%eax, %%ebp\n\t"
        "xorl %%esi, %%esi\n\t"
        "pushl $0x22222222\n\t"
        "pushl $0x11111111\n\t"
        "jmp *%%edx\n\t"
        :
        : "a"(handover32_entry), "d"(enter_long_mode)
        : "memory", "ebx", "ecx", "esi", "edi");
    return 0;
}

static void gdt_copy_cases(void) {
    struct {
        uint16_t limit;
        uint32_t size;  /* the copy's size = the new selector */
    } cases[] = {
        {0x47, 0x48},      /* whole descriptors */
        {0x4a, 0x48},      /* trailing bytes dropped */
        {0xfff7, 0xfff8},  /* the largest table with room behind it */
        {0xffff, 0xfff8},  /* a full 64 KiB table: its last slot is taken */
    };
    for (uint32_t i = 0; i < sizeof fw_gdt; ++i) fw_gdt[i] = (uint8_t)(i * 7 + 1);
    for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
        reset_machine();
        memcpy(sgdt_value, &cases[c].limit, 2);
        const uint32_t base = (uint32_t)(uintptr_t)fw_gdt;
        memcpy(sgdt_value + 2, &base, 4);
        const int r = run_enter_long_mode();
        CHECK(r == 1 && lgdt_at, "limit %#x: no LGDT (%s)", cases[c].limit, unexpected);
        if (r != 1 || !lgdt_at) continue;
        uint16_t limit;
        uint32_t copy;
        memcpy(&limit, lgdt_operand, 2);
        memcpy(&copy, lgdt_operand + 2, 4);
        const uint32_t size = cases[c].size;
        CHECK(limit == size + 7, "limit %#x: new limit %#x, expected %#x", cases[c].limit, limit, size + 7);
        CHECK(copy % 16 == 0, "limit %#x: copy at %#x is not 16-byte aligned", cases[c].limit, copy);
        CHECK(memcmp((void*)copy, fw_gdt, size) == 0, "limit %#x: the copy differs", cases[c].limit);
        uint64_t desc;
        memcpy(&desc, (void*)(copy + size), 8);
        CHECK(desc == 0x00af9b000000ffffull, "limit %#x: descriptor %#llx at the selector", cases[c].limit,
              (unsigned long long)desc);
        uint16_t selector;
        memcpy(&selector, (void*)(copy - 2), 2);
        CHECK(selector == size, "limit %#x: selector %#x, expected %#x", cases[c].limit, selector, size);
        /* The copy and its descriptor end at or below the arguments. */
        CHECK(copy + size + 8 <= first_esp, "limit %#x: the copy reaches the arguments", cases[c].limit);
        CHECK(((uint32_t*)first_esp)[0] == 0x11111111 && ((uint32_t*)first_esp)[1] == 0x22222222,
              "limit %#x: the arguments were overwritten", cases[c].limit);
    }
}

/* ---- cbit_position and cbit_check32 ----------------------------------- */

static int run_cbit_check32(void) {
    if (sigsetjmp(stop_env, 1)) return 0;
    ((void (*)(void))cbit_check32)();
    return 1;
}

static void cbit_check32_cases(void) {
    /* Only the low 32 bits of the status count: nothing is touched. */
    reset_machine();
    cc_status = 1ull << 32;
    CHECK(run_cbit_check32() == 1 && !unexpected[0], "skip: did not return (%s)", unexpected);
    CHECK(n_cr0_writes == 0 && cbit_check_word == 0 && rdrand_next == 0, "skip: the check ran");

    /* The words read back the same: paging is on only for the compare. */
    reset_machine();
    cc_status = 1;
    rdrand_fail[0] = 1;  /* not ready: asked again */
    rdrand_values[1] = 0x01234567;
    rdrand_values[2] = 0x89abcdef;
    n_rdrand = 3;
    CHECK(run_cbit_check32() == 1 && !unexpected[0], "pass: did not return (%s)", unexpected);
    CHECK(rdrand_next == 3, "pass: %d random draws", rdrand_next);
    CHECK(cbit_check_word == 0x89abcdef01234567ull, "pass: word %#llx", (unsigned long long)cbit_check_word);
    CHECK(n_cr0_writes == 2 && cr0_writes[0] == 0x80000001u && cr0_writes[1] == 0x11,
          "pass: CR0 writes %d (%#x, %#x)", n_cr0_writes, cr0_writes[0], cr0_writes[1]);
    CHECK(!halted, "pass: halted");

    /* Read through the new tables the words differ: halt, paging left on. */
    reset_machine();
    cc_status = 1;
    rdrand_values[0] = 1;
    rdrand_values[1] = 2;
    n_rdrand = 2;
    corrupt_on_paging = 1;
    CHECK(run_cbit_check32() == 0 && halted, "mismatch: did not halt (%s)", unexpected);
    CHECK(n_cr0_writes == 1 && cr0 == 0x80000001u, "mismatch: CR0 %#x after %d writes", cr0, n_cr0_writes);
}

int main(void) {
    static const uint8_t rdrand[] = {0x0f, 0xc7, 0xf0};
    static const uint8_t sgdt_esp[] = {0x0f, 0x01, 0x04, 0x24};
    writable(handover32_entry, enable_long_mode);
    writable(cbit_check32, cbit_check32 + 0x100);
    const int n_rdrand_sites = patch(cbit_check32, cbit_check32 + 0x80, rdrand, 3, SITE_RDRAND);
    const int n_sgdt = patch(enter_long_mode, enable_long_mode, sgdt_esp, 4, SITE_SGDT);
    if (n_rdrand_sites != 2 || n_sgdt != 1) {
        printf("FAIL: expected 2 RDRAND and 1 SGDT sites, found %d, %d\n", n_rdrand_sites, n_sgdt);
        return 1;
    }

    static uint8_t alt_stack[65536];
    stack_t ss = {.ss_sp = alt_stack, .ss_size = sizeof alt_stack};
    sigaltstack(&ss, NULL);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigaction(SIGSEGV, &sa, NULL);
    sigaction(SIGILL, &sa, NULL);

    gdt_copy_cases();
    cbit_check32_cases();
    if (failures) return 1;
    printf("PASS: enter_long_mode GDT copy, cbit_check32\n");
    return 0;
}
