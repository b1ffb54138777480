// The assembly entry stubs exist only in the image.  This test assembles
// them as the image build does, disassembles them, and checks that each one
// lays out the registers exactly as struct fault_frame declares, hands its
// handler the error code from the frame and restores from the frame.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/early_idt.h"

namespace {

// Checks assembly stubs through their disassembly instead of running them. The test assembles the
// source into a temporary object, turns the objdump text into one instruction list per function,
// and walks each stub's list with a single index: an optional dummy error code, the register
// pushes, then the remainder. Expected offsets come from offsetof on the C++ struct, so a change
// to either the struct or the assembly alone makes the test fail.
std::string source_root() {
    std::string f = __FILE__;  // <root>/tests/unit/paging/exception_stubs_test.cpp
    // Each pass drops one path component: the file name, then paging, unit and tests.
    for (int i = 0; i < 4; ++i) f = f.substr(0, f.rfind('/'));
    return f;
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A failing command yields an empty string even if it printed something, so a failed objdump
    // gives an empty map and the stub lookup fails.
    if (pclose(p) != 0) return "";
    return out;
}

// Instructions of each function, "mnemonic operands", with a relocation
// line folded into the call it belongs to as "call <symbol>".
std::map<std::string, std::vector<std::string>> disassemble(const std::string& object) {
    std::map<std::string, std::vector<std::string>> out;
    const std::string text = run("objdump -dr --no-show-raw-insn -M att " + object);
    const std::regex fn_re(R"(^[0-9a-f]+ <([^>]+)>:$)");
    const std::regex insn_re(R"(^\s+[0-9a-f]+:\s+(\S+)\s*([^#]*?)\s*(#.*)?$)");
    const std::regex reloc_re(R"(^\s+[0-9a-f]+: R_X86_64_\S+\s+([A-Za-z_][A-Za-z0-9_]*))");
    std::vector<std::string>* cur = nullptr;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        std::smatch m;
        // The order of the patterns matters: a relocation line also fits the instruction pattern
        // and would be stored as an instruction if it were not tried first.
        if (std::regex_match(line, m, fn_re)) {
            // Pointers to std::map elements survive later insertions, so this one stays valid as
            // the map grows.
            cur = &out[m[1]];
        } else if (cur && std::regex_search(line, m, reloc_re)) {
            if (!cur->empty() && cur->back().rfind("call", 0) == 0) cur->back() = "call " + m[1].str();
        } else if (cur && std::regex_match(line, m, insn_re)) {
            std::string insn = m[1].str();
            // Joining with one space removes objdump's column padding, so callers can compare
            // whole strings such as "push $0x0".
            if (m[2].length()) insn += " " + m[2].str();
            if (insn.rfind("nop", 0) == 0) continue;
            cur->push_back(insn);
        }
    }
    return out;
}

TEST(ExceptionStubs, FrameLayoutMatchesFaultFrame) {
    const std::string root = source_root();
    char dir[] = "/tmp/stubs_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string object = std::string(dir) + "/exception_stubs.o";
    // The echo marks success, since a compiler that succeeds normally prints nothing, just as run
    // returns nothing on failure.
    const std::string cc = "cc -c -fpie -I" + root + " -I" + root + "/include " + root +
                           "/base/exception_stubs.S -o " + object + " && echo ok";
    ASSERT_NE(run(cc).find("ok"), std::string::npos) << "could not assemble: " << cc;
    const auto fns = disassemble(object);
    // The disassembly is already in memory, so the files go before the checks below, where a
    // failed ASSERT returns early.
    std::remove(object.c_str());
    rmdir(dir);

    const std::map<std::string, size_t> offsets = {
        {"%r15", offsetof(fault_frame, r15)}, {"%r14", offsetof(fault_frame, r14)},
        {"%r13", offsetof(fault_frame, r13)}, {"%r12", offsetof(fault_frame, r12)},
        {"%rbp", offsetof(fault_frame, rbp)}, {"%rbx", offsetof(fault_frame, rbx)},
        {"%r11", offsetof(fault_frame, r11)}, {"%r10", offsetof(fault_frame, r10)},
        {"%r9", offsetof(fault_frame, r9)},   {"%r8", offsetof(fault_frame, r8)},
        {"%rax", offsetof(fault_frame, rax)}, {"%rcx", offsetof(fault_frame, rcx)},
        {"%rdx", offsetof(fault_frame, rdx)}, {"%rsi", offsetof(fault_frame, rsi)},
        {"%rdi", offsetof(fault_frame, rdi)},
    };
    char error_code_operand[32];
    // %rsi carries the second argument in the System V calling convention. With the error code
    // right after fifteen 8-byte registers, the text is "mov 0x78(%rsp),%rsi".
    std::snprintf(error_code_operand, sizeof error_code_operand, "mov 0x%zx(%%rsp),%%rsi",
                  offsetof(fault_frame, error_code));

    // The processor pushes an error code for a page fault and for #VC but not for an NMI, so that
    // stub pushes a zero to keep the frame the same shape.
    const struct {
        const char* stub;
        const char* handler;
        bool pushes_error_code;
    } stubs[] = {
        {"pf_stub", "page_fault_map_handler", false},
        {"nmi_stub", "count_nmi", true},
        {"vc_stub_early", "vc_handler_cpuid_msr_only", false},
        {"vc_stub_full", "vc_handler_with_ghcb", false},
    };
    for (const auto& s : stubs) {
        SCOPED_TRACE(s.stub);
        auto it = fns.find(s.stub);
        ASSERT_NE(fns.end(), it);
        const std::vector<std::string>& insns = it->second;
        size_t i = 0;
        if (s.pushes_error_code) {
            ASSERT_FALSE(insns.empty());
            EXPECT_EQ("push $0x0", insns[i++]);
        }

        // Push k lands at offset (14 - k) * 8 below the error code.
        std::vector<std::string> pushed;
        for (int k = 0; k < FAULT_FRAME_SAVED_REGS; ++k) {
            ASSERT_LT(i, insns.size());
            const std::string& insn = insns[i++];
            ASSERT_EQ(0u, insn.rfind("push ", 0)) << insn;
            const std::string reg = insn.substr(5);
            ASSERT_TRUE(offsets.count(reg)) << reg;
            // The stack grows down, so with fifteen registers the first push must match the field
            // at offset 0x70 and the last the one at 0.
            EXPECT_EQ(size_t(FAULT_FRAME_SAVED_REGS - 1 - k) * 8, offsets.at(reg)) << reg;
            pushed.push_back(reg);
        }
        // The handler's error code comes from its frame field, and the
        // registers come back from the frame in reverse order.
        std::vector<std::string> popped;
        bool error_code_read = false;
        // Other instructions are passed over, but a pop anywhere in the remainder is collected, so
        // an extra, missing or misplaced one breaks the comparison with the reversed pushes.
        for (; i < insns.size(); ++i) {
            if (insns[i] == error_code_operand) error_code_read = true;
            if (insns[i].rfind("pop ", 0) == 0) popped.push_back(insns[i].substr(4));
        }
        EXPECT_TRUE(error_code_read) << "no " << error_code_operand;
        EXPECT_EQ(std::vector<std::string>(pushed.rbegin(), pushed.rend()), popped);
    }
}

}  // namespace
