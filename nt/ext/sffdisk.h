// Secure-digital device commands from user mode (IOCTL_SFFDISK_*): the request header and
// the SD command descriptor that follows it, in the layouts the Windows SD headers publish.
#pragma once

// CTL_CODE(FILE_DEVICE_DISK, 0x7a0, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SFFDISK_QUERY_DEVICE_PROTOCOL 0x00071E80u
// CTL_CODE(FILE_DEVICE_DISK, 0x7a1, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#define IOCTL_SFFDISK_DEVICE_COMMAND 0x00079E84u

// {AD7536A8-D055-4C40-AA4D-96312DDB6B38}
inline constexpr GUID GUID_SFF_PROTOCOL_SD = {
    0xad7536a8, 0xd055, 0x4c40, {0xaa, 0x4d, 0x96, 0x31, 0x2d, 0xdb, 0x6b, 0x38}};
// {77274D3F-2365-4491-A030-8BB44AE60097}
inline constexpr GUID GUID_SFF_PROTOCOL_MMC = {
    0x77274d3f, 0x2365, 0x4491, {0xa0, 0x30, 0x8b, 0xb4, 0x4a, 0xe6, 0x00, 0x97}};

// Reply of IOCTL_SFFDISK_QUERY_DEVICE_PROTOCOL.
typedef struct _SFFDISK_QUERY_DEVICE_PROTOCOL_DATA {
    USHORT Size; // sizeof the record
    USHORT Reserved;
    GUID ProtocolGUID;
} SFFDISK_QUERY_DEVICE_PROTOCOL_DATA, *PSFFDISK_QUERY_DEVICE_PROTOCOL_DATA;

// The enumerations of these records have int as their underlying type, as the Windows
// compilers give every enumeration: a caller's record may hold any 32-bit value in them,
// and reading one that names no enumerator is then well defined.
typedef enum _SFFDISK_DCMD : int {
    SFFDISK_DC_GET_VERSION = 0,
    SFFDISK_DC_LOCK_CHANNEL = 1,
    SFFDISK_DC_UNLOCK_CHANNEL = 2,
    SFFDISK_DC_DEVICE_COMMAND = 3
} SFFDISK_DCMD;

// Header of IOCTL_SFFDISK_DEVICE_COMMAND. The protocol arguments (an SDCMD_DESCRIPTOR)
// start at HeaderSize; the device data follow them, DeviceDataBufferSize bytes.
typedef struct _SFFDISK_DEVICE_COMMAND_DATA {
    USHORT HeaderSize;
    USHORT Flags;
    SFFDISK_DCMD Command;
    USHORT ProtocolArgumentSize;
    ULONG DeviceDataBufferSize;
    ULONG_PTR Information; // the command argument
    UCHAR Data[];
} SFFDISK_DEVICE_COMMAND_DATA, *PSFFDISK_DEVICE_COMMAND_DATA;

typedef UCHAR SD_COMMAND_CODE;

typedef enum _SD_COMMAND_CLASS : int { SDCC_STANDARD = 0, SDCC_APP_CMD = 1 } SD_COMMAND_CLASS;

typedef enum _SD_TRANSFER_DIRECTION : int {
    SDTD_UNSPECIFIED = 0,
    SDTD_READ = 1,
    SDTD_WRITE = 2
} SD_TRANSFER_DIRECTION;

typedef enum _SD_TRANSFER_TYPE : int {
    SDTT_UNSPECIFIED = 0,
    SDTT_CMD_ONLY = 1,
    SDTT_SINGLE_BLOCK = 2,
    SDTT_MULTI_BLOCK = 3,
    SDTT_MULTI_BLOCK_NO_CMD12 = 4
} SD_TRANSFER_TYPE;

typedef enum _SD_RESPONSE_TYPE : int {
    SDRT_UNSPECIFIED = 0,
    SDRT_NONE = 1,
    SDRT_1 = 2,
    SDRT_1B = 3,
    SDRT_2 = 4,
    SDRT_3 = 5,
    SDRT_4 = 6,
    SDRT_5 = 7,
    SDRT_5B = 8,
    SDRT_6 = 9
} SD_RESPONSE_TYPE;

typedef struct _SDCMD_DESCRIPTOR {
    SD_COMMAND_CODE Cmd;
    SD_COMMAND_CLASS CmdClass;
    SD_TRANSFER_DIRECTION TransferDirection;
    SD_TRANSFER_TYPE TransferType;
    SD_RESPONSE_TYPE ResponseType;
} SDCMD_DESCRIPTOR, *PSDCMD_DESCRIPTOR;

static_assert(sizeof(SFFDISK_QUERY_DEVICE_PROTOCOL_DATA) == 20, "SFFDISK_QUERY_DEVICE_PROTOCOL_DATA layout");
static_assert(offsetof(SFFDISK_DEVICE_COMMAND_DATA, Command) == 4 &&
                  offsetof(SFFDISK_DEVICE_COMMAND_DATA, ProtocolArgumentSize) == 8 &&
                  offsetof(SFFDISK_DEVICE_COMMAND_DATA, DeviceDataBufferSize) == 12 &&
                  offsetof(SFFDISK_DEVICE_COMMAND_DATA, Information) == 16,
              "SFFDISK_DEVICE_COMMAND_DATA layout");
static_assert(sizeof(SFFDISK_DEVICE_COMMAND_DATA) == 16 + sizeof(ULONG_PTR), "SFFDISK_DEVICE_COMMAND_DATA size");
static_assert(sizeof(SDCMD_DESCRIPTOR) == 20 && offsetof(SDCMD_DESCRIPTOR, CmdClass) == 4 &&
                  offsetof(SDCMD_DESCRIPTOR, ResponseType) == 16,
              "SDCMD_DESCRIPTOR layout");
