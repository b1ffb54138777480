/*
 * The 64-bit EFI entries return to their caller through
 * return_to_firmware with every register the calling conventions keep
 * (the UEFI convention's RBX, RBP, RDI, RSI, R12-R15 for the PE entry, the
 * System V set for the handover entry), the stack pointer and the flags
 * as they were, and the status in RAX.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

extern char pe64_entry[], handover64_entry[];
extern uint64_t stub_args[3], exit_status;
void call_entry(void* entry, const uint64_t in[11], uint64_t out[10]);

/* What the entries refer to besides the stub's common entry. */
uint8_t fw_64bit_flag = 1;
extern uint8_t image_bss_start[64];

static int failures;

static void check_entry(const char* name, void* entry, int system_v) {
    static const char* regs[8] = {"rbx", "rbp", "rdi", "rsi", "r12", "r13", "r14", "r15"};
    uint64_t in[11], out[10];
    for (int i = 0; i < 8; ++i) in[i] = 0x1111111111111111ull * (uint64_t)(i + 1);
    in[8] = in[9] = in[10] = 0x7777777777777777ull;
    if (system_v) {  /* RDI, RSI, RDX */
        in[2] = 0xaaa0;
        in[3] = 0xbbb0;
        in[9] = 0xccc0;
    } else {  /* RCX, RDX */
        in[8] = 0xaaa0;
        in[9] = 0xbbb0;
    }
    memset(out, 0, sizeof out);
    memset(image_bss_start, 0x5a, sizeof image_bss_start);
    exit_status = 0x800000000000000eull;
    call_entry(entry, in, out);
    for (int i = 0; i < 8; ++i) {
        if (out[i] != in[i]) {
            printf("FAIL %s: %s is %#llx, was %#llx\n", name, regs[i], (unsigned long long)out[i],
                   (unsigned long long)in[i]);
            ++failures;
        }
    }
    if (out[8] != 0) {
        printf("FAIL %s: the stack pointer moved by %lld\n", name, (long long)out[8]);
        ++failures;
    }
    if (out[9] != exit_status) {
        printf("FAIL %s: status %#llx\n", name, (unsigned long long)out[9]);
        ++failures;
    }
    const uint64_t want_page = system_v ? 0xccc0 : 0;
    if (stub_args[0] != 0xaaa0 || stub_args[1] != 0xbbb0 || stub_args[2] != want_page) {
        printf("FAIL %s: the stub got %#llx, %#llx, %#llx\n", name, (unsigned long long)stub_args[0],
               (unsigned long long)stub_args[1], (unsigned long long)stub_args[2]);
        ++failures;
    }
}

int main(void) {
    check_entry("pe64_entry", pe64_entry, 0);
    check_entry("handover64_entry", handover64_entry, 1);
    /* The handover entry cleared the zero-initialised area first. */
    for (unsigned i = 0; i < sizeof image_bss_start; ++i) {
        if (image_bss_start[i]) {
            printf("FAIL handover64_entry: the zero-initialised area is not cleared\n");
            ++failures;
            break;
        }
    }
    uint64_t flags;
    __asm__ volatile("pushfq; popq %0" : "=r"(flags));
    if (flags & 0x400) {
        printf("FAIL: the direction flag came back set\n");
        ++failures;
    }
    if (failures) return 1;
    printf("PASS: both 64-bit entries return with registers, stack, flags and status\n");
    return 0;
}
