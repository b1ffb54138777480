// The pack-kernel tool: one line and exit status 1 for a kernel it refuses,
// with nothing written; the payload and a constants file that assembles for
// one it accepts.
#include "unit/packer/fixture_elf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

struct run_result {
    int status;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class PackKernelTool : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("pack-kernel-test-" + std::to_string(getpid()) + "-" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    run_result run(const std::string& args) { return run_with("", args); }

    // Runs the tool after the shell commands in `before`.
    run_result run_with(const std::string& before, const std::string& args) {
        std::string cmd = before + PACK_KERNEL_EXE + " " + args + " >" +
                          (dir_ / "stdout").string() + " 2>" + (dir_ / "stderr").string();
        int st = std::system(cmd.c_str());
        run_result r{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(dir_ / "stdout"),
                     slurp(dir_ / "stderr")};
        fs::remove(dir_ / "stdout");
        fs::remove(dir_ / "stderr");
        return r;
    }

    fs::path write(const char* name, const std::vector<uint8_t>& bytes) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary).write((const char*)bytes.data(), bytes.size());
        return p;
    }

    size_t files_in_dir() {
        return (size_t)std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
    }

    fs::path dir_;
};

TEST_F(PackKernelTool, RefusalIsOneLineExitOneAndWritesNothing) {
    fixture::kernel bad;
    bad.phdrs[0].p_align = 0x1000;
    fs::path k = write("kernel.elf", bad.bytes());
    // A stripped kernel with writable code: nothing tells its code from its
    // data.
    fixture::kernel stripped;
    stripped.section_headers = false;
    stripped.phdrs[0].p_flags = PF_R | PF_W | PF_X;
    fs::path s = write("stripped.elf", stripped.bytes());
    // A copy cut short inside its section headers.
    fixture::kernel cut;
    cut.cut = 1;
    fs::path c = write("cut.elf", cut.bytes());
    fs::path missing = dir_ / "missing.elf";
    const std::pair<fs::path, std::string> cases[] = {
        {k, "pack-kernel: " + k.string() +
                ": PT_LOAD segment 0: p_align 0x1000 is not a multiple of 2 MiB\n"},
        {s, "pack-kernel: " + s.string() +
                ": PT_LOAD segment 0 is writable and executable, and the kernel has no section headers to tell its "
                "code from the data it writes (the firmware would make both read-only); the ELF file from before its "
                "section headers were stripped can be wrapped\n"},
        {c, "pack-kernel: " + c.string() + ": section headers [0x30c0, +0x200) run past the end of the file at 0x32bf\n"},
        {missing, "pack-kernel: " + missing.string() + ": cannot read: No such file or directory\n"},
    };
    for (const auto& [input, message] : cases) {
        run_result r = run(input.string() + " -o " + (dir_ / "out.bin").string() +
                           " --constants " + (dir_ / "out.S").string());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(files_in_dir(), 3u);  // only the input kernels
    }
}

// An option value outside what the packer takes is a usage error: status 2
// and nothing written.
TEST_F(PackKernelTool, RefusesThreadCountsItDoesNotTake) {
    fs::path k = write("kernel.elf", fixture::kernel{}.bytes());
    for (const char* threads : {"-5", "-1", "257", "100000", "2x"}) {
        SCOPED_TRACE(threads);
        run_result r = run(k.string() + " -o " + (dir_ / "out.bin").string() + " --threads " + threads);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string("pack-kernel: bad thread count: ") + threads + "\nTry 'pack-kernel --help'.\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(files_in_dir(), 1u);  // only the input kernel
    }
}

// zstd's fast levels are negative, and make-image passes its level
// straight through.
TEST_F(PackKernelTool, TakesNegativeZstdLevels) {
    fs::path k = write("kernel.elf", fixture::kernel{}.bytes());
    run_result r = run(k.string() + " -o " + (dir_ / "out.bin").string() + " --level -5");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" at zstd level -5 with 0 worker threads\n"), std::string::npos) << r.out;
    EXPECT_GT(fs::file_size(dir_ / "out.bin"), 8u);
}

// An allocation that fails (under a limit on the address space) is a
// refusal like any other: one line, nothing written.
TEST_F(PackKernelTool, RefusesWhatItHasNoMemoryFor) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#endif
#endif
    // A segment 768 MiB up: so many zeros before it in the carried file.
    fixture::kernel far;
    far.phdrs.push_back(fixture::kernel::load(0x2000, 0x1000000 + 0x30000000, 0x10, 0x10));
    far.phdrs.back().p_flags = PF_R | PF_W;
    fs::path f = write("far.elf", far.bytes());
    // A segment 16 MiB up: a content that fits the limit, at a level whose
    // compressor does not.
    fixture::kernel near = far;
    near.phdrs.back() = fixture::kernel::load(0x2000, 0x2000000, 0x10, 0x10);
    near.phdrs.back().p_flags = PF_R | PF_W;
    fs::path n = write("near.elf", near.bytes());
    // A file larger than the limit (sparse: it takes no room on disk).
    fs::path big = write("big.elf", {});
    fs::resize_file(big, 1ull << 30);
    const std::string limit = "ulimit -v 131072 && ";  // 128 MiB
    const std::pair<std::string, std::string> cases[] = {
        {big.string(), "pack-kernel: " + big.string() + ": out of memory to read it\n"},
        {f.string() + " --level 1",
         "pack-kernel: " + f.string() + ": out of memory for its payload: 805306392 bytes of ELF file and relocation "
                                        "lists to compress\n"},
        {n.string() + " --level 22", "pack-kernel: " + n.string() + ": out of memory for the zstd compressor\n"},
    };
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(args);
        run_result r = run_with(limit, args + " -o " + (dir_ / "out.bin").string() + " --constants " +
                                           (dir_ / "out.S").string());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(files_in_dir(), 3u);  // only the input kernels
    }
    // The limit leaves room for the packer itself.
    run_result r = run_with(limit, n.string() + " -o " + (dir_ / "out.bin").string() + " --level 1 -q");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(PackKernelTool, WritesPayloadAndConstantsThatAssemble) {
    fixture::kernel good;
    good.entry = 0x1000040;
    good.text_relocs = {{0xffffffff81000010ull, R_X86_64_64, 1}};
    fs::path k = write("kernel.elf", good.bytes());
    run_result r = run(k.string() + " -o " + (dir_ / "payload.bin").string() + " --constants " +
                       (dir_ / "payload.S").string() + " --level 3");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The input's size, what the payload leaves out, what it carries, and
    // where each code range ends and why.
    const size_t input = good.bytes().size();
    const size_t carried = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) + 0x1000;  // the segment right after the headers
    EXPECT_NE(r.out.find("  ELF " + std::to_string(input) + " bytes, 1 64-bit and 0 32-bit relocations\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  dropped " + std::to_string(input - carried) + " bytes of it that nothing reads at boot "
                         "(section headers, the sections no segment holds: symbols, strings, relocations, debug "
                         "information; padding)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  payload ELF " + std::to_string(carried) + " bytes: 4096 of segments, 120 of headers, 0 of "
                         "notes, 0 of gaps that moving the segments in place needs\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" at zstd level 3 with 0 worker threads\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  code range 1: [0, 0x2000), ends at the end of PT_LOAD segment 0, which holds no data after "
                         "its code\n  code range 2: none\n"),
              std::string::npos)
        << r.out;
    EXPECT_GT(fs::file_size(dir_ / "payload.bin"), 8u);
    EXPECT_EQ(files_in_dir(), 3u);  // no temporary left behind

    std::string cmd = "as --64 -o " + (dir_ / "payload.o").string() + " " +
                      (dir_ / "payload.S").string() + " && nm " + (dir_ / "payload.o").string() +
                      " > " + (dir_ / "nm.txt").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string nm = slurp(dir_ / "nm.txt");
    EXPECT_NE(nm.find("0000000000000040 A kernel_entry_offset_value"), std::string::npos) << nm;
    EXPECT_NE(nm.find("0000000000000010 A kernel_reloc_limit_value"), std::string::npos) << nm;
    EXPECT_NE(nm.find(" A payload_compressed_length_value"), std::string::npos) << nm;
    EXPECT_NE(nm.find(" A payload_decompression_margin_value"), std::string::npos) << nm;

    // A kernel entered in the init code of a segment that starts with data,
    // whose code lost its relocation section: the second range, from where
    // it starts to where it ends, and a warning.  Its payload holds zeros
    // up to that segment's destination, and a note.
    fixture::kernel init;
    init.data_size = 0x6000;
    init.phdrs.push_back(fixture::kernel::load(0x3000, 0x1002000, 0x2800, 0x2800));
    init.phdrs[1].p_flags = PF_R | PF_W | PF_X;
    Elf64_Phdr note{};
    note.p_type = PT_NOTE;
    note.p_offset = 0x5800;
    note.p_filesz = 0x20;
    init.phdrs.push_back(note);
    init.data_sections = {{0xffffffff81002000ull, 0x1000},
                          {0xffffffff81003000ull, 0x1000, SHF_ALLOC | SHF_EXECINSTR, ".init.text"},
                          {0xffffffff81004000ull, 0x800, SHF_ALLOC | SHF_WRITE, ".init.data"}};
    init.entry = 0x1003000;
    init.rela_text_info = 0;
    fs::path ik = write("init.elf", init.bytes());
    r = run(ik.string() + " -o " + (dir_ / "init.bin").string() + " --level 1 --threads 0");
    ASSERT_EQ(r.status, 0) << r.err;
    // Headers 64 + 3 * 56, the first segment after them, the second at
    // 0x2000, the note after it: 0x4820 bytes.
    EXPECT_NE(r.out.find("  payload ELF 18464 bytes: 14336 of segments, 232 of headers, 32 of notes, 3864 of gaps "
                         "that moving the segments in place needs\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  code range 2: [0x3000, 0x4000), starts at .init.text (offset 0x3000), the first code "
                         "section of PT_LOAD segment 1; ends at the start of .init.data (offset 0x4000), the first "
                         "section after the code of PT_LOAD segment 1 that is not code\n"
                         "  warning: no relocation section covers the kernel's code: if it was linked without "
                         "--emit-relocs or its relocation sections were stripped, a randomised boot runs it with "
                         "stale absolute addresses\n"),
              std::string::npos)
        << r.out;

    // A stripped kernel whose segment holds its own headers: the payload
    // repeats them, and drops nothing.  Its read-only code segment is taken
    // whole as code, and the summary says so and what that risks.
    fixture::kernel bare;
    bare.section_headers = false;
    bare.data_size = 0x1800;
    bare.phdrs = {fixture::kernel::load(0, 0x1000000, 0x1800, 0x1800)};
    bare.entry = 0x1000100;
    fs::path bk = write("bare.elf", bare.bytes());
    r = run(bk.string() + " -o " + (dir_ / "bare.bin").string() + " --level 1 --threads 2");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  ELF 6144 bytes, 0 64-bit and 0 32-bit relocations\n"
                         "  dropped 0 bytes of it that nothing reads at boot (section headers, the sections no segment "
                         "holds: symbols, strings, relocations, debug information; padding)\n"
                         "  payload ELF 6264 bytes: 6144 of segments, 120 of headers, 0 of notes, 0 of gaps that moving "
                         "the segments in place needs\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" at zstd level 1 with 2 worker threads\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  code range 1: [0, 0x2000), ends at the end of PT_LOAD segment 0, rounded up to its page: "
                         "the kernel has no section headers, so the whole segment is taken as code; warning: anything "
                         "in it that the kernel writes before it runs on page tables of its own will fault\n"),
              std::string::npos)
        << r.out;

    run_result help = run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: pack-kernel KERNEL.elf -o PAYLOAD.bin"), std::string::npos);
}

// A device or a pipe named as an output (-o /dev/null, say) is written in
// place: a temporary file renamed over it would replace it with a file.
// Here two pipes, whose readers get what regular files get.
TEST_F(PackKernelTool, WritesIntoADeviceOrAPipeInPlace) {
    fs::path k = write("kernel.elf", fixture::kernel{}.bytes());
    run_result r = run(k.string() + " -o " + (dir_ / "payload.bin").string() + " --constants " +
                       (dir_ / "payload.S").string() + " -q --level 1");
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path pipes[] = {dir_ / "payload.pipe", dir_ / "constants.pipe"};
    int readers[2];
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(mkfifo(pipes[i].c_str(), 0600), 0);
        readers[i] = open(pipes[i].c_str(), O_RDONLY | O_NONBLOCK);  // so that the tool's open does not wait
        ASSERT_GE(readers[i], 0);
    }
    r = run(k.string() + " -o " + pipes[0].string() + " --constants " + pipes[1].string() + " -q --level 1");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string want[] = {slurp(dir_ / "payload.bin"), slurp(dir_ / "payload.S")};
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(fs::is_fifo(pipes[i])) << pipes[i];
        std::string got(want[i].size() + 1, '\0');
        const ssize_t n = read(readers[i], got.data(), got.size());
        close(readers[i]);
        got.resize(n > 0 ? size_t(n) : 0);
        EXPECT_EQ(got, want[i]) << pipes[i];
    }
    EXPECT_EQ(files_in_dir(), 5u);  // no temporary left behind
}

}  // namespace
