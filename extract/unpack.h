// Unpacking the kernel proper: decompress the compressed payload (one zstd
// frame) into the output buffer, move the ELF loadable segments to their
// places inside the same buffer and, when the kernel runs at a virtual
// position other than its link-time one, apply the relocation lists that
// follow the ELF data.
//
// Decompressed data: the ELF file, u32 0, the 64-bit list, u32 0, the
// 32-bit list (its last entry ends the data).  The lists are read backwards
// from the end.  Each entry is a signed 32-bit value; entry + 0x7f000000 is
// the field's offset from the start of the output buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Receives a failure message.  fatal_halt never returns; the EFI stub's
// routine reports and returns, and kernel_unpack then returns -1.
using unpack_error_fn = void (*)(const char* message);

// The kernel is linked to run at physical 16 MiB, virtual position 16 MiB.
constexpr uint64_t kernel_link_phys = 0x1000000;
// The kernel's loadable segments and its load addresses are aligned to this.
constexpr uint64_t kernel_load_align = 0x200000;  // 2 MiB
constexpr int64_t reloc_entry_bias = 0x7f000000;

// Unpacks compressed_payload into the buffer at output (at least
// payload_decompressed_length bytes, directly addressable); virt is the
// kernel's virtual position (0x1000000 = not moved).  Returns the entry
// point's offset from output (e_entry - 0x1000000), or -1 after passing a
// failure to error when error returned; an entry point outside the
// unpacked data is such a failure.  Places the boot heap itself when
// nobody has.
int64_t kernel_unpack(uint64_t output, uint64_t virt, unpack_error_fn error);

// Passes the message for a failed zstd result to error; returns -1.
int32_t zstd_failure_message(size_t result, unpack_error_fn error);

// The relocation pass over a decompressed image of length bytes at
// output: adds delta to every 64-bit field and its low 32 bits to every
// 32-bit field that the lists name.  A field must start at most
// reloc_limit bytes from output and end within the length bytes of the
// buffer.  Returns 0, or -1 after error returned.
int32_t apply_relocation_lists(uint8_t* output, uint64_t length, uint64_t reloc_limit,
                               uint64_t delta, unpack_error_fn error);
