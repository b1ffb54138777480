// Round trip through the payload packer: the probe kernels packed by
// kernel_packer (the plain one, the one entered in init code after the
// data of its second segment, the one whose init code lies in a segment
// flagged RW, and the one linked with an 8 MiB NOLOAD area
// before a further segment, whose file offset lies below its destination)
// unpack at the link position with every segment's bytes in place, and
// relocated by a 2 MiB multiple, with every field the packer listed moved
// by the delta and nothing else changed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "packer.h"
#include "unit/packer/unpack_check.h"

namespace {

std::vector<uint8_t> read_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

TEST(PackerRoundTrip, ProbeKernelRelocatesEveryListedField) {
    for (const char* path : {PROBE_KERNEL_ELF, PROBE_KERNEL_INIT_ELF, PROBE_KERNEL_RW_INIT_ELF, PROBE_KERNEL_GAP_ELF}) {
        SCOPED_TRACE(path);
        const std::vector<uint8_t> elf = read_file(path);
        ASSERT_FALSE(elf.empty()) << "cannot read " << path;
        const packer::pack_result packed = packer::pack_kernel(elf, {.level = 3});
        ASSERT_TRUE(packed.ok) << packed.error;
        ASSERT_FALSE(packed.sites.sites64.empty());
        ASSERT_FALSE(packed.sites.sites32.empty());
        EXPECT_EQ(fixture::unpack_problem(elf, packed, 0x3a00000), "");
    }
}

}  // namespace
