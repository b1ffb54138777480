// Unpacking the kernel proper: zstd decompression straight into the output
// buffer with a context in the boot heap, placement of the ELF loadable
// segments inside the same buffer, and the relocation pass.
//
// Everything read from the decompressed data is checked against the
// buffer before it is used: a bad kernel is reported through the caller's
// error routine and never reads or writes outside [output, output + length).
#include "extract/unpack.h"

#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY
#endif
#include <zstd.h>
#include <zstd_errors.h>

#include "base/boot_heap.h"
#include "base/build_constants.h"
#include "libc.h"

namespace {

constexpr uint32_t elf_magic = 0x464c457f;  // 7f 'E' 'L' 'F'
constexpr uint32_t pt_load = 1;
constexpr uint64_t load_align_mask = kernel_load_align - 1;
constexpr uint32_t phdr_size = 56;

const char msg_no_dctx[] = "Out of memory while allocating zstd_dctx";
const char msg_corrupt[] = "ZSTD-compressed data is corrupt";
const char msg_not_elf[] = "Kernel is not a valid ELF file";
const char msg_no_phdrs[] = "Failed to allocate space for phdrs";
const char msg_align[] = "Alignment of LOAD segment isn't multiple of 2MB";
const char msg_reloc32[] = "32-bit relocation outside of kernel!\n";
const char msg_reloc64[] = "64-bit relocation outside of kernel!\n";

template <typename T>
T load_at(const uint8_t* p) {
    T v;
    __builtin_memcpy(&v, p, sizeof(T));
    return v;
}

struct elf_header {
    uint8_t bytes[64];
    uint32_t magic() const { return load_at<uint32_t>(bytes); }
    uint64_t entry() const { return load_at<uint64_t>(bytes + 24); }
    uint64_t phoff() const { return load_at<uint64_t>(bytes + 32); }
    uint16_t phnum() const { return load_at<uint16_t>(bytes + 56); }
};

// [off, off + len) lies inside a buffer of size bytes.
inline bool inside(uint64_t off, uint64_t len, uint64_t size) {
    return off <= size && len <= size - off;
}

// Walks one list backwards from *cursor down to its zero word, adding
// delta to each named field of width W.  On return *cursor points at the
// list's zero word.
template <typename W>
int32_t relocate_list(uint8_t* out, uint64_t length, uint64_t reloc_limit,
                      uint64_t delta, int64_t* cursor, const char* message,
                      unpack_error_fn error) {
    // A field must start at or below the limit and end inside the buffer.
    const uint64_t max_start =
        length < sizeof(W) ? 0 : (reloc_limit < length - sizeof(W) ? reloc_limit : length - sizeof(W));
    const bool any_room = length >= sizeof(W);
    const W add = static_cast<W>(delta);
    int64_t pos = *cursor;
    for (;;) {
        if (pos < 0) {  // the list has no zero word
            error(msg_not_elf);
            return -1;
        }
        const int32_t entry = load_at<int32_t>(out + pos);
        if (entry == 0) break;
        const uint64_t field = static_cast<uint64_t>(static_cast<int64_t>(entry) + reloc_entry_bias);
        // A negative offset wraps to a huge value and fails the same test.
        if (!any_room || field > max_start) {
            error(message);
            return -1;
        }
        W v;
        __builtin_memcpy(&v, out + field, sizeof(W));
        v += add;
        __builtin_memcpy(out + field, &v, sizeof(W));
        pos -= 4;
    }
    *cursor = pos;
    return 0;
}

}  // namespace

int32_t zstd_failure_message(size_t result, unpack_error_fn error) {
    const char* msg;
    switch (static_cast<uint32_t>(ZSTD_getErrorCode(result))) {
    case ZSTD_error_memory_allocation:
        msg = "ZSTD decompressor ran out of memory";
        break;
    case ZSTD_error_prefix_unknown:
        msg = "Input is not in the ZSTD format (wrong magic bytes)";
        break;
    case ZSTD_error_corruption_detected:
    case ZSTD_error_checksum_wrong:
    case ZSTD_error_dstSize_tooSmall:
        msg = msg_corrupt;
        break;
    default:
        msg = "ZSTD-compressed data is probably corrupt";
        break;
    }
    error(msg);
    return -1;
}

int32_t apply_relocation_lists(uint8_t* output, uint64_t length, uint64_t reloc_limit,
                               uint64_t delta, unpack_error_fn error) {
    int64_t cursor = static_cast<int64_t>(length) - 4;
    if (relocate_list<uint32_t>(output, length, reloc_limit, delta, &cursor, msg_reloc32,
                                error))
        return -1;
    cursor -= 4;  // the zero word between the lists
    return relocate_list<uint64_t>(output, length, reloc_limit, delta, &cursor,
                                   msg_reloc64, error);
}

int64_t kernel_unpack(uint64_t output, uint64_t virt, unpack_error_fn error) {
    if (bump_heap_start == 0) bump_heap_place();

    uint8_t* const out = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(output));
    const uint64_t length = payload_decompressed_length;

    // Decompression, one shot, with the context in the boot heap.
    const size_t ws_size = ZSTD_estimateDCtxSize();
    void* ws = bump_heap_alloc(static_cast<int32_t>(ws_size));
    if (!ws) {
        error(msg_no_dctx);
        return -1;
    }
    ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(ws, ws_size);
    if (!dctx) {
        error(msg_no_dctx);
        bump_heap_free(ws);
        return -1;
    }
    const size_t frame = ZSTD_findFrameCompressedSize(compressed_payload, payload_compressed_length);
    if (ZSTD_isError(frame)) {
        zstd_failure_message(frame, error);
        bump_heap_free(ws);
        return -1;
    }
    const size_t got = ZSTD_decompressDCtx(dctx, out, length, compressed_payload, frame);
    bump_heap_free(ws);
    if (ZSTD_isError(got)) return zstd_failure_message(got, error);
    // Fewer bytes than the build measured: the lists would be read from
    // stale memory.
    if (got != length) {
        error(msg_corrupt);
        return -1;
    }

    // The header is copied out first: the segment moves overwrite it.
    elf_header eh;
    if (length < sizeof(eh.bytes)) {
        error(msg_not_elf);
        return -1;
    }
    memcpy(eh.bytes, out, sizeof(eh.bytes));
    if (eh.magic() != elf_magic) {
        error(msg_not_elf);
        return -1;
    }
    // The entry point must lie in the unpacked kernel: the caller jumps
    // there, and an entry of 16 MiB - 1 would read as the failure result.
    // One below 16 MiB wraps to a huge offset.
    const uint64_t entry_phys = eh.entry();
    if (entry_phys - kernel_link_phys >= length) {
        error(msg_not_elf);
        return -1;
    }
    const uint32_t phnum = eh.phnum();
    const uint64_t phoff = eh.phoff();
    if (!inside(phoff, uint64_t{phnum} * phdr_size, length)) {
        error(msg_not_elf);
        return -1;
    }
    uint8_t* phdrs = static_cast<uint8_t*>(bump_heap_alloc(static_cast<int32_t>(phnum * phdr_size)));
    if (!phdrs) {
        error(msg_no_phdrs);
        return -1;
    }
    memcpy(phdrs, out + phoff, phnum * phdr_size);

    for (uint32_t i = 0; i < phnum; ++i) {
        const uint8_t* ph = phdrs + i * phdr_size;
        if (load_at<uint32_t>(ph) != pt_load) continue;
        const uint64_t p_offset = load_at<uint64_t>(ph + 8);
        const uint64_t p_paddr = load_at<uint64_t>(ph + 24);
        const uint64_t p_filesz = load_at<uint64_t>(ph + 32);
        const uint64_t p_align = load_at<uint64_t>(ph + 48);
        if (p_align & load_align_mask) {
            error(msg_align);
            bump_heap_free(phdrs);
            return -1;
        }
        // Source and destination must both lie inside the buffer.
        if (p_paddr < kernel_link_phys || !inside(p_offset, p_filesz, length) ||
            !inside(p_paddr - kernel_link_phys, p_filesz, length)) {
            error(msg_not_elf);
            bump_heap_free(phdrs);
            return -1;
        }
        // A segment moves down: memcpy copies forwards then, which is safe
        // for that overlap and fastest.  One already in place stays.
        uint8_t* const dst = out + (p_paddr - kernel_link_phys);
        const uint8_t* const src = out + p_offset;
        if (dst == src) continue;
        if (dst < src)
            BOOT_LIBC(memcpy)(dst, src, p_filesz);
        else
            memmove(dst, src, p_filesz);
    }
    bump_heap_free(phdrs);

    const int64_t entry = static_cast<int64_t>(entry_phys - kernel_link_phys);

    const uint64_t delta = virt - kernel_link_phys;
    if (delta != 0 && apply_relocation_lists(out, length, kernel_reloc_limit, delta, error))
        return -1;
    return entry;
}
