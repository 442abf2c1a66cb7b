// SCSI request blocks, command descriptor blocks, sense and inquiry data,
// SCSI pass-through, storage property queries and the storage, disk and
// mount-manager device-control codes, with Windows names and layouts.
//
// Device-control codes use CTL_CODE and the FILE_DEVICE_* values of io.h.
// Records that cross the user/kernel boundary carry static_asserts for both
// widths of this build. SFFDISK records live in nt/ext (both builds share them).
#pragma once

#include "io.h"

// ---------------------------------------------------------------------------
// SCSI request block

#define SCSI_MAXIMUM_LOGICAL_UNITS 8
// Exclusive limits: target numbers run from 0 to 127, and bus numbers from 0 to 7.
#define SCSI_MAXIMUM_TARGETS_PER_BUS 128
#define SCSI_MAXIMUM_BUSES 8

// One request to a SCSI port driver and, once completed, its answer. The sender fills addressing,
// flags, buffers and the command; the lower driver writes the status fields, the transferred
// length and the sense buffer back into the same block, which therefore has to stay allocated
// until completion.
typedef struct _SCSI_REQUEST_BLOCK {
    // Size of this block, SCSI_REQUEST_BLOCK_SIZE, by which a receiver recognises the layout.
    USHORT Length;
    UCHAR Function;
    // Outcome of the request at the port level; read it through SRB_STATUS because the top two
    // bits are flags. ScsiStatus below is the device's own status byte and means something only if
    // the command reached the device.
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    // One of the SRB_*_TAG_REQUEST values, honoured only with SRB_FLAGS_QUEUE_ACTION_ENABLE set.
    UCHAR QueueAction;
    // Number of bytes of Cdb that form the command, 6, 10, 12 or 16 for the command forms below;
    // the array itself stays 16 bytes.
    UCHAR CdbLength;
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    // Bytes to transfer on the way in and bytes really moved on completion, so a retry has to set
    // it again after a short transfer.
    ULONG DataTransferLength;
    // In seconds.
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    // Normally the IRP that carries this block, letting the completion side get from one to the
    // other.
    PVOID OriginalRequest;
    PVOID SrbExtension;
    // The members share four bytes, and which one applies depends on the function and on who holds
    // the block, so writing one destroys the others.
    union {
        ULONG InternalStatus;
        ULONG QueueSortKey;
        ULONG LinkTimeoutValue;
    };
#if defined(_WIN64)
    // Makes the padding explicit so that Cdb lands at 72: the union ends at 68 and these four
    // bytes fill the gap. Without it Cdb would move to 68 while the total still rounded up to 88,
    // which is why its offset is checked as well as the size.
    ULONG Reserved;
#endif
    UCHAR Cdb[16];
} SCSI_REQUEST_BLOCK, *PSCSI_REQUEST_BLOCK;

#define SCSI_REQUEST_BLOCK_SIZE sizeof(SCSI_REQUEST_BLOCK)

// Three groups of four bytes precede SrbFlags, and three ULONGs then lead to the first pointer at
// 24. Both widths agree up to here and differ only from the pointers on.
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbFlags) == 12, "SRB layout");
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataBuffer) == 24, "SRB layout");
#if defined(_WIN64)
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 88, "SRB layout (64-bit)");
static_assert(offsetof(SCSI_REQUEST_BLOCK, OriginalRequest) == 48, "SRB layout (64-bit)");
static_assert(offsetof(SCSI_REQUEST_BLOCK, Cdb) == 72, "SRB layout (64-bit)");
#else
// Five 4-byte pointers from 24 and the 4-byte union end at 48, where the 16 command bytes bring
// the size to 64.
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 64, "SRB layout (32-bit)");
static_assert(offsetof(SCSI_REQUEST_BLOCK, OriginalRequest) == 36, "SRB layout (32-bit)");
static_assert(offsetof(SCSI_REQUEST_BLOCK, Cdb) == 48, "SRB layout (32-bit)");
#endif

// Values for Function. This is the one that sends the command in Cdb; the others ask the port
// driver for a service such as a reset, flush or queue lock.
#define SRB_FUNCTION_EXECUTE_SCSI 0x00
#define SRB_FUNCTION_CLAIM_DEVICE 0x01
#define SRB_FUNCTION_IO_CONTROL 0x02
#define SRB_FUNCTION_RECEIVE_EVENT 0x03
#define SRB_FUNCTION_RELEASE_QUEUE 0x04
#define SRB_FUNCTION_ATTACH_DEVICE 0x05
#define SRB_FUNCTION_RELEASE_DEVICE 0x06
#define SRB_FUNCTION_SHUTDOWN 0x07
#define SRB_FUNCTION_FLUSH 0x08
#define SRB_FUNCTION_ABORT_COMMAND 0x10
#define SRB_FUNCTION_RELEASE_RECOVERY 0x11
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_RESET_DEVICE 0x13
#define SRB_FUNCTION_TERMINATE_IO 0x14
#define SRB_FUNCTION_FLUSH_QUEUE 0x15
#define SRB_FUNCTION_REMOVE_DEVICE 0x16
#define SRB_FUNCTION_WMI 0x17
#define SRB_FUNCTION_LOCK_QUEUE 0x18
#define SRB_FUNCTION_UNLOCK_QUEUE 0x19
#define SRB_FUNCTION_RESET_LOGICAL_UNIT 0x20
#define SRB_FUNCTION_SET_LINK_TIMEOUT 0x21
#define SRB_FUNCTION_LINK_TIMEOUT_OCCURRED 0x22
#define SRB_FUNCTION_LINK_TIMEOUT_COMPLETE 0x23
#define SRB_FUNCTION_POWER 0x24
#define SRB_FUNCTION_PNP 0x25

// Result codes occupy the low six bits of SrbStatus. A block still in progress reads 0, so zero is
// not success.
#define SRB_STATUS_PENDING 0x00
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ABORT_FAILED 0x03
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_BUSY 0x05
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_INVALID_PATH_ID 0x07
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_TIMEOUT 0x09
#define SRB_STATUS_SELECTION_TIMEOUT 0x0A
#define SRB_STATUS_COMMAND_TIMEOUT 0x0B
#define SRB_STATUS_MESSAGE_REJECTED 0x0D
#define SRB_STATUS_BUS_RESET 0x0E
#define SRB_STATUS_PARITY_ERROR 0x0F
#define SRB_STATUS_REQUEST_SENSE_FAILED 0x10
#define SRB_STATUS_NO_HBA 0x11
#define SRB_STATUS_DATA_OVERRUN 0x12
#define SRB_STATUS_UNEXPECTED_BUS_FREE 0x13
#define SRB_STATUS_PHASE_SEQUENCE_FAILURE 0x14
#define SRB_STATUS_BAD_SRB_BLOCK_LENGTH 0x15
#define SRB_STATUS_REQUEST_FLUSHED 0x16
#define SRB_STATUS_INVALID_LUN 0x20
#define SRB_STATUS_INVALID_TARGET_ID 0x21
#define SRB_STATUS_BAD_FUNCTION 0x22
#define SRB_STATUS_ERROR_RECOVERY 0x23
#define SRB_STATUS_NOT_POWERED 0x24
#define SRB_STATUS_LINK_DOWN 0x25
#define SRB_STATUS_INTERNAL_ERROR 0x30
// This and the next are flags added to a result code. A frozen queue stays stopped until it is
// released, so an error path that ignores this flag can stall later requests to the unit.
#define SRB_STATUS_QUEUE_FROZEN 0x40
// Set when the sense buffer was filled in along with the failure; without it, the buffer's
// contents must not be interpreted.
#define SRB_STATUS_AUTOSENSE_VALID 0x80
// Strips both flags before a comparison: 0xC4, an error with valid sense and a frozen queue,
// becomes 0x04, SRB_STATUS_ERROR. Comparing the raw byte with SRB_STATUS_ERROR would miss it.
#define SRB_STATUS(status) ((status) & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN))

#define SRB_FLAGS_QUEUE_ACTION_ENABLE 0x00000002
#define SRB_FLAGS_DISABLE_DISCONNECT 0x00000004
#define SRB_FLAGS_DISABLE_SYNCH_TRANSFER 0x00000008
#define SRB_FLAGS_BYPASS_FROZEN_QUEUE 0x00000010
#define SRB_FLAGS_DISABLE_AUTOSENSE 0x00000020
// Direction is seen from the host: in is a read from the device.
#define SRB_FLAGS_DATA_IN 0x00000040
#define SRB_FLAGS_DATA_OUT 0x00000080
// Zero is the absence of both direction bits, so it cannot be tested with &. Compare (flags &
// SRB_FLAGS_UNSPECIFIED_DIRECTION) with 0 instead.
#define SRB_FLAGS_NO_DATA_TRANSFER 0x00000000
#define SRB_FLAGS_UNSPECIFIED_DIRECTION (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)
#define SRB_FLAGS_NO_QUEUE_FREEZE 0x00000100
#define SRB_FLAGS_ADAPTER_CACHE_ENABLE 0x00000200
#define SRB_FLAGS_FREE_SENSE_BUFFER 0x00000400
#define SRB_FLAGS_IS_ACTIVE 0x00010000
#define SRB_FLAGS_ALLOCATED_FROM_ZONE 0x00020000
#define SRB_FLAGS_SGLIST_FROM_POOL 0x00040000
#define SRB_FLAGS_BYPASS_LOCKED_QUEUE 0x00080000
#define SRB_FLAGS_NO_KEEP_AWAKE 0x00100000
#define SRB_FLAGS_PORT_DRIVER_ALLOCSENSE 0x00200000
#define SRB_FLAGS_PORT_DRIVER_SENSEHASPORT 0x00400000
#define SRB_FLAGS_DONT_START_NEXT_PACKET 0x00800000
// This and the next set aside four bits each, for the port driver and the class driver.
#define SRB_FLAGS_PORT_DRIVER_RESERVED 0x0F000000
#define SRB_FLAGS_CLASS_DRIVER_RESERVED 0xF0000000

#define SRB_SIMPLE_TAG_REQUEST 0x20
#define SRB_HEAD_OF_QUEUE_TAG_REQUEST 0x21
#define SRB_ORDERED_QUEUE_TAG_REQUEST 0x22

// SCSI status byte
#define SCSISTAT_GOOD 0x00
// The device has sense data explaining the result. It is not always a failure: a recovered error
// or a unit attention after a media change arrives the same way.
#define SCSISTAT_CHECK_CONDITION 0x02
#define SCSISTAT_CONDITION_MET 0x04
#define SCSISTAT_BUSY 0x08
#define SCSISTAT_INTERMEDIATE 0x10
#define SCSISTAT_INTERMEDIATE_COND_MET 0x14
#define SCSISTAT_RESERVATION_CONFLICT 0x18
#define SCSISTAT_COMMAND_TERMINATED 0x22
#define SCSISTAT_QUEUE_FULL 0x28

// ---------------------------------------------------------------------------
// Operation codes

#define SCSIOP_TEST_UNIT_READY 0x00
// The top three bits of an operation code give the command's length: 0x12 is group 0 with 6 bytes,
// 0x28 group 1 with 10, 0x88 group 4 with 16 and 0xA8 group 5 with 12. The length set in the
// request has to agree.
#define SCSIOP_REZERO_UNIT 0x01
#define SCSIOP_REQUEST_SENSE 0x03
#define SCSIOP_FORMAT_UNIT 0x04
#define SCSIOP_READ_BLOCK_LIMITS 0x05
#define SCSIOP_REASSIGN_BLOCKS 0x07
#define SCSIOP_READ6 0x08
#define SCSIOP_WRITE6 0x0A
#define SCSIOP_SEEK6 0x0B
#define SCSIOP_INQUIRY 0x12
#define SCSIOP_VERIFY6 0x13
#define SCSIOP_MODE_SELECT 0x15
#define SCSIOP_RESERVE_UNIT 0x16
#define SCSIOP_RELEASE_UNIT 0x17
#define SCSIOP_COPY 0x18
#define SCSIOP_ERASE 0x19
#define SCSIOP_MODE_SENSE 0x1A
#define SCSIOP_START_STOP_UNIT 0x1B
#define SCSIOP_RECEIVE_DIAGNOSTIC 0x1C
#define SCSIOP_SEND_DIAGNOSTIC 0x1D
#define SCSIOP_MEDIUM_REMOVAL 0x1E
#define SCSIOP_READ_FORMATTED_CAPACITY 0x23
#define SCSIOP_READ_CAPACITY 0x25
#define SCSIOP_READ 0x28
#define SCSIOP_WRITE 0x2A
#define SCSIOP_SEEK 0x2B
#define SCSIOP_WRITE_VERIFY 0x2E
#define SCSIOP_VERIFY 0x2F
#define SCSIOP_SYNCHRONIZE_CACHE 0x35
#define SCSIOP_READ_DEFECT_DATA 0x37
#define SCSIOP_WRITE_BUFFER 0x3B
#define SCSIOP_READ_BUFFER 0x3C
#define SCSIOP_READ_TOC 0x43
#define SCSIOP_GET_CONFIGURATION 0x46
#define SCSIOP_GET_EVENT_STATUS 0x4A
#define SCSIOP_LOG_SELECT 0x4C
#define SCSIOP_LOG_SENSE 0x4D
#define SCSIOP_MODE_SELECT10 0x55
#define SCSIOP_MODE_SENSE10 0x5A
#define SCSIOP_ATA_PASSTHROUGH16 0x85
#define SCSIOP_READ16 0x88
#define SCSIOP_WRITE16 0x8A
#define SCSIOP_VERIFY16 0x8F
#define SCSIOP_SYNCHRONIZE_CACHE16 0x91
#define SCSIOP_SERVICE_ACTION_IN16 0x9E
// Same number as SCSIOP_SERVICE_ACTION_IN16. The operation code alone does not identify the
// command; the service action in the next byte does, and a switch cannot list both names.
#define SCSIOP_READ_CAPACITY16 0x9E
#define SCSIOP_REPORT_LUNS 0xA0
#define SCSIOP_ATA_PASSTHROUGH12 0xA1
#define SCSIOP_SECURITY_PROTOCOL_IN 0xA2
#define SCSIOP_READ12 0xA8
#define SCSIOP_WRITE12 0xAA
#define SCSIOP_SECURITY_PROTOCOL_OUT 0xB5

// Goes in the ServiceAction bits of byte 1, beside operation code 0x9E.
#define SERVICE_ACTION_READ_CAPACITY16 0x10

#define CDB6GENERIC_LENGTH 6
#define CDB10GENERIC_LENGTH 10
#define CDB12GENERIC_LENGTH 12
#define CDB16GENERIC_LENGTH 16

// Command descriptor blocks. Multi-byte fields are big-endian byte arrays.
typedef union _CDB {
    // The views of this union lie over the same 16 bytes and differ only in how they name them.
    // Bit-fields are listed from the lowest bit up, so Immediate is bit 0 and LogicalUnitNumber
    // bits 5 to 7 of byte 1.
    struct _CDB6GENERIC {
        UCHAR OperationCode;
        UCHAR Immediate : 1;
        UCHAR CommandUniqueBits : 4;
        UCHAR LogicalUnitNumber : 3;
        UCHAR CommandUniqueBytes[3];
        UCHAR Link : 1;
        UCHAR Flag : 1;
        UCHAR Reserved : 4;
        UCHAR VendorUnique : 2;
    } CDB6GENERIC;
    // The block address has only 21 bits. Block 0x012345 is stored as Msb1 = 0x01, Msb0 = 0x23,
    // Lsb = 0x45; an address above 0x1FFFFF needs a longer command.
    struct _CDB6READWRITE {
        UCHAR OperationCode;
        UCHAR LogicalBlockMsb1 : 5;
        UCHAR LogicalUnitNumber : 3;
        UCHAR LogicalBlockMsb0;
        UCHAR LogicalBlockLsb;
        // For the 6-byte read and write, 0 means 256 blocks, unlike the longer forms where 0 moves
        // nothing.
        UCHAR TransferBlocks;
        UCHAR Control;
    } CDB6READWRITE;
    struct _CDB6INQUIRY {
        UCHAR OperationCode;
        UCHAR Reserved1 : 5;
        UCHAR LogicalUnitNumber : 3;
        UCHAR PageCode;
        UCHAR IReserved;
        UCHAR AllocationLength;
        UCHAR Control;
    } CDB6INQUIRY;
    // The same command as CDB6INQUIRY with byte 1 split differently. With EnableVitalProductData
    // set, PageCode picks the vital product data page; with it clear, PageCode must be 0 and
    // standard INQUIRYDATA comes back.
    struct _CDB6INQUIRY3 {
        UCHAR OperationCode;
        UCHAR EnableVitalProductData : 1;
        UCHAR CommandSupportData : 1;
        UCHAR Reserved1 : 6;
        UCHAR PageCode;
        UCHAR Reserved2;
        // A single byte, so one inquiry in this form can ask for at most 255 bytes.
        UCHAR AllocationLength;
        UCHAR Control;
    } CDB6INQUIRY3;
    struct _CDB6VERIFY {
        UCHAR OperationCode;
        UCHAR Fixed : 1;
        UCHAR ByteCompare : 1;
        UCHAR Immediate : 1;
        UCHAR Reserved : 2;
        UCHAR LogicalUnitNumber : 3;
        UCHAR VerificationLength[3];
        UCHAR Control;
    } CDB6VERIFY;
    // Address and count are stored highest byte first. A transfer of 256 blocks at 0x00012345 has
    // address bytes 00 01 23 45, TransferBlocksMsb = 1 and TransferBlocksLsb = 0. The limits are a
    // 32-bit address and 65535 blocks.
    struct _CDB10 {
        UCHAR OperationCode;
        UCHAR RelativeAddress : 1;
        UCHAR Reserved1 : 2;
        // Asks that the data go to or come from the medium and not just the device's cache.
        UCHAR ForceUnitAccess : 1;
        UCHAR DisablePageOut : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR LogicalBlockByte0;
        UCHAR LogicalBlockByte1;
        UCHAR LogicalBlockByte2;
        UCHAR LogicalBlockByte3;
        UCHAR Reserved2;
        UCHAR TransferBlocksMsb;
        UCHAR TransferBlocksLsb;
        UCHAR Control;
    } CDB10;
    // Keeps the 32-bit address of the 10-byte form but widens the count to 32 bits.
    struct _CDB12 {
        UCHAR OperationCode;
        UCHAR RelativeAddress : 1;
        UCHAR Reserved1 : 2;
        UCHAR ForceUnitAccess : 1;
        UCHAR DisablePageOut : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR LogicalBlock[4];
        UCHAR TransferLength[4];
        UCHAR Reserved2;
        UCHAR Control;
    } CDB12;
    // Needed for blocks past the 32-bit address range, which with 512-byte blocks ends at 2 TiB.
    struct _CDB16 {
        UCHAR OperationCode;
        UCHAR Reserved1 : 3;
        UCHAR ForceUnitAccess : 1;
        UCHAR DisablePageOut : 1;
        UCHAR Protection : 3;
        UCHAR LogicalBlock[8];
        UCHAR TransferLength[4];
        UCHAR Reserved2;
        UCHAR Control;
    } CDB16;
    struct _MODE_SENSE {
        UCHAR OperationCode;
        UCHAR Reserved1 : 3;
        // Disables block descriptors. When set, the mode page should follow the header directly;
        // otherwise step over BlockDescriptorLength bytes.
        UCHAR Dbd : 1;
        UCHAR Reserved2 : 4;
        UCHAR PageCode : 6;
        // Two bits selecting current, changeable, default or saved values. The MODE_SENSE_*_VALUES
        // constants are already shifted into the whole byte, so they cannot be assigned to this
        // field as they stand: 0x40 there is 1 here.
        UCHAR Pc : 2;
        UCHAR SubPageCode;
        UCHAR AllocationLength;
        UCHAR Control;
    } MODE_SENSE;
    struct _MODE_SENSE10 {
        UCHAR OperationCode;
        UCHAR Reserved1 : 3;
        UCHAR Dbd : 1;
        // Tells the device that the caller can take the long form of block descriptor, which is
        // larger than MODE_PARAMETER_BLOCK.
        UCHAR LongLBAAccepted : 1;
        UCHAR Reserved2 : 3;
        UCHAR PageCode : 6;
        UCHAR Pc : 2;
        UCHAR SubPageCode;
        UCHAR Reserved3[3];
        UCHAR AllocationLength[2];
        UCHAR Control;
    } MODE_SENSE10;
    struct _MODE_SELECT {
        UCHAR OperationCode;
        // Asks the device to save the pages, so the change outlasts a reset. PFBit below says that
        // the data sent uses the page format.
        UCHAR SPBit : 1;
        UCHAR Reserved1 : 3;
        UCHAR PFBit : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR Reserved2[2];
        UCHAR ParameterListLength;
        UCHAR Control;
    } MODE_SELECT;
    struct _MODE_SELECT10 {
        UCHAR OperationCode;
        UCHAR SPBit : 1;
        UCHAR Reserved1 : 3;
        UCHAR PFBit : 1;
        UCHAR LogicalUnitNumber : 3;
        UCHAR Reserved2[5];
        UCHAR ParameterListLength[2];
        UCHAR Control;
    } MODE_SELECT10;
    // Start and LoadEject act together in byte 4: Start alone (0x01) spins up, both clear (0x00)
    // stops, LoadEject alone (0x02) ejects and both (0x03) load.
    struct _START_STOP {
        UCHAR OperationCode;
        // When set, the device reports status before the motion is finished, so completion of the
        // command does not mean the unit is ready.
        UCHAR Immediate : 1;
        UCHAR Reserved1 : 4;
        UCHAR LogicalUnitNumber : 3;
        UCHAR Reserved2[2];
        UCHAR Start : 1;
        UCHAR LoadEject : 1;
        UCHAR Reserved3 : 6;
        UCHAR Control;
    } START_STOP;
    struct _MEDIA_REMOVAL {
        UCHAR OperationCode;
        UCHAR Reserved1 : 5;
        UCHAR LogicalUnitNumber : 3;
        UCHAR Reserved2[2];
        // 1 locks the medium in the drive and 0 releases it.
        UCHAR Prevent : 1;
        UCHAR Persistant : 1;
        UCHAR Reserved3 : 6;
        UCHAR Control;
    } MEDIA_REMOVAL;
    struct _SYNCHRONIZE_CACHE10 {
        UCHAR OperationCode;
        UCHAR RelAddr : 1;
        UCHAR Immediate : 1;
        UCHAR Reserved : 3;
        UCHAR Lun : 3;
        UCHAR LogicalBlockAddress[4];
        UCHAR Reserved2;
        // A count of 0 means all blocks from the address to the end of the medium; with address 0
        // as well, the entire cache is flushed.
        UCHAR BlockCount[2];
        UCHAR Control;
    } SYNCHRONIZE_CACHE10;
    struct _READ_FORMATTED_CAPACITIES {
        UCHAR OperationCode;
        UCHAR Reserved1 : 5;
        UCHAR Lun : 3;
        UCHAR Reserved2[5];
        UCHAR AllocationLength[2];
        UCHAR Control;
    } READ_FORMATTED_CAPACITIES;
    struct _READ_CAPACITY16 {
        UCHAR OperationCode;
        // Has to be SERVICE_ACTION_READ_CAPACITY16, because the operation code is shared with
        // other service actions.
        UCHAR ServiceAction : 5;
        UCHAR Reserved1 : 3;
        UCHAR LogicalBlock[8];
        // In this command these four bytes are the allocation length, the size of the reply buffer
        // in bytes and not a number of blocks.
        UCHAR BlockCount[4];
        UCHAR PMI : 1;
        UCHAR Reserved2 : 7;
        UCHAR Control;
    } READ_CAPACITY16;
    // Gives the union 4-byte alignment and a quick way to clear or copy it. Multi-byte command
    // fields must not be read through it, since it uses the host's byte order.
    ULONG AsUlong[4];
    UCHAR AsByte[16];
} CDB, *PCDB;

static_assert(sizeof(CDB) == 16, "CDB layout");
// Shows that the bit-fields pack into single bytes. If a compiler gave them wider storage, the
// later bytes would shift and the device would see another command.
static_assert(sizeof(CDB::_CDB10) == 10 && sizeof(CDB::_CDB6READWRITE) == 6, "CDB layout");
static_assert(sizeof(CDB::_MODE_SENSE10) == 10 && sizeof(CDB::_READ_CAPACITY16) == 16, "CDB layout");

// ---------------------------------------------------------------------------
// Sense data

#define SCSI_SENSE_NO_SENSE 0x00
// Sense keys fill the 4-bit SenseKey field and give the broad class of the result; the additional
// code and qualifier below narrow it down.
#define SCSI_SENSE_RECOVERED_ERROR 0x01
#define SCSI_SENSE_NOT_READY 0x02
#define SCSI_SENSE_MEDIUM_ERROR 0x03
#define SCSI_SENSE_HARDWARE_ERROR 0x04
#define SCSI_SENSE_ILLEGAL_REQUEST 0x05
#define SCSI_SENSE_UNIT_ATTENTION 0x06
#define SCSI_SENSE_DATA_PROTECT 0x07
#define SCSI_SENSE_BLANK_CHECK 0x08
#define SCSI_SENSE_UNIQUE 0x09
#define SCSI_SENSE_COPY_ABORTED 0x0A
#define SCSI_SENSE_ABORTED_COMMAND 0x0B
#define SCSI_SENSE_EQUAL 0x0C
#define SCSI_SENSE_VOL_OVERFLOW 0x0D
#define SCSI_SENSE_MISCOMPARE 0x0E
#define SCSI_SENSE_RESERVED 0x0F

#define SCSI_ADSENSE_NO_SENSE 0x00
#define SCSI_ADSENSE_NO_SEEK_COMPLETE 0x02
#define SCSI_ADSENSE_LUN_NOT_READY 0x04
#define SCSI_ADSENSE_LUN_COMMUNICATION 0x08
#define SCSI_ADSENSE_WRITE_ERROR 0x0C
#define SCSI_ADSENSE_TRACK_ERROR 0x14
#define SCSI_ADSENSE_SEEK_ERROR 0x15
#define SCSI_ADSENSE_REC_DATA_NOECC 0x17
#define SCSI_ADSENSE_REC_DATA_ECC 0x18
#define SCSI_ADSENSE_PARAMETER_LIST_LENGTH 0x1A
#define SCSI_ADSENSE_ILLEGAL_COMMAND 0x20
#define SCSI_ADSENSE_ILLEGAL_BLOCK 0x21
#define SCSI_ADSENSE_INVALID_CDB 0x24
#define SCSI_ADSENSE_INVALID_LUN 0x25
#define SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST 0x26
#define SCSI_ADSENSE_WRITE_PROTECT 0x27
#define SCSI_ADSENSE_MEDIUM_CHANGED 0x28
#define SCSI_ADSENSE_BUS_RESET 0x29
#define SCSI_ADSENSE_PARAMETERS_CHANGED 0x2A
#define SCSI_ADSENSE_INSUFFICIENT_TIME_FOR_OPERATION 0x2E
#define SCSI_ADSENSE_INVALID_MEDIA 0x30
#define SCSI_ADSENSE_NO_MEDIA_IN_DEVICE 0x3A
#define SCSI_ADSENSE_POSITION_ERROR 0x3B
#define SCSI_ADSENSE_OPERATING_CONDITIONS_CHANGED 0x3F
#define SCSI_ADSENSE_OPERATOR_REQUEST 0x5A
#define SCSI_ADSENSE_FAILURE_PREDICTION_THRESHOLD_EXCEEDED 0x5D
#define SCSI_ADSENSE_ILLEGAL_MODE_FOR_THIS_TRACK 0x64
#define SCSI_ADSENSE_COPY_PROTECTION_FAILURE 0x6F
#define SCSI_ADSENSE_POWER_CALIBRATION_ERROR 0x73
#define SCSI_ADSENSE_VENDOR_UNIQUE 0x80

// Qualifiers that go with SCSI_ADSENSE_LUN_NOT_READY. They tell whether waiting helps: key 0x02,
// code 0x04, qualifier 0x01 is a unit becoming ready by itself, while qualifier 0x02 needs a start
// command first.
#define SCSI_SENSEQ_CAUSE_NOT_REPORTABLE 0x00
#define SCSI_SENSEQ_BECOMING_READY 0x01
#define SCSI_SENSEQ_INIT_COMMAND_REQUIRED 0x02
#define SCSI_SENSEQ_MANUAL_INTERVENTION_REQUIRED 0x03
#define SCSI_SENSEQ_FORMAT_IN_PROGRESS 0x04
#define SCSI_SENSEQ_OPERATION_IN_PROGRESS 0x07

#define SCSI_SENSE_ERRORCODE_FIXED_CURRENT 0x70
// Deferred sense belongs to an earlier command, such as a cached write that failed later, so the
// command it arrives with is not the one to blame.
#define SCSI_SENSE_ERRORCODE_FIXED_DEFERRED 0x71

#define SENSE_BUFFER_SIZE 18

// Fixed-format sense data. The layout applies only when ErrorCode is 0x70 or 0x71;
// descriptor-format sense puts the key and codes elsewhere.
typedef struct _SENSE_DATA {
    // Shares its byte with Valid: 0xF0 is code 0x70 with Valid set, so comparing the raw byte with
    // 0x70 fails.
    UCHAR ErrorCode : 7;
    UCHAR Valid : 1;
    UCHAR SegmentNumber;
    UCHAR SenseKey : 4;
    UCHAR Reserved : 1;
    UCHAR IncorrectLength : 1;
    UCHAR EndOfMedia : 1;
    UCHAR FileMark : 1;
    // Meaningful only when Valid is set; for a medium error on a disk it is the failing block's
    // address, highest byte first.
    UCHAR Information[4];
    // Counts the bytes after this one. A full 18-byte record has 18 - 8 = 10 here, and at least 6
    // are needed before the additional code and qualifier at 12 and 13 are present.
    UCHAR AdditionalSenseLength;
    UCHAR CommandSpecificInformation[4];
    UCHAR AdditionalSenseCode;
    UCHAR AdditionalSenseCodeQualifier;
    UCHAR FieldReplaceableUnitCode;
    UCHAR SenseKeySpecific[3];
} SENSE_DATA, *PSENSE_DATA;

static_assert(sizeof(SENSE_DATA) == SENSE_BUFFER_SIZE, "SENSE_DATA layout");
static_assert(offsetof(SENSE_DATA, AdditionalSenseCode) == 12, "SENSE_DATA layout");

// ---------------------------------------------------------------------------
// Inquiry, capacity and mode parameter data (multi-byte fields big-endian)

#define INQUIRYDATABUFFERSIZE 36
// Device types as held in the 5-bit DeviceType field.
#define DIRECT_ACCESS_DEVICE 0x00
#define SEQUENTIAL_ACCESS_DEVICE 0x01
#define READ_ONLY_DIRECT_ACCESS_DEVICE 0x05
#define OPTICAL_DEVICE 0x07
// A value for the whole first byte, not for DeviceType, whose largest value is 0x1F. It splits
// into qualifier 3 and type 0x1F.
#define LOGICAL_UNIT_NOT_PRESENT_DEVICE 0x7F
#define DEVICE_QUALIFIER_ACTIVE 0x00
#define DEVICE_QUALIFIER_NOT_ACTIVE 0x01
#define DEVICE_QUALIFIER_NOT_SUPPORTED 0x03

// Standard inquiry reply. The first 36 bytes, up to the end of ProductRevisionLevel, are the part
// requested with INQUIRYDATABUFFERSIZE; after such a request the fields beyond it hold nothing
// from the device.
typedef struct _INQUIRYDATA {
    UCHAR DeviceType : 5;
    UCHAR DeviceTypeQualifier : 3;
    UCHAR DeviceTypeModifier : 7;
    UCHAR RemovableMedia : 1;
    union {
        UCHAR Versions;
        struct {
            UCHAR ANSIVersion : 3;
            UCHAR ECMAVersion : 3;
            UCHAR ISOVersion : 2;
        };
    };
    UCHAR ResponseDataFormat : 4;
    UCHAR HiSupport : 1;
    UCHAR NormACA : 1;
    UCHAR TerminateTask : 1;
    UCHAR AERC : 1;
    // Counts the bytes after itself, so a 36-byte reply carries 36 - 5 = 31.
    UCHAR AdditionalLength;
    UCHAR Reserved;
    UCHAR Addr16 : 1;
    UCHAR Addr32 : 1;
    UCHAR AckReqQ : 1;
    UCHAR MediumChanger : 1;
    UCHAR MultiPort : 1;
    UCHAR ReservedBit2 : 1;
    UCHAR EnclosureServices : 1;
    UCHAR ReservedBit3 : 1;
    UCHAR SoftReset : 1;
    UCHAR CommandQueue : 1;
    UCHAR TransferDisable : 1;
    UCHAR LinkedCommands : 1;
    UCHAR Synchronous : 1;
    UCHAR Wide16Bit : 1;
    UCHAR Wide32Bit : 1;
    UCHAR RelativeAddressing : 1;
    // This and the two identifiers after it are padded with spaces and have no terminating NUL;
    // copy by length, not as C strings.
    UCHAR VendorId[8];
    UCHAR ProductId[16];
    UCHAR ProductRevisionLevel[4];
    UCHAR VendorSpecific[20];
    UCHAR Reserved3[40];
} INQUIRYDATA, *PINQUIRYDATA;

static_assert(sizeof(INQUIRYDATA) == 96, "INQUIRYDATA layout");
static_assert(offsetof(INQUIRYDATA, VendorId) == 8 && offsetof(INQUIRYDATA, ProductRevisionLevel) == 32, "INQUIRYDATA layout");

// LogicalBlockAddress is the last block, not the number of blocks. A last block of 0x003FFFFF with
// 512-byte blocks gives 0x400000 * 512 = 2 GiB. 0xFFFFFFFF means the size does not fit and the
// 16-byte command has to be used.
typedef struct _READ_CAPACITY_DATA {
    ULONG LogicalBlockAddress;
    ULONG BytesPerBlock;
} READ_CAPACITY_DATA, *PREAD_CAPACITY_DATA;

// The fields cover 12 bytes, but the 8-byte alignment of the first rounds sizeof up to 16, so
// sizeof is not the length of the fields.
typedef struct _READ_CAPACITY_DATA_EX {
    LARGE_INTEGER LogicalBlockAddress;
    ULONG BytesPerBlock;
} READ_CAPACITY_DATA_EX, *PREAD_CAPACITY_DATA_EX;

static_assert(sizeof(READ_CAPACITY_DATA) == 8, "READ_CAPACITY_DATA layout");
static_assert(offsetof(READ_CAPACITY_DATA_EX, BytesPerBlock) == 8, "READ_CAPACITY_DATA_EX layout");

// Opens the reply to the 6-byte mode sense. ModeDataLength does not count its own byte: a header
// with nothing after it reports 3.
typedef struct _MODE_PARAMETER_HEADER {
    UCHAR ModeDataLength;
    UCHAR MediumType;
    UCHAR DeviceSpecificParameter;
    // In bytes, 0 or a multiple of 8. The first mode page starts at 4 plus this value: at 12 after
    // one descriptor.
    UCHAR BlockDescriptorLength;
} MODE_PARAMETER_HEADER, *PMODE_PARAMETER_HEADER;

// Header for the 10-byte command. ModeDataLength leaves out its own two bytes, so a bare header
// reports 6, and pages start at 8 plus the descriptor length. Mixing up the two headers misplaces
// each later field.
typedef struct _MODE_PARAMETER_HEADER10 {
    UCHAR ModeDataLength[2];
    UCHAR MediumType;
    UCHAR DeviceSpecificParameter;
    UCHAR Reserved[2];
    UCHAR BlockDescriptorLength[2];
} MODE_PARAMETER_HEADER10, *PMODE_PARAMETER_HEADER10;

// The counts are 24 bits wide: a block length of 512 is stored as 00 02 00.
typedef struct _MODE_PARAMETER_BLOCK {
    UCHAR DensityCode;
    UCHAR NumberOfBlocks[3];
    UCHAR Reserved;
    UCHAR BlockLength[3];
} MODE_PARAMETER_BLOCK, *PMODE_PARAMETER_BLOCK;

static_assert(sizeof(MODE_PARAMETER_HEADER) == 4 && sizeof(MODE_PARAMETER_HEADER10) == 8, "mode header layout");
static_assert(sizeof(MODE_PARAMETER_BLOCK) == 8, "mode block layout");

// Tested in DeviceSpecificParameter of either mode header; for a disk it says the medium cannot be
// written.
#define MODE_DSP_WRITE_PROTECT 0x80
// Page number that asks for all pages instead of one.
#define MODE_SENSE_RETURN_ALL 0x3F
#define MODE_SENSE_CURRENT_VALUES 0x00
// Already in bits 6 and 7 of the page byte, so it is ORed with a page number: 0x40 |
// MODE_PAGE_CACHING = 0x48 asks which caching bits may be changed.
#define MODE_SENSE_CHANGEABLE_VALUES 0x40
#define MODE_SENSE_DEFAULT_VAULES 0x80
#define MODE_SENSE_SAVED_VALUES 0xC0
#define MODE_PAGE_ERROR_RECOVERY 0x01
#define MODE_PAGE_FORMAT_DEVICE 0x03
#define MODE_PAGE_RIGID_GEOMETRY 0x04
#define MODE_PAGE_FLEXIBILE 0x05
#define MODE_PAGE_CACHING 0x08
#define MODE_PAGE_POWER_CONDITION 0x1A

// ---------------------------------------------------------------------------
// SCSI pass-through (device type FILE_DEVICE_CONTROLLER)

#define IOCTL_SCSI_BASE FILE_DEVICE_CONTROLLER
// CTL_CODE packs device type << 16, access << 14, function << 2 and method. With the Windows
// values this is 0x40000 | 0xC000 | 0x1004 = 0x4D004. Requiring both read and write access keeps
// handles with lesser rights from sending raw commands.
#define IOCTL_SCSI_PASS_THROUGH CTL_CODE(IOCTL_SCSI_BASE, 0x0401, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_MINIPORT CTL_CODE(IOCTL_SCSI_BASE, 0x0402, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_GET_INQUIRY_DATA CTL_CODE(IOCTL_SCSI_BASE, 0x0403, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SCSI_GET_CAPABILITIES CTL_CODE(IOCTL_SCSI_BASE, 0x0404, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Still METHOD_BUFFERED: only the record and the sense data are copied by the I/O manager. The
// data itself stays in the caller's memory at DataBuffer, so the handler has to probe and lock it.
#define IOCTL_SCSI_PASS_THROUGH_DIRECT CTL_CODE(IOCTL_SCSI_BASE, 0x0405, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_GET_ADDRESS CTL_CODE(IOCTL_SCSI_BASE, 0x0406, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SCSI_RESCAN_BUS CTL_CODE(IOCTL_SCSI_BASE, 0x0407, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_ATA_PASS_THROUGH CTL_CODE(IOCTL_SCSI_BASE, 0x040B, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_ATA_PASS_THROUGH_DIRECT CTL_CODE(IOCTL_SCSI_BASE, 0x040C, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)

// Values for the DataIn field of the pass-through records. They are numbers, not the SRB direction
// flags, and have to be translated: 1 becomes SRB_FLAGS_DATA_IN, 0x40.
#define SCSI_IOCTL_DATA_OUT 0
#define SCSI_IOCTL_DATA_IN 1
#define SCSI_IOCTL_DATA_UNSPECIFIED 2

// One buffer holds this record, the sense bytes and the data, located by offsets from the record's
// start. The offsets and lengths come from the caller, so a handler must check that each range
// fits the buffer before using it.
typedef struct _SCSI_PASS_THROUGH {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    // Pointer-sized although it is an offset, which is why the record differs between 32-bit and
    // 64-bit callers.
    ULONG_PTR DataBufferOffset;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH, *PSCSI_PASS_THROUGH;

// Same record with the offset replaced by an address in the caller's process. The address is valid
// only in that process's context; sense data is still returned through SenseInfoOffset.
typedef struct _SCSI_PASS_THROUGH_DIRECT {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH_DIRECT, *PSCSI_PASS_THROUGH_DIRECT;

// The fields before it end at byte 9 and alignment moves this one to 12 in both widths.
static_assert(offsetof(SCSI_PASS_THROUGH, DataTransferLength) == 12, "SCSI_PASS_THROUGH layout");
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) == 12, "SCSI_PASS_THROUGH_DIRECT layout");
#if defined(_WIN64)
// The 8-byte offset moves from 20 to 24, which places Cdb at 36; its end at 52 rounds up to 56.
// The 32-bit layout has neither gap and ends at 44.
static_assert(sizeof(SCSI_PASS_THROUGH) == 56 && offsetof(SCSI_PASS_THROUGH, Cdb) == 36, "SCSI_PASS_THROUGH layout (64-bit)");
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56 && offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 36,
              "SCSI_PASS_THROUGH_DIRECT layout (64-bit)");

// What a 32-bit caller on a 64-bit system sends: the 32-bit layout of the records above.
typedef struct _SCSI_PASS_THROUGH32 {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    // Fixed at 32 bits so it stays at byte 20, keeping the 44-byte layout. A handler tells such
    // callers apart with IoIs32bitProcess, copies the fields to the native record and copies the
    // results back.
    ULONG32 DataBufferOffset;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH32, *PSCSI_PASS_THROUGH32;

// DataBuffer is a 32-bit user pointer; convert it with (PVOID)(ULONG_PTR).
typedef struct _SCSI_PASS_THROUGH_DIRECT32 {
    USHORT Length;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    ULONG32 DataBuffer;
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
} SCSI_PASS_THROUGH_DIRECT32, *PSCSI_PASS_THROUGH_DIRECT32;

static_assert(sizeof(SCSI_PASS_THROUGH32) == 44 && offsetof(SCSI_PASS_THROUGH32, Cdb) == 28, "SCSI_PASS_THROUGH32 layout");
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT32) == 44 && offsetof(SCSI_PASS_THROUGH_DIRECT32, Cdb) == 28,
              "SCSI_PASS_THROUGH_DIRECT32 layout");
#else
static_assert(sizeof(SCSI_PASS_THROUGH) == 44 && offsetof(SCSI_PASS_THROUGH, Cdb) == 28, "SCSI_PASS_THROUGH layout (32-bit)");
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 44 && offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 28,
              "SCSI_PASS_THROUGH_DIRECT layout (32-bit)");
#endif

// Names a unit by port, bus, target and unit number; Length is the size of the record.
typedef struct _SCSI_ADDRESS {
    ULONG Length;
    UCHAR PortNumber;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
} SCSI_ADDRESS, *PSCSI_ADDRESS;

static_assert(sizeof(SCSI_ADDRESS) == 8, "SCSI_ADDRESS layout");

// ---------------------------------------------------------------------------
// Storage class requests (device type FILE_DEVICE_MASS_STORAGE)

#define IOCTL_STORAGE_BASE FILE_DEVICE_MASS_STORAGE
#define IOCTL_STORAGE_CHECK_VERIFY CTL_CODE(IOCTL_STORAGE_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)
// Same function number as the code above but without the read-access requirement, so it works on a
// handle opened for attributes only. The codes still differ: 0x2D4800 and 0x2D0800.
#define IOCTL_STORAGE_CHECK_VERIFY2 CTL_CODE(IOCTL_STORAGE_BASE, 0x0200, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_MEDIA_REMOVAL CTL_CODE(IOCTL_STORAGE_BASE, 0x0201, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_EJECT_MEDIA CTL_CODE(IOCTL_STORAGE_BASE, 0x0202, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_LOAD_MEDIA CTL_CODE(IOCTL_STORAGE_BASE, 0x0203, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_LOAD_MEDIA2 CTL_CODE(IOCTL_STORAGE_BASE, 0x0203, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_RESERVE CTL_CODE(IOCTL_STORAGE_BASE, 0x0204, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_RELEASE CTL_CODE(IOCTL_STORAGE_BASE, 0x0205, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_FIND_NEW_DEVICES CTL_CODE(IOCTL_STORAGE_BASE, 0x0206, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_EJECTION_CONTROL CTL_CODE(IOCTL_STORAGE_BASE, 0x0250, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_MCN_CONTROL CTL_CODE(IOCTL_STORAGE_BASE, 0x0251, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_GET_MEDIA_TYPES CTL_CODE(IOCTL_STORAGE_BASE, 0x0300, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_GET_MEDIA_TYPES_EX CTL_CODE(IOCTL_STORAGE_BASE, 0x0301, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_GET_HOTPLUG_INFO CTL_CODE(IOCTL_STORAGE_BASE, 0x0305, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_SET_HOTPLUG_INFO CTL_CODE(IOCTL_STORAGE_BASE, 0x0306, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_STORAGE_RESET_BUS CTL_CODE(IOCTL_STORAGE_BASE, 0x0400, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_RESET_DEVICE CTL_CODE(IOCTL_STORAGE_BASE, 0x0401, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_GET_DEVICE_NUMBER CTL_CODE(IOCTL_STORAGE_BASE, 0x0420, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_PREDICT_FAILURE CTL_CODE(IOCTL_STORAGE_BASE, 0x0440, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Input is a STORAGE_PROPERTY_QUERY and output a descriptor beginning with Version and Size; both
// use the same system buffer, so the query has to be read before the reply is written.
#define IOCTL_STORAGE_QUERY_PROPERTY CTL_CODE(IOCTL_STORAGE_BASE, 0x0500, METHOD_BUFFERED, FILE_ANY_ACCESS)

typedef struct _PREVENT_MEDIA_REMOVAL {
    BOOLEAN PreventMediaRemoval;
} PREVENT_MEDIA_REMOVAL, *PPREVENT_MEDIA_REMOVAL;

typedef struct _STORAGE_HOTPLUG_INFO {
    ULONG Size;
    BOOLEAN MediaRemovable;
    BOOLEAN MediaHotplug;
    BOOLEAN DeviceHotplug;
    BOOLEAN WriteCacheEnableOverride;
} STORAGE_HOTPLUG_INFO, *PSTORAGE_HOTPLUG_INFO;

// Identifies the disk behind a handle. PartitionNumber is 0 for the whole disk and -1 for a device
// that cannot be partitioned.
typedef struct _STORAGE_DEVICE_NUMBER {
    DEVICE_TYPE DeviceType;
    ULONG DeviceNumber;
    ULONG PartitionNumber;
} STORAGE_DEVICE_NUMBER, *PSTORAGE_DEVICE_NUMBER;

static_assert(sizeof(STORAGE_HOTPLUG_INFO) == 8, "STORAGE_HOTPLUG_INFO layout");
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12, "STORAGE_DEVICE_NUMBER layout");

// Values run on from 0 without gaps up to BusTypeMax, 0x14, and travel to user programs, so a new
// bus type can only go just before BusTypeMax.
typedef enum _STORAGE_BUS_TYPE {
    BusTypeUnknown = 0x00,
    BusTypeScsi,
    BusTypeAtapi,
    BusTypeAta,
    BusType1394,
    BusTypeSsa,
    BusTypeFibre,
    BusTypeUsb,
    BusTypeRAID,
    BusTypeiScsi,
    BusTypeSas,
    BusTypeSata,
    BusTypeSd,
    BusTypeMmc,
    BusTypeVirtual,
    BusTypeFileBackedVirtual,
    BusTypeSpaces,
    BusTypeNvme,
    BusTypeSCM,
    BusTypeUfs,
    BusTypeMax,
    BusTypeMaxReserved = 0x7F
} STORAGE_BUS_TYPE, *PSTORAGE_BUS_TYPE;

// Chooses the descriptor a property query returns; StorageDeviceProperty gives the device
// descriptor and StorageAdapterProperty the adapter descriptor below.
typedef enum _STORAGE_PROPERTY_ID {
    StorageDeviceProperty = 0,
    StorageAdapterProperty,
    StorageDeviceIdProperty,
    StorageDeviceUniqueIdProperty,
    StorageDeviceWriteCacheProperty,
    StorageMiniportProperty,
    StorageAccessAlignmentProperty,
    StorageDeviceSeekPenaltyProperty,
    StorageDeviceTrimProperty,
} STORAGE_PROPERTY_ID, *PSTORAGE_PROPERTY_ID;

typedef enum _STORAGE_QUERY_TYPE {
    PropertyStandardQuery = 0,
    // Asks only whether the property is supported: the answer is the status, with no descriptor
    // written.
    PropertyExistsQuery,
    PropertyMaskQuery,
    PropertyQueryMaxDefined
} STORAGE_QUERY_TYPE, *PSTORAGE_QUERY_TYPE;

// The two selectors take 8 bytes and the one-byte array pads the size to 12. A length check
// against sizeof therefore also turns away a caller that sends just the selectors.
typedef struct _STORAGE_PROPERTY_QUERY {
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_QUERY_TYPE QueryType;
    UCHAR AdditionalParameters[1];
} STORAGE_PROPERTY_QUERY, *PSTORAGE_PROPERTY_QUERY;

// Common start of the descriptors. A caller can query with just these 8 bytes, read Size, allocate
// that much and query again.
typedef struct _STORAGE_DESCRIPTOR_HEADER {
    ULONG Version;
    ULONG Size;
} STORAGE_DESCRIPTOR_HEADER, *PSTORAGE_DESCRIPTOR_HEADER;

// Fixed fields followed by strings and raw data in the same buffer; Size covers the whole, not
// just this struct.
typedef struct _STORAGE_DEVICE_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    UCHAR DeviceType;
    UCHAR DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    // The four offsets count from the start of the descriptor to NUL-terminated ASCII strings, and
    // 0 means the string is absent. Adding 0 to the base without a check would read the Version
    // field as text.
    ULONG VendorIdOffset;
    ULONG ProductIdOffset;
    ULONG ProductRevisionOffset;
    ULONG SerialNumberOffset;
    STORAGE_BUS_TYPE BusType;
    ULONG RawPropertiesLength;
    // Starts at byte 36, while sizeof is 40 because of padding, so the length of a full reply is
    // better computed from this offset.
    UCHAR RawDeviceProperties[1];
} STORAGE_DEVICE_DESCRIPTOR, *PSTORAGE_DEVICE_DESCRIPTOR;

typedef struct _STORAGE_ADAPTER_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    ULONG MaximumTransferLength;
    // A buffer that does not start on a page boundary touches one page more: 64 KB in 4 KB pages
    // can span 17. Transfers have to be split by this limit as well as by MaximumTransferLength.
    ULONG MaximumPhysicalPages;
    // A mask, not a size: a buffer fits when (address & mask) is 0, so 3 demands 4-byte alignment
    // and 0 accepts any address.
    ULONG AlignmentMask;
    BOOLEAN AdapterUsesPio;
    BOOLEAN AdapterScansDown;
    BOOLEAN CommandQueueing;
    BOOLEAN AcceleratedTransfer;
    // One byte here, whereas the device descriptor stores the full enumeration. One padding byte
    // follows, which puts BusMajorVersion at 26.
    UCHAR BusType;
    USHORT BusMajorVersion;
    USHORT BusMinorVersion;
    UCHAR SrbType;
    UCHAR AddressType;
} STORAGE_ADAPTER_DESCRIPTOR, *PSTORAGE_ADAPTER_DESCRIPTOR;

// In this and the three enumerations after it 0 means unknown, so a zeroed property record claims
// nothing about the cache.
typedef enum _WRITE_CACHE_TYPE {
    WriteCacheTypeUnknown,
    WriteCacheTypeNone,
    WriteCacheTypeWriteBack,
    WriteCacheTypeWriteThrough
} WRITE_CACHE_TYPE;

typedef enum _WRITE_CACHE_ENABLE {
    WriteCacheEnableUnknown,
    WriteCacheDisabled,
    WriteCacheEnabled
} WRITE_CACHE_ENABLE;

typedef enum _WRITE_CACHE_CHANGE {
    WriteCacheChangeUnknown,
    WriteCacheNotChangeable,
    WriteCacheChangeable
} WRITE_CACHE_CHANGE;

typedef enum _WRITE_THROUGH {
    WriteThroughUnknown,
    WriteThroughNotSupported,
    WriteThroughSupported
} WRITE_THROUGH;

// Six 4-byte fields and three flags make 27 bytes, rounded up to 28.
typedef struct _STORAGE_WRITE_CACHE_PROPERTY {
    ULONG Version;
    ULONG Size;
    WRITE_CACHE_TYPE WriteCacheType;
    WRITE_CACHE_ENABLE WriteCacheEnabled;
    WRITE_CACHE_CHANGE WriteCacheChangeable;
    WRITE_THROUGH WriteThroughSupported;
    BOOLEAN FlushCacheSupported;
    BOOLEAN UserDefinedPowerProtection;
    BOOLEAN NVCacheEnabled;
} STORAGE_WRITE_CACHE_PROPERTY, *PSTORAGE_WRITE_CACHE_PROPERTY;

static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12, "STORAGE_PROPERTY_QUERY layout");
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40 && offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28,
              "STORAGE_DEVICE_DESCRIPTOR layout");
static_assert(sizeof(STORAGE_ADAPTER_DESCRIPTOR) == 32 && offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusMajorVersion) == 26,
              "STORAGE_ADAPTER_DESCRIPTOR layout");
static_assert(sizeof(STORAGE_WRITE_CACHE_PROPERTY) == 28, "STORAGE_WRITE_CACHE_PROPERTY layout");

// Media types reported by the disk and storage media-type queries.
typedef enum _MEDIA_TYPE {
    // The names count up from 0 to FixedMedia at 12, below the 0x20 where the storage media types
    // begin, so a cast value stays unambiguous.
    Unknown,
    F5_1Pt2_512,
    F3_1Pt44_512,
    F3_2Pt88_512,
    F3_20Pt8_512,
    F3_720_512,
    F5_360_512,
    F5_320_512,
    F5_320_1024,
    F5_180_512,
    F5_160_512,
    RemovableMedia,
    FixedMedia,
} MEDIA_TYPE, *PMEDIA_TYPE;

// Storage media types start where MEDIA_TYPE ends; a disk reports a MEDIA_TYPE value cast to it.
typedef enum _STORAGE_MEDIA_TYPE {
    DDS_4mm = 0x20,
} STORAGE_MEDIA_TYPE, *PSTORAGE_MEDIA_TYPE;

// Bits that are combined in MediaCharacteristics: a mounted read-write medium is 0x80000000 |
// 0x00000008 = 0x80000008.
#define MEDIA_ERASEABLE 0x00000001
#define MEDIA_WRITE_ONCE 0x00000002
#define MEDIA_READ_ONLY 0x00000004
#define MEDIA_READ_WRITE 0x00000008
#define MEDIA_WRITE_PROTECTED 0x00000100
#define MEDIA_CURRENTLY_MOUNTED 0x80000000

// The disk and removable-disk views have the same layout, 8 + 6 * 4 = 32 bytes, and set the size
// of the union; the tape view is shorter. Which one holds is told by DeviceType in the enclosing
// GET_MEDIA_TYPES, not by this record.
typedef struct _DEVICE_MEDIA_INFO {
    union {
        struct {
            LARGE_INTEGER Cylinders;
            STORAGE_MEDIA_TYPE MediaType;
            ULONG TracksPerCylinder;
            ULONG SectorsPerTrack;
            ULONG BytesPerSector;
            ULONG NumberMediaSides;
            ULONG MediaCharacteristics;
        } DiskInfo;
        struct {
            LARGE_INTEGER Cylinders;
            STORAGE_MEDIA_TYPE MediaType;
            ULONG TracksPerCylinder;
            ULONG SectorsPerTrack;
            ULONG BytesPerSector;
            ULONG NumberMediaSides;
            ULONG MediaCharacteristics;
        } RemovableDiskInfo;
        struct {
            STORAGE_MEDIA_TYPE MediaType;
            ULONG MediaCharacteristics;
            ULONG CurrentBlockSize;
            STORAGE_BUS_TYPE BusType;
            union {
                struct {
                    UCHAR MediumType;
                    UCHAR DensityCode;
                } ScsiInformation;
            } BusSpecificData;
        } TapeInfo;
    } DeviceSpecific;
} DEVICE_MEDIA_INFO, *PDEVICE_MEDIA_INFO;

// MediaInfo holds MediaInfoCount records, so the reply takes 8 + 32 * count bytes: 104 for three.
// sizeof already includes one record.
typedef struct _GET_MEDIA_TYPES {
    ULONG DeviceType;
    ULONG MediaInfoCount;
    DEVICE_MEDIA_INFO MediaInfo[1];
} GET_MEDIA_TYPES, *PGET_MEDIA_TYPES;

static_assert(sizeof(DEVICE_MEDIA_INFO) == 32, "DEVICE_MEDIA_INFO layout");
static_assert(offsetof(GET_MEDIA_TYPES, MediaInfo) == 8 && sizeof(GET_MEDIA_TYPES) == 40, "GET_MEDIA_TYPES layout");

// ---------------------------------------------------------------------------
// Disk requests (device type FILE_DEVICE_DISK)

#define IOCTL_DISK_BASE FILE_DEVICE_DISK
#define IOCTL_DISK_GET_DRIVE_GEOMETRY CTL_CODE(IOCTL_DISK_BASE, 0x0000, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_GET_PARTITION_INFO CTL_CODE(IOCTL_DISK_BASE, 0x0001, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_GET_DRIVE_LAYOUT CTL_CODE(IOCTL_DISK_BASE, 0x0003, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_VERIFY CTL_CODE(IOCTL_DISK_BASE, 0x0005, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_IS_WRITABLE CTL_CODE(IOCTL_DISK_BASE, 0x0009, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_GET_PARTITION_INFO_EX CTL_CODE(IOCTL_DISK_BASE, 0x0012, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_GET_DRIVE_LAYOUT_EX CTL_CODE(IOCTL_DISK_BASE, 0x0014, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_GET_LENGTH_INFO CTL_CODE(IOCTL_DISK_BASE, 0x0017, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_GET_DRIVE_GEOMETRY_EX CTL_CODE(IOCTL_DISK_BASE, 0x0028, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Shares its function number with IOCTL_STORAGE_CHECK_VERIFY, but the disk device type makes a
// different code: 0x74800 against 0x2D4800. A driver that answers both has to list both.
#define IOCTL_DISK_CHECK_VERIFY CTL_CODE(IOCTL_DISK_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_MEDIA_REMOVAL CTL_CODE(IOCTL_DISK_BASE, 0x0201, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_EJECT_MEDIA CTL_CODE(IOCTL_DISK_BASE, 0x0202, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_LOAD_MEDIA CTL_CODE(IOCTL_DISK_BASE, 0x0203, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_DISK_GET_MEDIA_TYPES CTL_CODE(IOCTL_DISK_BASE, 0x0300, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Capacity is the product of the four counts: 1044 cylinders * 255 tracks * 63 sectors * 512 bytes
// = 8587192320. Whole cylinders are counted, so sectors past the last full cylinder are not
// included and the exact size comes from IOCTL_DISK_GET_LENGTH_INFO.
typedef struct _DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    MEDIA_TYPE MediaType;
    ULONG TracksPerCylinder;
    ULONG SectorsPerTrack;
    ULONG BytesPerSector;
} DISK_GEOMETRY, *PDISK_GEOMETRY;

static_assert(sizeof(DISK_GEOMETRY) == 24, "DISK_GEOMETRY layout");

// IOCTL_DISK_GET_DRIVE_LAYOUT_EX: the partition table as the partition manager reads it.
typedef enum _PARTITION_STYLE { PARTITION_STYLE_MBR = 0, PARTITION_STYLE_GPT = 1, PARTITION_STYLE_RAW = 2 } PARTITION_STYLE;

// A PartitionType of 0 marks an unused table slot.
typedef struct _PARTITION_INFORMATION_MBR {
    UCHAR PartitionType;
    BOOLEAN BootIndicator;
    BOOLEAN RecognizedPartition;
    ULONG HiddenSectors;
    GUID PartitionId;
} PARTITION_INFORMATION_MBR, *PPARTITION_INFORMATION_MBR;

typedef struct _PARTITION_INFORMATION_GPT {
    GUID PartitionType;
    GUID PartitionId;
    ULONGLONG Attributes;
    // At most 36 UTF-16 units; a name that fills the field leaves no room for a terminator, so
    // read it with a bound.
    WCHAR Name[36];
} PARTITION_INFORMATION_GPT, *PPARTITION_INFORMATION_GPT;

// PartitionStyle tells which union member is filled. The GPT member is the larger at 112 bytes, so
// each entry takes 32 + 112 = 144 bytes even on an MBR disk.
typedef struct _PARTITION_INFORMATION_EX {
    PARTITION_STYLE PartitionStyle;
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER PartitionLength;
    ULONG PartitionNumber;
    BOOLEAN RewritePartition;
    BOOLEAN IsServicePartition;
    union {
        PARTITION_INFORMATION_MBR Mbr;
        PARTITION_INFORMATION_GPT Gpt;
    };
} PARTITION_INFORMATION_EX, *PPARTITION_INFORMATION_EX;

typedef struct _DRIVE_LAYOUT_INFORMATION_MBR {
    ULONG Signature;
    ULONG CheckSum;
} DRIVE_LAYOUT_INFORMATION_MBR;

typedef struct _DRIVE_LAYOUT_INFORMATION_GPT {
    GUID DiskId;
    LARGE_INTEGER StartingUsableOffset;
    LARGE_INTEGER UsableLength;
    ULONG MaxPartitionCount;
} DRIVE_LAYOUT_INFORMATION_GPT;

// Disk-wide header followed by PartitionCount entries of 144 bytes: four need 48 + 4 * 144 = 624.
// sizeof, 192, has room for just one, so a short reply means retrying with a larger buffer.
typedef struct _DRIVE_LAYOUT_INFORMATION_EX {
    ULONG PartitionStyle;
    // On an MBR disk this counts table slots in groups of four, including empty ones, so entries
    // of type 0 have to be skipped.
    ULONG PartitionCount;
    union {
        DRIVE_LAYOUT_INFORMATION_MBR Mbr;
        DRIVE_LAYOUT_INFORMATION_GPT Gpt;
    };
    PARTITION_INFORMATION_EX PartitionEntry[1];
} DRIVE_LAYOUT_INFORMATION_EX, *PDRIVE_LAYOUT_INFORMATION_EX;

static_assert(sizeof(PARTITION_INFORMATION_EX) == 144 && offsetof(PARTITION_INFORMATION_EX, Mbr) == 32,
              "PARTITION_INFORMATION_EX layout");
// The GPT header ends at 36 and rounds up to 40 for its 8-byte members; with the two ULONGs before
// it, the entries start at 48 for both styles.
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48 && sizeof(DRIVE_LAYOUT_INFORMATION_EX) == 192,
              "DRIVE_LAYOUT_INFORMATION_EX layout");

// ---------------------------------------------------------------------------
// Mount manager requests to a volume's device

#define MOUNTDEVCONTROLTYPE 0x0000004D
#define IOCTL_MOUNTDEV_QUERY_UNIQUE_ID CTL_CODE(MOUNTDEVCONTROLTYPE, 0, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Unlike IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, which proposes a drive letter or link, this
// returns the device's own object name in a MOUNTDEV_NAME.
#define IOCTL_MOUNTDEV_QUERY_DEVICE_NAME CTL_CODE(MOUNTDEVCONTROLTYPE, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME CTL_CODE(MOUNTDEVCONTROLTYPE, 3, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_MOUNTDEV_LINK_CREATED CTL_CODE(MOUNTDEVCONTROLTYPE, 4, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_MOUNTDEV_LINK_DELETED CTL_CODE(MOUNTDEVCONTROLTYPE, 5, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_MOUNTDEV_QUERY_STABLE_GUID CTL_CODE(MOUNTDEVCONTROLTYPE, 6, METHOD_BUFFERED, FILE_ANY_ACCESS)

// The name follows the length directly, without a terminator. "\Device\HarddiskVolume1" has 23
// characters, so NameLength is 46 and the record 2 + 46 = 48 bytes. With too small a buffer,
// NameLength is still set and the caller retries with the size it gives.
typedef struct _MOUNTDEV_NAME {
    USHORT NameLength; // bytes
    WCHAR Name[1];
} MOUNTDEV_NAME, *PMOUNTDEV_NAME;

// Opaque bytes compared as a whole to recognise a volume again; they follow the length at byte 2,
// and the same two-step sizing applies.
typedef struct _MOUNTDEV_UNIQUE_ID {
    USHORT UniqueIdLength;
    UCHAR UniqueId[1];
} MOUNTDEV_UNIQUE_ID, *PMOUNTDEV_UNIQUE_ID;

// With Name at 2, sizeof counts one character of the name, so adding NameLength to sizeof asks for
// two bytes too many.
static_assert(sizeof(MOUNTDEV_NAME) == 4 && offsetof(MOUNTDEV_NAME, Name) == 2, "MOUNTDEV_NAME layout");
