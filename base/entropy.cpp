// Boot-time entropy.
#include "base/entropy.h"

#include "base/cpu_features.h"
#include "base/early_console.h"
#include "handoff.h"
#include "hw.h"

// Folds fixed text and the hand-off page into one running 64-bit hash, XORs hardware values into
// it, and spreads the result by a multiplication. Port reads go through the console's replaceable
// port table, so that must be set up first where the defaults do not work.
#define BOOT_STR2(x) #x
// The second macro level lets __cplusplus expand to its value before # turns it into text.
#define BOOT_STR(x) BOOT_STR2(x)

// In read-only data; any build-identification text of at least 192 bytes.
const char build_banner[] =
    "x86-64 self-loading kernel boot image: a UEFI PE32+ application and an x86 boot-protocol "
    "image (protocol 2.15) carrying a zstd-compressed kernel with relocation lists; built by "
    "compiler " __VERSION__ " with C++ standard " BOOT_STR(__cplusplus) ".";
static_assert(sizeof(build_banner) - 1 >= build_banner_used_bytes, "the banner must hold 192 bytes");

namespace {

constexpr uint64_t fold_multiplier = 0x5d6008cbf3848dd3ull;
constexpr int rdrand_attempts = 10;

constexpr uint16_t pit_channel0 = 0x40;
constexpr uint16_t pit_command = 0x43;
constexpr uint8_t pit_readback_counter0 = 0xc2;  // latch count and status of counter 0
constexpr uint8_t pit_status_null_count = 0x40;

// n must be 1 to 63: 0 would shift by 64, which is undefined.
inline uint64_t rotate_right(uint64_t v, unsigned n) { return (v >> n) | (v << (64 - n)); }

inline uint64_t mix_words(uint64_t h, const uint8_t* data, size_t words) {
    for (size_t i = 0; i < words; ++i) {
        uint64_t w;
        __builtin_memcpy(&w, data + 8 * i, 8);
        // Rotating before each XOR makes word order count, so equal words do not simply cancel.
        h = rotate_right(h, 7) ^ w;
    }
    return h;
}

}  // namespace

uint64_t entropy_fold(uint64_t h) {
    const unsigned __int128 p = static_cast<unsigned __int128>(h) * fold_multiplier;
    // Adding the high half brings the top input bits down: h = 2^32 gives 0xf3848dd300000000 +
    // 0x5d6008cb = 0xf3848dd35d6008cb.
    return static_cast<uint64_t>(p) + static_cast<uint64_t>(p >> 64);
}

uint16_t pit_read_counter0() {
    uint8_t low = 0xff, high = 0xff;
    for (int attempt = 0; attempt < pit_read_attempts; ++attempt) {
        io_out(pit_readback_counter0, pit_command);
        // With both latched, channel 0 returns status first, then low and high count bytes; all
        // three must be read in this order.
        const uint8_t status = io_in(pit_channel0);
        low = io_in(pit_channel0);
        high = io_in(pit_channel0);
        if (!(status & pit_status_null_count)) break;
    }
    return static_cast<uint16_t>(high << 8 | low);
}

uint64_t boot_entropy_mix(const uint8_t* banner, const kernel_handoff_page* page) {
    uint64_t h = 0;
    h = mix_words(h, banner, build_banner_used_bytes / 8);
    if (page) h = mix_words(h, reinterpret_cast<const uint8_t*>(page), sizeof(kernel_handoff_page) / 8);

    bool have_random = false;
    if (cpu_feature_test(cpu_feature_rdrand)) {
        for (int i = 0; i < rdrand_attempts; ++i) {
            uint64_t v;
            // RDRAND can fail temporarily, so v is used only on success.
            if (hw::rdrand64(&v)) {
                h ^= v;
                have_random = true;
                break;
            }
        }
    }
    const bool have_tsc = cpu_feature_test(cpu_feature_tsc);
    if (have_tsc) h ^= hw::rdtsc();
    // The slow timer supplies just 16 bits, so it is read only when both other sources gave
    // nothing.
    if (!have_random && !have_tsc) h ^= pit_read_counter0();

    return entropy_fold(h);
}

uint64_t boot_entropy_u64(const char* purpose) {
    (void)purpose;
    return boot_entropy_mix(reinterpret_cast<const uint8_t*>(build_banner), active_handoff_page);
}
