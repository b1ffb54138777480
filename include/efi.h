// UEFI definitions: base types, status codes, the system table, the boot
// and runtime services tables, configuration tables, memory descriptors,
// the text console protocols, Loaded Image and device paths, under their
// UEFI names.
//
// Every table exists in two layouts:
//   * the 64-bit firmware's (pointers and UINTN 8 bytes), under the UEFI
//     names; function members are real function pointers that the stub
//     calls directly with the UEFI calling convention (EFIAPI);
//   * the 32-bit firmware's (pointers and UINTN 4 bytes), under the same
//     names with the suffix _32; every pointer is a UINT32, and function
//     members are the 32-bit addresses that the mixed-mode call takes.
// UINT64 members keep 8 bytes and 8-byte alignment in both layouts, as UEFI
// lays them out.  Offsets are pinned by static_assert.
//
// Only plain data lives here (the GUID constants hold no addresses), so
// the header is safe for image code, which carries no relocations.
// Further protocols are declared in their users' own headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The attribute selects the Microsoft x64 convention: the first four integer arguments travel in
// rcx, rdx, r8 and r9, and the caller reserves 32 bytes of shadow space. A function pointer type
// without it still compiles under a System V compiler, but the arguments land in the wrong
// registers.
#define EFIAPI __attribute__((ms_abi))

// ---------------------------------------------------------------------------
// Base types.
typedef uint8_t BOOLEAN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
// INTN and UINTN are fixed at 64 bits and so describe the 64-bit firmware alone. A UINTN that
// 32-bit firmware reads or writes through a pointer must be a UINT32 variable instead.
typedef int64_t INTN;
typedef uint64_t UINTN;
typedef char CHAR8;
// char16_t is a type of its own in C++, so u"..." literals match CHAR16 while uint16_t arrays do
// not. Literals are const, though, and the UEFI prototypes below take plain CHAR16*, so passing
// one needs a cast.
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID* EFI_HANDLE;
// Handles and events are both VOID*, so the compiler does not notice when one is passed in place
// of the other.
typedef VOID* EFI_EVENT;
typedef UINT64 EFI_LBA;
typedef UINTN EFI_TPL;
// Physical addresses are 8 bytes in both layouts, unlike pointers. Even a 32-bit AllocatePages
// reads and writes a full 8-byte variable through its Memory argument.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

#ifndef TRUE
// The guard tests TRUE alone, so a TRUE defined earlier also suppresses this FALSE. BOOLEAN is a
// plain byte rather than bool, which lets a firmware value other than 0 or 1 be read without
// undefined behaviour; test it against zero rather than comparing it with TRUE.
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#endif

#define IN
#define OUT
#define OPTIONAL
// The three markers above expand to nothing, so code that includes this header cannot use IN, OUT
// or OPTIONAL as identifiers.
#define CONST const

// The first three fields are little-endian integers and Data4 is a byte string, so the text form
// does not match memory order. The Loaded Image GUID, written 5b1b31a1-9562-11d2-8e3f-..., lies in
// memory as a1 31 1b 5b 62 95 d2 11 8e 3f and so on.
struct EFI_GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
};
// The 4-byte alignment matters to the 32-bit configuration table entry: 16 bytes of GUID plus a
// 4-byte pointer make 20, whereas 8-byte alignment would round the entry up to 24 and break
// stepping through the array.
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);

// Comparing member by member keeps this usable in constant expressions, where memcmp on the
// structs is not. The GUID has no padding, so the result equals that of a 16-byte compare.
constexpr bool operator==(const EFI_GUID& a, const EFI_GUID& b) {
    // Data1 has to be compared in full: several GUIDs below differ there by one and agree
    // everywhere else, such as ACPI_TABLE_GUID (0xeb9d2d30) and SMBIOS_TABLE_GUID (0xeb9d2d31).
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Status codes (64-bit form; errors carry bit 63, warnings do not).
constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ull;
// EFIERR(14) gives 0x800000000000000e. 32-bit firmware reports the same error as 0x8000000e, with
// the flag in bit 31, so its status must have that bit moved to bit 63 before it can be compared
// with these constants.
constexpr EFI_STATUS EFIERR(UINTN code) { return EFI_ERROR_BIT | code; }
// Tests bit 63 alone. Warnings therefore count as no error, and so does a 32-bit status that was
// merely zero-extended: EFI_ERROR(0x8000000e) is false.
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFIERR(1);
// ExitBootServices also answers with this code when the MapKey it is given is out of date, so
// there it can mean "fetch the memory map again" rather than a coding mistake.
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFIERR(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EFIERR(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFIERR(4);
// For calls with an in/out size, such as GetMemoryMap, LocateHandle and GetVariable, this is the
// normal answer to a first call with too small a buffer; the size variable then holds the number
// of bytes needed.
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFIERR(5);
constexpr EFI_STATUS EFI_NOT_READY = EFIERR(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFIERR(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFIERR(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFIERR(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFIERR(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EFIERR(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EFIERR(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFIERR(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EFIERR(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFIERR(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EFIERR(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EFIERR(17);
constexpr EFI_STATUS EFI_TIMEOUT = EFIERR(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EFIERR(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFIERR(20);
constexpr EFI_STATUS EFI_ABORTED = EFIERR(21);
constexpr EFI_STATUS EFI_ICMP_ERROR = EFIERR(22);
constexpr EFI_STATUS EFI_TFTP_ERROR = EFIERR(23);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EFIERR(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EFIERR(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFIERR(26);
constexpr EFI_STATUS EFI_CRC_ERROR = EFIERR(27);
constexpr EFI_STATUS EFI_END_OF_MEDIA = EFIERR(28);
// The numbering jumps from 28 to 31 here, so a table indexed by the low bits of a status needs
// entries for the gap.
constexpr EFI_STATUS EFI_END_OF_FILE = EFIERR(31);
constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EFIERR(32);
constexpr EFI_STATUS EFI_COMPROMISED_DATA = EFIERR(33);
constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EFIERR(34);
constexpr EFI_STATUS EFI_HTTP_ERROR = EFIERR(35);

// Warnings reuse the low numbers of the errors: 1 is this warning, while EFI_LOAD_ERROR is 1 with
// bit 63 set. Stripping the top bit before a comparison would mix the two up.
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

// ---------------------------------------------------------------------------
// Enumerations and constants of the boot and runtime services.
typedef enum {
    // The values follow from the order, starting at 0, and firmware uses the same numbers in its
    // memory maps, so an entry must not be inserted or moved.
    EfiReservedMemoryType,
    EfiLoaderCode,
    EfiLoaderData,
    // Memory of the two boot services types belongs to the firmware until ExitBootServices
    // succeeds and is free for reuse after that. The two runtime types below must stay intact for
    // as long as runtime services are used.
    EfiBootServicesCode,
    EfiBootServicesData,
    EfiRuntimeServicesCode,
    EfiRuntimeServicesData,
    EfiConventionalMemory,
    EfiUnusableMemory,
    // Holds ACPI tables; it can be reused once they have been read or copied. EfiACPIMemoryNVS, by
    // contrast, must be preserved.
    EfiACPIReclaimMemory,
    EfiACPIMemoryNVS,
    EfiMemoryMappedIO,
    EfiMemoryMappedIOPortSpace,
    EfiPalCode,
    EfiPersistentMemory,
    // This memory must be accepted by the guest before its first access, so it cannot be treated
    // like EfiConventionalMemory.
    EfiUnacceptedMemoryType,
    // This is a bound, 16, and not a type. A descriptor's Type is a plain UINT32 and may hold a
    // larger number, so check it against this value before using it as an index.
    EfiMaxMemoryType
} EFI_MEMORY_TYPE;
// The size check keeps the enum at the 4 bytes that the tables and calls expect. The value check
// catches an entry added or lost before EfiUnacceptedMemoryType.
static_assert(sizeof(EFI_MEMORY_TYPE) == 4 && EfiUnacceptedMemoryType == 15);

// The choice decides what AllocatePages reads from its Memory argument: nothing for
// AllocateAnyPages, the highest acceptable address for AllocateMaxAddress, and the exact start for
// AllocateAddress. On success the start of the pages is written back there.
typedef enum { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType } EFI_ALLOCATE_TYPE;
typedef enum { AllHandles, ByRegisterNotify, ByProtocol } EFI_LOCATE_SEARCH_TYPE;
typedef enum { TimerCancel, TimerPeriodic, TimerRelative } EFI_TIMER_DELAY;
typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;
typedef enum { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific } EFI_RESET_TYPE;
static_assert(sizeof(EFI_ALLOCATE_TYPE) == 4 && sizeof(EFI_TIMER_DELAY) == 4);

// These are bits to be combined: an Attribute whose low bits are 0xf has UC, WC, WT and WB all
// set. They state what the memory supports, not how it is mapped at the moment.
constexpr UINT64 EFI_MEMORY_UC = 0x1;
constexpr UINT64 EFI_MEMORY_WC = 0x2;
constexpr UINT64 EFI_MEMORY_WT = 0x4;
constexpr UINT64 EFI_MEMORY_WB = 0x8;
constexpr UINT64 EFI_MEMORY_UCE = 0x10;
constexpr UINT64 EFI_MEMORY_WP = 0x1000;
constexpr UINT64 EFI_MEMORY_RP = 0x2000;
constexpr UINT64 EFI_MEMORY_XP = 0x4000;
constexpr UINT64 EFI_MEMORY_NV = 0x8000;
constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr UINT64 EFI_MEMORY_RO = 0x20000;
constexpr UINT64 EFI_MEMORY_SP = 0x40000;
constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x80000;
constexpr UINT64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
// Marks a region that runtime services need after boot, whatever its type; an operating system has
// to give it a virtual address before calling SetVirtualAddressMap.
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
// Size and shift must agree: 1 << 12 is 4096. To turn bytes into pages, round up first: 5000 bytes
// give (5000 + 4095) >> 12 = 2 pages. UEFI counts in these pages whatever page size the
// processor's tables use.
constexpr UINTN EFI_PAGE_SIZE = 4096;
constexpr UINTN EFI_PAGE_SHIFT = 12;

// A higher number blocks notifications at that level and below. The values are levels with gaps
// rather than a running index, so compare them by size.
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

constexpr UINT32 EVT_TIMER = 0x80000000u;
constexpr UINT32 EVT_RUNTIME = 0x40000000u;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
// This value contains the EVT_NOTIFY_SIGNAL bit: 0x201 is 0x200 plus 1. Compare the whole type to
// recognise it, since a mask test for EVT_NOTIFY_SIGNAL matches it as well.
constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201u;
constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202u;

// These go into the Attributes argument of OpenProtocol. Opens made by driver or exclusively are
// tracked and can conflict with other users of the interface, while the GET_PROTOCOL form just
// fetches it.
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

// The bits are combined for SetVariable: a lasting variable that is visible before and after boot
// has 0x1 | 0x2 | 0x4 = 0x7. Runtime access requires the boot service bit too. Bit 0x10 has no
// name here, so a mask built from these constants is 0x6f.
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;
constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x8;
constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x40;

// The text in the trailing comment is the byte order in memory: the lowest byte, 0x49, is the
// first letter 'I'. On a little-endian processor one 64-bit compare therefore checks all eight
// characters.
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;   // "IBI SYST"
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;  // "BOOTSERV"
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"

// ---------------------------------------------------------------------------
// Structures that are the same in both layouts.
struct EFI_TABLE_HEADER {
    UINT64 Signature;
    UINT32 Revision;
    // Counts the whole table, including this header, and is the length that the CRC covers: 0x78
    // bytes for the 64-bit system table defined below and 0x48 for the 32-bit one.
    UINT32 HeaderSize;
    // Computed over HeaderSize bytes with this field taken as zero. After changing a table in
    // place, set the field to zero, compute the CRC and then store it; otherwise the table no
    // longer passes a check.
    UINT32 CRC32;
    UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Do not step through a firmware map by indexing an array of this type. With a DescriptorSize of
// 48 the second entry starts at byte 48, while map[1] would read from byte 40.
struct EFI_MEMORY_DESCRIPTOR {
    // Four bytes of padding follow, because the 64-bit address after it is 8-byte aligned in both
    // layouts.
    UINT32 Type;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    // Counts 4 KiB pages, not bytes. A region at 0x100000 with 16 pages ends just before 0x100000
    // + 16 * 4096 = 0x110000.
    UINT64 NumberOfPages;
    UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);
// A descriptor as it lies in a memory map: descriptors stand DescriptorSize
// bytes apart, which firmware chooses, so one need not be 8-byte aligned.
typedef EFI_MEMORY_DESCRIPTOR map_descriptor __attribute__((aligned(1)));

struct EFI_TIME {
    UINT16 Year;
    UINT8 Month;
    UINT8 Day;
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
    UINT8 Pad1;
    UINT32 Nanosecond;
    // Minutes of offset from UTC, signed. The value 0x7ff (2047) means that no time zone is given,
    // so it must be tested for before any arithmetic.
    INT16 TimeZone;
    UINT8 Daylight;
    UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_TIME_CAPABILITIES {
    UINT32 Resolution;
    UINT32 Accuracy;
    // Three bytes of tail padding follow this byte, which is how 4 + 4 + 1 becomes the 12 that the
    // assertion below requires.
    BOOLEAN SetsToZero;
};
static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12);

struct EFI_INPUT_KEY {
    // Keys without a character, such as the arrows, set this and leave UnicodeChar zero; ordinary
    // characters do the opposite. Both fields must be looked at to tell what was pressed.
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);

struct SIMPLE_TEXT_OUTPUT_MODE {
    // The number of modes, so valid mode numbers run from 0 to MaxMode - 1.
    INT32 MaxMode;
    INT32 Mode;
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    BOOLEAN CursorVisible;
};
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);

// Device path nodes: a 4-byte header; Length is the node's size in bytes,
// little-endian, kept as two bytes because nodes need not be aligned.
struct EFI_DEVICE_PATH_PROTOCOL {
    // Type and SubType together say what follows the header. A path is walked by adding each
    // node's Length, which includes these 4 bytes, until the end node (0x7f, 0xff). A Length below
    // 4 is malformed, and a step of 0 would loop forever.
    UINT8 Type;
    UINT8 SubType;
    // Combine as Length[0] | Length[1] << 8: bytes 0x2a 0x00 mean 42.
    UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);
typedef EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH;

constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 BBS_DEVICE_PATH = 0x05;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;
// Ends the whole path. The other end subtype, 0x01, merely separates instances in a path that
// holds several, so a walker that stops at any node of type 0x7f sees the first instance alone.
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;
constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
// A subtype has meaning only beside its type: 0x04 is a vendor node under HARDWARE_DEVICE_PATH but
// a file path under MEDIA_DEVICE_PATH. Check both bytes before casting a node.
constexpr UINT8 HW_VENDOR_DP = 0x04;
constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
constexpr UINT8 MEDIA_CDROM_DP = 0x02;
constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 MEDIA_PROTOCOL_DP = 0x05;
constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
constexpr UINT8 MEDIA_RELATIVE_OFFSET_RANGE_DP = 0x08;
constexpr UINT8 MEDIA_RAM_DISK_DP = 0x09;

// Vendor-defined node (hardware, messaging or media): header and GUID,
// followed by vendor data.
struct [[gnu::packed]] VENDOR_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    // Packing lowers the struct's alignment to 1, so a node may start at any address. The vendor
    // data starts at byte 20 and is Length - 20 bytes long.
    EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

// File-path media node: header followed by a NUL-terminated UCS-2 name.
struct [[gnu::packed]] FILEPATH_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    // The array bound is a placeholder; the real size comes from Length. A one-letter name takes 4
    // + 2 * 2 = 8 bytes with its terminator. Use offsetof rather than sizeof, which already counts
    // one character, and keep reads within Length.
    CHAR16 PathName[1];
};
static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == 4);

// ---------------------------------------------------------------------------
// The 64-bit firmware's tables.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
// The function types below take pointers to these tables before the tables are defined, hence the
// forward declarations.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_BOOT_SERVICES;
struct EFI_RUNTIME_SERVICES;
struct EFI_SYSTEM_TABLE;
// Stays incomplete in this header: the capsule services use it through pointers, so calls can be
// declared without its layout.
struct EFI_CAPSULE_HEADER;
// OpenProtocolInformation returns an array of these in pool memory, which the caller releases with
// FreePool.
struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
    EFI_HANDLE AgentHandle;
    EFI_HANDLE ControllerHandle;
    UINT32 Attributes;
    UINT32 OpenCount;
};

typedef EFI_STATUS(EFIAPI* EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
// The string must end in NUL. A new line needs "\r\n", since '\n' alone moves down without
// returning to the first column.
typedef EFI_STATUS(EFIAPI* EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, CHAR16* String);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_TEST_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, CHAR16* String);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_QUERY_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber,
                                                UINTN* Columns, UINTN* Rows);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_MODE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_ATTRIBUTE)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_CLEAR_SCREEN)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_SET_CURSOR_POSITION)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column,
                                                         UINTN Row);
typedef EFI_STATUS(EFIAPI* EFI_TEXT_ENABLE_CURSOR)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible);

// The firmware fills this table, so member order is binary interface: a swapped pair would call
// the wrong function. The members are plain pointers, so the caller passes the protocol itself as
// This.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_TEXT_RESET Reset;
    EFI_TEXT_STRING OutputString;
    EFI_TEXT_TEST_STRING TestString;
    EFI_TEXT_QUERY_MODE QueryMode;
    EFI_TEXT_SET_MODE SetMode;
    EFI_TEXT_SET_ATTRIBUTE SetAttribute;
    EFI_TEXT_CLEAR_SCREEN ClearScreen;
    EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
    EFI_TEXT_ENABLE_CURSOR EnableCursor;
    // Points to state that the firmware owns and updates; read it, and make changes through the
    // functions above.
    SIMPLE_TEXT_OUTPUT_MODE* Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 0x08);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 0x48);
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 0x50);

typedef EFI_STATUS(EFIAPI* EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
// Does not wait: with no key pending it returns EFI_NOT_READY. To block, pass WaitForKey to
// WaitForEvent first and then read the key.
typedef EFI_STATUS(EFIAPI* EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_INPUT_RESET Reset;
    EFI_INPUT_READ_KEY ReadKeyStroke;
    EFI_EVENT WaitForKey;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 0x10);
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 0x18);

// The firmware calls this function, so an implementation must be declared EFIAPI too, or it reads
// its arguments from the wrong registers.
typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

// Usable until ExitBootServices succeeds; no member may be called after that.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    // Task priority.
    EFI_TPL(EFIAPI* RaiseTPL)(EFI_TPL NewTpl);
    // Takes the value that the matching RaiseTPL returned, so nested raises must be undone in
    // reverse order.
    VOID(EFIAPI* RestoreTPL)(EFI_TPL OldTpl);
    // Memory.
    EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                      EFI_PHYSICAL_ADDRESS* Memory);
    EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
    // MemoryMapSize is in bytes, holding the buffer's size on entry and the map's on return.
    // Allocating the buffer can itself add descriptors, so leave room for some beyond the size
    // first reported. Step through the result by the returned DescriptorSize.
    EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                     UINTN* DescriptorSize, UINT32* DescriptorVersion);
    EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
    // For AllocatePool memory alone; pages from AllocatePages go back through FreePages with their
    // page count.
    EFI_STATUS(EFIAPI* FreePool)(VOID* Buffer);
    // Events and timers.
    EFI_STATUS(EFIAPI* CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    VOID* NotifyContext, EFI_EVENT* Event);
    // TriggerTime counts units of 100 ns: one millisecond is 10,000 and one second 10,000,000.
    EFI_STATUS(EFIAPI* SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
    EFI_STATUS(EFIAPI* WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
    EFI_STATUS(EFIAPI* SignalEvent)(EFI_EVENT Event);
    EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT Event);
    EFI_STATUS(EFIAPI* CheckEvent)(EFI_EVENT Event);
    // Protocol handlers.
    EFI_STATUS(EFIAPI* InstallProtocolInterface)(EFI_HANDLE* Handle, EFI_GUID* Protocol,
                                                 EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
    EFI_STATUS(EFIAPI* ReinstallProtocolInterface)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID* OldInterface,
                                                   VOID* NewInterface);
    EFI_STATUS(EFIAPI* UninstallProtocolInterface)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID* Interface);
    EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface);
    // Holds the slot between HandleProtocol at 0x98 and RegisterProtocolNotify at 0xa8. Without it
    // each later member would move down by 8 bytes.
    VOID* Reserved;
    EFI_STATUS(EFIAPI* RegisterProtocolNotify)(EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration);
    // BufferSize is in bytes, not handles: 64 returned bytes mean 8 handles here, but 16 under
    // 32-bit firmware, whose handles take 4 bytes.
    EFI_STATUS(EFIAPI* LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey,
                                     UINTN* BufferSize, EFI_HANDLE* Buffer);
    // DevicePath is changed by the call: on success it points at the part of the path that the
    // found device did not match. Pass a copy of the pointer if the start is still needed.
    EFI_STATUS(EFIAPI* LocateDevicePath)(EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                         EFI_HANDLE* Device);
    // The firmware stores the Table pointer and does not copy the data, so the memory must outlive
    // its readers. A null Table removes the entry for that GUID.
    EFI_STATUS(EFIAPI* InstallConfigurationTable)(EFI_GUID* Guid, VOID* Table);
    // Images.
    EFI_STATUS(EFIAPI* LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                  EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* SourceBuffer, UINTN SourceSize,
                                  EFI_HANDLE* ImageHandle);
    EFI_STATUS(EFIAPI* StartImage)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
    EFI_STATUS(EFIAPI* Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                             CHAR16* ExitData);
    EFI_STATUS(EFIAPI* UnloadImage)(EFI_HANDLE ImageHandle);
    // MapKey must come from the latest GetMemoryMap. Any allocation in between makes it stale and
    // the call fails; then fetch the map again and retry, without using other boot services than
    // the memory ones.
    EFI_STATUS(EFIAPI* ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);
    // Miscellaneous.
    EFI_STATUS(EFIAPI* GetNextMonotonicCount)(UINT64* Count);
    EFI_STATUS(EFIAPI* Stall)(UINTN Microseconds);
    // Timeout is in seconds, unlike Stall's microseconds, and 0 turns the watchdog off.
    EFI_STATUS(EFIAPI* SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                         CHAR16* WatchdogData);
    // Driver support.
    EFI_STATUS(EFIAPI* ConnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                          EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive);
    EFI_STATUS(EFIAPI* DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                             EFI_HANDLE ChildHandle);
    // Open and close protocol.
    EFI_STATUS(EFIAPI* OpenProtocol)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface,
                                     EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
    EFI_STATUS(EFIAPI* CloseProtocol)(EFI_HANDLE Handle, EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                      EFI_HANDLE ControllerHandle);
    EFI_STATUS(EFIAPI* OpenProtocolInformation)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                                EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer,
                                                UINTN* EntryCount);
    // Library.
    EFI_STATUS(EFIAPI* ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer,
                                           UINTN* ProtocolBufferCount);
    // Unlike LocateHandle, this allocates the buffer itself and returns a count of handles; the
    // caller frees the buffer with FreePool.
    EFI_STATUS(EFIAPI* LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol,
                                           VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer);
    EFI_STATUS(EFIAPI* LocateProtocol)(EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
    // The variable arguments are pairs of GUID pointer and interface pointer, ended by a null
    // pointer. Write the end as a pointer: a bare 0 is passed as an int, whose upper half is not
    // guaranteed to be zero.
    EFI_STATUS(EFIAPI* InstallMultipleProtocolInterfaces)(EFI_HANDLE* Handle, ...);
    EFI_STATUS(EFIAPI* UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);
    // CRC.
    EFI_STATUS(EFIAPI* CalculateCrc32)(VOID* Data, UINTN DataSize, UINT32* Crc32);
    // Memory utilities.
    VOID(EFIAPI* CopyMem)(VOID* Destination, VOID* Source, UINTN Length);
    // Size comes before Value, the reverse of memset. Swapping them compiles silently, because
    // both are integers.
    VOID(EFIAPI* SetMem)(VOID* Buffer, UINTN Size, UINT8 Value);
    EFI_STATUS(EFIAPI* CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                      const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event);
};
// Each member after the 0x18-byte header is one 8-byte pointer, so a member's offset is 0x18 + 8 *
// index. AllocatePages has index 2, hence 0x28 in the next line.
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 0x18);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x28);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 0x30);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 0x38);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x40);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 0x48);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 0x50);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 0x58);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 0x60);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 0x70);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 0xb0);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 0xb8);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0xc0);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 0xc8);
static_assert(offsetof(EFI_BOOT_SERVICES, Exit) == 0xd8);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 0xe8);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 0xf8);
static_assert(offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer) == 0x100);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 0x110);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 0x118);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 0x138);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 0x158);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 0x160);
static_assert(offsetof(EFI_BOOT_SERVICES, SetMem) == 0x168);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0x170);
// (0x178 - 0x18) / 8 gives 44 slots, the same number that the 32-bit table's size gives with
// 4-byte members. A member missing from either table shows up here.
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);

// Unlike the boot services, these stay callable after ExitBootServices, as long as their
// EfiRuntimeServices memory is kept and mapped.
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;
    // Time.
    EFI_STATUS(EFIAPI* GetTime)(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities);
    EFI_STATUS(EFIAPI* SetTime)(EFI_TIME* Time);
    EFI_STATUS(EFIAPI* GetWakeupTime)(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time);
    EFI_STATUS(EFIAPI* SetWakeupTime)(BOOLEAN Enable, EFI_TIME* Time);
    // Virtual memory.
    EFI_STATUS(EFIAPI* SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                             UINT32 DescriptorVersion, EFI_MEMORY_DESCRIPTOR* VirtualMap);
    // Meant for handlers of the virtual address change event, while SetVirtualAddressMap is in
    // progress; it rewrites the pointer in place.
    EFI_STATUS(EFIAPI* ConvertPointer)(UINTN DebugDisposition, VOID** Address);
    // Variables.
    EFI_STATUS(EFIAPI* GetVariable)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                    UINTN* DataSize, VOID* Data);
    // Start with an empty name, then pass each returned name and GUID back unchanged to get the
    // next one, until EFI_NOT_FOUND. The size is in bytes and is overwritten, so reset it to the
    // buffer's size before each call.
    EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* VariableNameSize, CHAR16* VariableName,
                                            EFI_GUID* VendorGuid);
    // A DataSize of 0 without the append attribute deletes the variable.
    EFI_STATUS(EFIAPI* SetVariable)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                    UINTN DataSize, VOID* Data);
    // Miscellaneous.
    EFI_STATUS(EFIAPI* GetNextHighMonotonicCount)(UINT32* HighCount);
    // Has no status to return, because a successful reset does not come back to the caller.
    VOID(EFIAPI* ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID* ResetData);
    // Capsules.
    EFI_STATUS(EFIAPI* UpdateCapsule)(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount,
                                      EFI_PHYSICAL_ADDRESS ScatterGatherList);
    EFI_STATUS(EFIAPI* QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount,
                                                 UINT64* MaximumCapsuleSize, EFI_RESET_TYPE* ResetType);
    // Variable information.
    EFI_STATUS(EFIAPI* QueryVariableInfo)(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                          UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 0x18);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 0x38);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x58);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 0x68);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 0x80);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x88);

struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    // The GUID alone says what this points to; no length is stored, so the size must come from the
    // table itself.
    VOID* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16* FirmwareVendor;
    // Four bytes of padding follow, taking ConsoleInHandle to 0x28. The 32-bit table has no such
    // gap.
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
    EFI_RUNTIME_SERVICES* RuntimeServices;
    // The console pointers above and this one are void once ExitBootServices succeeds;
    // RuntimeServices and the configuration tables remain.
    EFI_BOOT_SERVICES* BootServices;
    // The length of the ConfigurationTable array, which has no end marker, so a search by GUID
    // must stop at this count.
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 0x18);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 0x20);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 0x30);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE, StdErr) == 0x50);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x58);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x68);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x78);

typedef EFI_STATUS(EFIAPI* EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);

struct EFI_LOADED_IMAGE_PROTOCOL {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE* SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL* FilePath;
    VOID* Reserved;
    // In bytes, not characters: 20 means 10 CHAR16. The options need not end in NUL, so this size
    // must bound the reading.
    UINT32 LoadOptionsSize;
    VOID* LoadOptions;
    VOID* ImageBase;
    UINT64 ImageSize;
    // This and ImageDataType are 4 bytes each and fill 0x50 to 0x57, leaving Unload at 0x58
    // without padding.
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_IMAGE_UNLOAD Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 0x08);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x18);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 0x20);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 0x30);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 0x38);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 0x48);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 0x50);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x58);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 0x60);

constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

// ---------------------------------------------------------------------------
// The 32-bit firmware's tables.  Pointers, handles, UINTN and function
// members are UINT32; UINT64 members stay 8-byte aligned.
typedef UINT32 EFI_STATUS_32;

// The members are addresses, not callable pointers. Widen one without sign extension: 0x80001000
// must become 0x0000000080001000, not 0xffffffff80001000.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_32 {
    UINT32 Reset;
    UINT32 OutputString;
    UINT32 TestString;
    UINT32 QueryMode;
    UINT32 SetMode;
    UINT32 SetAttribute;
    UINT32 ClearScreen;
    UINT32 SetCursorPosition;
    UINT32 EnableCursor;
    UINT32 Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_32, OutputString) == 0x04);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_32, Mode) == 0x24);
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_32) == 0x28);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL_32 {
    UINT32 Reset;
    UINT32 ReadKeyStroke;
    UINT32 WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_32) == 0x0c);

// Keeps the 64-bit table's order with members half as wide, so an offset follows from the other
// layout: ExitBootServices at 0xe8 becomes 0x18 + (0xe8 - 0x18) / 2 = 0x80. A service added to one
// table must be added to the other at the same place.
struct EFI_BOOT_SERVICES_32 {
    EFI_TABLE_HEADER Hdr;
    UINT32 RaiseTPL;
    UINT32 RestoreTPL;
    UINT32 AllocatePages;
    UINT32 FreePages;
    UINT32 GetMemoryMap;
    UINT32 AllocatePool;
    UINT32 FreePool;
    UINT32 CreateEvent;
    UINT32 SetTimer;
    UINT32 WaitForEvent;
    UINT32 SignalEvent;
    UINT32 CloseEvent;
    UINT32 CheckEvent;
    UINT32 InstallProtocolInterface;
    UINT32 ReinstallProtocolInterface;
    UINT32 UninstallProtocolInterface;
    UINT32 HandleProtocol;
    // The unused slot takes 4 bytes here, at 0x5c, and keeps LocateHandle and what follows in
    // step.
    UINT32 Reserved;
    UINT32 RegisterProtocolNotify;
    UINT32 LocateHandle;
    UINT32 LocateDevicePath;
    UINT32 InstallConfigurationTable;
    UINT32 LoadImage;
    UINT32 StartImage;
    UINT32 Exit;
    UINT32 UnloadImage;
    UINT32 ExitBootServices;
    UINT32 GetNextMonotonicCount;
    UINT32 Stall;
    UINT32 SetWatchdogTimer;
    UINT32 ConnectController;
    UINT32 DisconnectController;
    UINT32 OpenProtocol;
    UINT32 CloseProtocol;
    UINT32 OpenProtocolInformation;
    UINT32 ProtocolsPerHandle;
    UINT32 LocateHandleBuffer;
    UINT32 LocateProtocol;
    UINT32 InstallMultipleProtocolInterfaces;
    UINT32 UninstallMultipleProtocolInterfaces;
    UINT32 CalculateCrc32;
    UINT32 CopyMem;
    UINT32 SetMem;
    UINT32 CreateEventEx;
};
static_assert(offsetof(EFI_BOOT_SERVICES_32, RaiseTPL) == 0x18);
static_assert(offsetof(EFI_BOOT_SERVICES_32, AllocatePages) == 0x20);
static_assert(offsetof(EFI_BOOT_SERVICES_32, FreePages) == 0x24);
static_assert(offsetof(EFI_BOOT_SERVICES_32, GetMemoryMap) == 0x28);
static_assert(offsetof(EFI_BOOT_SERVICES_32, AllocatePool) == 0x2c);
static_assert(offsetof(EFI_BOOT_SERVICES_32, FreePool) == 0x30);
static_assert(offsetof(EFI_BOOT_SERVICES_32, HandleProtocol) == 0x58);
static_assert(offsetof(EFI_BOOT_SERVICES_32, InstallConfigurationTable) == 0x6c);
static_assert(offsetof(EFI_BOOT_SERVICES_32, Exit) == 0x78);
static_assert(offsetof(EFI_BOOT_SERVICES_32, ExitBootServices) == 0x80);
static_assert(offsetof(EFI_BOOT_SERVICES_32, LocateHandleBuffer) == 0xa8);
static_assert(offsetof(EFI_BOOT_SERVICES_32, LocateProtocol) == 0xac);
static_assert(offsetof(EFI_BOOT_SERVICES_32, CreateEventEx) == 0xc4);
static_assert(sizeof(EFI_BOOT_SERVICES_32) == 0xc8);

// Fourteen 4-byte members after the header: 24 + 14 * 4 = 80 = 0x50.
struct EFI_RUNTIME_SERVICES_32 {
    EFI_TABLE_HEADER Hdr;
    UINT32 GetTime;
    UINT32 SetTime;
    UINT32 GetWakeupTime;
    UINT32 SetWakeupTime;
    UINT32 SetVirtualAddressMap;
    UINT32 ConvertPointer;
    UINT32 GetVariable;
    UINT32 GetNextVariableName;
    UINT32 SetVariable;
    UINT32 GetNextHighMonotonicCount;
    UINT32 ResetSystem;
    UINT32 UpdateCapsule;
    UINT32 QueryCapsuleCapabilities;
    UINT32 QueryVariableInfo;
};
static_assert(offsetof(EFI_RUNTIME_SERVICES_32, GetVariable) == 0x30);
static_assert(offsetof(EFI_RUNTIME_SERVICES_32, SetVariable) == 0x38);
static_assert(sizeof(EFI_RUNTIME_SERVICES_32) == 0x50);

struct EFI_CONFIGURATION_TABLE_32 {
    EFI_GUID VendorGuid;
    // Four bytes wide, so entries are 20 bytes apart rather than 24. Stepping through a 32-bit
    // firmware's array with the 64-bit type would go wrong from the second entry on.
    UINT32 VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE_32) == 20);

struct EFI_SYSTEM_TABLE_32 {
    // The header, signature included, is the same in both layouts, so a matching signature does
    // not tell which one a table has. Code must know the firmware's width before it picks a type.
    EFI_TABLE_HEADER Hdr;
    UINT32 FirmwareVendor;
    UINT32 FirmwareRevision;
    UINT32 ConsoleInHandle;
    UINT32 ConIn;
    UINT32 ConsoleOutHandle;
    UINT32 ConOut;
    UINT32 StandardErrorHandle;
    UINT32 StdErr;
    UINT32 RuntimeServices;
    UINT32 BootServices;
    UINT32 NumberOfTableEntries;
    UINT32 ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE_32, FirmwareVendor) == 0x18);
static_assert(offsetof(EFI_SYSTEM_TABLE_32, ConIn) == 0x24);
static_assert(offsetof(EFI_SYSTEM_TABLE_32, ConOut) == 0x2c);
static_assert(offsetof(EFI_SYSTEM_TABLE_32, RuntimeServices) == 0x38);
static_assert(offsetof(EFI_SYSTEM_TABLE_32, BootServices) == 0x3c);
static_assert(offsetof(EFI_SYSTEM_TABLE_32, NumberOfTableEntries) == 0x40);
static_assert(offsetof(EFI_SYSTEM_TABLE_32, ConfigurationTable) == 0x44);
static_assert(sizeof(EFI_SYSTEM_TABLE_32) == 0x48);

struct EFI_LOADED_IMAGE_PROTOCOL_32 {
    UINT32 Revision;
    UINT32 ParentHandle;
    UINT32 SystemTable;
    UINT32 DeviceHandle;
    UINT32 FilePath;
    UINT32 Reserved;
    UINT32 LoadOptionsSize;
    UINT32 LoadOptions;
    UINT32 ImageBase;
    // Needs 8-byte alignment, so 4 bytes of padding follow ImageBase at 0x20 and this starts at
    // 0x28 rather than 0x24. Halving the 64-bit offsets therefore does not work for this struct.
    UINT64 ImageSize;
    UINT32 ImageCodeType;
    UINT32 ImageDataType;
    // Ends at 0x3c; the 8-byte alignment that ImageSize gives the struct pads it to the 0x40
    // asserted below.
    UINT32 Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, DeviceHandle) == 0x0c);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, FilePath) == 0x10);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, LoadOptionsSize) == 0x18);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, LoadOptions) == 0x1c);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, ImageBase) == 0x20);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, ImageSize) == 0x28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, ImageCodeType) == 0x30);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL_32, Unload) == 0x38);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL_32) == 0x40);

// ---------------------------------------------------------------------------
// GUIDs of the tables and protocols that several parts of the stub use.
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// These constants are const, whereas most service prototypes above take a plain EFI_GUID*, so a
// caller needs a cast or a local copy.
constexpr EFI_GUID EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID = {
    0xbc62157e, 0x3e33, 0x4fec, {0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf}};
constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};
constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID = {
    0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = {
    0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Not a protocol: it names the kind of information asked of an open file. It differs from
// EFI_DEVICE_PATH_PROTOCOL_GUID in the last digit of Data1 alone.
constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
// The vendor GUID to pass to GetVariable for the variables that UEFI itself defines, such as
// SecureBoot.
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// Firmware may publish this and ACPI_TABLE_GUID together. Look for this one first, since the older
// root pointer carries no 64-bit table address.
constexpr EFI_GUID EFI_ACPI_20_TABLE_GUID = {
    0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr EFI_GUID ACPI_TABLE_GUID = {
    0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID SMBIOS_TABLE_GUID = {
    0xeb9d2d31, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
// Marks the SMBIOS entry point with a 64-bit table address; its structure differs from the one
// under SMBIOS_TABLE_GUID, so the GUID found decides how to parse it.
constexpr EFI_GUID SMBIOS3_TABLE_GUID = {
    0xf2fd1544, 0x9794, 0x4a2c, {0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94}};
constexpr EFI_GUID EFI_DXE_SERVICES_TABLE_GUID = {
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
