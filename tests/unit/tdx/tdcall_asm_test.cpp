// The image's TDCALL routine itself (a host build whose TDCALL is a call of
// a stand-in module): every field reaches its register, every register
// comes back into its field, the registers the module or host could have
// filled are cleared afterwards and the callee-saved ones keep the
// caller's values.
#include <gtest/gtest.h>

#include <cstring>

#include "hw.h"

extern "C" {
extern uint64_t tdcall_seen[15];
extern uint64_t tdcall_give[14];
extern uint64_t tdcall_after[15];
void tdcall_probe(hw::tdcall_regs* regs);
}

namespace {

// Record order: rax rcx rdx r8 r9 r10 r11 r12 r13 r14 r15 rbx rdi rsi (rbp).
enum reg { rax, rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi, rbp };

TEST(tdcall_asm, LoadsStoresAndClears) {
    hw::tdcall_regs in;
    uint64_t* f = reinterpret_cast<uint64_t*>(&in);
    for (int i = 0; i < 14; ++i) f[i] = 0x1000 + i;
    for (int i = 0; i < 14; ++i) tdcall_give[i] = 0xe000 + i;

    tdcall_probe(&in);

    for (int i = 0; i < 14; ++i) EXPECT_EQ(tdcall_seen[i], 0x1000u + i) << "register " << i << " in";
    for (int i = 0; i < 14; ++i) EXPECT_EQ(f[i], 0xe000u + i) << "field " << i << " out";
    EXPECT_EQ(tdcall_after[rax], 0xe000u);  // the completion status is returned
    for (reg r : {rcx, rdx, r8, r9, r10, r11, rdi, rsi}) EXPECT_EQ(tdcall_after[r], 0u) << "register " << r;
    EXPECT_EQ(tdcall_after[rbx], 0xb0b0b0b0b0b0b0b0u);
    EXPECT_EQ(tdcall_after[rbp], 0xb1b1b1b1b1b1b1b1u);
    EXPECT_EQ(tdcall_after[r12], 0xc2c2c2c2c2c2c2c2u);
    EXPECT_EQ(tdcall_after[r13], 0xc3c3c3c3c3c3c3c3u);
    EXPECT_EQ(tdcall_after[r14], 0xc4c4c4c4c4c4c4c4u);
    EXPECT_EQ(tdcall_after[r15], 0xc5c5c5c5c5c5c5c5u);
    // RBP is never handed over: the module sees the caller's.
    EXPECT_EQ(tdcall_seen[rbp], 0xb1b1b1b1b1b1b1b1u);
}

}  // namespace
