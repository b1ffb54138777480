// Unpacking a hostile payload through the image's own zstd build (the
// decompressor compiled with the image's flags).
//
// Input: one control byte, then either a payload of any bytes (a damaged
// or hostile frame), or a kernel image of any contents (ELF header, program
// headers, relocation lists) that the harness wraps in a well-formed frame
// of raw and run-length blocks, with or without a content checksum, and
// sometimes damages.
//
// Oracle: the result is -1 exactly when the error routine ran, and then it
// ran once; nothing is written outside the output buffer (guard areas on
// both sides); the heap blocks are given back; and the outcome is what the
// unpack rules give for the data the frame holds (decompressed here once
// more, with the same library, into a buffer of its own): a frame that does
// not decompress to the build's length fails, so do an ELF file whose
// program headers or loadable segments reach outside the buffer or whose
// segments are not 2 MiB-aligned, one whose entry point lies outside the
// buffer, and a relocation whose field is not
// inside the buffer at or below the limit; otherwise the segments are moved
// in program-header order, every listed field relocated, the buffer holds
// exactly that and the result is the entry's offset.
// fuzz-uses: host-code zstd-image
#include <fuzzer/FuzzedDataProvider.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/boot_heap.h"
#include "base/build_constants.h"
#include "extract/unpack.h"
#include "fuzz_common.h"
#include "sim_machine.h"

extern "C" unsigned long long ZSTD_XXH64(const void* input, size_t length, unsigned long long seed);


namespace {

constexpr size_t guard = 4096;
constexpr uint8_t guard_byte = 0xc5;
constexpr uint64_t link_phys = 0x1000000;

int error_calls;
void record_error(const char*) { ++error_calls; }

bool inside(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

// The kernel image, from the input: an ELF header and program headers with
// fields that are mostly plausible, segments, and the two relocation lists
// at the end; then raw damage here and there.
std::vector<uint8_t> make_image(FuzzedDataProvider& in, uint32_t length) {
    std::vector<uint8_t> d(length, 0);
    std::vector<uint8_t> fill = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<uint32_t>(0, length));
    if (!fill.empty()) memcpy(d.data(), fill.data(), fill.size());
    if (length < 64) return d;
    if (in.ConsumeIntegralInRange<int>(0, 15)) memcpy(d.data(), "\x7f" "ELF", 4);
    const uint16_t phnum = in.ConsumeIntegralInRange<int>(0, 7) ? in.ConsumeIntegralInRange<uint16_t>(0, 4)
                                                                : in.ConsumeIntegral<uint16_t>();
    const uint64_t phoff = in.ConsumeIntegralInRange<int>(0, 7) ? 64 : in.ConsumeIntegral<uint64_t>();
    // The entry point: mostly in the data or just past it, sometimes anywhere.
    fuzz::put<uint64_t>(&d[24], in.ConsumeIntegralInRange<int>(0, 15) ? link_phys + in.ConsumeIntegralInRange<uint64_t>(0, length)
                                                                     : in.ConsumeIntegral<uint64_t>());
    fuzz::put<uint64_t>(&d[32], phoff);
    fuzz::put<uint16_t>(&d[56], phnum);
    for (uint32_t i = 0; i < phnum && i < 8 && inside(phoff, uint64_t(i + 1) * 56, length); ++i) {
        uint8_t* ph = &d[phoff + i * 56];
        fuzz::put<uint32_t>(ph, in.ConsumeIntegralInRange<int>(0, 5) ? 1 : in.ConsumeIntegralInRange<uint32_t>(0, 8));
        const uint64_t off = in.ConsumeIntegralInRange<uint64_t>(0, length);
        const uint64_t size = in.ConsumeIntegralInRange<uint64_t>(0, length - off);
        const uint64_t dst = in.ConsumeIntegralInRange<uint64_t>(0, length - size);
        fuzz::put<uint64_t>(ph + 8, in.ConsumeIntegralInRange<int>(0, 9) ? off : in.ConsumeIntegral<uint64_t>());
        fuzz::put<uint64_t>(ph + 24, in.ConsumeIntegralInRange<int>(0, 9) ? link_phys + dst : in.ConsumeIntegral<uint64_t>());
        fuzz::put<uint64_t>(ph + 32, in.ConsumeIntegralInRange<int>(0, 9) ? size : in.ConsumeIntegral<uint64_t>());
        const uint64_t aligns[] = {0x200000, 0, 0x1000, 0x400000, 1};
        fuzz::put<uint64_t>(ph + 48, aligns[in.ConsumeIntegralInRange<int>(0, 4)]);
    }
    // The lists, read backwards from the end: the 32-bit list, a zero word,
    // the 64-bit list, a zero word.
    uint64_t at = length;
    auto entry = [&](uint64_t limit) {
        // Mostly a field inside the buffer, at times just outside it.
        const int64_t field = in.ConsumeIntegralInRange<int>(0, 9) ? int64_t(in.ConsumeIntegralInRange<uint64_t>(0, limit))
                                                                  : in.ConsumeIntegral<int32_t>();
        return static_cast<int32_t>(field - reloc_entry_bias);
    };
    for (int list = 0; list < 2; ++list) {
        const int n = in.ConsumeIntegralInRange<int>(0, 6);
        for (int i = 0; i < n && at >= 4; ++i) {
            at -= 4;
            fuzz::put<int32_t>(&d[at], entry(length + 8));
        }
        if (at >= 4 && in.ConsumeIntegralInRange<int>(0, 7)) {
            at -= 4;
            fuzz::put<int32_t>(&d[at], 0);
        }
    }
    const int flips = in.ConsumeIntegralInRange<int>(0, 2);
    for (int i = 0; i < flips; ++i) d[in.ConsumeIntegralInRange<uint32_t>(0, length - 1)] ^= in.ConsumeIntegral<uint8_t>();
    return d;
}

// A zstd frame (RFC 8878) of raw and run-length blocks holding content.
std::vector<uint8_t> make_frame(FuzzedDataProvider& in, const std::vector<uint8_t>& content) {
    std::vector<uint8_t> f = {0x28, 0xb5, 0x2f, 0xfd};
    const bool checksum = in.ConsumeBool();
    f.push_back(checksum ? 0x04 : 0x00);  // no content size, no dictionary, not single-segment
    f.push_back(0x38);                    // window 128 KiB
    size_t pos = 0;
    do {
        size_t n = std::min<size_t>(content.size() - pos, in.ConsumeIntegralInRange<size_t>(1, 0x20000));
        bool rle = n > 0;
        for (size_t i = 1; i < n && rle; ++i) rle = content[pos + i] == content[pos];
        const bool last = pos + n == content.size();
        const uint32_t header = (last ? 1u : 0u) | ((rle ? 1u : 0u) << 1) | uint32_t(n) << 3;
        f.push_back(header & 0xff);
        f.push_back((header >> 8) & 0xff);
        f.push_back((header >> 16) & 0xff);
        if (rle)
            f.push_back(content[pos]);
        else
            f.insert(f.end(), content.begin() + pos, content.begin() + pos + n);
        pos += n;
    } while (pos < content.size());
    if (checksum) {
        const uint32_t h = static_cast<uint32_t>(ZSTD_XXH64(content.data(), content.size(), 0));
        for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(h >> (8 * i)));
    }
    return f;
}

// The unpack rules over decompressed data d (the build's length) in a
// buffer of that length; true with the entry offset, or false for a
// failure.
bool model(std::vector<uint8_t>& d, uint64_t virt, uint64_t reloc_limit, int64_t* entry) {
    const uint64_t length = d.size();
    if (length < 64 || fuzz::get<uint32_t>(d.data()) != 0x464c457f) return false;
    uint8_t header[64];
    memcpy(header, d.data(), 64);
    if (fuzz::get<uint64_t>(header + 24) - link_phys >= length) return false;
    const uint64_t phoff = fuzz::get<uint64_t>(header + 32);
    const uint32_t phnum = fuzz::get<uint16_t>(header + 56);
    if (!inside(phoff, uint64_t(phnum) * 56, length)) return false;
    std::vector<uint8_t> ph(d.begin() + phoff, d.begin() + phoff + phnum * 56);
    for (uint32_t i = 0; i < phnum; ++i) {
        const uint8_t* p = &ph[i * 56];
        if (fuzz::get<uint32_t>(p) != 1) continue;
        const uint64_t off = fuzz::get<uint64_t>(p + 8), paddr = fuzz::get<uint64_t>(p + 24), size = fuzz::get<uint64_t>(p + 32);
        if (fuzz::get<uint64_t>(p + 48) & 0x1fffff) return false;
        if (paddr < link_phys || !inside(off, size, length) || !inside(paddr - link_phys, size, length)) return false;
        memmove(&d[paddr - link_phys], &d[off], size);
    }
    *entry = static_cast<int64_t>(fuzz::get<uint64_t>(header + 24) - link_phys);
    const uint64_t delta = virt - link_phys;
    if (delta == 0) return true;
    int64_t pos = static_cast<int64_t>(length) - 4;
    for (int width : {4, 8}) {
        for (;;) {
            if (pos < 0) return false;
            const int32_t e = fuzz::get<int32_t>(&d[pos]);
            if (e == 0) break;
            const uint64_t field = static_cast<uint64_t>(int64_t(e) + reloc_entry_bias);
            if (field > reloc_limit || length < uint64_t(width) || field > length - width) return false;
            if (width == 4)
                fuzz::put<uint32_t>(&d[field], fuzz::get<uint32_t>(&d[field]) + static_cast<uint32_t>(delta));
            else
                fuzz::put<uint64_t>(&d[field], fuzz::get<uint64_t>(&d[field]) + delta);
            pos -= 4;
        }
        pos -= 4;  // the zero word between the lists
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    sim::reset();
    bump_heap_start = bump_heap_end = bump_heap_next = 0;
    bump_heap_live_blocks = 0;

    const uint8_t control = in.ConsumeIntegral<uint8_t>();
    const uint32_t length = in.ConsumeIntegralInRange<uint32_t>(0, 0x10000);
    const uint64_t virt = (control & 2) ? link_phys : link_phys + (uint64_t(in.ConsumeIntegralInRange<int>(-8, 500)) << 21);
    kernel_reloc_limit = (control & 4) ? length : in.ConsumeIntegralInRange<uint64_t>(0, length + 16);

    std::vector<uint8_t> payload;
    if (control & 1) {
        std::vector<uint8_t> image = make_image(in, length);
        // Sometimes the frame holds more or fewer bytes than the build says.
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) image.resize(in.ConsumeIntegralInRange<uint32_t>(0, length + 64));
        payload = make_frame(in, image);
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0 && !payload.empty())
            payload[in.ConsumeIntegralInRange<size_t>(0, payload.size() - 1)] ^= in.ConsumeIntegralInRange<uint8_t>(1, 255);
        if (in.ConsumeIntegralInRange<int>(0, 15) == 0) payload.resize(in.ConsumeIntegralInRange<size_t>(0, payload.size()));
    } else {
        payload = in.ConsumeRemainingBytes<uint8_t>();
    }
    // The trailing length word, as the packer appends it.
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<uint8_t>(length >> (8 * i)));

    // The payload at the very end of an allocation of its size.
    std::vector<uint8_t> held(payload);
    compressed_payload = held.data();
    payload_compressed_length = static_cast<uint32_t>(held.size());
    payload_decompressed_length = length;

    std::vector<uint8_t> area(guard + length + guard, guard_byte);
    uint8_t* out = area.data() + guard;
    error_calls = 0;
    const int64_t result = kernel_unpack(reinterpret_cast<uintptr_t>(out), virt, record_error);

    CHECK((result == -1) == (error_calls > 0));
    CHECK(error_calls <= 1);
    for (size_t i = 0; i < guard; ++i) CHECK(area[i] == guard_byte && area[guard + length + i] == guard_byte);
    CHECK(bump_heap_live_blocks == 0);

    // The data the frame holds, decompressed here on its own.
    std::vector<uint8_t> ws(ZSTD_estimateDCtxSize());
    ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(ws.data(), ws.size());
    CHECK(dctx);
    std::vector<uint8_t> d(length + 1);
    const size_t frame = ZSTD_findFrameCompressedSize(held.data(), held.size());
    bool ok = !ZSTD_isError(frame);
    if (ok) {
        const size_t got = ZSTD_decompressDCtx(dctx, d.data(), length, held.data(), frame);
        ok = !ZSTD_isError(got) && got == length;
    }
    d.resize(length);
    int64_t entry = 0;
    ok = ok && model(d, virt, kernel_reloc_limit, &entry);
    if (!ok) {
        CHECK(result == -1);
        return 0;
    }
    CHECK(result == entry);
    CHECK(memcmp(out, d.data(), length) == 0);
    return 0;
}
