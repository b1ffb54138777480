// A fake UEFI firmware for host tests of the EFI stub, in either width.
//
// fake_efi::firmware builds a system table with boot services, runtime
// services, ConIn/ConOut and configuration tables, all inside an arena of
// host memory mapped below 2 GiB (MAP_32BIT), so that the 32-bit layout's
// 32-bit pointers reach it.  Its "physical addresses" are host addresses.
//
//   * 64-bit firmware: the tables hold real function pointers to functions
//     with the UEFI calling convention; the stub calls them directly.
//   * 32-bit firmware: the tables are the *_32 layouts; each function
//     member holds a 32-bit address that the host's call_fw32 stand-in
//     (tests/sim/fw32_sim.h) maps to the same service.  Arguments arrive as
//     eight 32-bit slots, natural-width out-values are written as 4 bytes,
//     and the status goes back folded to 32 bits.
//
// Every service is written once against raw argument slots (see `args`),
// so the same code serves both widths.  A test can add its own protocol
// interfaces with make_function / make_interface.
//
// A test attaches the stub to the fake with attach_stub(fw): it sets
// fw_64bit_flag and fw_system_table.  Only one firmware exists at a time.
//
// Misuse fails loudly: a boot service (or console function) called after a
// successful ExitBootServices, one other than GetMemoryMap and
// ExitBootServices called after a failed one (firmware may shut parts of
// itself down at the first call), a FreePool of a block a configuration
// table points into, a service the fake does not implement, or a
// WaitForEvent that could never return, records a violation and throws
// fake_efi::misuse.  Exit throws fake_efi::image_exit (unless exit_returns).
//
// Pointers on 32-bit firmware: the stub passes the low 32 bits of its
// pointers.  On the real road everything lies below 4 GiB; in the host
// test the stub's stack and globals may not, so the fake rebuilds a host
// pointer from a 32-bit value by finding the one candidate inside the
// arena, the calling thread's stack or the test program's own image
// (host_ptr); the arena is placed where no stack or image address has the
// same low 32 bits, so the answer is unique.  Low memory a test needs
// beyond the arena comes from map_below_2g or map_low_at and counts as
// well; nothing else mapped below 4 GiB does (the address sanitizer's
// shadow lies there, for one), so the answer is the same in every process
// layout.  A value that fits no place, or more than one, is refused with
// fake_efi::misuse rather than guessed.  Test buffers handed to the stub
// for the firmware should come from alloc_low.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "efi.h"
#include "efi_protocols.h"

namespace fake_efi {

enum class width { fw64, fw32 };

// The image called Exit.
struct image_exit {
    EFI_STATUS status;
};

// The stub used the firmware in a way real firmware would punish.
struct misuse : std::logic_error {
    using std::logic_error::logic_error;
};

class firmware;

// The arguments of one firmware call, read in order by their UEFI types.
class args {
public:
    args(firmware& fw, const uint64_t* raw) : fw_(fw), raw_(raw) {}
    // UINTN, handle, event, enumeration, UINT32, BOOLEAN: one position.
    uint64_t natural();
    // A UINT64 passed by value: one position (64-bit), two (32-bit).
    uint64_t u64();
    // A pointer: one position, turned into a host pointer (null stays null).
    template <typename T = void>
    T* ptr() {
        return static_cast<T*>(raw_ptr());
    }
    // An EFI_STATUS: one position, widened on 32-bit firmware.
    EFI_STATUS status();
    // The raw value of position i (zero-extended on 32-bit firmware).
    uint64_t raw(unsigned i) const { return raw_[i]; }

private:
    void* raw_ptr();
    firmware& fw_;
    const uint64_t* raw_;
    unsigned next_ = 0;
};

// A service: gets its arguments, returns a 64-bit status (folded for the
// 32-bit caller).
using service = std::function<EFI_STATUS(args&)>;

struct call_record {
    std::string name;
    std::vector<uint64_t> raw;  // the argument positions as received (8)
};

struct key_press {
    EFI_INPUT_KEY key;
    uint64_t at_100ns;  // simulated time at which the key arrives
};

struct timer_setting {
    uint64_t event;
    uint32_t type;     // EFI_TIMER_DELAY
    uint64_t trigger;  // 100 ns units
};

struct memattr_call {
    char op;  // 'G'et, 'S'et, 'C'lear
    uint64_t base, length, attributes;
};

struct gcd_entry {
    uint64_t base, length, capabilities, attributes;
    uint32_t type;  // EFI_GCD_MEMORY_TYPE
};

struct gcd_set_call {
    uint64_t base, length, attributes;
};

// A PCI function behind one PCI I/O protocol instance.
struct pci_device {
    uint64_t handle = 0;
    uint64_t interface = 0;
    uint32_t segment = 0, bus = 0, device = 0, function = 0;
    uint8_t config[256] = {};
    EFI_STATUS location_status = EFI_SUCCESS;
    EFI_STATUS read_status = EFI_SUCCESS;
    std::map<uint32_t, EFI_STATUS> read_failures;  // config offset -> status of a read there
    EFI_STATUS write_status = EFI_SUCCESS;
    int config_writes = 0;
    int disconnects = 0;
    uint16_t command() const { return static_cast<uint16_t>(config[4] | (config[5] << 8)); }
};

class firmware {
public:
    explicit firmware(width w = width::fw64, uint64_t arena_bytes = 64ull << 20);
    ~firmware();
    firmware(const firmware&) = delete;
    firmware& operator=(const firmware&) = delete;

    static firmware* current();  // the live firmware, or null

    width fw_width() const { return width_; }
    bool is_64bit() const { return width_ == width::fw64; }
    uint32_t natural_size() const { return is_64bit() ? 8 : 4; }

    // What the stub gets at its entry.
    uint64_t system_table() const { return system_table_; }
    uint64_t image_handle() const { return image_handle_; }
    uint64_t boot_services() const { return boot_services_; }
    uint64_t runtime_services() const { return runtime_services_; }

    // --- memory ---------------------------------------------------------
    uint64_t arena_base() const { return arena_base_; }
    uint64_t arena_size() const { return arena_size_; }
    // Zeroed memory below 4 GiB from the firmware's own region (not part
    // of the allocatable memory; never freed before the firmware dies).
    void* alloc_low(uint64_t size, uint64_t align = 16);
    // Reads/writes a natural-width value in the firmware's layout.
    uint64_t read_natural(const void* p) const;
    void write_natural(void* p, uint64_t v) const;
    // A host pointer from an address the stub passed (see the top).
    void* host_ptr(uint64_t addr) const;
    // n bytes of host memory at p as they lie, whether handed out or not
    // (a test may look at pool memory the stub freed, which the address
    // sanitizer reports for any other reader).
    static std::vector<uint8_t> peek(const void* p, size_t n);

    // The memory map: the arena's allocatable pages start as
    // EfiConventionalMemory; the firmware's own region is
    // EfiBootServicesData.  add_map_entry adds an unbacked range (MMIO,
    // reserved, ACPI, ...) outside the arena that only the map shows.
    void add_map_entry(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute = 0);
    std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;
    uint64_t map_key() const { return map_key_; }
    uint32_t descriptor_size = 48;  // stride of GetMemoryMap's output
    // Runs at each GetMemoryMap that fills a buffer, with the descriptor
    // size it is about to report (the stride it wrote); what it returns is
    // reported instead, in the firmware's width (32-bit firmware keeps the
    // low half): firmware whose answer does not match its map.
    std::function<uint64_t(uint64_t)> on_map_read;
    // The map in falling address order (UEFI promises no order).
    bool map_descending = false;
    // New pool allocations are filled with 0xAA (a caller that relies on
    // zeroed pool shows).  Under the address sanitizer, memory not handed
    // out is poisoned, and a pool block exposes only the bytes asked for.
    bool poison_pool = false;
    // Allocated-page and pool balances (pages from AllocatePages and pool
    // allocations not yet freed).
    uint64_t pages_outstanding() const;
    size_t pools_outstanding() const { return pools_.size(); }
    // Bytes from addr to the end of the pool block holding it, as asked
    // for (0: addr lies in no pool block).
    uint64_t pool_room(uint64_t addr) const;
    // The type of the map descriptor holding addr (-1: none).
    int memory_type_at(uint64_t addr) const;
    // The addresses AllocatePages was asked for with AllocateAddress.
    std::vector<uint64_t> addresses_asked;
    // Splits one conventional range off the map n times (allocating single
    // pages of EfiBootServicesData), growing the map by up to 2n entries.
    void fragment_map(unsigned n);

    // --- ExitBootServices and Exit -----------------------------------------
    int ebs_forced_failures = 0;                      // fail this many calls first
    EFI_STATUS ebs_failure_status = EFI_INVALID_PARAMETER;
    std::function<void()> on_ebs_failure;            // runs at each forced failure
    int ebs_calls = 0;
    bool boot_services_ended() const { return ended_; }
    bool exit_returns = false;                        // Exit returns EFI_SUCCESS
    std::optional<EFI_STATUS> exit_status;            // Exit's ExitStatus

    // --- protocol database --------------------------------------------------
    uint64_t new_handle();
    // Installs `interface` for `guid` on `handle` (0: a new handle);
    // returns the handle.
    uint64_t install_protocol(uint64_t handle, const EFI_GUID& guid, uint64_t interface);
    void uninstall_protocol(uint64_t handle, const EFI_GUID& guid);
    uint64_t protocol_on(uint64_t handle, const EFI_GUID& guid) const;  // 0: none
    // The image's EFI_LOADED_IMAGE_PROTOCOL (firmware layout) on
    // image_handle(), and its load options (UCS-2, NUL added).
    uint64_t loaded_image() const { return loaded_image_; }
    void set_load_options(const std::u16string& options);

    // A firmware function of both widths: its address in the firmware's
    // layout (a function pointer, or the 32-bit address call_fw32 takes).
    uint64_t make_function(const std::string& name, service s);
    // An interface (or table) of n natural-width slots, each filled with a
    // function from `functions` (empty names/services: a function that
    // fails loudly as not implemented).  Extra bytes after the slots are
    // zeroed and may hold data members.
    uint64_t make_interface(const std::string& name, const std::vector<std::pair<std::string, service>>& functions,
                            uint64_t extra_bytes = 0);
    // Replaces one function member at byte offset `offset` of a table.
    void set_member_function(uint64_t table, uint32_t offset, const std::string& name, service s);

    // LocateHandleBuffer hands out its count and buffer as usual and then
    // answers this status (a failure that still leaves a buffer to free).
    EFI_STATUS handle_buffer_status = EFI_SUCCESS;

    // --- configuration tables -------------------------------------------
    EFI_STATUS install_config_table(const EFI_GUID& guid, uint64_t table);
    uint64_t config_table(const EFI_GUID& guid) const;  // 0: absent
    uint32_t config_table_count() const;

    // --- variables -------------------------------------------------------------
    void set_variable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                      const std::vector<uint8_t>& data);
    std::optional<std::vector<uint8_t>> variable(const std::u16string& name, const EFI_GUID& guid) const;

    // --- consoles -----------------------------------------------------------------
    std::u16string console_output;       // everything OutputString received
    std::string console_text() const;    // the same as UTF-8
    void push_key(EFI_INPUT_KEY key, uint64_t after_100ns = 0);
    void remove_con_in();                // ConIn (and its handle) null
    void remove_con_out();

    // --- events and time -----------------------------------------------------
    uint64_t now_100ns = 0;              // simulated time; Stall and waits advance it
    std::vector<timer_setting> timers_set;
    int events_created = 0;
    int events_closed = 0;
    int open_events() const;

    // --- RNG protocol -----------------------------------------------------------
    void install_rng();
    EFI_STATUS rng_status = EFI_SUCCESS;
    uint8_t rng_next_byte = 0x10;        // GetRNG returns an incrementing sequence
    std::vector<uint64_t> rng_requests;  // lengths asked for

    // --- memory attribute protocol ---------------------------------------------
    uint64_t install_memory_attribute_protocol();  // returns the interface
    EFI_STATUS memattr_get_status = EFI_SUCCESS;
    EFI_STATUS memattr_set_status = EFI_SUCCESS;
    EFI_STATUS memattr_clear_status = EFI_SUCCESS;
    uint64_t memattr_get_value = EFI_MEMORY_XP;
    std::vector<memattr_call> memattr_calls;

    // --- DXE services -------------------------------------------------------------
    uint64_t install_dxe_services();     // installs the configuration table; returns it
    std::vector<gcd_entry> gcd;          // GetMemorySpaceDescriptor's view
    EFI_STATUS gcd_set_status = EFI_SUCCESS;
    std::vector<gcd_set_call> gcd_set_calls;

    // --- PCI -------------------------------------------------------------------------
    pci_device& add_pci_device(uint32_t bus, uint32_t device, uint32_t function, uint16_t class_word,
                               uint16_t command);
    std::vector<std::unique_ptr<pci_device>> pci_devices;
    // The device's option ROM as the PCI I/O protocol shows it (RomSize,
    // RomImage in the firmware's layout).
    void set_pci_rom(const pci_device& d, uint64_t size, uint64_t image);

    // --- failure injection and call log ---------------------------------------
    // The next `times` calls of the named service (as in call_record),
    // after `after` more calls that run as usual, return `status` without
    // doing anything.
    void fail_service(const std::string& name, EFI_STATUS status, int times = 1, int after = 0);
    std::vector<call_record> calls;      // every firmware call, in order
    size_t call_count(const std::string& name) const;
    const call_record* last_call(const std::string& name) const;
    std::vector<std::string> violations;  // misuse seen (also thrown)

    // Internal: runs function `id` with the raw positions.
    EFI_STATUS dispatch(uint32_t id, const uint64_t* raw);

private:
    struct map_entry {
        uint32_t type;
        uint64_t pages;
        uint64_t attribute;
        bool backed;
    };
    struct event {
        uint32_t type = 0;
        bool is_key = false;
        bool armed = false;
        bool periodic = false;
        uint64_t period = 0;
        uint64_t fire_at = 0;
    };
    struct handle_entry {
        uint64_t handle;
        std::vector<std::pair<EFI_GUID, uint64_t>> protocols;
    };
    struct variable_entry {
        std::u16string name;
        EFI_GUID guid;
        uint32_t attributes;
        std::vector<uint8_t> data;
    };
    struct function_entry {
        std::string name;
        service svc;
        bool boot_time;
    };

    uint64_t make_function_ex(const std::string& name, service s, bool boot_time);
    uint64_t not_implemented(const std::string& name, bool boot_time = true);
    void build_tables();
    uint64_t table_member(uint64_t table, uint32_t off64, uint32_t off32) const;
    void set_table_member(uint64_t table, uint32_t off64, uint32_t off32, uint64_t value);
    [[noreturn]] void fail(const std::string& what);
    void changed_map() { ++map_key_; }
    void merge_map();
    void set_range_type(uint64_t start, uint64_t pages, uint32_t type);
    EFI_STATUS allocate_pages(uint32_t how, uint32_t memory_type, uint64_t pages, uint64_t* address);
    EFI_STATUS release_pages(uint64_t address, uint64_t pages);
    // Records a pool block of `bytes` on `pages` pages from addr.
    void keep_pool(uint64_t addr, uint64_t pages, uint64_t bytes);
    void poison_after_exit();
    handle_entry* find_handle(uint64_t handle);
    const handle_entry* find_handle(uint64_t handle) const;
    event* find_event(uint64_t e);
    pci_device* pci_by_interface(uint64_t iface);
    std::u16string read_u16(const void* p) const;
    bool key_ready() const;

    EFI_STATUS svc_allocate_pages(args& a);
    EFI_STATUS svc_free_pages(args& a);
    EFI_STATUS svc_get_memory_map(args& a);
    EFI_STATUS svc_allocate_pool(args& a);
    EFI_STATUS svc_free_pool(args& a);
    EFI_STATUS svc_create_event(args& a);
    EFI_STATUS svc_set_timer(args& a);
    EFI_STATUS svc_wait_for_event(args& a);
    EFI_STATUS svc_check_event(args& a);
    EFI_STATUS svc_close_event(args& a);
    EFI_STATUS svc_install_protocol_interface(args& a);
    EFI_STATUS svc_uninstall_protocol_interface(args& a);
    EFI_STATUS svc_handle_protocol(args& a);
    EFI_STATUS svc_open_protocol(args& a);
    EFI_STATUS svc_locate_handle(args& a);
    EFI_STATUS svc_locate_handle_buffer(args& a);
    EFI_STATUS svc_locate_device_path(args& a);
    EFI_STATUS svc_locate_protocol(args& a);
    EFI_STATUS svc_install_configuration_table(args& a);
    EFI_STATUS svc_exit(args& a);
    EFI_STATUS svc_exit_boot_services(args& a);
    EFI_STATUS svc_stall(args& a);
    EFI_STATUS svc_disconnect_controller(args& a);
    EFI_STATUS svc_calculate_crc32(args& a);
    EFI_STATUS svc_copy_mem(args& a);
    EFI_STATUS svc_set_mem(args& a);
    EFI_STATUS svc_get_variable(args& a);
    EFI_STATUS svc_set_variable(args& a);

    width width_;
    uint64_t arena_base_ = 0, arena_size_ = 0;
    uint64_t own_next_ = 0, own_end_ = 0;  // the firmware's own region
    uint64_t code_base_ = 0;               // 32-bit function addresses
    uint64_t system_table_ = 0, boot_services_ = 0, runtime_services_ = 0;
    uint64_t con_in_ = 0, con_out_ = 0, image_handle_ = 0, loaded_image_ = 0;
    uint64_t con_in_handle_ = 0, con_out_handle_ = 0;
    uint64_t config_array_ = 0;
    uint32_t config_capacity_ = 0;
    uint64_t map_key_ = 1;
    bool ended_ = false;

    std::map<uint64_t, map_entry> map_;          // start -> entry
    std::map<uint64_t, uint64_t> page_allocs_;   // AllocatePages: start -> pages
    struct pool_block {
        uint64_t pages, bytes;  // pages taken, bytes asked for
    };
    std::map<uint64_t, pool_block> pools_;       // AllocatePool: address -> block
    std::vector<function_entry> functions_;
    struct failure {
        EFI_STATUS status;
        int times, after;
    };
    std::map<std::string, failure> failures_;
    std::vector<std::unique_ptr<handle_entry>> handles_;
    std::vector<variable_entry> variables_;
    std::map<uint64_t, event> events_;
    std::deque<key_press> keys_;
    uint64_t wait_for_key_event_ = 0;
    uint64_t next_event_ = 0x1000;
    uint64_t dxe_table_ = 0;
};

}  // namespace fake_efi

// The stub's side of the convention (efi_base/fw_call.h).
extern "C" uint8_t fw_64bit_flag;
extern uint64_t fw_system_table;

namespace fake_efi {
// True when two host ranges [lo, hi) share a value of their low 32 bits
// (or either is empty or 4 GiB long): then a 32-bit pointer into one could
// be rebuilt as a pointer into the other.  The fake checks the stack and
// the program image with it when the process starts, and runs the
// process again when they do.
bool low_halves_overlap(uint64_t a_lo, uint64_t a_hi, uint64_t b_lo, uint64_t b_hi);

// Maps `bytes` (rounded up to pages) below 2 GiB, away from the low 32 bits
// of the stack and of the program image, so that a 32-bit pointer into it
// names it alone; null when no such place is free.  Free with unmap_low.
void* map_below_2g(uint64_t bytes);
// Maps `bytes` (rounded up to pages) at exactly `at`, a page below 4 GiB,
// as low memory a 32-bit pointer may name; null when the place is taken.
// Free with unmap_low.
void* map_low_at(uint64_t at, uint64_t bytes);
// Unmaps a mapping from map_below_2g or map_low_at (its start and size).
void unmap_low(void* p, uint64_t bytes);

// Points the stub at `fw`: fw_64bit_flag and fw_system_table.
inline void attach_stub(const firmware& fw) {
    fw_64bit_flag = fw.is_64bit() ? 1 : 0;
    fw_system_table = fw.system_table();
}
}  // namespace fake_efi
