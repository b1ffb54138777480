// The fake UEFI firmware (see fake_efi.h).
#include "fake_efi.h"

#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "fw32_sim.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// __has_feature is tested in a nested #if because a compiler without it could not parse the call
// in the same condition. Clang answers here, GCC through the macro below.
#define FAKE_EFI_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define FAKE_EFI_ASAN 1
#endif
#ifdef FAKE_EFI_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace fake_efi {
namespace {

// The one live firmware. The trampolines and the 32-bit handlers carry only a function id, so they
// find their object through this pointer, which the constructor sets and the destructor clears.
firmware* g_current = nullptr;

// Upper bound on the functions one firmware can register in its life. Each id owns one trampoline
// in 64-bit form and one 16-byte slot of the code area in 32-bit form.
constexpr uint32_t max_functions = 1024;
// Size of the area that alloc_low hands out from. The rest of the arena is what the allocation
// services give away.
constexpr uint64_t own_region_bytes = 8ull << 20;
constexpr uint64_t page = 4096;
constexpr size_t max_stack_bytes = 64ull << 20;

// 64-bit form: one UEFI-convention entry point per function id.  Reading
// eight arguments is safe whatever the caller passed: positions beyond its
// own lie in its frame (shadow space and above).
template <uint32_t I>
EFI_STATUS EFIAPI trampoline(uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                             uint64_t a7, uint64_t a8) {
    const uint64_t raw[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    if (!g_current) throw misuse("firmware function called with no fake firmware alive");
    return g_current->dispatch(I, raw);
}

// Instantiates trampoline once per id. Entry i of the array is the address of the function with i
// built in, since a UEFI-convention call carries no id of its own.
template <uint32_t... I>
std::array<uint64_t, sizeof...(I)> make_trampolines(std::integer_sequence<uint32_t, I...>) {
    return {reinterpret_cast<uint64_t>(&trampoline<I>)...};
}

const std::array<uint64_t, max_functions>& trampolines() {
    static const auto t = make_trampolines(std::make_integer_sequence<uint32_t, max_functions>{});
    return t;
}

// Under the address sanitizer, arena memory that the firmware has not
// handed out is poisoned, and a pool block exposes exactly the bytes asked
// for: an access past a block, or into free memory, is reported where it
// happens.  Without the sanitizer these do nothing.
void hide(uint64_t addr, uint64_t bytes) {
#ifdef FAKE_EFI_ASAN
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(addr), bytes);
#else
    (void)addr, (void)bytes;
#endif
}

void expose(uint64_t addr, uint64_t bytes) {
#ifdef FAKE_EFI_ASAN
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(addr), bytes);
#else
    (void)addr, (void)bytes;
#endif
}

// A 32-bit status keeps its error flag in bit 31, a 64-bit one in bit 63. Folding moves the flag
// down and keeps the low code: 0x8000000000000005 becomes 0x80000005. widen does the reverse, so
// the services can work with 64-bit statuses throughout.
uint32_t fold(EFI_STATUS s) { return static_cast<uint32_t>(s >> 32) | static_cast<uint32_t>(s); }
EFI_STATUS widen(uint32_t s) { return (uint64_t(s) & 0x7fffffff) | (uint64_t(s >> 31) << 63); }

// Regions of host memory outside the arena that the stub's pointers may
// lie in: the calling thread's stack and the test program's image.
struct host_range {
    uint64_t lo, hi;
};

// Bounds of the calling thread's stack, cached per thread. They are looked up again only when the
// current frame lies outside the cached range, as it does on first use, when that range is empty.
host_range current_stack() {
    thread_local host_range r{0, 0};
    const uint64_t sp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
    if (sp < r.lo || sp >= r.hi) {
        pthread_attr_t attr;
        void* addr = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &addr, &size);
            pthread_attr_destroy(&attr);
        }
        // Without a stack limit (ulimit -s unlimited) the main thread's
        // stack reaches down to the next mapping, terabytes away: only its
        // top part is taken, which is all a test ever uses.
        if (size > max_stack_bytes) {
            // The stack grows down, so the part in use is at the top: the low end moves up and the
            // high end stays.
            addr = static_cast<uint8_t*>(addr) + (size - max_stack_bytes);
            size = max_stack_bytes;
        }
        r = {reinterpret_cast<uint64_t>(addr), reinterpret_cast<uint64_t>(addr) + size};
    }
    return r;
}

// Spans from the lowest to the highest loaded segment of the main program, found once. Gaps
// between segments count as part of it; shared libraries do not, so a 32-bit pointer to their data
// cannot be rebuilt.
host_range program_image() {
    static host_range r = [] {
        host_range out{~0ull, 0};
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* data) -> int {
                auto* o = static_cast<host_range*>(data);
                for (int i = 0; i < info->dlpi_phnum; ++i) {
                    const auto& ph = info->dlpi_phdr[i];
                    if (ph.p_type != PT_LOAD) continue;
                    const uint64_t lo = info->dlpi_addr + ph.p_vaddr;
                    const uint64_t hi = lo + ph.p_memsz;
                    if (lo < o->lo) o->lo = lo;
                    if (hi > o->hi) o->hi = hi;
                }
                return 1;  // the first object is the program itself
            },
            &out);
        return out;
    }();
    return r;
}

// Looks for the address in r whose low 32 bits equal low. It borrows the upper half of r.lo and
// steps on by 4 GiB if that falls short. For the range 0x1f0000000 to 0x210000000 and low
// 0x08000000, the first try 0x108000000 lies below, so the result is 0x208000000. A range of 4 GiB
// or more is refused, because several addresses could fit.
bool rebuild(host_range r, uint64_t low, uint64_t* out) {
    if (r.hi <= r.lo || r.hi - r.lo >= (1ull << 32)) return false;
    uint64_t c = (r.lo & ~0xffffffffull) | low;
    if (c < r.lo) c += 1ull << 32;
    if (c >= r.hi) return false;
    *out = c;
    return true;
}

// The stack and the program image must not share low 32 bits anywhere, or
// a 32-bit pointer into one could be rebuilt as a pointer into the other.
// Address-space randomisation makes that happen about once in a few
// hundred runs; a process started with such a layout runs itself again
// (a new layout each time) before any test begins.
[[gnu::constructor]] void rerun_on_overlapping_layout() {
    const host_range st = current_stack(), im = program_image();
    if (!fake_efi::low_halves_overlap(st.lo, st.hi, im.lo, im.hi)) return;
    const char* tries = getenv("FAKE_EFI_LAYOUT_TRIES");
    // The attempt count is passed on in the environment, because exec replaces the process's
    // memory. After 16 reruns the process aborts instead of looping for ever.
    const int n = tries ? atoi(tries) : 0;
    if (n >= 16) {
        fputs("fake firmware: no process layout without ambiguous 32-bit pointers\n", stderr);
        abort();
    }
    // The arguments are read back from /proc, where they lie one after another, each ended by a
    // NUL. argv then points into cmdline, which must not change between there and execv.
    std::string cmdline;
    if (FILE* f = fopen("/proc/self/cmdline", "rb")) {
        char buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, f)) > 0) cmdline.append(buf, got);
        fclose(f);
    }
    std::vector<char*> argv;
    for (size_t at = 0; at < cmdline.size(); at += strlen(&cmdline[at]) + 1) argv.push_back(&cmdline[at]);
    argv.push_back(nullptr);
    setenv("FAKE_EFI_LAYOUT_TRIES", std::to_string(n + 1).c_str(), 1);
    execv("/proc/self/exe", argv.data());
}

// The low mappings the fake made itself (map_below_2g, map_low_at), start
// -> end: the only memory below 4 GiB besides the stack and the program
// image that a 32-bit pointer may name.  Whatever else is mapped there
// (the address sanitizer's shadow of low memory and its guard gap, say)
// names nothing, so that the answer does not depend on the process's
// layout or on how it was built.
std::map<uint64_t, uint64_t>& own_low_mappings() {
    static std::map<uint64_t, uint64_t> m;
    return m;
}

// upper_bound gives the first mapping that starts after addr, so the one before it is the only one
// that can hold addr. The end is exclusive.
bool in_own_low_mapping(uint64_t addr) {
    const auto& m = own_low_mappings();
    auto it = m.upper_bound(addr);
    if (it == m.begin()) return false;
    --it;
    return addr < it->second;
}

// Bitwise CRC-32 with the reflected polynomial. 0u - (c & 1) is all ones when the low bit is set
// and zero otherwise, so the polynomial is applied without a branch.
uint32_t crc32_of(const uint8_t* p, uint64_t n) {
    uint32_t c = 0xffffffffu;
    for (uint64_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Order matters: build_tables writes entry i to function slot i after the table header, so the
// names must follow the member order of EFI_BOOT_SERVICES. A name without an implementation there
// gets a function that fails with that name when called.
const char* const boot_service_names[] = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
    "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent",
    "InstallProtocolInterface", "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol",
    "Reserved", "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath", "InstallConfigurationTable",
    "LoadImage", "StartImage", "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
    "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol", "CloseProtocol",
    "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer", "LocateProtocol",
    "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem",
    "SetMem", "CreateEventEx"};
static_assert(sizeof boot_service_names / sizeof boot_service_names[0] == 44);

// As with the boot services, the position of a name is its slot in the table.
const char* const runtime_service_names[] = {
    "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap", "ConvertPointer",
    "GetVariable", "GetNextVariableName", "SetVariable", "GetNextHighMonotonicCount", "ResetSystem",
    "UpdateCapsule", "QueryCapsuleCapabilities", "QueryVariableInfo"};
static_assert(sizeof runtime_service_names / sizeof runtime_service_names[0] == 14);

}  // namespace

// Tells whether two ranges share a low 32-bit value. Empty ranges and ranges of 4 GiB or more are
// reported as overlapping, so a failed range lookup does not pass for a good layout.
bool low_halves_overlap(uint64_t a_lo, uint64_t a_hi, uint64_t b_lo, uint64_t b_hi) {
    if (a_hi <= a_lo || b_hi <= b_lo || a_hi - a_lo >= (1ull << 32) || b_hi - b_lo >= (1ull << 32)) return true;
    // Distances between the starts, both ways, modulo 2^32.
    const uint64_t ab = (b_lo - a_lo) & 0xffffffffull, ba = (a_lo - b_lo) & 0xffffffffull;
    // On a circle of 2^32 values two ranges meet when one starts inside the other. With a at
    // 0x1fffff000, 0x2000 bytes long, and b at 0x500000000, ab is 0x1000, which is below 0x2000:
    // they overlap across the wrap.
    return ab < a_hi - a_lo || ba < b_hi - b_lo;
}

// ---------------------------------------------------------------------------
// Arguments.

uint64_t args::natural() { return raw_[next_++]; }

// A 64-bit argument fills one slot in 64-bit form but two in 32-bit form, low half first. A
// service must therefore read its arguments in order, with natural() for UINTN and pointers and
// u64() for 64-bit integers. Otherwise each later argument comes from the wrong slot in 32-bit
// form.
uint64_t args::u64() {
    if (fw_.is_64bit()) return raw_[next_++];
    const uint64_t lo = raw_[next_], hi = raw_[next_ + 1];
    next_ += 2;
    return (lo & 0xffffffffu) | (hi << 32);
}

// In 32-bit form a bad pointer argument throws misuse here, before the service has looked at it.
// Null passes through as null.
void* args::raw_ptr() { return fw_.host_ptr(natural()); }

EFI_STATUS args::status() {
    const uint64_t v = natural();
    return fw_.is_64bit() ? v : widen(static_cast<uint32_t>(v));
}

// ---------------------------------------------------------------------------
// Construction.

void* map_low_at(uint64_t at, uint64_t bytes) {
    bytes = (bytes + page - 1) & ~(page - 1);
    // The start must be page-aligned and the rounded range must end at or below 4 GiB. Null is the
    // answer to a bad range and to one that is already taken, so a caller can try the next place.
    if (at & (page - 1) || at + bytes > (1ull << 32)) return nullptr;
    void* m = mmap(reinterpret_cast<void*>(at), bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    if (reinterpret_cast<uint64_t>(m) != at) {  // a kernel without MAP_FIXED_NOREPLACE took it as a hint
        munmap(m, bytes);
        return nullptr;
    }
    // This record is what lets host_ptr accept 32-bit pointers into the mapping.
    own_low_mappings()[at] = at + bytes;
    return m;
}

void unmap_low(void* p, uint64_t bytes) {
    // The record is keyed by the start address, so p must be the exact pointer map_low_at returned
    // and bytes the size given there; the mapping goes as a whole.
    own_low_mappings().erase(reinterpret_cast<uint64_t>(p));
    munmap(p, (bytes + page - 1) & ~(page - 1));
}

// Looks for room between 256 MiB and 2 GiB in steps of 16 MiB. A place whose addresses clash with
// the low 32 bits of the stack or of the program image is passed over even when it is free, since
// a 32-bit pointer into it would be ambiguous. Null means that no place was left.
void* map_below_2g(uint64_t bytes) {
    bytes = (bytes + page - 1) & ~(page - 1);
    std::vector<host_range> avoid;
    for (host_range r : {current_stack(), program_image()}) {
        if (r.hi <= r.lo || r.hi - r.lo >= (1ull << 32)) continue;
        const uint64_t lo = r.lo & 0xffffffffull, hi = lo + (r.hi - r.lo);
        avoid.push_back({lo, hi});
        // Low halves can wrap past 4 GiB, and the part beyond comes back at 0. A range of 0x3000
        // bytes from low half 0xfffff000 ends at 0x100002000, so 0 to 0x2000 is avoided as well.
        if (hi > (1ull << 32)) avoid.push_back({0, hi - (1ull << 32)});
    }
    for (uint64_t base = 0x10000000; base + bytes <= 0x80000000ull; base += 16ull << 20) {
        bool clash = false;
        for (const auto& r : avoid) clash |= base < r.hi && r.lo < base + bytes;
        if (clash) continue;
        if (void* m = map_low_at(base, bytes)) return m;
    }
    return nullptr;
}

firmware* firmware::current() { return g_current; }

// Maps the arena, makes this object the current one, splits the arena into the firmware's own
// region and free memory, and builds the tables. The order is binding: alloc_low needs own_next_
// and own_end_, and build_tables needs code_base_ for 32-bit function addresses.
firmware::firmware(width w, uint64_t arena_bytes) : width_(w) {
    if (g_current) throw misuse("only one fake firmware may exist at a time");
    arena_bytes = (arena_bytes + page - 1) & ~(page - 1);
    // At least 1 MiB is left for allocations, however little was asked for.
    if (arena_bytes < own_region_bytes + (1u << 20)) arena_bytes = own_region_bytes + (1u << 20);
    // The arena lies below 2 GiB and away from the low 32 bits of the
    // stack and of the program image, so that a 32-bit value names one
    // place only (see host_ptr).
    void* m = map_below_2g(arena_bytes);
    if (!m) throw std::runtime_error("fake firmware: no memory below 2 GiB");
    arena_base_ = reinterpret_cast<uint64_t>(m);
    arena_size_ = arena_bytes;
    own_next_ = arena_base_;
    own_end_ = arena_base_ + own_region_bytes;
    g_current = this;
    fw32_sim::reset();

    // The map begins with two entries: the firmware's own region, whose type keeps allocate_pages
    // away from it, and the free memory above. Both are backed, which marks memory that exists on
    // the host.
    map_[arena_base_] = {EfiBootServicesData, own_region_bytes / page, 0xf, true};
    map_[own_end_] = {EfiConventionalMemory, (arena_size_ - own_region_bytes) / page, 0xf, true};
    hide(own_end_, arena_size_ - own_region_bytes);

    // One 16-byte slot per function id. In 32-bit form the address of a slot stands for its
    // function: id 3 is code_base_ + 0x30.
    code_base_ = reinterpret_cast<uint64_t>(alloc_low(max_functions * 16ull, page));
    std::memset(reinterpret_cast<void*>(code_base_), 0xcc, max_functions * 16ull);
    build_tables();
}

firmware::~firmware() {
    fw32_sim::reset();
    // The arena is unpoisoned before it is unmapped, so that whatever is mapped at these addresses
    // next does not inherit the marks.
    expose(arena_base_, arena_size_);
    unmap_low(reinterpret_cast<void*>(arena_base_), arena_size_);
    g_current = nullptr;
}

// Hands out zeroed memory from the firmware's own region by moving a pointer up; nothing is given
// back before the arena goes. align must be a power of two. The address lies below 2 GiB and so
// fits a 32-bit pointer. Running out throws, so callers need no null check.
void* firmware::alloc_low(uint64_t size, uint64_t align) {
    uint64_t p = (own_next_ + align - 1) & ~(align - 1);
    if (p + size > own_end_) throw std::runtime_error("fake firmware: own region exhausted");
    own_next_ = p + size;
    std::memset(reinterpret_cast<void*>(p), 0, size);
    return reinterpret_cast<void*>(p);
}

// Reads a UINTN or pointer in this firmware's width, 4 or 8 bytes, and zero-extends it. The memcpy
// allows p to have any alignment.
uint64_t firmware::read_natural(const void* p) const {
    if (is_64bit()) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// In 32-bit form only 4 bytes are written and the upper half of v is dropped, so the member next
// to the target stays intact.
void firmware::write_natural(void* p, uint64_t v) const {
    if (is_64bit()) {
        std::memcpy(p, &v, 8);
    } else {
        const uint32_t w = static_cast<uint32_t>(v);
        std::memcpy(p, &w, 4);
    }
}

// Turns an address received from the caller into a host pointer. In 64-bit form it is used as it
// is. A 32-bit value has lost its upper half and is matched against each region it could belong
// to. Null stays null.
void* firmware::host_ptr(uint64_t addr) const {
    if (is_64bit() || addr == 0 || addr > 0xffffffffull) return reinterpret_cast<void*>(addr);
    // Every place the value may name: the arena itself, the calling
    // thread's stack, the program image, or other low memory the fake
    // mapped (for a test).  Exactly one must fit; a value that fits none
    // or several cannot be turned back into a host pointer, and guessing
    // would let the fake read or write the wrong memory.
    const char* names[4];
    uint64_t found[4];
    int n = 0;
    const bool in_arena = addr >= arena_base_ && addr < arena_base_ + arena_size_;
    if (in_arena) names[n] = "the arena", found[n++] = addr;
    uint64_t out;
    if (rebuild(current_stack(), addr, &out)) names[n] = "the stack", found[n++] = out;
    if (rebuild(program_image(), addr, &out)) names[n] = "the program image", found[n++] = out;
    // The arena is itself a recorded low mapping. Without this test an arena pointer would be
    // found twice and be rejected as ambiguous.
    bool seen = false;
    for (int i = 0; i < n; ++i) seen |= found[i] == addr;  // a program image below 4 GiB names itself
    if (!seen && in_own_low_mapping(addr)) names[n] = "a low mapping", found[n++] = addr;
    if (n == 1) return reinterpret_cast<void*>(found[0]);
    char what[160];
    if (n == 0)
        snprintf(what, sizeof what, "32-bit pointer %#llx names no memory the fake can reach",
                 static_cast<unsigned long long>(addr));
    else
        snprintf(what, sizeof what, "32-bit pointer %#llx is ambiguous: it fits both %s and %s",
                 static_cast<unsigned long long>(addr), names[0], names[1]);
    throw misuse(std::string("fake firmware: ") + what);
}

// Reads bytes without the sanitizer's checks, so that poisoned memory, such as a freed block, can
// be looked at. The volatile byte loop keeps the compiler from turning the copy into a memcpy,
// which the sanitizer would check.
__attribute__((no_sanitize_address)) std::vector<uint8_t> firmware::peek(const void* p, size_t n) {
    std::vector<uint8_t> out(n);
    const auto* bytes = static_cast<const volatile uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) out[i] = bytes[i];
    return out;
}

// Takes the member's offset in both layouts, usually through MEMBER, and lets the width pick one.
uint64_t firmware::table_member(uint64_t table, uint32_t off64, uint32_t off32) const {
    return read_natural(reinterpret_cast<void*>(table + (is_64bit() ? off64 : off32)));
}

void firmware::set_table_member(uint64_t table, uint32_t off64, uint32_t off32, uint64_t value) {
    write_natural(reinterpret_cast<void*>(table + (is_64bit() ? off64 : off32)), value);
}

// Expands to two arguments, the offset of m in the 64-bit structure and in its _32 twin, in the
// order table_member and set_table_member take them.
#define MEMBER(type, m) offsetof(type, m), offsetof(type##_32, m)

// Reports a misuse of the firmware by its caller. The text is kept in violations as well, so it is
// not lost if something on the way catches the exception. Control does not come back, which is why
// some services end in this call without a return.
void firmware::fail(const std::string& what) {
    violations.push_back(what);
    throw misuse("fake firmware: " + what);
}

// ---------------------------------------------------------------------------
// Functions.

uint64_t firmware::make_function_ex(const std::string& name, service s, bool boot_time) {
    // The id is the position in functions_, the number dispatch gets back later. Entries must
    // therefore not be removed or reordered while the firmware lives.
    const uint32_t id = static_cast<uint32_t>(functions_.size());
    if (id >= max_functions) throw std::runtime_error("fake firmware: too many functions");
    functions_.push_back({name, std::move(s), boot_time});
    // A 64-bit caller gets real code, the trampoline built for this id. In 32-bit form the address
    // is registered with fw32_sim instead, with a handler that widens the eight 32-bit arguments,
    // dispatches, and folds the status back to 32 bits.
    if (is_64bit()) return trampolines()[id];
    const uint32_t addr = static_cast<uint32_t>(code_base_ + 16ull * id);
    fw32_sim::register_function(addr, [id](const uint32_t (&a)[8]) -> uint32_t {
        uint64_t raw[8];
        for (int i = 0; i < 8; ++i) raw[i] = a[i];
        if (!g_current) throw misuse("firmware function called with no fake firmware alive");
        return fold(g_current->dispatch(id, raw));
    });
    return addr;
}

// Counts as a boot-time function, so dispatch refuses it once boot services have ended.
uint64_t firmware::make_function(const std::string& name, service s) { return make_function_ex(name, std::move(s), true); }

uint64_t firmware::not_implemented(const std::string& name, bool boot_time) {
    // A table may hold this function as long as nothing calls it; a call fails with the name in
    // the message.
    return make_function_ex(
        name, [this, name](args&) -> EFI_STATUS { fail(name + " is not implemented"); }, boot_time);
}

// Builds a block of one natural-size slot per function, followed by extra_bytes of zeroed data. An
// entry without a service marks a slot with no function behind it, and all such slots share one
// function that fails when called. When the member is really data, such as Mode or a version word,
// the caller overwrites the slot afterwards.
uint64_t firmware::make_interface(const std::string& name,
                                  const std::vector<std::pair<std::string, service>>& functions,
                                  uint64_t extra_bytes) {
    const uint64_t n = functions.size();
    auto* block = static_cast<uint8_t*>(alloc_low(n * natural_size() + extra_bytes, 16));
    uint64_t missing = 0;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t fn;
        if (functions[i].second) {
            fn = make_function(name + "." + functions[i].first, functions[i].second);
        } else {
            if (!missing) missing = not_implemented(name + " member");
            fn = missing;
        }
        write_natural(block + i * natural_size(), fn);
    }
    return reinterpret_cast<uint64_t>(block);
}

// offset must already be the one for this firmware's width; unlike set_table_member, nothing is
// chosen here.
void firmware::set_member_function(uint64_t table, uint32_t offset, const std::string& name, service s) {
    write_natural(reinterpret_cast<void*>(table + offset), make_function(name, std::move(s)));
}

// Firmware calls of both widths end up here. A call with a valid id is logged first, so refused
// calls and injected failures appear in calls as well. Then come the boot-phase rules, then the
// planned failures, and only then the service itself.
EFI_STATUS firmware::dispatch(uint32_t id, const uint64_t* raw) {
    if (id >= functions_.size()) fail("call of an unknown function");
    const function_entry& f = functions_[id];
    calls.push_back({f.name, std::vector<uint64_t>(raw, raw + 8)});
    // After a successful ExitBootServices only functions registered with boot_time false, such as
    // GetVariable, may still be called.
    if (ended_ && f.boot_time) fail(f.name + " called after ExitBootServices");
    // ebs_calls counts attempts, not successes. After a failed attempt this firmware accepts only
    // a new GetMemoryMap and another ExitBootServices from the boot-time functions.
    if (ebs_calls > 0 && f.boot_time && f.name != "GetMemoryMap" && f.name != "ExitBootServices")
        fail(f.name + " called after a failed ExitBootServices");
    // after is used up first, then times. With after = 1 and times = 2 the first call works, the
    // second and third return the status without running the service, and later calls work again.
    auto it = failures_.find(f.name);
    if (it != failures_.end() && it->second.after > 0) {
        --it->second.after;
    } else if (it != failures_.end() && it->second.times > 0) {
        --it->second.times;
        return it->second.status;
    }
    args a(*this, raw);
    service svc = f.svc;  // the service may add functions
    return svc(a);
}

// Replaces an earlier plan for the same name. The name must match the registered one, which for
// the members of an interface has the form Interface.Member, such as ConIn.ReadKeyStroke.
void firmware::fail_service(const std::string& name, EFI_STATUS status, int times, int after) {
    failures_[name] = {status, times, after};
}

size_t firmware::call_count(const std::string& name) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.name == name;
    return n;
}

const call_record* firmware::last_call(const std::string& name) const {
    // The returned pointer goes into calls itself, so take what is needed from it before the next
    // firmware call adds to the log.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if (it->name == name) return &*it;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Tables.

void firmware::build_tables() {
    const bool w64 = is_64bit();
    // Wraps a member function as a service, so that the map below can hold methods and lambdas
    // alike.
    auto bind = [this](EFI_STATUS (firmware::*m)(args&)) -> service {
        return [this, m](args& a) { return (this->*m)(a); };
    };

    // Boot services.
    const std::map<std::string, service> bs_impl = {
        {"RaiseTPL", [](args&) -> EFI_STATUS { return TPL_APPLICATION; }},
        {"RestoreTPL", [](args&) -> EFI_STATUS { return 0; }},
        {"AllocatePages", bind(&firmware::svc_allocate_pages)},
        {"FreePages", bind(&firmware::svc_free_pages)},
        {"GetMemoryMap", bind(&firmware::svc_get_memory_map)},
        {"AllocatePool", bind(&firmware::svc_allocate_pool)},
        {"FreePool", bind(&firmware::svc_free_pool)},
        {"CreateEvent", bind(&firmware::svc_create_event)},
        {"SetTimer", bind(&firmware::svc_set_timer)},
        {"WaitForEvent", bind(&firmware::svc_wait_for_event)},
        {"SignalEvent", [](args&) -> EFI_STATUS { return EFI_SUCCESS; }},
        {"CloseEvent", bind(&firmware::svc_close_event)},
        {"CheckEvent", bind(&firmware::svc_check_event)},
        {"InstallProtocolInterface", bind(&firmware::svc_install_protocol_interface)},
        {"UninstallProtocolInterface", bind(&firmware::svc_uninstall_protocol_interface)},
        {"HandleProtocol", bind(&firmware::svc_handle_protocol)},
        {"LocateHandle", bind(&firmware::svc_locate_handle)},
        {"LocateDevicePath", bind(&firmware::svc_locate_device_path)},
        {"InstallConfigurationTable", bind(&firmware::svc_install_configuration_table)},
        {"Exit", bind(&firmware::svc_exit)},
        {"ExitBootServices", bind(&firmware::svc_exit_boot_services)},
        {"Stall", bind(&firmware::svc_stall)},
        {"SetWatchdogTimer", [](args&) -> EFI_STATUS { return EFI_SUCCESS; }},
        {"DisconnectController", bind(&firmware::svc_disconnect_controller)},
        {"OpenProtocol", bind(&firmware::svc_open_protocol)},
        {"CloseProtocol", [](args&) -> EFI_STATUS { return EFI_SUCCESS; }},
        {"LocateHandleBuffer", bind(&firmware::svc_locate_handle_buffer)},
        {"LocateProtocol", bind(&firmware::svc_locate_protocol)},
        {"CalculateCrc32", bind(&firmware::svc_calculate_crc32)},
        {"CopyMem", bind(&firmware::svc_copy_mem)},
        {"SetMem", bind(&firmware::svc_set_mem)},
    };
    const uint32_t bs_size = w64 ? sizeof(EFI_BOOT_SERVICES) : sizeof(EFI_BOOT_SERVICES_32);
    auto* bs = static_cast<uint8_t*>(alloc_low(bs_size, 16));
    boot_services_ = reinterpret_cast<uint64_t>(bs);
    // EFI_TABLE_HEADER has the same layout in both widths, so one type serves; only the slots
    // behind it are of natural size.
    auto* bs_hdr = reinterpret_cast<EFI_TABLE_HEADER*>(bs);
    bs_hdr->Signature = EFI_BOOT_SERVICES_SIGNATURE;
    bs_hdr->Revision = (2u << 16) | 70;
    bs_hdr->HeaderSize = bs_size;
    for (unsigned i = 0; i < 44; ++i) {
        const std::string name = boot_service_names[i];
        auto it = bs_impl.find(name);
        // Each unimplemented service gets a function of its own, not a shared one, so the failure
        // names the very service that was called.
        const uint64_t fn = it != bs_impl.end() ? make_function(name, it->second) : not_implemented(name);
        write_natural(bs + sizeof(EFI_TABLE_HEADER) + i * natural_size(), fn);
    }

    // Runtime services: usable after ExitBootServices.
    const uint32_t rt_size = w64 ? sizeof(EFI_RUNTIME_SERVICES) : sizeof(EFI_RUNTIME_SERVICES_32);
    auto* rt = static_cast<uint8_t*>(alloc_low(rt_size, 16));
    runtime_services_ = reinterpret_cast<uint64_t>(rt);
    auto* rt_hdr = reinterpret_cast<EFI_TABLE_HEADER*>(rt);
    rt_hdr->Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    rt_hdr->Revision = (2u << 16) | 70;
    rt_hdr->HeaderSize = rt_size;
    // These functions are registered with boot_time false, which exempts them from the checks for
    // the end of boot services in dispatch. Only the two variable services have an implementation.
    for (unsigned i = 0; i < 14; ++i) {
        const std::string name = runtime_service_names[i];
        uint64_t fn;
        if (name == "GetVariable")
            fn = make_function_ex(name, bind(&firmware::svc_get_variable), false);
        else if (name == "SetVariable")
            fn = make_function_ex(name, bind(&firmware::svc_set_variable), false);
        else
            fn = not_implemented(name, false);
        write_natural(rt + sizeof(EFI_TABLE_HEADER) + i * natural_size(), fn);
    }

    // Consoles.
    auto* mode = static_cast<SIMPLE_TEXT_OUTPUT_MODE*>(alloc_low(sizeof(SIMPLE_TEXT_OUTPUT_MODE)));
    mode->MaxMode = 1;
    mode->Attribute = 0x07;
    mode->CursorVisible = 1;
    auto ok = [](args&) -> EFI_STATUS { return EFI_SUCCESS; };
    // The last slot is the Mode member, which is data: make_interface reserves the place and
    // set_table_member fills it in below.
    con_out_ = make_interface(
        "ConOut",
        {{"Reset", ok},
         {"OutputString",
          [this](args& a) -> EFI_STATUS {
              a.natural();
              // The text is appended as UTF-16, exactly as it was sent; console_text converts it
              // when asked.
              console_output += read_u16(a.ptr());
              return EFI_SUCCESS;
          }},
         {"TestString", ok},
         {"QueryMode",
          [this](args& a) -> EFI_STATUS {
              a.natural();
              const uint64_t m = a.natural();
              void* cols = a.ptr();
              void* rows = a.ptr();
              // Only mode 0 exists, 80 columns by 25 rows, in line with MaxMode = 1.
              if (m != 0) return EFI_UNSUPPORTED;
              write_natural(cols, 80);
              write_natural(rows, 25);
              return EFI_SUCCESS;
          }},
         {"SetMode", [](args& a) -> EFI_STATUS {
              a.natural();
              return a.natural() == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
          }},
         {"SetAttribute", ok},
         {"ClearScreen", ok},
         {"SetCursorPosition", ok},
         {"EnableCursor", ok},
         {"", nullptr}});
    set_table_member(con_out_, MEMBER(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode), reinterpret_cast<uint64_t>(mode));

    // The key event is entered by hand and not through CreateEvent, so it does not count in
    // events_created and open_events starts at 0.
    wait_for_key_event_ = next_event_;
    next_event_ += 0x10;
    events_[wait_for_key_event_].is_key = true;
    con_in_ = make_interface("ConIn",
                             {{"Reset", ok},
                              {"ReadKeyStroke",
                               [this](args& a) -> EFI_STATUS {
                                   a.natural();
                                   auto* key = a.ptr<EFI_INPUT_KEY>();
                                   // A key pushed for a later time is not ready until the
                                   // simulated clock reaches it, so the caller has to wait or
                                   // stall first.
                                   if (!key_ready()) return EFI_NOT_READY;
                                   *key = keys_.front().key;
                                   keys_.pop_front();
                                   return EFI_SUCCESS;
                               }},
                              {"", nullptr}});
    set_table_member(con_in_, MEMBER(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey), wait_for_key_event_);

    // Handles: the image, the consoles.
    image_handle_ = new_handle();
    // Both consoles get their handles before the system table is filled, because the table stores
    // the handles next to the interfaces.
    con_in_handle_ = install_protocol(0, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, con_in_);
    con_out_handle_ = install_protocol(0, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, con_out_);

    // System table.
    const uint32_t st_size = w64 ? sizeof(EFI_SYSTEM_TABLE) : sizeof(EFI_SYSTEM_TABLE_32);
    auto* st = static_cast<uint8_t*>(alloc_low(st_size, 16));
    system_table_ = reinterpret_cast<uint64_t>(st);
    auto* st_hdr = reinterpret_cast<EFI_TABLE_HEADER*>(st);
    st_hdr->Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st_hdr->Revision = (2u << 16) | 70;
    st_hdr->HeaderSize = st_size;
    static const char16_t vendor[] = u"EDK II";
    void* vendor_copy = alloc_low(sizeof vendor, 2);
    std::memcpy(vendor_copy, vendor, sizeof vendor);
    set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, FirmwareVendor), reinterpret_cast<uint64_t>(vendor_copy));
    *reinterpret_cast<uint32_t*>(st + (w64 ? offsetof(EFI_SYSTEM_TABLE, FirmwareRevision)
                                           : offsetof(EFI_SYSTEM_TABLE_32, FirmwareRevision))) = 0x10000;
    set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, ConsoleInHandle), con_in_handle_);
    set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, ConIn), con_in_);
    set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, ConsoleOutHandle), con_out_handle_);
    set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, ConOut), con_out_);
    // Standard error shares the handle and interface of the console output, so text written to it
    // lands in console_output too.
    set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, StandardErrorHandle), con_out_handle_);
    set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, StdErr), con_out_);
    set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, RuntimeServices), runtime_services_);
    set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, BootServices), boot_services_);
    config_capacity_ = 16;
    // 24 bytes is the size of a 64-bit entry; 32-bit entries take 20, so the array has room for
    // config_capacity_ entries in both widths. The number of entries starts at 0 because alloc_low
    // zeroed the system table.
    config_array_ = reinterpret_cast<uint64_t>(alloc_low(config_capacity_ * 24ull, 8));
    set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, ConfigurationTable), config_array_);

    // The image's Loaded Image protocol.
    const uint32_t li_size = w64 ? sizeof(EFI_LOADED_IMAGE_PROTOCOL) : sizeof(EFI_LOADED_IMAGE_PROTOCOL_32);
    auto* li = static_cast<uint8_t*>(alloc_low(li_size, 16));
    loaded_image_ = reinterpret_cast<uint64_t>(li);
    *reinterpret_cast<uint32_t*>(li) = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    set_table_member(loaded_image_, MEMBER(EFI_LOADED_IMAGE_PROTOCOL, SystemTable), system_table_);
    install_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, loaded_image_);
}

void firmware::set_load_options(const std::u16string& options) {
    // LoadOptionsSize counts bytes and includes the closing NUL, so three characters give 8. A
    // second call takes new memory and leaves the old text where it was.
    const uint64_t bytes = (options.size() + 1) * 2;
    void* p = alloc_low(bytes, 2);
    std::memcpy(p, options.c_str(), bytes);
    *reinterpret_cast<uint32_t*>(loaded_image_ + (is_64bit() ? offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize)
                                                             : offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, LoadOptionsSize))) =
        static_cast<uint32_t>(bytes);
    set_table_member(loaded_image_, MEMBER(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions), reinterpret_cast<uint64_t>(p));
}

// ---------------------------------------------------------------------------
// Memory map and allocation.

void firmware::add_map_entry(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute) {
    // Entries added here are not backed: they show up in the memory map, but allocate_pages passes
    // them by, since host memory need not lie behind them. Ranges are half-open, so neighbours may
    // touch.
    const uint64_t end = start + pages * page;
    for (const auto& [s, e] : map_)
        if (start < s + e.pages * page && s < end) throw std::logic_error("fake firmware: map entries overlap");
    map_[start] = {type, pages, attribute, false};
    changed_map();
}

std::vector<EFI_MEMORY_DESCRIPTOR> firmware::memory_map() const {
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    for (const auto& [s, e] : map_) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = e.type;
        d.PhysicalStart = s;
        d.NumberOfPages = e.pages;
        d.Attribute = e.attribute;
        out.push_back(d);
    }
    // map_ is sorted by address; this reverses the reported order only, not the map itself.
    if (map_descending) std::reverse(out.begin(), out.end());
    return out;
}

// Records a pool block and poisons what is left of its pages, so that under the sanitizer an
// access past the requested size is reported. The pages must already be allocated.
void firmware::keep_pool(uint64_t addr, uint64_t pages, uint64_t bytes) {
    pools_[addr] = {pages, bytes};
    hide(addr + bytes, pages * page - bytes);
}

// Number of bytes from addr to the end of the pool block that holds it, going by the requested
// size and not by the pages. In a block of 100 bytes, offset 60 gives 40 and offset 100 gives 0.
// Outside a block the answer is 0 too.
uint64_t firmware::pool_room(uint64_t addr) const {
    auto it = pools_.upper_bound(addr);
    if (it == pools_.begin()) return 0;
    --it;
    const uint64_t end = it->first + it->second.bytes;
    return addr < end ? end - addr : 0;
}

// Counts memory from AllocatePages that has not been freed; pool blocks are kept in pools_ and do
// not count.
uint64_t firmware::pages_outstanding() const {
    uint64_t n = 0;
    for (const auto& [a, p] : page_allocs_) n += p;
    return n;
}

// -1 covers both an address below the first entry and one in a gap between entries.
int firmware::memory_type_at(uint64_t addr) const {
    auto it = map_.upper_bound(addr);
    if (it == map_.begin()) return -1;
    --it;
    if (addr >= it->first + it->second.pages * page) return -1;
    return static_cast<int>(it->second.type);
}

// Joins neighbours that touch and agree in type, attribute and backing. After a join the iterator
// stays where it is, because the grown entry may touch the next one as well.
void firmware::merge_map() {
    for (auto it = map_.begin(); it != map_.end();) {
        auto next = std::next(it);
        if (next == map_.end()) break;
        if (it->first + it->second.pages * page == next->first && it->second.type == next->second.type &&
            it->second.attribute == next->second.attribute && it->second.backed == next->second.backed) {
            it->second.pages += next->second.pages;
            map_.erase(next);
        } else {
            it = next;
        }
    }
}

// Gives [start, start + pages) the type `type`; the range lies inside one
// entry.
void firmware::set_range_type(uint64_t start, uint64_t pages, uint32_t type) {
    // The entry that holds start is the last one starting at or before it. It is taken out and put
    // back in up to three pieces: what lies below, the retyped range, and what lies above.
    // Retyping pages 4 and 5 of a 10-page entry, counted from 0, leaves pieces of 4, 2 and 4
    // pages.
    auto it = std::prev(map_.upper_bound(start));
    const map_entry e = it->second;
    const uint64_t s = it->first, end = s + e.pages * page, stop = start + pages * page;
    map_.erase(it);
    if (start > s) map_[s] = {e.type, (start - s) / page, e.attribute, e.backed};
    map_[start] = {type, pages, e.attribute, e.backed};
    if (stop < end) map_[stop] = {e.type, (end - stop) / page, e.attribute, e.backed};
    // Without the merge, repeated allocating and freeing would leave the map in ever smaller
    // pieces. A request could then fail although enough adjacent pages are free, since
    // allocate_pages looks at one entry at a time.
    merge_map();
    changed_map();
}

// Common allocator behind AllocatePages, AllocatePool and LocateHandleBuffer. On success *address
// holds the start; on failure it is untouched. The pages are not recorded here: the callers note
// them in page_allocs_ or pools_, and that decides which service can free them.
EFI_STATUS firmware::allocate_pages(uint32_t how, uint32_t memory_type, uint64_t pages, uint64_t* address) {
    if (how > AllocateAddress) return EFI_INVALID_PARAMETER;
    // Free and persistent memory cannot be requested, nor the undefined types between
    // EfiMaxMemoryType and 0x70000000. From there on the numbers are left to OEMs and OS loaders.
    if (memory_type == EfiConventionalMemory || memory_type == EfiPersistentMemory ||
        (memory_type >= EfiMaxMemoryType && memory_type < 0x70000000u))
        return EFI_INVALID_PARAMETER;
    if (pages == 0) return EFI_INVALID_PARAMETER;
    // Bounds the count so that pages * page cannot overflow: 2^40 pages are 2^52 bytes.
    if (pages > (1ull << 40)) return EFI_OUT_OF_RESOURCES;
    const uint64_t need = pages * page;
    if (how == AllocateAddress) {
        const uint64_t a = *address;
        if (a & (page - 1)) return EFI_INVALID_PARAMETER;
        // The last entry starting at or before the address is the only one that can hold it. The
        // request succeeds only if the whole range is free within that entry; otherwise nothing
        // changes.
        auto it = map_.upper_bound(a);
        if (it == map_.begin()) return EFI_NOT_FOUND;
        --it;
        const auto& e = it->second;
        if (e.type != EfiConventionalMemory || !e.backed || a + need > it->first + e.pages * page)
            return EFI_NOT_FOUND;
        set_range_type(a, pages, memory_type);
        expose(a, need);
        return EFI_SUCCESS;
    }
    const uint64_t max = how == AllocateMaxAddress ? *address : ~0ull;
    // Searches from the highest entry down and takes the top of the first one that fits, so
    // allocations fill memory downwards.
    for (auto it = map_.rbegin(); it != map_.rend(); ++it) {
        const auto& e = it->second;
        if (e.type != EfiConventionalMemory || !e.backed) continue;
        const uint64_t start = it->first, end = start + e.pages * page;
        uint64_t top = end;
        // max is the last byte address allowed, so top becomes the page boundary at or below max +
        // 1: a limit of 0x12345678 gives 0x12345000. The comparison with end - 1 also keeps max +
        // 1 from wrapping when max is ~0.
        if (max < end - 1) top = (max + 1) & ~(page - 1);
        if (top < start + need) continue;
        const uint64_t a = top - need;
        set_range_type(a, pages, memory_type);
        expose(a, need);
        *address = a;
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

// The caller must have checked that the range is allocated and lies within one map entry. The
// memory is poisoned again, so a use after free is reported under the sanitizer.
EFI_STATUS firmware::release_pages(uint64_t address, uint64_t pages) {
    if (address & (page - 1)) return EFI_INVALID_PARAMETER;
    set_range_type(address, pages, EfiConventionalMemory);
    hide(address, pages * page);
    return EFI_SUCCESS;
}

// Takes every second page at the top of the highest free entry, so that used and free single pages
// alternate and the map gets longer. With n = 2 the second and fourth pages from the end are
// taken, while the first and third stay free as entries of their own. It stops early when the
// entry is too small.
void firmware::fragment_map(unsigned n) {
    for (auto it = map_.rbegin(); it != map_.rend(); ++it) {
        if (it->second.type != EfiConventionalMemory || !it->second.backed) continue;
        const uint64_t start = it->first, end = start + it->second.pages * page;
        for (unsigned i = 0; i < n && end >= start + (2ull * i + 2) * page; ++i)
            set_range_type(end - (2ull * i + 2) * page, 1, EfiBootServicesData);
        // set_range_type may have erased the entry this iterator points at, so the loop must not
        // go on.
        return;
    }
}

EFI_STATUS firmware::svc_allocate_pages(args& a) {
    const uint32_t how = static_cast<uint32_t>(a.natural());
    const uint32_t type = static_cast<uint32_t>(a.natural());
    const uint64_t pages = a.natural();
    auto* mem = a.ptr<uint64_t>();
    if (!mem) return EFI_INVALID_PARAMETER;
    uint64_t addr = *mem;  // EFI_PHYSICAL_ADDRESS: 64 bits in both widths
    // Logged before the attempt, so addresses that were then refused are listed too.
    if (how == AllocateAddress) addresses_asked.push_back(addr);
    const EFI_STATUS s = allocate_pages(how, type, pages, &addr);
    if (!EFI_ERROR(s)) {
        *mem = addr;
        page_allocs_[addr] = pages;
    }
    return s;
}

// Part of an allocation may be freed; what remains on either side is recorded as an allocation of
// its own. Freeing pages 2 and 3 of 8, counted from 0, leaves records of 2 and 4 pages. Pool
// blocks are not in page_allocs_, so they get EFI_NOT_FOUND.
EFI_STATUS firmware::svc_free_pages(args& a) {
    const uint64_t addr = a.u64();
    const uint64_t pages = a.natural();
    // The range must lie inside one allocation made by AllocatePages.
    auto it = page_allocs_.upper_bound(addr);
    if (it == page_allocs_.begin()) return EFI_NOT_FOUND;
    --it;
    const uint64_t s = it->first, n = it->second;
    if (pages == 0 || addr + pages * page > s + n * page) return EFI_NOT_FOUND;
    const EFI_STATUS st = release_pages(addr, pages);
    if (EFI_ERROR(st)) return st;
    page_allocs_.erase(it);
    if (addr > s) page_allocs_[s] = (addr - s) / page;
    const uint64_t stop = addr + pages * page;
    if (stop < s + n * page) page_allocs_[stop] = (s + n * page - stop) / page;
    return EFI_SUCCESS;
}

EFI_STATUS firmware::svc_get_memory_map(args& a) {
    void* size = a.ptr();
    auto* buffer = a.ptr<uint8_t>();
    void* key = a.ptr();
    void* dsize = a.ptr();
    auto* version = a.ptr<uint32_t>();
    if (!size) return EFI_INVALID_PARAMETER;
    // The stride is descriptor_size, which can differ from the size of the structure, so a caller
    // has to step by the reported value. Stride and version are written before the size check,
    // which lets a first call with size 0 learn them.
    const uint64_t needed = map_.size() * descriptor_size;
    if (dsize) write_natural(dsize, descriptor_size);
    if (version) *version = EFI_MEMORY_DESCRIPTOR_VERSION;
    if (read_natural(size) < needed) {
        write_natural(size, needed);
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer) return EFI_INVALID_PARAMETER;
    uint64_t i = 0;
    for (const auto& d : memory_map()) {
        // A stride below the structure (a firmware fault tests can ask
        // for) keeps the writes inside the map's size.
        std::memset(buffer + i * descriptor_size, 0, descriptor_size);
        std::memcpy(buffer + i * descriptor_size, &d, std::min<uint64_t>(sizeof d, descriptor_size));
        ++i;
    }
    write_natural(size, needed);
    // The key belongs to the map just copied; ExitBootServices compares it with the current
    // map_key_.
    if (key) write_natural(key, map_key_);
    // The hook runs after the copy and replaces the reported stride only; the layout in the buffer
    // still follows descriptor_size.
    if (dsize && on_map_read) write_natural(dsize, on_map_read(descriptor_size));
    return EFI_SUCCESS;
}

EFI_STATUS firmware::svc_allocate_pool(args& a) {
    const uint32_t type = static_cast<uint32_t>(a.natural());
    const uint64_t size = a.natural();
    void* out = a.ptr();
    if (!out) return EFI_INVALID_PARAMETER;
    // One page more than the whole pages in size, so even size 0 gets a page and at least one byte
    // is left over as a guard: 100 bytes take 1 page, 4096 take 2.
    const uint64_t pages = size / page + 1;
    uint64_t addr = 0;
    const EFI_STATUS s = allocate_pages(AllocateAnyPages, type, pages, &addr);
    if (EFI_ERROR(s)) return s;
    keep_pool(addr, pages, size);
    // The fill exposes code that counts on zeroed pool memory. It must stop at the requested size,
    // as keep_pool has just poisoned the rest.
    if (poison_pool) std::memset(reinterpret_cast<void*>(addr), 0xaa, size);
    write_natural(out, addr);
    return EFI_SUCCESS;
}

EFI_STATUS firmware::svc_free_pool(args& a) {
    const uint64_t addr = reinterpret_cast<uint64_t>(a.ptr());
    auto it = pools_.find(addr);
    // Only the exact start address of a block is accepted. A second FreePool of the same block
    // fails here as well, since the first one erased the record.
    if (it == pools_.end()) fail("FreePool of a buffer that is not an allocated pool");
    const uint32_t esize = is_64bit() ? 24 : 20;
    for (uint32_t i = 0; i < config_table_count(); ++i) {
        // The table pointer sits behind the 16-byte GUID. A block that a configuration table still
        // points into has to be taken off the list first; the test covers the block's full pages,
        // not just the requested bytes.
        const uint64_t table = read_natural(reinterpret_cast<const uint8_t*>(config_array_) + i * esize + 16);
        if (table >= addr && table - addr < it->second.pages * page)
            fail("FreePool of a block a configuration table points into");
    }
    release_pages(addr, it->second.pages);
    pools_.erase(it);
    return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Events, timers, keys.

bool firmware::key_ready() const { return !keys_.empty() && keys_.front().at_100ns <= now_100ns; }

// The delay counts from the simulated time of the push, not from the previous key.
void firmware::push_key(EFI_INPUT_KEY key, uint64_t after_100ns) { keys_.push_back({key, now_100ns + after_100ns}); }

firmware::event* firmware::find_event(uint64_t e) {
    auto it = events_.find(e);
    return it == events_.end() ? nullptr : &it->second;
}

int firmware::open_events() const { return events_created - events_closed; }

EFI_STATUS firmware::svc_create_event(args& a) {
    const uint32_t type = static_cast<uint32_t>(a.natural());
    a.natural();  // TPL
    a.natural();  // notify function
    a.natural();  // context
    void* out = a.ptr();
    if (!out) return EFI_INVALID_PARAMETER;
    // Events are plain numbers counted up in steps of 0x10, not pointers, so they are read with
    // natural() and never go through host_ptr. The number of a closed event does not come back.
    const uint64_t e = next_event_;
    next_event_ += 0x10;
    events_[e].type = type;
    ++events_created;
    write_natural(out, e);
    return EFI_SUCCESS;
}

EFI_STATUS firmware::svc_set_timer(args& a) {
    const uint64_t e = a.natural();
    const uint32_t type = static_cast<uint32_t>(a.natural());
    const uint64_t trigger = a.u64();
    event* ev = find_event(e);
    // Only events created as timers can be set. The check comes before the log, so timers_set
    // holds accepted calls only.
    if (!ev || !(ev->type & EVT_TIMER) || type > TimerRelative) return EFI_INVALID_PARAMETER;
    timers_set.push_back({e, type, trigger});
    ev->armed = type != TimerCancel;
    ev->periodic = type == TimerPeriodic;
    ev->period = trigger;
    // Nothing fires by itself: fire_at is compared with now_100ns when someone waits or checks.
    // Setting a timer again replaces its earlier time.
    ev->fire_at = now_100ns + trigger;
    return EFI_SUCCESS;
}

// Waiting takes no real time: the clock jumps to the earliest moment at which a listed event is
// due. With now at 100, a timer due at 600 and a key at 300, the clock goes to 300 and the key's
// index is returned, while the timer stays armed.
EFI_STATUS firmware::svc_wait_for_event(args& a) {
    const uint64_t n = a.natural();
    auto* list = a.ptr<uint8_t>();
    void* index = a.ptr();
    if (n == 0 || !list || !index) return EFI_INVALID_PARAMETER;
    std::vector<uint64_t> ev(n);
    for (uint64_t i = 0; i < n; ++i) ev[i] = read_natural(list + i * natural_size());
    // The earliest moment one of them is signalled.
    uint64_t best = ~0ull;
    for (uint64_t e : ev) {
        event* p = find_event(e);
        if (!p) return EFI_INVALID_PARAMETER;
        if (p->type & EVT_NOTIFY_SIGNAL) return EFI_UNSUPPORTED;
        // Taking the maximum with now keeps the clock from running backwards for a key that has
        // been due for a while.
        if (p->is_key && !keys_.empty()) best = std::min(best, std::max(keys_.front().at_100ns, now_100ns));
        if (p->armed) best = std::min(best, std::max(p->fire_at, now_100ns));
    }
    // With neither a key queued nor a timer armed, a real wait would hang; here it becomes an
    // error that the test sees.
    if (best == ~0ull) fail("WaitForEvent on events that can never be signalled");
    now_100ns = best;
    // When several events are due, the lowest index is reported and the others stay due for the
    // next call.
    for (uint64_t i = 0; i < n; ++i) {
        event* p = find_event(ev[i]);
        const bool ready = (p->is_key && key_ready()) || (p->armed && p->fire_at <= now_100ns);
        if (!ready) continue;
        // Reporting a timer consumes its signal: a one-shot is disarmed, and a periodic one moves
        // on by its period, or by 1 when the period is 0. A key event stays signalled until
        // ReadKeyStroke takes the key.
        if (p->armed) {
            if (p->periodic)
                p->fire_at += p->period ? p->period : 1;
            else
                p->armed = false;
        }
        write_natural(index, i);
        return EFI_SUCCESS;
    }
    fail("WaitForEvent found no signalled event");
}

EFI_STATUS firmware::svc_check_event(args& a) {
    event* p = find_event(a.natural());
    if (!p) return EFI_INVALID_PARAMETER;
    if (p->is_key) return key_ready() ? EFI_SUCCESS : EFI_NOT_READY;
    if (p->armed && p->fire_at <= now_100ns) {
        p->armed = p->periodic;
        return EFI_SUCCESS;
    }
    return EFI_NOT_READY;
}

EFI_STATUS firmware::svc_close_event(args& a) {
    const uint64_t e = a.natural();
    // The key event belongs to ConIn and cannot be closed through this service. Closing an event
    // twice is refused too, so events_closed does not pass events_created.
    if (e == wait_for_key_event_ || !events_.count(e)) return EFI_INVALID_PARAMETER;
    events_.erase(e);
    ++events_closed;
    return EFI_SUCCESS;
}

EFI_STATUS firmware::svc_stall(args& a) {
    // Stall takes microseconds and the clock counts units of 100 ns, hence the factor: Stall(1000)
    // adds 10000. Keys and timers can become due this way.
    now_100ns += a.natural() * 10;
    return EFI_SUCCESS;
}

// Clears the members of the system table only. The console's handle and protocol stay in the
// database, so LocateProtocol still finds them.
void firmware::remove_con_in() {
    set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, ConIn), 0);
    set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, ConsoleInHandle), 0);
}

void firmware::remove_con_out() {
    set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, ConOut), 0);
    set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, ConsoleOutHandle), 0);
    set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, StdErr), 0);
    set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, StandardErrorHandle), 0);
}

std::string firmware::console_text() const {
    std::string out;
    for (size_t i = 0; i < console_output.size(); ++i) {
        uint32_t c = console_output[i];
        // A high surrogate followed by a low one forms one character: 0xd83d 0xde00 gives 0x10000
        // + 0xf400 + 0x200 = 0x1f600. A surrogate without its partner keeps its value and is
        // encoded in three bytes below.
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < console_output.size()) {
            const uint32_t lo = console_output[i + 1];
            if (lo >= 0xdc00 && lo < 0xe000) {
                c = 0x10000 + ((c - 0xd800) << 10) + (lo - 0xdc00);
                ++i;
            }
        }
        // The value decides the length: one byte below 0x80, two below 0x800, three below 0x10000,
        // otherwise four. 0xe9, for example, becomes 0xc3 0xa9.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// Reads up to the closing NUL, which must be there. p must already be a host pointer; null gives
// an empty string.
std::u16string firmware::read_u16(const void* p) const {
    std::u16string s;
    if (!p) return s;
    const auto* c = static_cast<const char16_t*>(p);
    while (*c) s += *c++;
    return s;
}

// ---------------------------------------------------------------------------
// Protocol database.

uint64_t firmware::new_handle() {
    auto h = std::make_unique<handle_entry>();
    // A handle is the address of a small block of its own, which makes it non-zero, unique and
    // small enough for 32 bits.
    h->handle = reinterpret_cast<uint64_t>(alloc_low(16, 16));
    const uint64_t v = h->handle;
    handles_.push_back(std::move(h));
    return v;
}

firmware::handle_entry* firmware::find_handle(uint64_t handle) {
    for (auto& h : handles_)
        if (h->handle == handle) return h.get();
    return nullptr;
}

const firmware::handle_entry* firmware::find_handle(uint64_t handle) const {
    for (const auto& h : handles_)
        if (h->handle == handle) return h.get();
    return nullptr;
}

// Handle 0 creates a new handle, and the handle used is returned. If the handle already has the
// protocol, its interface is replaced, whereas the InstallProtocolInterface service refuses that
// case.
uint64_t firmware::install_protocol(uint64_t handle, const EFI_GUID& guid, uint64_t interface) {
    if (!handle) handle = new_handle();
    handle_entry* h = find_handle(handle);
    if (!h) throw std::logic_error("fake firmware: no such handle");
    for (auto& p : h->protocols)
        if (p.first == guid) {
            p.second = interface;
            return handle;
        }
    h->protocols.push_back({guid, interface});
    return handle;
}

// A missing handle or protocol is ignored. The handle stays in handles_ even when its last
// protocol goes, and so is still listed for AllHandles.
void firmware::uninstall_protocol(uint64_t handle, const EFI_GUID& guid) {
    handle_entry* h = find_handle(handle);
    if (!h) return;
    for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it)
        if (it->first == guid) {
            h->protocols.erase(it);
            return;
        }
}

// 0 stands for an unknown handle, a missing protocol, and a protocol installed with a null
// interface; callers cannot tell these apart.
uint64_t firmware::protocol_on(uint64_t handle, const EFI_GUID& guid) const {
    const handle_entry* h = find_handle(handle);
    if (!h) return 0;
    for (const auto& p : h->protocols)
        if (p.first == guid) return p.second;
    return 0;
}

EFI_STATUS firmware::svc_install_protocol_interface(args& a) {
    void* handle_ptr = a.ptr();
    auto* guid = a.ptr<EFI_GUID>();
    a.natural();  // interface type
    const uint64_t iface = a.natural();
    if (!handle_ptr || !guid) return EFI_INVALID_PARAMETER;
    uint64_t h = read_natural(handle_ptr);
    // A zero handle is valid and asks for a new one, which is written back through handle_ptr. Any
    // other value must name an existing handle, or install_protocol would throw instead of
    // returning a status.
    if (h && !find_handle(h)) return EFI_INVALID_PARAMETER;
    if (h && protocol_on(h, *guid)) return EFI_INVALID_PARAMETER;
    h = install_protocol(h, *guid, iface);
    write_natural(handle_ptr, h);
    return EFI_SUCCESS;
}

EFI_STATUS firmware::svc_uninstall_protocol_interface(args& a) {
    const uint64_t h = a.natural();
    auto* guid = a.ptr<EFI_GUID>();
    const uint64_t iface = a.natural();
    if (!guid || !find_handle(h)) return EFI_INVALID_PARAMETER;
    if (protocol_on(h, *guid) != iface) return EFI_NOT_FOUND;
    uninstall_protocol(h, *guid);
    return EFI_SUCCESS;
}

EFI_STATUS firmware::svc_handle_protocol(args& a) {
    const uint64_t h = a.natural();
    auto* guid = a.ptr<EFI_GUID>();
    void* out = a.ptr();
    if (!guid || !out || !find_handle(h)) return EFI_INVALID_PARAMETER;
    const uint64_t iface = protocol_on(h, *guid);
    // Null is written when the protocol is missing, so the caller is not left with an old pointer.
    write_natural(out, iface);
    return iface ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS firmware::svc_open_protocol(args& a) {
    const uint64_t h = a.natural();
    auto* guid = a.ptr<EFI_GUID>();
    void* out = a.ptr();
    a.natural();  // agent
    a.natural();  // controller
    const uint32_t attributes = static_cast<uint32_t>(a.natural());
    const bool test = attributes & EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
    // A test-only open needs no out pointer and writes nothing; the status alone is the answer.
    if (!guid || !find_handle(h) || (!test && !out)) return EFI_INVALID_PARAMETER;
    const uint64_t iface = protocol_on(h, *guid);
    if (!test) write_natural(out, iface);
    return iface ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS firmware::svc_locate_handle(args& a) {
    const uint32_t type = static_cast<uint32_t>(a.natural());
    auto* guid = a.ptr<EFI_GUID>();
    a.natural();  // search key
    void* size = a.ptr();
    auto* buffer = a.ptr<uint8_t>();
    if (!size || (type == ByProtocol && !guid) || type == ByRegisterNotify) return EFI_INVALID_PARAMETER;
    std::vector<uint64_t> found;
    // Handles are collected in the order they were created. The type is tested first because
    // AllHandles may come without a GUID, which must then not be dereferenced.
    for (const auto& h : handles_)
        if (type == AllHandles || protocol_on(h->handle, *guid)) found.push_back(h->handle);
    if (found.empty()) return EFI_NOT_FOUND;
    const uint64_t needed = found.size() * natural_size();
    // The size is in bytes, not handles. Three matches need 24 bytes in 64-bit form and 12 in
    // 32-bit form.
    if (read_natural(size) < needed) {
        write_natural(size, needed);
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer) return EFI_INVALID_PARAMETER;
    for (size_t i = 0; i < found.size(); ++i) write_natural(buffer + i * natural_size(), found[i]);
    write_natural(size, needed);
    return EFI_SUCCESS;
}

EFI_STATUS firmware::svc_locate_handle_buffer(args& a) {
    const uint32_t type = static_cast<uint32_t>(a.natural());
    auto* guid = a.ptr<EFI_GUID>();
    a.natural();  // search key
    void* count = a.ptr();
    void* buffer = a.ptr();
    if (!count || !buffer || (type == ByProtocol && !guid) || type == ByRegisterNotify)
        return EFI_INVALID_PARAMETER;
    std::vector<uint64_t> found;
    for (const auto& h : handles_)
        if (type == AllHandles || protocol_on(h->handle, *guid)) found.push_back(h->handle);
    if (found.empty()) return EFI_NOT_FOUND;
    // Rounded in the same way as AllocatePool and recorded as a pool block, because the caller
    // releases the buffer with FreePool, which accepts only blocks in pools_.
    const uint64_t pages = found.size() * natural_size() / page + 1;
    uint64_t addr = 0;
    const EFI_STATUS s = allocate_pages(AllocateAnyPages, EfiBootServicesData, pages, &addr);
    if (EFI_ERROR(s)) return s;
    keep_pool(addr, pages, found.size() * natural_size());
    for (size_t i = 0; i < found.size(); ++i)
        write_natural(reinterpret_cast<uint8_t*>(addr) + i * natural_size(), found[i]);
    write_natural(count, found.size());
    write_natural(buffer, addr);
    // Count and buffer are filled in whatever this status is, so a test can pair an error with
    // outputs that have been written.
    return handle_buffer_status;
}

// The handle carrying the protocol whose device path is the longest
// whole-node prefix of the given path; the caller's pointer moves past it.
EFI_STATUS firmware::svc_locate_device_path(args& a) {
    auto* guid = a.ptr<EFI_GUID>();
    void* path_ptr = a.ptr();
    void* out = a.ptr();
    if (!guid || !path_ptr || !out) return EFI_INVALID_PARAMETER;
    const uint64_t path = read_natural(path_ptr);
    if (!path) return EFI_INVALID_PARAMETER;
    const auto* given = static_cast<const uint8_t*>(host_ptr(path));
    // A node starts with type, subtype and a 16-bit little-endian length that includes this
    // header. Only subtype 0xff ends the whole path; an end node with another subtype is compared
    // like an ordinary node.
    auto is_end = [](const uint8_t* n) { return (n[0] & 0x7f) == 0x7f && n[1] == 0xff; };
    auto length = [](const uint8_t* n) { return static_cast<uint16_t>(n[2] | (n[3] << 8)); };
    uint64_t best_handle = 0;
    int64_t best = -1;
    for (const auto& h : handles_) {
        // Only handles that carry both a device path and the wanted protocol compete.
        const uint64_t own = protocol_on(h->handle, EFI_DEVICE_PATH_PROTOCOL_GUID);
        if (!own || !protocol_on(h->handle, *guid)) continue;
        const auto* q = static_cast<const uint8_t*>(host_ptr(own));
        const uint8_t* r = given;
        bool match = true;
        while (!is_end(q)) {
            const uint16_t len = length(q);
            // Nodes must agree in all bytes, header included. The end and the length of the given
            // node are tested first, so memcmp reads no further than that node.
            if (is_end(r) || length(r) != len || std::memcmp(q, r, len) != 0) {
                match = false;
                break;
            }
            q += len;
            r += len;
        }
        // Starting from -1 lets a handle whose path is just an end node match with length 0.
        // Between matches of 12 and 20 bytes the 20 wins, and on a tie the handle created first is
        // kept.
        if (match && r - given > best) {
            best = r - given;
            best_handle = h->handle;
        }
    }
    if (best < 0) return EFI_NOT_FOUND;
    // The matched length is added to the caller's own value and not to the host pointer, so the
    // result is in the address form the caller uses. It points at the first node that the handle
    // does not cover.
    write_natural(path_ptr, path + static_cast<uint64_t>(best));
    write_natural(out, best_handle);
    return EFI_SUCCESS;
}

EFI_STATUS firmware::svc_locate_protocol(args& a) {
    auto* guid = a.ptr<EFI_GUID>();
    a.natural();  // registration
    void* out = a.ptr();
    if (!guid || !out) return EFI_INVALID_PARAMETER;
    // The first handle in creation order wins, so of two installations of one protocol the one on
    // the older handle is returned.
    for (const auto& h : handles_)
        if (const uint64_t iface = protocol_on(h->handle, *guid)) {
            write_natural(out, iface);
            return EFI_SUCCESS;
        }
    write_natural(out, 0);
    return EFI_NOT_FOUND;
}

EFI_STATUS firmware::svc_disconnect_controller(args& a) {
    const uint64_t h = a.natural();
    if (!find_handle(h)) return EFI_INVALID_PARAMETER;
    // The request is only counted; the device keeps its protocols and its configuration.
    for (auto& d : pci_devices)
        if (d->handle == h) ++d->disconnects;
    return EFI_SUCCESS;
}

EFI_STATUS firmware::svc_calculate_crc32(args& a) {
    auto* data = a.ptr<uint8_t>();
    const uint64_t size = a.natural();
    auto* out = a.ptr<uint32_t>();
    if (!data || !out || size == 0) return EFI_INVALID_PARAMETER;
    *out = crc32_of(data, size);
    return EFI_SUCCESS;
}

EFI_STATUS firmware::svc_copy_mem(args& a) {
    void* dst = a.ptr();
    void* src = a.ptr();
    const uint64_t n = a.natural();
    // memmove and not memcpy, because UEFI's CopyMem allows the ranges to overlap.
    std::memmove(dst, src, n);
    return EFI_SUCCESS;
}

EFI_STATUS firmware::svc_set_mem(args& a) {
    void* dst = a.ptr();
    // The size comes before the value here, the other way round from memset.
    const uint64_t n = a.natural();
    const uint8_t v = static_cast<uint8_t>(a.natural());
    std::memset(dst, v, n);
    return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Configuration tables.

EFI_STATUS firmware::install_config_table(const EFI_GUID& guid, uint64_t table) {
    // An entry is a 16-byte GUID and a natural-size pointer: 24 bytes in 64-bit form, 20 without
    // padding in 32-bit form.
    const uint32_t esize = is_64bit() ? 24 : 20;
    const uint32_t n = config_table_count();
    auto* arr = reinterpret_cast<uint8_t*>(config_array_);
    for (uint32_t i = 0; i < n; ++i) {
        if (*reinterpret_cast<const EFI_GUID*>(arr + i * esize) != guid) continue;
        // A known GUID is updated in place. A null table removes it: later entries move down one
        // place and the last slot is zeroed, so the array has no holes. Removing entry 0 of 3
        // moves two entries.
        if (table) {
            write_natural(arr + i * esize + 16, table);
        } else {
            std::memmove(arr + i * esize, arr + (i + 1) * esize, (n - i - 1) * esize);
            std::memset(arr + (n - 1) * esize, 0, esize);
            set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, NumberOfTableEntries), n - 1);
        }
        return EFI_SUCCESS;
    }
    if (!table) return EFI_NOT_FOUND;
    if (n == config_capacity_) {
        // A full array is replaced by one of twice the capacity, and the system table is pointed
        // at it. The old array is left as it was, so a pointer to it that was kept still reads,
        // but shows no later changes.
        auto* bigger = static_cast<uint8_t*>(alloc_low(config_capacity_ * 2ull * 24, 8));
        std::memcpy(bigger, arr, n * esize);
        config_capacity_ *= 2;
        config_array_ = reinterpret_cast<uint64_t>(bigger);
        arr = bigger;
        set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, ConfigurationTable), config_array_);
    }
    std::memcpy(arr + n * esize, &guid, 16);
    write_natural(arr + n * esize + 16, table);
    set_table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, NumberOfTableEntries), n + 1);
    return EFI_SUCCESS;
}

uint64_t firmware::config_table(const EFI_GUID& guid) const {
    const uint32_t esize = is_64bit() ? 24 : 20;
    const auto* arr = reinterpret_cast<const uint8_t*>(config_array_);
    for (uint32_t i = 0; i < config_table_count(); ++i)
        if (*reinterpret_cast<const EFI_GUID*>(arr + i * esize) == guid) return read_natural(arr + i * esize + 16);
    return 0;
}

// The count is kept only in the system table, so a change made there by other code takes effect
// here too.
uint32_t firmware::config_table_count() const {
    return static_cast<uint32_t>(table_member(system_table_, MEMBER(EFI_SYSTEM_TABLE, NumberOfTableEntries)));
}

EFI_STATUS firmware::svc_install_configuration_table(args& a) {
    auto* guid = a.ptr<EFI_GUID>();
    const uint64_t table = a.natural();
    if (!guid) return EFI_INVALID_PARAMETER;
    return install_config_table(*guid, table);
}

// ---------------------------------------------------------------------------
// Exit and ExitBootServices.

EFI_STATUS firmware::svc_exit(args& a) {
    a.natural();  // image handle
    // Read with status() so that a 32-bit error status regains its flag in bit 63; natural() would
    // make it look like a success.
    const EFI_STATUS status = a.status();
    exit_status = status;
    if (exit_returns) return EFI_INVALID_PARAMETER;
    // Exit must not return to the image, so the exception unwinds the image's frames up to whoever
    // catches it. With exit_returns set, the service comes back with an error instead. exit_status
    // is recorded in both cases.
    throw image_exit{status};
}

EFI_STATUS firmware::svc_exit_boot_services(args& a) {
    a.natural();  // image handle
    const uint64_t key = a.natural();
    // Counted before the outcome is known: from here on dispatch refuses most boot-time functions,
    // even if this attempt fails.
    ++ebs_calls;
    if (ebs_forced_failures > 0) {
        --ebs_forced_failures;
        // The hook runs before the status is returned, so whatever it changes, the memory map for
        // instance, is in place when the caller tries again.
        if (on_ebs_failure) on_ebs_failure();
        return ebs_failure_status;
    }
    // A key that differs from the current one is refused, and the caller has to read the map
    // again. In 32-bit form the caller received only the low half of the key, so only that half is
    // compared.
    if (key != (is_64bit() ? map_key_ : (map_key_ & 0xffffffffu))) return EFI_INVALID_PARAMETER;
    poison_after_exit();
    return EFI_SUCCESS;
}

void firmware::poison_after_exit() {
    // Only the flag changes here; through it dispatch refuses boot-time functions from now on.
    ended_ = true;
}

// ---------------------------------------------------------------------------
// Variables.

void firmware::set_variable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                            const std::vector<uint8_t>& data) {
    // Name and GUID together identify a variable; an existing one gets new attributes and data.
    // Nothing is checked, so a test can store empty data, which the SetVariable service would take
    // as a deletion.
    for (auto& v : variables_)
        if (v.name == name && v.guid == guid) {
            v.attributes = attributes;
            v.data = data;
            return;
        }
    variables_.push_back({name, guid, attributes, data});
}

std::optional<std::vector<uint8_t>> firmware::variable(const std::u16string& name, const EFI_GUID& guid) const {
    for (const auto& v : variables_)
        if (v.name == name && v.guid == guid) return v.data;
    return std::nullopt;
}

EFI_STATUS firmware::svc_get_variable(args& a) {
    const auto* name = a.ptr<char16_t>();
    auto* guid = a.ptr<EFI_GUID>();
    auto* attributes = a.ptr<uint32_t>();
    void* size = a.ptr();
    void* data = a.ptr();
    if (!name || !guid || !size) return EFI_INVALID_PARAMETER;
    const std::u16string n = read_u16(name);
    for (const auto& v : variables_) {
        if (v.name != n || v.guid != *guid) continue;
        // The size check comes before the one for null data, so the usual first call with size 0
        // and no buffer gets EFI_BUFFER_TOO_SMALL and the size it needs. The attributes are
        // written on success only.
        if (read_natural(size) < v.data.size()) {
            write_natural(size, v.data.size());
            return EFI_BUFFER_TOO_SMALL;
        }
        if (!data) return EFI_INVALID_PARAMETER;
        std::memcpy(data, v.data.data(), v.data.size());
        write_natural(size, v.data.size());
        if (attributes) *attributes = v.attributes;
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS firmware::svc_set_variable(args& a) {
    const auto* name = a.ptr<char16_t>();
    auto* guid = a.ptr<EFI_GUID>();
    const uint32_t attributes = static_cast<uint32_t>(a.natural());
    const uint64_t size = a.natural();
    const auto* data = a.ptr<uint8_t>();
    if (!name || !guid || !*name) return EFI_INVALID_PARAMETER;
    const std::u16string n = read_u16(name);
    // Either a zero size or zero attributes deletes the variable, and the data pointer is then not
    // looked at. Deleting one that does not exist gives EFI_NOT_FOUND.
    if (size == 0 || attributes == 0) {
        for (auto it = variables_.begin(); it != variables_.end(); ++it)
            if (it->name == n && it->guid == *guid) {
                variables_.erase(it);
                return EFI_SUCCESS;
            }
        return EFI_NOT_FOUND;
    }
    if (!data) return EFI_INVALID_PARAMETER;
    set_variable(n, *guid, attributes, std::vector<uint8_t>(data, data + size));
    return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// RNG, memory attributes, DXE services, PCI.

void firmware::install_rng() {
    const uint64_t iface = make_interface(
        "Rng", {{"GetInfo", [](args&) -> EFI_STATUS { return EFI_UNSUPPORTED; }},
                {"GetRNG", [this](args& a) -> EFI_STATUS {
                     a.natural();  // This
                     a.natural();  // algorithm
                     const uint64_t n = a.natural();
                     auto* out = a.ptr<uint8_t>();
                     // Recorded before the status is looked at, so failed requests are listed too.
                     rng_requests.push_back(n);
                     if (EFI_ERROR(rng_status)) return rng_status;
                     if (!out) return EFI_INVALID_PARAMETER;
                     // The bytes count up and carry on where the last call stopped, so a test can
                     // predict them.
                     for (uint64_t i = 0; i < n; ++i) out[i] = rng_next_byte++;
                     return EFI_SUCCESS;
                 }}});
    install_protocol(0, EFI_RNG_PROTOCOL_GUID, iface);
}

uint64_t firmware::install_memory_attribute_protocol() {
    // One factory makes all three services; op picks the behaviour and is stored with the call.
    // The memory map is not changed: a call is logged and answered with the status set for its
    // operation.
    auto call = [this](char op) -> service {
        return [this, op](args& a) -> EFI_STATUS {
            a.natural();  // This
            // Base, length and attributes are 64 bits wide in both forms. In 32-bit form they take
            // six slots, seven with This, which stays within the eight that dispatch passes on.
            const uint64_t base = a.u64();
            const uint64_t length = a.u64();
            if (op == 'G') {
                auto* out = a.ptr<uint64_t>();
                memattr_calls.push_back({op, base, length, 0});
                if (EFI_ERROR(memattr_get_status)) return memattr_get_status;
                if (out) *out = memattr_get_value;
                return EFI_SUCCESS;
            }
            const uint64_t attributes = a.u64();
            memattr_calls.push_back({op, base, length, attributes});
            return op == 'S' ? memattr_set_status : memattr_clear_status;
        };
    };
    const uint64_t iface = make_interface("MemoryAttribute", {{"GetMemoryAttributes", call('G')},
                                                              {"SetMemoryAttributes", call('S')},
                                                              {"ClearMemoryAttributes", call('C')}});
    install_protocol(0, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, iface);
    return iface;
}

uint64_t firmware::install_dxe_services() {
    // The table is built once; later calls return the same address and install nothing.
    if (dxe_table_) return dxe_table_;
    const uint32_t size = is_64bit() ? sizeof(EFI_DXE_SERVICES) : sizeof(EFI_DXE_SERVICES_32);
    auto* t = static_cast<uint8_t*>(alloc_low(size, 16));
    auto* hdr = reinterpret_cast<EFI_TABLE_HEADER*>(t);
    hdr->Signature = DXE_SERVICES_SIGNATURE;
    hdr->Revision = (1u << 16) | 70;
    hdr->HeaderSize = size;
    const uint64_t missing = not_implemented("DxeServices member");
    // Each member starts out as a function that fails when called, and the two services set below
    // then replace their slots. This loop has to come first, or it would overwrite them.
    for (uint32_t off = sizeof(EFI_TABLE_HEADER); off < size; off += natural_size()) write_natural(t + off, missing);
    dxe_table_ = reinterpret_cast<uint64_t>(t);
    set_member_function(dxe_table_,
                        is_64bit() ? offsetof(EFI_DXE_SERVICES, GetMemorySpaceDescriptor)
                                   : offsetof(EFI_DXE_SERVICES_32, GetMemorySpaceDescriptor),
                        "GetMemorySpaceDescriptor", [this](args& a) -> EFI_STATUS {
                            const uint64_t base = a.u64();
                            auto* out = a.ptr<uint8_t>();
                            if (!out) return EFI_INVALID_PARAMETER;
                            for (const auto& g : gcd) {
                                // Comparing the distance from g.base avoids computing an end,
                                // which could overflow for a range that reaches the top of the
                                // address space. The first entry holding base is used.
                                if (base < g.base || base - g.base >= g.length) continue;
                                // The descriptor has its own layout in each width, and only the
                                // size of the matching one is copied, so nothing is written past
                                // the caller's structure.
                                if (is_64bit()) {
                                    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
                                    d.BaseAddress = g.base;
                                    d.Length = g.length;
                                    d.Capabilities = g.capabilities;
                                    d.Attributes = g.attributes;
                                    d.GcdMemoryType = static_cast<EFI_GCD_MEMORY_TYPE>(g.type);
                                    std::memcpy(out, &d, sizeof d);
                                } else {
                                    EFI_GCD_MEMORY_SPACE_DESCRIPTOR_32 d{};
                                    d.BaseAddress = g.base;
                                    d.Length = g.length;
                                    d.Capabilities = g.capabilities;
                                    d.Attributes = g.attributes;
                                    d.GcdMemoryType = g.type;
                                    std::memcpy(out, &d, sizeof d);
                                }
                                return EFI_SUCCESS;
                            }
                            return EFI_NOT_FOUND;
                        });
    set_member_function(dxe_table_,
                        is_64bit() ? offsetof(EFI_DXE_SERVICES, SetMemorySpaceAttributes)
                                   : offsetof(EFI_DXE_SERVICES_32, SetMemorySpaceAttributes),
                        "SetMemorySpaceAttributes", [this](args& a) -> EFI_STATUS {
                            const uint64_t base = a.u64();
                            const uint64_t length = a.u64();
                            const uint64_t attributes = a.u64();
                            // The request is logged but gcd stays as it is, so a later
                            // GetMemorySpaceDescriptor still reports the old attributes.
                            gcd_set_calls.push_back({base, length, attributes});
                            return gcd_set_status;
                        });
    install_config_table(EFI_DXE_SERVICES_TABLE_GUID, dxe_table_);
    return dxe_table_;
}

pci_device* firmware::pci_by_interface(uint64_t iface) {
    for (auto& d : pci_devices)
        if (d->interface == iface) return d.get();
    return nullptr;
}

void firmware::set_pci_rom(const pci_device& d, uint64_t size, uint64_t image) {
    auto* iface = reinterpret_cast<uint8_t*>(d.interface);
    // RomSize is 64 bits wide in both layouts and is copied whole, while RomImage is a pointer and
    // takes the natural width.
    std::memcpy(iface + (is_64bit() ? offsetof(EFI_PCI_IO_PROTOCOL, RomSize) : offsetof(EFI_PCI_IO_PROTOCOL_32, RomSize)),
                &size, sizeof size);
    write_natural(iface + (is_64bit() ? offsetof(EFI_PCI_IO_PROTOCOL, RomImage)
                                      : offsetof(EFI_PCI_IO_PROTOCOL_32, RomImage)),
                  image);
}

pci_device& firmware::add_pci_device(uint32_t bus, uint32_t device, uint32_t function, uint16_t class_word,
                                     uint16_t command) {
    auto d = std::make_unique<pci_device>();
    d->bus = bus;
    d->device = device;
    d->function = function;
    // Offsets 0x0a and 0x0b hold the subclass and the base class: a class_word of 0x0300 stores
    // 0x00 and 0x03. The command register at offset 4 is stored low byte first as well.
    d->config[0x0a] = static_cast<uint8_t>(class_word);
    d->config[0x0b] = static_cast<uint8_t>(class_word >> 8);
    d->config[4] = static_cast<uint8_t>(command);
    d->config[5] = static_cast<uint8_t>(command >> 8);

    const uint32_t size = is_64bit() ? sizeof(EFI_PCI_IO_PROTOCOL) : sizeof(EFI_PCI_IO_PROTOCOL_32);
    const uint32_t fn_slots = (is_64bit() ? offsetof(EFI_PCI_IO_PROTOCOL, RomSize)
                                          : offsetof(EFI_PCI_IO_PROTOCOL_32, RomSize)) /
                              natural_size();
    // All slots up to RomSize start out as functions that fail when called, and the rest of the
    // structure is added as zeroed extra bytes. Pci.Read, Pci.Write and GetLocation are put into
    // their slots afterwards.
    std::vector<std::pair<std::string, service>> none(fn_slots, {"", nullptr});
    const uint64_t iface = make_interface("PciIo", none, size - fn_slots * natural_size());
    d->interface = iface;
    auto config = [this](bool write) -> service {
        return [this, write](args& a) -> EFI_STATUS {
            // The This argument selects the device, so the service holds no reference to the one
            // being built. A call finds it only once it is in pci_devices, which happens at the
            // end of add_pci_device.
            pci_device* dev = pci_by_interface(a.natural());
            if (!dev) return EFI_INVALID_PARAMETER;
            const uint32_t w = static_cast<uint32_t>(a.natural());
            const uint32_t offset = static_cast<uint32_t>(a.natural());
            const uint64_t count = a.natural();
            auto* buf = a.ptr<uint8_t>();
            if (w > EfiPciIoWidthUint32 || !buf) return EFI_INVALID_PARAMETER;
            // The accepted widths are numbered 0 to 2, so 1 << w is the element size: width 2 with
            // count 4 moves 16 bytes. The access has to end within the stored configuration space.
            const uint64_t bytes = (1ull << w) * count;
            if (offset + bytes > sizeof dev->config) return EFI_UNSUPPORTED;
            if (write) {
                if (EFI_ERROR(dev->write_status)) return dev->write_status;
                std::memcpy(dev->config + offset, buf, bytes);
                ++dev->config_writes;
            } else {
                if (EFI_ERROR(dev->read_status)) return dev->read_status;
                // A planned failure belongs to one exact start offset; a read that begins
                // elsewhere and merely covers that offset is not affected.
                if (auto f = dev->read_failures.find(offset); f != dev->read_failures.end()) return f->second;
                std::memcpy(buf, dev->config + offset, bytes);
            }
            return EFI_SUCCESS;
        };
    };
    set_member_function(iface, is_64bit() ? offsetof(EFI_PCI_IO_PROTOCOL, Pci.Read) : offsetof(EFI_PCI_IO_PROTOCOL_32, Pci.Read),
                        "PciIo.Pci.Read", config(false));
    set_member_function(iface, is_64bit() ? offsetof(EFI_PCI_IO_PROTOCOL, Pci.Write) : offsetof(EFI_PCI_IO_PROTOCOL_32, Pci.Write),
                        "PciIo.Pci.Write", config(true));
    set_member_function(iface, is_64bit() ? offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) : offsetof(EFI_PCI_IO_PROTOCOL_32, GetLocation),
                        "PciIo.GetLocation", [this](args& a) -> EFI_STATUS {
                            pci_device* dev = pci_by_interface(a.natural());
                            if (!dev) return EFI_INVALID_PARAMETER;
                            void* seg = a.ptr();
                            void* bus = a.ptr();
                            void* devn = a.ptr();
                            void* func = a.ptr();
                            // A forced status returns before the outputs are written, so the
                            // caller's variables keep their values.
                            if (EFI_ERROR(dev->location_status)) return dev->location_status;
                            write_natural(seg, dev->segment);
                            write_natural(bus, dev->bus);
                            write_natural(devn, dev->device);
                            write_natural(func, dev->function);
                            return EFI_SUCCESS;
                        });
    d->handle = install_protocol(0, EFI_PCI_IO_PROTOCOL_GUID, iface);
    // The list owns each device through its own pointer, so the returned reference stays valid
    // when more devices are added.
    pci_devices.push_back(std::move(d));
    return *pci_devices.back();
}

}  // namespace fake_efi
