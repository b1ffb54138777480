// Round trip through the payload packer: the probe kernels packed by
// kernel_packer (the plain one, the one entered in init code after the
// data of its second segment, and the one linked with an 8 MiB NOLOAD area
// before a further segment, whose file offset lies below its destination)
// unpack at the link position with every segment's bytes in place, and
// relocated by 2 MiB multiples, with every field the packer listed moved
// by the delta.
#include <gtest/gtest.h>

#include <elf.h>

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

std::vector<uint8_t> read_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

TEST(PackerRoundTrip, ProbeKernelRelocatesEveryListedField) {
    for (const char* path : {PROBE_KERNEL_ELF, PROBE_KERNEL_INIT_ELF, PROBE_KERNEL_GAP_ELF}) {
        SCOPED_TRACE(path);
        errors.clear();
        const std::vector<uint8_t> elf = read_file(path);
        ASSERT_FALSE(elf.empty()) << "cannot read " << path;
        const packer::pack_result packed = packer::pack_kernel(elf, {.level = 3});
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
        // Every segment's bytes as linked, where it is linked.
        Elf64_Ehdr eh;
        std::memcpy(&eh, elf.data(), sizeof eh);
        for (unsigned i = 0; i < eh.e_phnum; i++) {
            Elf64_Phdr ph;
            std::memcpy(&ph, elf.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
            if (ph.p_type != PT_LOAD) continue;
            ASSERT_EQ(std::memcmp(placed.data() + ph.p_paddr - 0x1000000, elf.data() + ph.p_offset, ph.p_filesz), 0)
                << "segment " << i;
        }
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
}

}  // namespace
