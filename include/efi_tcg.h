// Measured-boot definitions: the TCG2 protocol (the TCG EFI
// protocol standard), the UEFI confidential-computing measurement protocol,
// their event header, the entries of the firmware's event logs and the
// final-events tables.  As in efi.h, each protocol exists in the 64-bit
// firmware's layout and, with the suffix _32, in the 32-bit firmware's
// layout (function members are UINT32).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

// ---------------------------------------------------------------------------
// GUIDs.
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};

// Event-log formats of GetEventLog.
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

// Event types.
constexpr uint32_t EV_NO_ACTION = 3;
constexpr uint32_t EV_EVENT_TAG = 6;

// ---------------------------------------------------------------------------
// The event handed to HashLogExtendEvent (EFI_TCG2_EVENT; EFI_CC_EVENT has
// the same layout with MrIndex in place of PCRIndex).  Packed.
struct [[gnu::packed]] EFI_TCG2_EVENT_HEADER {
    UINT32 HeaderSize;  // 14
    UINT16 HeaderVersion;  // 1
    UINT32 PCRIndex;
    UINT32 EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

struct [[gnu::packed]] EFI_TCG2_EVENT {
    UINT32 Size;  // of the whole event
    EFI_TCG2_EVENT_HEADER Header;
    UINT8 Event[];
};
static_assert(sizeof(EFI_TCG2_EVENT) == 18);

// The data of an EV_EVENT_TAG event.
struct [[gnu::packed]] EFI_TCG2_TAGGED_EVENT {
    UINT32 EventId;
    UINT32 EventDataSize;
    UINT8 EventData[];
};
static_assert(sizeof(EFI_TCG2_TAGGED_EVENT) == 8);

// ---------------------------------------------------------------------------
// TCG2 protocol.
struct EFI_TCG2_PROTOCOL {
    EFI_STATUS(EFIAPI* GetCapability)(EFI_TCG2_PROTOCOL* This, void* ProtocolCapability);
    EFI_STATUS(EFIAPI* GetEventLog)(EFI_TCG2_PROTOCOL* This, UINT32 EventLogFormat,
                                    EFI_PHYSICAL_ADDRESS* EventLogLocation, EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                    BOOLEAN* EventLogTruncated);
    EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_TCG2_PROTOCOL* This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                           UINT64 DataToHashLen, EFI_TCG2_EVENT* EfiTcgEvent);
    void* SubmitCommand;
    void* GetActivePcrBanks;
    void* SetActivePcrBanks;
    void* GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 0x10);

struct EFI_TCG2_PROTOCOL_32 {
    UINT32 GetCapability;
    UINT32 GetEventLog;
    UINT32 HashLogExtendEvent;
    UINT32 SubmitCommand;
    UINT32 GetActivePcrBanks;
    UINT32 SetActivePcrBanks;
    UINT32 GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_PROTOCOL_32, HashLogExtendEvent) == 0x08);

// ---------------------------------------------------------------------------
// Confidential-computing measurement protocol.  Its measurement registers
// are numbered by the platform; MapPcrToMrIndex gives the register that
// stands for a TPM PCR.
struct EFI_CC_MEASUREMENT_PROTOCOL {
    EFI_STATUS(EFIAPI* GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL* This, void* ProtocolCapability);
    EFI_STATUS(EFIAPI* GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL* This, UINT32 EventLogFormat,
                                    EFI_PHYSICAL_ADDRESS* EventLogLocation, EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                    BOOLEAN* EventLogTruncated);
    EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL* This, UINT64 Flags,
                                           EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                           EFI_TCG2_EVENT* CcEvent);
    EFI_STATUS(EFIAPI* MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL* This, UINT32 PcrIndex, UINT32* MrIndex);
};
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 0x18);

struct EFI_CC_MEASUREMENT_PROTOCOL_32 {
    UINT32 GetCapability;
    UINT32 GetEventLog;
    UINT32 HashLogExtendEvent;
    UINT32 MapPcrToMrIndex;
};
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL_32, MapPcrToMrIndex) == 0x0c);

// ---------------------------------------------------------------------------
// Event-log entries (byte offsets; entries are packed and unaligned).
//
// TCG 1.2 entry (TCG_PCR_EVENT): u32 PCRIndex, u32 EventType, 20-byte
// SHA-1 digest, u32 EventSize, event data.
constexpr uint32_t tcg12_entry_event_size = 28;
constexpr uint32_t tcg12_entry_header_bytes = 32;
// Crypto-agile entry (TCG_PCR_EVENT2): u32 PCRIndex, u32 EventType, u32
// digest count, per digest {u16 algorithm, digest}, u32 EventSize, data.
constexpr uint32_t agile_entry_digest_count = 8;
constexpr uint32_t agile_entry_digests = 12;
// The header event that opens a crypto-agile log, in TCG 1.2 entry form:
// its data (TCG_EfiSpecIDEventStruct) starts with a 16-byte signature,
// numberOfAlgorithms sits at log offset 56 and the {u16 algorithmId,
// u16 digestSize} pairs start at log offset 60.
constexpr uint32_t spec_id_signature = 32;
constexpr uint32_t spec_id_algorithm_count = 56;
constexpr uint32_t spec_id_algorithms = 60;

// The final-events tables (EFI_TCG2_FINAL_EVENTS_TABLE and its
// confidential-computing twin): u64 Version, u64 NumberOfEvents, then
// crypto-agile entries.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
    UINT64 Version;
    UINT64 NumberOfEvents;
    UINT8 Event[];
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);
