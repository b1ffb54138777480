// fuzz-sources: confidential/insn_decoder.cpp confidential/opcode_maps.cpp
//
// Arbitrary bytes, in both modes: the decoder reads nothing outside the
// buffer it is given (an exact heap copy, so the address sanitizer sees any
// overread), never crashes, and its results are self-consistent.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "confidential/insn_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        decoder_tables_runtime_init();
        ready = true;
    }
    uint8_t* buf = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (size) memcpy(buf, data, size);
    for (int mode = 1; mode >= 0; --mode) {
        decoded_insn insn;
        const int r = decoder_decode_buffer(insn, buf, static_cast<int32_t>(size), mode);
        if (r != 0 && r != insn_error_invalid && r != insn_error_no_data) abort();
        if (insn.cursor < insn.buf_start || insn.cursor > insn.buf_end) abort();
        if (insn.buf_end - insn.buf_start > 15) abort();
        if (r == 0) {
            if (insn.length == 0 || insn.length > 15 || insn.length > size) abort();
            if (insn.length != insn.cursor - insn.buf_start) abort();
            // The same instruction in a buffer cut to its length decodes
            // to the same length; one byte shorter runs out of bytes.
            uint8_t* exact = static_cast<uint8_t*>(malloc(insn.length));
            memcpy(exact, buf, insn.length);
            decoded_insn again;
            if (decoder_decode_buffer(again, exact, insn.length, mode) != 0 ||
                again.length != insn.length)
                abort();
            if (insn.emulate_prefix_len == 0 &&
                decoder_decode_buffer(again, exact, insn.length - 1, mode) != insn_error_no_data)
                abort();
            free(exact);
        } else if (insn.length != 0) {
            abort();
        }
        // The helpers on a fresh record.
        decoder_reset(insn, buf, static_cast<int32_t>(size), mode);
        (void)decoder_has_rep_prefix(insn);
        (void)decoder_is_rip_relative(insn);
        (void)decoder_compute_length(insn);
    }
    free(buf);
    return 0;
}
