// Kernel unpack: decompression, segment placement and relocation on a
// synthetic kernel, the failure routes, and in-place decompression.
#include "extract/unpack.h"

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/boot_heap.h"
#include "base/build_constants.h"
#include "base/early_console.h"
#include "sim/sim_machine.h"
#include "synthetic_kernel.h"

namespace {

std::vector<std::string> errors;

// Sets field off of program header i of the kernel's ELF.
void patch(synth::kernel& k, int i, int off, uint64_t v) { k.put<uint64_t>(k.elf, 64 + 56 * i + off, v); }
void record_error(const char* m) { errors.push_back(m); }
// Sets the kernel's entry point (e_entry) to offset from its start.
void entry_at(synth::kernel& k, uint64_t offset) { k.put<uint64_t>(k.elf, 24, synth::link_phys + offset); }
// Bytes of the kernel's decompressed data: its ELF file and both lists.
uint64_t length_of(const synth::kernel& k) { return k.elf.size() + 8 + 4 * (k.sites64.size() + k.sites32.size()); }

struct Unpack : ::testing::Test {
    synth::kernel k;
    std::vector<uint8_t> out;

    void SetUp() override {
        sim::reset();
        synth::reset_heap();
        errors.clear();
    }
    // Builds, installs and unpacks into a buffer of exactly the
    // decompressed length (plus a guard area that must stay untouched).
    int64_t unpack(uint64_t virt) {
        k.build().install();
        return run(virt);
    }
    int64_t run(uint64_t virt) {
        out.assign(payload_decompressed_length + 64, 0xee);
        return kernel_unpack(reinterpret_cast<uintptr_t>(out.data()), virt, record_error);
    }
    bool guard_intact() const {
        for (size_t i = payload_decompressed_length; i < out.size(); ++i)
            if (out[i] != 0xee) return false;
        return true;
    }
    template <typename T>
    T at(uint64_t off) const {
        T v;
        std::memcpy(&v, out.data() + off, sizeof(T));
        return v;
    }
};

TEST_F(Unpack, PlacesSegmentsAndReturnsEntryWithoutRelocatingAt16MiB) {
    // Lists of garbage without any zero word: unread at the link position.
    k.build_content();
    std::memset(k.content.data() + k.elf.size(), 0x5a, k.content.size() - k.elf.size());
    k.compress();
    k.install();
    ASSERT_EQ(run(0x1000000), 0x40);
    EXPECT_TRUE(errors.empty());
    // Segment 0 at offset 0, segment 1 at 0x4000, byte for byte.
    EXPECT_EQ(0, std::memcmp(out.data(), k.elf.data() + 0x1000, 0x3000));
    EXPECT_EQ(0, std::memcmp(out.data() + 0x4000, k.elf.data() + 0x5000, 0x2000));
    EXPECT_EQ(at<uint32_t>(0x20), uint32_t(0x81000020));
    EXPECT_EQ(bump_heap_live_blocks, 0u);
    EXPECT_TRUE(guard_intact());
}

TEST_F(Unpack, DeltaChangesEveryListedFieldAndNothingElse) {
    for (uint64_t delta : {0x200000ull, 0x3ae00000ull, 0x80000000ull}) {
        SCOPED_TRACE(delta);
        synth::reset_heap();
        ASSERT_EQ(unpack(0x1000000), 0x40);
        const std::vector<uint8_t> placed = out;
        ASSERT_EQ(unpack(0x1000000 + delta), 0x40);
        ASSERT_TRUE(errors.empty());
        std::vector<bool> listed(out.size());
        for (uint64_t s : k.sites64) {
            uint64_t before;
            std::memcpy(&before, placed.data() + s, 8);
            EXPECT_EQ(at<uint64_t>(s), before + delta);
            for (int i = 0; i < 8; ++i) listed[s + i] = true;
        }
        for (uint64_t s : k.sites32) {
            uint32_t before;
            std::memcpy(&before, placed.data() + s, 4);
            EXPECT_EQ(at<uint32_t>(s), uint32_t(before + uint32_t(delta)));
            for (int i = 0; i < 4; ++i) listed[s + i] = true;
        }
        size_t changed_elsewhere = 0;
        for (size_t i = 0; i < out.size(); ++i)
            if (!listed[i] && out[i] != placed[i]) ++changed_elsewhere;
        EXPECT_EQ(changed_elsewhere, 0u);
    }
}

TEST_F(Unpack, EmptyThirtyTwoBitListStillAppliesTheSixtyFourBitList) {
    k.sites32 = {};
    ASSERT_EQ(unpack(0x1200000), 0x40);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(at<uint64_t>(0x4000), synth::link_virt + 0x4000 + 0x200000);
    uint32_t unlisted;  // 0x20 is no longer listed
    std::memcpy(&unlisted, k.elf.data() + k.file_offset(0x20), 4);
    EXPECT_EQ(at<uint32_t>(0x20), unlisted);
}

// The relocation pass on a hand-made buffer: a field may start anywhere
// from offset 0 up to the limit, and must end inside the buffer.
TEST(RelocationBounds, Table) {
    struct row {
        const char* what;
        int width;          // 32 or 64
        int64_t offset;     // field offset from the output start
        uint64_t limit;
        const char* message;  // null: applied
    };
    constexpr uint64_t len = 0x1000;
    const row rows[] = {
        {"32 at 0", 32, 0, 0x800, nullptr},
        {"32 at the limit", 32, 0x800, 0x800, nullptr},
        {"32 one past the limit", 32, 0x801, 0x800, "32-bit relocation outside of kernel!\n"},
        {"64 at the limit", 64, 0x800, 0x800, nullptr},
        {"64 one past the limit", 64, 0x801, 0x800, "64-bit relocation outside of kernel!\n"},
        {"32 below the output", 32, -4, 0x800, "32-bit relocation outside of kernel!\n"},
        {"64 below the output", 64, -1, 0x800, "64-bit relocation outside of kernel!\n"},
        // The limit lies in the list area at the very end of the data: a
        // field that starts in time but would end past the buffer is refused.
        {"64 ending past the buffer", 64, int64_t(len - 4), len, "64-bit relocation outside of kernel!\n"},
        {"32 ending at the buffer end", 32, int64_t(len - 4), len, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> buf(len + 16, 0);
        // Lists at the end: ... 0, [64-bit entry], 0, [32-bit entry].
        auto put32 = [&](uint64_t off, uint32_t v) { std::memcpy(buf.data() + off, &v, 4); };
        const uint32_t entry = uint32_t(int32_t(r.offset - 0x7f000000));
        put32(len - 16, 0);
        put32(len - 12, r.width == 64 ? entry : 0);
        put32(len - 8, 0);
        put32(len - 4, r.width == 32 ? entry : 0);
        if (r.width == 64) {  // the 32-bit list is empty: move the 64-bit one up
            put32(len - 4, 0);
            put32(len - 8, entry);
            put32(len - 12, 0);
        }
        errors.clear();
        std::vector<uint8_t> before = buf;
        int32_t rc = apply_relocation_lists(buf.data(), len, r.limit, 0x200000, record_error);
        if (r.message) {
            EXPECT_EQ(rc, -1);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], r.message);
            EXPECT_TRUE(std::equal(buf.begin() + len, buf.end(), before.begin() + len));
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(errors.empty());
            uint32_t low;
            std::memcpy(&low, buf.data() + r.offset, 4);
            uint32_t old_low;
            std::memcpy(&old_low, before.data() + r.offset, 4);
            EXPECT_EQ(low, old_low + 0x200000u);
        }
    }
}

TEST(RelocationBounds, ListWithoutZeroWordIsRefused) {
    std::vector<uint8_t> buf(16);
    for (size_t i = 0; i < buf.size(); i += 4) {
        uint32_t e = uint32_t(int32_t(0 - 0x7f000000));  // field at offset 0
        std::memcpy(buf.data() + i, &e, 4);
    }
    errors.clear();
    // A delta with zero low half leaves the entries (fields at 0) as they are.
    EXPECT_EQ(apply_relocation_lists(buf.data(), buf.size(), 0, 1ull << 32, record_error), -1);
    EXPECT_EQ(errors, std::vector<std::string>{"Kernel is not a valid ELF file"});
}

TEST_F(Unpack, ZstdFailuresAreReportedAndReleaseTheHeap) {
    struct row {
        const char* what;
        void (*spoil)(synth::kernel&);
        const char* message;
    };
    const row rows[] = {
        {"checksum flipped",
         [](synth::kernel& k) { k.payload[k.payload.size() - 5] ^= 0x01; },
         "ZSTD-compressed data is corrupt"},
        {"bad magic", [](synth::kernel& k) { k.payload[0] ^= 0xff; },
         "Input is not in the ZSTD format (wrong magic bytes)"},
        {"short length",
         [](synth::kernel& k) {
             k.payload.resize(k.payload.size() / 2);
         },
         "ZSTD-compressed data is probably corrupt"},
        // Content longer than the build constant: the output is too small.
        {"over-long content",
         [](synth::kernel& k) { k.content.resize(k.content.size() - 8); },
         "ZSTD-compressed data is corrupt"},
        // Content shorter than the build constant: never relocated from
        // stale bytes.
        {"short content",
         [](synth::kernel& k) { k.content.resize(k.content.size() + 8, 0); },
         "ZSTD-compressed data is corrupt"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        synth::reset_heap();
        errors.clear();
        k = synth::kernel();
        k.build();
        std::vector<uint8_t> real_content = k.content;
        r.spoil(k);
        // The constants describe `content`; the payload holds real_content
        // unless the payload itself was spoiled.
        std::vector<uint8_t> spoiled_content = k.content;
        k.content = real_content;
        k.install();
        payload_decompressed_length = uint32_t(spoiled_content.size());
        EXPECT_EQ(run(0x1200000), -1);
        EXPECT_EQ(errors, std::vector<std::string>{r.message});
        EXPECT_EQ(bump_heap_live_blocks, 0u);
        EXPECT_EQ(bump_heap_next, bump_heap_start);
        EXPECT_TRUE(guard_intact());
    }
}

// Each kind of zstd failure gets its own message, whatever produced it.
TEST(ZstdFailureMessage, OneMessageForEachKind) {
    const std::pair<ZSTD_ErrorCode, const char*> rows[] = {
        {ZSTD_error_memory_allocation, "ZSTD decompressor ran out of memory"},
        {ZSTD_error_prefix_unknown, "Input is not in the ZSTD format (wrong magic bytes)"},
        {ZSTD_error_corruption_detected, "ZSTD-compressed data is corrupt"},
        {ZSTD_error_checksum_wrong, "ZSTD-compressed data is corrupt"},
        {ZSTD_error_dstSize_tooSmall, "ZSTD-compressed data is corrupt"},
        {ZSTD_error_srcSize_wrong, "ZSTD-compressed data is probably corrupt"},
        {ZSTD_error_GENERIC, "ZSTD-compressed data is probably corrupt"},
    };
    for (const auto& [code, message] : rows) {
        errors.clear();
        EXPECT_EQ(zstd_failure_message(static_cast<size_t>(-static_cast<int>(code)), record_error), -1);
        EXPECT_EQ(errors, std::vector<std::string>{message}) << code;
    }
}

TEST_F(Unpack, WorkspaceThatDoesNotFitIsReported) {
    k.build().install();
    bump_heap_place();
    bump_heap_end = bump_heap_start + ZSTD_estimateDCtxSize();  // must end strictly below
    EXPECT_EQ(run(0x1000000), -1);
    EXPECT_EQ(errors, std::vector<std::string>{"Out of memory while allocating zstd_dctx"});
    EXPECT_EQ(bump_heap_live_blocks, 0u);
}

TEST_F(Unpack, HeapIsPlacedWhenNobodyHasAndKeptWhenPlaced) {
    ASSERT_EQ(unpack(0x1000000), 0x40);
    EXPECT_EQ(bump_heap_start, reinterpret_cast<uintptr_t>(bump_heap_area));
    EXPECT_EQ(bump_heap_end, bump_heap_start + 0x30000);

    alignas(64) static uint8_t other[0x40000];
    synth::reset_heap();
    bump_heap_start = reinterpret_cast<uintptr_t>(other);
    bump_heap_end = bump_heap_start + sizeof(other);
    ASSERT_EQ(run(0x1000000), 0x40);
    EXPECT_EQ(bump_heap_start, reinterpret_cast<uintptr_t>(other));
    EXPECT_EQ(bump_heap_live_blocks, 0u);
}

// Bad kernels after decompression go through the caller's routine, which
// returns here, so the unpack returns -1 and nothing outside the buffer is
// touched.
TEST_F(Unpack, ElfChecks) {
    struct row {
        const char* what;
        void (*spoil)(synth::kernel&);
        const char* message;  // null: unpacks
        int64_t entry = 0x40;  // the result when it unpacks
    };
    const row rows[] = {
        {"magic 7f 45 4c 47", [](synth::kernel& k) { k.elf[3] = 'G'; }, "Kernel is not a valid ELF file"},
        // The caller jumps to the entry point: it must lie in the unpacked
        // kernel, whatever the payload says.  Just below 16 MiB it would
        // also read as the failure result.
        {"entry point 1 byte below 16 MiB", [](synth::kernel& k) { entry_at(k, uint64_t(-1)); },
         "Kernel is not a valid ELF file"},
        {"entry point at 0", [](synth::kernel& k) { k.put<uint64_t>(k.elf, 24, 0); }, "Kernel is not a valid ELF file"},
        {"entry point at the end of the data", [](synth::kernel& k) { entry_at(k, length_of(k)); },
         "Kernel is not a valid ELF file"},
        {"entry point at the last byte of the data", [](synth::kernel& k) { entry_at(k, length_of(k) - 1); }, nullptr,
         int64_t(length_of(synth::kernel()) - 1)},
        {"entry point at the kernel's start", [](synth::kernel& k) { entry_at(k, 0); }, nullptr, 0},
        {"p_align 0x1000", [](synth::kernel& k) { patch(k, 2, 48, 0x1000); },
         "Alignment of LOAD segment isn't multiple of 2MB"},
        {"p_align 0 passes", [](synth::kernel& k) { patch(k, 0, 48, 0); }, nullptr},
        {"no program headers", [](synth::kernel& k) { k.put<uint16_t>(k.elf, 56, 0); }, nullptr},
        {"source past the data", [](synth::kernel& k) { patch(k, 2, 8, 0x7000000); },
         "Kernel is not a valid ELF file"},
        {"size past the data", [](synth::kernel& k) { patch(k, 2, 32, ~0ull - 0x10); },
         "Kernel is not a valid ELF file"},
        {"destination below 16 MiB", [](synth::kernel& k) { patch(k, 0, 24, synth::link_phys - 0x1000); },
         "Kernel is not a valid ELF file"},
        {"destination past the buffer", [](synth::kernel& k) { patch(k, 2, 24, synth::link_phys + 0x6000); },
         "Kernel is not a valid ELF file"},
        {"program headers past the data", [](synth::kernel& k) { k.put<uint64_t>(k.elf, 32, 0x6ff0); },
         "Kernel is not a valid ELF file"},
        {"too many program headers for the heap",
         [](synth::kernel& k) {
             k.elf.resize(0x10000 * 56 + 0x1000, 0);
             k.put<uint16_t>(k.elf, 56, 0xffff);
         },
         "Failed to allocate space for phdrs"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        synth::reset_heap();
        errors.clear();
        k = synth::kernel();
        r.spoil(k);
        k.build_content();
        k.compress();
        k.install();
        int64_t rc = run(0x1200000);
        if (r.message) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errors, std::vector<std::string>{r.message});
        } else {
            EXPECT_EQ(rc, r.entry);
            EXPECT_TRUE(errors.empty());
        }
        EXPECT_EQ(bump_heap_live_blocks, 0u);
        EXPECT_TRUE(guard_intact());
    }
}

TEST_F(Unpack, WithFatalHaltTheFailureStopsWithTheMessage) {
    k.build_elf();
    k.elf[0] = 0;
    k.build_content();
    k.compress();
    k.install();
    auto& uart = sim::current().add_uart(0x3f8);
    uart_configure(0x3f8, 115200);
    out.assign(payload_decompressed_length, 0);
    EXPECT_THROW(kernel_unpack(reinterpret_cast<uintptr_t>(out.data()), 0x1000000, fatal_halt),
                 sim::halted);
    EXPECT_EQ(uart.output, "\r\n\r\nKernel is not a valid ELF file\r\n\r\n -- System halted");
    console_serial_port = 0;
}

// The image's self-copy puts the payload at the end of the buffer and the
// decompression writes over it from the start.  zstd needs the frame to end
// at least ZSTD_decompressionMargin bytes beyond the decompressed end.
TEST_F(Unpack, InPlaceDecompressionEqualsOutOfPlace) {
    // A bigger kernel with a mix of compressible and incompressible bytes.
    k.segs = {{1, 0x1000, synth::link_phys, 0x300000, 0x200000}};
    k.sites64 = {0x100, 0x2ffff0};
    k.sites32 = {0x200, 0x2ffffc};
    k.reloc_limit = 0x2ffffc;
    k.build_elf();
    k.elf.resize(0x301000);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0x1000; i < k.elf.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        uint64_t v = (i & 0x10000) ? x : (i >> 6);
        std::memcpy(k.elf.data() + i, &v, 8);
    }
    for (uint64_t s : k.sites64) k.put<uint64_t>(k.elf, k.file_offset(s), synth::link_virt + s);
    for (uint64_t s : k.sites32) k.put<uint32_t>(k.elf, k.file_offset(s), uint32_t(synth::link_virt + s));
    k.build_content();
    k.compress();
    k.install();
    ASSERT_EQ(run(0x1400000), 0x40);
    ASSERT_TRUE(errors.empty());
    const std::vector<uint8_t> expected(out.begin(), out.begin() + payload_decompressed_length);

    const size_t frame = k.payload.size() - 4;
    const size_t margin = ZSTD_decompressionMargin(k.payload.data(), frame);
    ASSERT_FALSE(ZSTD_isError(margin));
    RecordProperty("decompressed_bytes", int(k.content.size()));
    RecordProperty("zstd_margin_bytes", int(margin));
    // Buffer: decompressed length + margin + the trailing u32, payload last.
    const size_t total = k.content.size() + margin + 4;
    std::vector<uint8_t> buf(total + 64, 0xee);
    const size_t at_payload = total - k.payload.size();
    std::memcpy(buf.data() + at_payload, k.payload.data(), k.payload.size());
    compressed_payload = buf.data() + at_payload;
    synth::reset_heap();
    ASSERT_EQ(kernel_unpack(reinterpret_cast<uintptr_t>(buf.data()), 0x1400000, record_error), 0x40);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(0, std::memcmp(buf.data(), expected.data(), expected.size()));
    for (size_t i = total; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xee);
}

}  // namespace
