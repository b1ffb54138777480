// Round trip through the payload packer: the probe kernel packed by
// kernel_packer unpacks at the link position and relocated by 2 MiB
// multiples, with every field the packer listed moved by the delta.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/boot_heap.h"
#include "base/build_constants.h"
#include "extract/unpack.h"
#include "packer.h"

namespace {

std::vector<std::string> errors;
void record_error(const char* m) { errors.push_back(m); }

std::vector<uint8_t> read_probe_kernel() {
    std::ifstream f(PROBE_KERNEL_ELF, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

TEST(PackerRoundTrip, ProbeKernelRelocatesEveryListedField) {
    const std::vector<uint8_t> elf = read_probe_kernel();
    ASSERT_FALSE(elf.empty()) << "cannot read " << PROBE_KERNEL_ELF;
    const packer::pack_result packed = packer::pack_kernel(elf);
    ASSERT_TRUE(packed.ok) << packed.error;
    const packer::payload_constants& c = packed.constants;
    compressed_payload = packed.payload.data();
    payload_compressed_length = c.payload_compressed_length;
    payload_decompressed_length = c.payload_decompressed_length;
    kernel_mem_extent = c.kernel_mem_extent;
    kernel_reloc_limit = c.kernel_reloc_limit;

    auto unpack = [&](uint64_t virt, std::vector<uint8_t>& out) {
        bump_heap_start = bump_heap_end = bump_heap_next = 0;
        bump_heap_live_blocks = 0;
        out.assign(c.payload_decompressed_length, 0);
        return kernel_unpack(reinterpret_cast<uintptr_t>(out.data()), virt, record_error);
    };
    std::vector<uint8_t> placed, moved;
    ASSERT_EQ(unpack(0x1000000, placed), int64_t(c.kernel_entry_offset));
    const uint64_t delta = 0x3a00000;
    ASSERT_EQ(unpack(0x1000000 + delta, moved), int64_t(c.kernel_entry_offset));
    EXPECT_TRUE(errors.empty());
    ASSERT_FALSE(packed.sites.sites64.empty());
    for (uint64_t s : packed.sites.sites64) {
        uint64_t a, b;
        std::memcpy(&a, placed.data() + s, 8);
        std::memcpy(&b, moved.data() + s, 8);
        ASSERT_EQ(b, a + delta) << "64-bit field at " << s;
    }
    for (uint64_t s : packed.sites.sites32) {
        uint32_t a, b;
        std::memcpy(&a, placed.data() + s, 4);
        std::memcpy(&b, moved.data() + s, 4);
        ASSERT_EQ(b, uint32_t(a + uint32_t(delta))) << "32-bit field at " << s;
    }
}

}  // namespace
