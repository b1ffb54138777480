// The random-seed table against the fake firmware, in both widths: the
// sources and their order, the variable's deletion, a loader's table, and
// the zeroing of everything discarded.
#include <cstring>
#include <string>
#include <vector>

#include "efi_base/stub_options.h"
#include "efi_services/random_seed.h"
#include "unit/efi_core/fixture.h"

namespace {

constexpr char16_t seed_var[] = u"RandomSeed";

class seed : public on_firmware {
protected:
    // An RNG protocol whose answer depends on the algorithm asked for:
    // `raw` for EFI_RNG_ALGORITHM_RAW, `fallback` for the default (null).
    void add_rng(EFI_STATUS raw, EFI_STATUS fallback) {
        const uint64_t iface = fw->make_interface(
            "Rng", {{"GetInfo", nullptr},
                    {"GetRNG", [this, raw, fallback](fake_efi::args& a) -> EFI_STATUS {
                         a.natural();
                         const auto* alg = a.ptr<EFI_GUID>();
                         const uint64_t n = a.natural();
                         auto* out = a.ptr<uint8_t>();
                         algorithms.push_back(alg ? (*alg == EFI_RNG_ALGORITHM_RAW ? 'R' : '?') : 'D');
                         const EFI_STATUS s = alg ? raw : fallback;
                         if (s != EFI_SUCCESS) return s;
                         for (uint64_t i = 0; i < n; ++i) out[i] = uint8_t(0xa0 + i);
                         return EFI_SUCCESS;
                     }}});
        fw->install_protocol(0, EFI_RNG_PROTOCOL_GUID, iface);
    }
    void set_seed_variable(size_t n) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = uint8_t(0x40 + i);
        fw->set_variable(seed_var, random_seed_table_guid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                         v);
    }
    // A loader's table, in memory the loader owns (not the firmware's pool).
    random_seed_table* add_loader_table(uint32_t count) {
        auto* t = static_cast<random_seed_table*>(fw->alloc_low(4 + count + 16));
        t->byte_count = count;
        for (uint32_t i = 0; i < count; ++i) t->seed_bytes[i] = uint8_t(0xc0 + i);
        fw->install_config_table(random_seed_table_guid, reinterpret_cast<uint64_t>(t));
        return t;
    }
    const random_seed_table* installed() const {
        return reinterpret_cast<const random_seed_table*>(fw->config_table(random_seed_table_guid));
    }
    // The bytes of the buffer the stub handed to FreePool (pool memory is
    // not cleared by the fake when freed).
    std::vector<uint8_t> freed_bytes(size_t n) const {
        const auto* c = fw->last_call("FreePool");
        if (!c) return {};
        return fake_efi::firmware::peek(fw->host_ptr(c->raw[0]), n);
    }
    // GetVariable replaced: the probe (no buffer) answers `probe` with the
    // size `probe_size`; a read writes `read_size` bytes 0x40, 0x41, ...
    // and succeeds.  The fake's own variable (if any) is still deleted.
    void script_variable(EFI_STATUS probe, uint64_t probe_size, uint64_t read_size) {
        fw->set_member_function(fw->runtime_services(),
                                pick(w64(), offsetof(EFI_RUNTIME_SERVICES, GetVariable),
                                     offsetof(EFI_RUNTIME_SERVICES_32, GetVariable)),
                                "GetVariable", [this, probe, probe_size, read_size](fake_efi::args& a) {
                                    a.ptr();
                                    a.ptr();
                                    a.ptr();
                                    void* size = a.ptr();
                                    auto* data = a.ptr<uint8_t>();
                                    if (!data) {
                                        fw->write_natural(size, probe_size);
                                        return probe;
                                    }
                                    ++variable_reads;
                                    for (uint64_t i = 0; i < read_size; ++i) data[i] = uint8_t(0x40 + i);
                                    fw->write_natural(size, read_size);
                                    return EFI_SUCCESS;
                                });
    }
    std::vector<char> algorithms;
    int variable_reads = 0;
};
ON_BOTH_WIDTHS(seed);

TEST_P(seed, rng_variable_and_loader_table_in_that_order) {
    add_rng(EFI_SUCCESS, EFI_SUCCESS);
    set_seed_variable(64);
    random_seed_table* loader = add_loader_table(16);
    const size_t pools = fw->pools_outstanding();

    EXPECT_EQ(install_seed_table(), EFI_SUCCESS);
    const random_seed_table* t = installed();
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t, loader);
    ASSERT_EQ(t->byte_count, 112u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(t->seed_bytes[i], uint8_t(0xa0 + i));
    for (int i = 0; i < 64; ++i) EXPECT_EQ(t->seed_bytes[32 + i], uint8_t(0x40 + i));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(t->seed_bytes[96 + i], uint8_t(0xc0 + i));
    EXPECT_EQ(algorithms, std::vector<char>{'R'});
    EXPECT_EQ(fw->memory_type_at(reinterpret_cast<uint64_t>(t)), EfiACPIReclaimMemory);
    EXPECT_EQ(fw->last_call("AllocatePool")->raw[1], 4u + 112u);  // the count and every byte
    EXPECT_EQ(fw->pools_outstanding(), pools + 1);

    // The variable is gone; its deletion used attributes 0 and size 0.
    EXPECT_FALSE(fw->variable(seed_var, random_seed_table_guid).has_value());
    const auto* del = fw->last_call("SetVariable");
    ASSERT_NE(del, nullptr);
    EXPECT_EQ(del->raw[2], 0u);
    EXPECT_EQ(del->raw[3], 0u);
    // The loader's bytes are wiped, but its memory is not handed to
    // FreePool (the fake would refuse a buffer it never allocated).
    EXPECT_EQ(loader->byte_count, 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(loader->seed_bytes[i], 0);
    EXPECT_EQ(fw->call_count("FreePool"), 0u);
    EXPECT_EQ(fw->console_text(), "");
}

TEST_P(seed, loader_tables_that_are_not_taken_over) {
    for (uint32_t count : {513u, 0u}) {
        fresh_firmware();
        add_rng(EFI_SUCCESS, EFI_SUCCESS);
        random_seed_table* loader = add_loader_table(count);
        EXPECT_EQ(install_seed_table(), EFI_SUCCESS);
        ASSERT_NE(installed(), loader);
        EXPECT_EQ(installed()->byte_count, 32u) << count;
        EXPECT_EQ(loader->byte_count, count);
        for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(loader->seed_bytes[i], uint8_t(0xc0 + i));
        EXPECT_EQ(fw->call_count("FreePool"), 0u);
    }
}

TEST_P(seed, loader_table_of_512_bytes_is_taken_over) {
    add_rng(EFI_SUCCESS, EFI_SUCCESS);
    random_seed_table* loader = add_loader_table(512);
    EXPECT_EQ(install_seed_table(), EFI_SUCCESS);
    ASSERT_EQ(installed()->byte_count, 32u + 512u);
    EXPECT_EQ(installed()->seed_bytes[32 + 511], uint8_t(0xc0 + 511));
    EXPECT_EQ(loader->seed_bytes[511], 0);
}

TEST_P(seed, variable_alone_from_offset_4) {
    set_seed_variable(20);
    EXPECT_EQ(install_seed_table(), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    ASSERT_EQ(installed()->byte_count, 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(installed()->seed_bytes[i], uint8_t(0x40 + i));
}

TEST_P(seed, undeletable_variable_is_never_used) {
    set_seed_variable(24);
    random_seed_table* loader = add_loader_table(8);
    fw->fail_service("SetVariable", EFI_WRITE_PROTECTED);
    EXPECT_EQ(install_seed_table(), EFI_WRITE_PROTECTED);
    EXPECT_EQ(installed(), loader);  // the loader's table stays as it was
    for (int i = 0; i < 8; ++i) EXPECT_EQ(loader->seed_bytes[i], uint8_t(0xc0 + i));
    ASSERT_EQ(fw->call_count("FreePool"), 1u);
    const auto freed = freed_bytes(4 + 24 + 8);
    EXPECT_EQ(freed, std::vector<uint8_t>(4 + 24 + 8, 0));  // nothing left behind
    EXPECT_EQ(fw->console_text(),
              "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n"
              "EFI stub: WARNING: Retaining bootloader-supplied seed only");
}

TEST_P(seed, undeletable_variable_leaves_no_bytes_behind_the_rng_ones) {
    add_rng(EFI_SUCCESS, EFI_SUCCESS);
    set_seed_variable(24);
    fw->fail_service("SetVariable", EFI_WRITE_PROTECTED);
    EXPECT_EQ(install_seed_table(), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    ASSERT_EQ(installed()->byte_count, 32u);
    // The room the variable was read into is wiped, not only left uncounted.
    for (int i = 32; i < 32 + 24; ++i) EXPECT_EQ(installed()->seed_bytes[i], 0) << i;
}

TEST_P(seed, rng_algorithm_fallback) {
    struct row {
        EFI_STATUS raw, fallback;
        std::vector<char> asked;
        uint32_t count;  // with a 10-byte variable
    } rows[] = {
        {EFI_UNSUPPORTED, EFI_SUCCESS, {'R', 'D'}, 42},
        {EFI_DEVICE_ERROR, EFI_SUCCESS, {'R'}, 10},        // not retried; RNG part left out
        {EFI_UNSUPPORTED, EFI_DEVICE_ERROR, {'R', 'D'}, 10},
    };
    for (const auto& r : rows) {
        fresh_firmware();
        algorithms.clear();
        add_rng(r.raw, r.fallback);
        set_seed_variable(10);
        EXPECT_EQ(install_seed_table(), EFI_SUCCESS);
        EXPECT_EQ(algorithms, r.asked);
        ASSERT_NE(installed(), nullptr);
        EXPECT_EQ(installed()->byte_count, r.count);
        // The variable's bytes follow whatever the RNG gave.
        EXPECT_EQ(installed()->seed_bytes[r.count - 10], 0x40);
    }
}

TEST_P(seed, nothing_to_gather) {
    EXPECT_EQ(install_seed_table(), EFI_NOT_FOUND);
    EXPECT_EQ(fw->call_count("AllocatePool"), 0u);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(fw->console_text(), "");
}

TEST_P(seed, rng_failing_alone_leaves_the_loader_table) {
    add_rng(EFI_DEVICE_ERROR, EFI_DEVICE_ERROR);
    random_seed_table* loader = add_loader_table(4);
    const size_t pools = fw->pools_outstanding();
    EXPECT_NE(install_seed_table(), EFI_SUCCESS);
    EXPECT_EQ(installed(), loader);
    EXPECT_EQ(freed_bytes(4 + 32 + 4), std::vector<uint8_t>(4 + 32 + 4, 0));
    EXPECT_EQ(fw->pools_outstanding(), pools);
}

TEST_P(seed, pool_exhausted) {
    add_rng(EFI_SUCCESS, EFI_SUCCESS);
    add_loader_table(4);
    fw->fail_service("AllocatePool", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install_seed_table(), EFI_OUT_OF_RESOURCES);
    // The second warning has no line end: what follows continues the line.
    EXPECT_EQ(fw->console_text(),
              "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n"
              "EFI stub: WARNING: Retaining bootloader-supplied seed only");
}

TEST_P(seed, install_failure_wipes_and_frees_the_new_table) {
    add_rng(EFI_SUCCESS, EFI_SUCCESS);
    fw->fail_service("InstallConfigurationTable", EFI_OUT_OF_RESOURCES);
    const size_t pools = fw->pools_outstanding();
    EXPECT_EQ(install_seed_table(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(freed_bytes(36), std::vector<uint8_t>(36, 0));
    EXPECT_EQ(fw->pools_outstanding(), pools);
    EXPECT_EQ(fw->console_text(), "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n");
}

TEST_P(seed, a_variable_that_reads_back_shorter_counts_what_came) {
    set_seed_variable(64);
    fw->poison_pool = true;  // the rest of the room holds stale bytes
    script_variable(EFI_BUFFER_TOO_SMALL, 64, 20);
    EXPECT_EQ(install_seed_table(), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(installed()->byte_count, 20u);
    EXPECT_EQ(installed()->seed_bytes[19], 0x40 + 19);
    EXPECT_FALSE(fw->variable(seed_var, random_seed_table_guid).has_value());
}

TEST_P(seed, the_variable_size_comes_only_from_a_probe_that_found_it_too_small) {
    // A probe that fails otherwise but still names a size: no variable.
    for (EFI_STATUS probe : {EFI_NOT_FOUND, EFI_DEVICE_ERROR, EFI_SUCCESS}) {
        fresh_firmware();
        variable_reads = 0;
        script_variable(probe, 16, 16);
        EXPECT_EQ(install_seed_table(), EFI_NOT_FOUND) << probe;
        EXPECT_EQ(fw->call_count("AllocatePool"), 0u) << probe;

        add_rng(EFI_SUCCESS, EFI_SUCCESS);
        EXPECT_EQ(install_seed_table(), EFI_SUCCESS) << probe;
        EXPECT_EQ(installed()->byte_count, 32u) << probe;
        EXPECT_EQ(variable_reads, 0) << probe;
    }
}

TEST_P(seed, a_variable_too_large_for_the_table_is_skipped) {
    struct row {
        uint64_t size;      // as the probe reports it
        bool with_loader;   // a loader's table of 16 bytes too
        bool fw64_only;     // a size 32-bit firmware cannot report
        bool kept;          // the variable takes part
    } rows[] = {
        {~0ull - 19, false, true, false},                  // the sum wraps around 2^64
        {~0ull, false, true, false},
        {1ull << 32, false, true, false},
        {0x100000000ull - 36, false, false, false},        // 32 + size + 4 is 4 GiB
        {0x100000000ull - 37, false, false, true},         // one byte less fits
        {0x100000000ull - 37 - 16, true, false, true},
        {0x100000000ull - 36 - 16, true, false, false},    // the loader's bytes count too
        {0xffffffffull, false, false, false},
    };
    for (const auto& r : rows) {
        if (r.fw64_only && !w64()) continue;
        fresh_firmware();
        variable_reads = 0;
        add_rng(EFI_SUCCESS, EFI_SUCCESS);
        if (r.with_loader) add_loader_table(16);
        script_variable(EFI_BUFFER_TOO_SMALL, r.size, 0);
        const EFI_STATUS status = install_seed_table();
        const uint64_t loader = r.with_loader ? 16 : 0;
        ASSERT_NE(fw->last_call("AllocatePool"), nullptr) << r.size;
        if (r.kept) {
            // The whole 4 GiB less one byte is asked for; the fake has no such
            // room, which is the ordinary warning.
            EXPECT_EQ(fw->last_call("AllocatePool")->raw[1], 0xffffffffull) << r.size;
            EXPECT_TRUE(EFI_ERROR(status)) << r.size;
            EXPECT_EQ(fw->console_text(), "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n" +
                                              std::string(r.with_loader ? "EFI stub: WARNING: Retaining "
                                                                          "bootloader-supplied seed only"
                                                                        : ""))
                << r.size;
            continue;
        }
        EXPECT_EQ(status, EFI_SUCCESS) << r.size;
        EXPECT_EQ(fw->last_call("AllocatePool")->raw[1], 4 + 32 + loader) << r.size;
        EXPECT_EQ(variable_reads, 0) << r.size;
        ASSERT_NE(installed(), nullptr);
        EXPECT_EQ(installed()->byte_count, 32 + loader) << r.size;
    }
    // With no RNG either, a skipped variable leaves nothing to gather.
    fresh_firmware();
    script_variable(EFI_BUFFER_TOO_SMALL, 0xffffffffull, 0);
    EXPECT_EQ(install_seed_table(), EFI_NOT_FOUND);
    EXPECT_EQ(fw->call_count("AllocatePool"), 0u);
    EXPECT_EQ(fw->console_text(), "");
}

}  // namespace
