// The fake firmware's own behaviour that stub tests rely on: a memory map
// that changes with every allocation, ExitBootServices that fails on
// request, allows only the map and itself after a failure and poisons boot
// services once it succeeds, no FreePool of a configuration table, Exit.
#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"

class fake_firmware : public on_firmware {
protected:
    // GetMemoryMap into a buffer of the fake's own memory; returns the key.
    uint64_t fetch_map(std::vector<EFI_MEMORY_DESCRIPTOR>* out = nullptr) {
        uint64_t size = 0, key = 0, dsize = 0;
        uint32_t version = 0;
        EXPECT_EQ(fw_boot_call(FW_BS(GetMemoryMap), &size, nullptr, &key, &dsize, &version), EFI_BUFFER_TOO_SMALL);
        auto* buf = static_cast<uint8_t*>(fw->alloc_low(size));
        EXPECT_EQ(fw_boot_call(FW_BS(GetMemoryMap), &size, buf, &key, &dsize, &version), EFI_SUCCESS);
        EXPECT_EQ(version, 1u);
        if (out)
            for (uint64_t off = 0; off < size; off += dsize) {
                EFI_MEMORY_DESCRIPTOR d;
                std::memcpy(&d, buf + off, sizeof d);
                out->push_back(d);
            }
        return key;
    }
};
ON_BOTH_WIDTHS(fake_firmware);

TEST_P(fake_firmware, memory_map_follows_allocations) {
    std::vector<EFI_MEMORY_DESCRIPTOR> before, during, after;
    const uint64_t k1 = fetch_map(&before);
    uint64_t addr = 0;
    ASSERT_EQ(fw_boot_call(FW_BS(AllocatePages), AllocateAnyPages, EfiLoaderCode, 3, &addr), EFI_SUCCESS);
    const uint64_t k2 = fetch_map(&during);
    EXPECT_NE(k1, k2);
    EXPECT_EQ(during.size(), before.size() + 1);
    bool found = false;
    for (const auto& d : during)
        found |= d.Type == EfiLoaderCode && d.PhysicalStart == addr && d.NumberOfPages == 3;
    EXPECT_TRUE(found);

    ASSERT_EQ(fw_boot_call(FW_BS(FreePages), fw_u64{addr}, 3), EFI_SUCCESS);
    fetch_map(&after);
    EXPECT_EQ(after.size(), before.size());  // merged back
    EXPECT_EQ(fw->pages_outstanding(), 0u);

    fw->add_map_entry(EfiMemoryMappedIO, 0xfec00000, 1);
    fw->fragment_map(4);
    EXPECT_GE(fw->memory_map().size(), before.size() + 1 + 8);
    // Allocation at a fixed address that is not free fails.
    uint64_t fixed = 0xfec00000;
    EXPECT_EQ(fw_boot_call(FW_BS(AllocatePages), AllocateAddress, EfiLoaderData, 1, &fixed), EFI_NOT_FOUND);
}

TEST_P(fake_firmware, exit_boot_services_fails_on_request_then_poisons) {
    uint64_t key = fetch_map();
    int hook_runs = 0;
    fw->ebs_forced_failures = 1;
    fw->on_ebs_failure = [&] {
        ++hook_runs;
        fw->fragment_map(1);
    };
    EXPECT_EQ(fw_boot_call(FW_BS(ExitBootServices), fw->image_handle(), key), EFI_INVALID_PARAMETER);
    EXPECT_EQ(hook_runs, 1);
    // From the first call on, only the map is read and the exit tried again.
    uint64_t pool = 0;
    EXPECT_THROW(fw_boot_call(FW_BS(AllocatePool), EfiLoaderData, 16, &pool), fake_efi::misuse);
    // The old key is stale now.
    EXPECT_EQ(fw_boot_call(FW_BS(ExitBootServices), fw->image_handle(), key), EFI_INVALID_PARAMETER);
    key = fetch_map();
    EXPECT_EQ(fw_boot_call(FW_BS(ExitBootServices), fw->image_handle(), key), EFI_SUCCESS);
    EXPECT_TRUE(fw->boot_services_ended());
    EXPECT_EQ(fw->ebs_calls, 3);

    uint64_t addr = 0;
    EXPECT_THROW(fw_boot_call(FW_BS(AllocatePages), AllocateAnyPages, EfiLoaderData, 1, &addr), fake_efi::misuse);
    EXPECT_THROW(fw_call_member(fw_con_out(), FW_MEMBER(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString), fw_con_out(),
                                u"late\r\n"),
                 fake_efi::misuse);
    EXPECT_EQ(fw->violations.size(), 3u);
    // Runtime services stay.
    uint64_t size = 0;
    const EFI_GUID g = EFI_GLOBAL_VARIABLE;
    EXPECT_EQ(fw_get_variable(u"SecureBoot", &g, nullptr, &size, nullptr), EFI_NOT_FOUND);
    fw->violations.clear();
}

TEST_P(fake_firmware, exit_reports_the_status_to_the_test) {
    try {
        fw_boot_call(FW_BS(Exit), fw->image_handle(), fw_status_arg{EFI_INVALID_PARAMETER}, 0, nullptr);
        FAIL() << "Exit returned";
    } catch (const fake_efi::image_exit& e) {
        EXPECT_EQ(e.status, EFI_INVALID_PARAMETER);
    }
    fw->exit_returns = true;
    EXPECT_EQ(fw_boot_call(FW_BS(Exit), fw->image_handle(), fw_status_arg{EFI_LOAD_ERROR}, 0, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(*fw->exit_status, EFI_LOAD_ERROR);
}

TEST_P(fake_firmware, protocols_pools_and_console) {
    uint64_t li = 0;
    const EFI_GUID lig = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    EXPECT_EQ(fw_boot_call(FW_BS(HandleProtocol), fw->image_handle(), &lig, &li), EFI_SUCCESS);
    EXPECT_EQ(li, fw->loaded_image());
    EXPECT_EQ(fw_boot_call(FW_BS(OpenProtocol), fw->image_handle(), &lig, &li, fw->image_handle(), nullptr,
                           EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_SUCCESS);

    uint64_t pool = 0;
    ASSERT_EQ(fw_boot_call(FW_BS(AllocatePool), EfiLoaderData, 100, &pool), EFI_SUCCESS);
    EXPECT_EQ(fw->pools_outstanding(), 1u);
    EXPECT_EQ(fw_boot_call(FW_BS(FreePool), pool), EFI_SUCCESS);
    EXPECT_EQ(fw->pools_outstanding(), 0u);
    // A block a configuration table points into goes back only once the
    // table is out.
    const EFI_GUID table = {0x1234, 0x5678, 0x9abc, {1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_EQ(fw_boot_call(FW_BS(AllocatePool), EfiLoaderData, 100, &pool), EFI_SUCCESS);
    ASSERT_EQ(fw_boot_call(FW_BS(InstallConfigurationTable), &table, pool + 99), EFI_SUCCESS);
    EXPECT_THROW(fw_boot_call(FW_BS(FreePool), pool), fake_efi::misuse);
    ASSERT_EQ(fw_boot_call(FW_BS(InstallConfigurationTable), &table, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw_boot_call(FW_BS(FreePool), pool), EFI_SUCCESS);
    fw->violations.clear();

    const uint64_t out = fw_con_out();
    fw_call_member(out, FW_MEMBER(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString), out, u"h\u00e9llo\r\n");
    EXPECT_EQ(fw->console_text(), "h\xc3\xa9llo\r\n");
}

// 32-bit pointers are rebuilt into host pointers by their low halves; the
// stack and the program image may only be told apart when no low half is
// shared, which the fake checks (and mends by running again) at start-up.
TEST(fake_firmware_layout, low_halves_overlap) {
    struct row {
        uint64_t a_lo, a_hi, b_lo, b_hi;
        bool overlap;
    };
    const row rows[] = {
        {0x7fff00000000, 0x7fff00800000, 0x555500000000, 0x555500200000, true},   // same low window
        {0x7fff00000000, 0x7fff00800000, 0x5555007ff000, 0x555500900000, true},   // b starts inside a
        {0x7fff00000000, 0x7fff00800000, 0x555500800000, 0x555500900000, false},  // b starts at a's end
        {0x7fff00100000, 0x7fff00200000, 0x5555000ff000, 0x555500100000, false},  // b ends at a's start
        {0x7fff00100000, 0x7fff00200000, 0x5555000ff000, 0x555500100001, true},   // b ends one byte in
        {0x7ffffff00000, 0x800000100000, 0x555500000000, 0x555500001000, true},   // a wraps past 2^32
        {0x7ffffff00000, 0x800000100000, 0x555500200000, 0x555500201000, false},
        {0x1000, 0x1000, 0x2000, 0x3000, true},                                  // empty range
        {0x100000000, 0x200000000, 0x0, 0x1000, true},                           // 4 GiB long
    };
    for (const auto& r : rows) {
        EXPECT_EQ(fake_efi::low_halves_overlap(r.a_lo, r.a_hi, r.b_lo, r.b_hi), r.overlap) << std::hex << r.a_lo << " " << r.b_lo;
        EXPECT_EQ(fake_efi::low_halves_overlap(r.b_lo, r.b_hi, r.a_lo, r.a_hi), r.overlap) << std::hex << r.a_lo << " " << r.b_lo;
    }
}

// On 32-bit firmware a pointer comes back from its low half: to the one
// place it fits, and never to a guess.  A value that fits nothing, or both
// the stack and memory mapped at the stack address's low half, is refused;
// low memory counts only when the fake mapped it.
TEST(fake_firmware_layout, thirty_two_bit_pointers_name_one_place_or_are_refused) {
    fake_efi::firmware fw(fake_efi::width::fw32);
    const auto low = [](const volatile void* p) { return reinterpret_cast<uint64_t>(p) & 0xffffffffull; };
    static int in_image;
    volatile uint8_t on_stack[32 * 4096];
    on_stack[0] = 1;
    void* in_arena = fw.alloc_low(16, 16);
    EXPECT_EQ(fw.host_ptr(low(&in_image)), &in_image);
    EXPECT_EQ(fw.host_ptr(low(&on_stack[5])), const_cast<uint8_t*>(&on_stack[5]));
    EXPECT_EQ(fw.host_ptr(low(in_arena)), in_arena);

    // Four unmapped values a gigabyte apart: the stack and the image can
    // take in at most two; the rest must be refused, and any that is
    // taken in comes back rebuilt (never as the raw low value).
    int refused = 0;
    for (uint64_t v : {0x1000ull, 0x40001000ull, 0x80001000ull, 0xc0001000ull}) {
        try {
            void* p = fw.host_ptr(v);
            EXPECT_NE(reinterpret_cast<uint64_t>(p), v);
            EXPECT_EQ(low(p), v);
        } catch (const fake_efi::misuse& e) {
            EXPECT_NE(std::string(e.what()).find("names no memory"), std::string::npos) << e.what();
            ++refused;
        }
    }
    EXPECT_GE(refused, 2);

    // Low memory mapped for a test at the low half of a stack address
    // makes that value ambiguous.  The stack is a thread's, placed above
    // 4 GiB with the low half of a free place below 2 GiB (where the main
    // thread's low half lies, something else may be mapped already, such
    // as the address sanitizer's shadow).
    constexpr uint64_t stack_bytes = 256 << 10;
    void* clash = fake_efi::map_below_2g(stack_bytes);
    ASSERT_NE(clash, nullptr);
    void* stack = nullptr;
    for (uint64_t high = 0x7e00; high > 0x7d00 && !stack; --high) {
        void* want = reinterpret_cast<void*>((high << 32) | reinterpret_cast<uint64_t>(clash));
        void* m = mmap(want, stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                       -1, 0);
        if (m == want) stack = m;
        else if (m != MAP_FAILED) munmap(m, stack_bytes);
    }
    ASSERT_NE(stack, nullptr);
    struct probe {
        fake_efi::firmware* fw;
        std::string what;
    } on_thread{&fw, ""};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, stack_bytes);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      auto* p = static_cast<probe*>(arg);
                      volatile int local = 0;
                      try {
                          p->fw->host_ptr(reinterpret_cast<uint64_t>(&local) & 0xffffffffull);
                          p->what = "an ambiguous 32-bit pointer was taken in";
                      } catch (const fake_efi::misuse& e) {
                          p->what = e.what();
                      }
                      return nullptr;
                  },
                  &on_thread),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_NE(on_thread.what.find("ambiguous"), std::string::npos) << on_thread.what;
    munmap(stack, stack_bytes);
    fake_efi::unmap_low(clash, stack_bytes);

    // Low memory that is not the fake's (mapped by anything else: the
    // address sanitizer's shadow lies below 4 GiB) names nothing, wherever
    // the process's layout puts it.
    void* own = fake_efi::map_below_2g(4096);
    ASSERT_NE(own, nullptr);
    const uint64_t free_place = reinterpret_cast<uint64_t>(own);
    EXPECT_EQ(fw.host_ptr(free_place + 8), static_cast<uint8_t*>(own) + 8);
    fake_efi::unmap_low(own, 4096);
    void* other = mmap(own, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(other, own);
    try {
        fw.host_ptr(free_place + 8);
        ADD_FAILURE() << "memory the fake did not map was taken in";
    } catch (const fake_efi::misuse& e) {
        EXPECT_NE(std::string(e.what()).find("names no memory"), std::string::npos) << e.what();
    }
    munmap(other, 4096);
}
