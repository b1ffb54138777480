// The image's zstd objects (built with the image flags) decompress frames
// made by the system's zstd exactly, and report a damaged frame.
#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace {

// A path that cannot be opened gives an empty vector, not an error; the size checks in
// DecompressesSystemFramesExactly catch that.
std::vector<unsigned char> read_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// result holds either the decompressed byte count or a zstd error code, so test it with
// ZSTD_isError before use.
struct decoded {
    size_t result;
    std::vector<unsigned char> bytes;
};

decoded decompress(const std::vector<unsigned char>& frame, size_t capacity) {
    const size_t ws_size = ZSTD_estimateDCtxSize();
    // Words of uint64_t give the 8-byte alignment a static context needs; the count rounds up, so
    // 95 bytes would take 12 words.
    std::vector<uint64_t> workspace((ws_size + 7) / 8);
    ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(workspace.data(), ws_size);
    EXPECT_NE(dctx, nullptr);
    decoded d;
    d.bytes.assign(capacity, 0);
    // Only the first frame's length is passed on, since ZSTD_decompressDCtx would read bytes after
    // it as another frame. A bad magic number already fails here.
    const size_t fs = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(fs)) {
        d.result = fs;
        return d;
    }
    d.result = ZSTD_decompressDCtx(dctx, d.bytes.data(), capacity, frame.data(), fs);
    // Trimming to the real length makes the comparison with the input catch short output too.
    if (!ZSTD_isError(d.result)) d.bytes.resize(d.result);
    return d;
}

TEST(ZstdImage, DecompressesSystemFramesExactly) {
    const auto input = read_file(FRAME_INPUT);
    const auto frame = read_file(FRAME_FILE);
    ASSERT_GT(input.size(), 4096u);
    ASSERT_GE(frame.size(), 4u);
    const decoded d = decompress(frame, input.size());
    ASSERT_FALSE(ZSTD_isError(d.result)) << ZSTD_getErrorCode(d.result);
    EXPECT_EQ(d.bytes, input);
}

TEST(ZstdImage, ReportsDamage) {
    const auto input = read_file(FRAME_INPUT);
    const auto frame = read_file(FRAME_FILE);

    auto bad_checksum = frame;
    bad_checksum.back() ^= 0x01;  // the content checksum is the frame's last 4 bytes
    decoded d = decompress(bad_checksum, input.size());
    ASSERT_TRUE(ZSTD_isError(d.result));
    EXPECT_EQ(ZSTD_getErrorCode(d.result), ZSTD_error_checksum_wrong);

    auto bad_magic = frame;
    bad_magic[0] ^= 0xff;
    d = decompress(bad_magic, input.size());
    ASSERT_TRUE(ZSTD_isError(d.result));
    EXPECT_EQ(ZSTD_getErrorCode(d.result), ZSTD_error_prefix_unknown);

    // The frame is intact here; only the output buffer is one byte too small.
    d = decompress(frame, input.size() - 1);
    ASSERT_TRUE(ZSTD_isError(d.result));
    EXPECT_EQ(ZSTD_getErrorCode(d.result), ZSTD_error_dstSize_tooSmall);
}

}  // namespace
