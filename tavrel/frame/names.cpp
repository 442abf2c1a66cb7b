// Names for traces: IRQLs, device states and SCSI opcodes.
#include "kernel_helpers.h"

namespace {

constexpr PCSTR device_state_names[] = {
    "NotStarted", "Stopped", "Working", "PendingStop", "PendingRemove",
    "SurpriseRemoved", "DeviceDisconnected", "Removed", "SSResume",
};
static_assert(ARRAYSIZE(device_state_names) == SSResume + 1, "one name per device state");

// Opcodes 0x00 to 0x5F by the platform's SCSIOP_ names; the undefined ones by number.
constexpr PCSTR scsi_low_opcode_names[] = {
    "SCSIOP_TEST_UNIT_READY", // 0x00
    "SCSIOP_REZERO_UNIT", // 0x01
    "SCSIOP_REQUEST_BLOCK_ADDR", // 0x02
    "SCSIOP_REQUEST_SENSE", // 0x03
    "SCSIOP_FORMAT_UNIT", // 0x04
    "SCSIOP_READ_BLOCK_LIMITS", // 0x05
    "SCSIOP_UNKNOWN_06", // 0x06
    "SCSIOP_REASSIGN_BLOCKS", // 0x07
    "SCSIOP_READ6", // 0x08
    "SCSIOP_UNKNOWN_09", // 0x09
    "SCSIOP_WRITE6", // 0x0A
    "SCSIOP_SEEK6", // 0x0B
    "SCSIOP_SEEK_BLOCK", // 0x0C
    "SCSIOP_PARTITION", // 0x0D
    "SCSIOP_UNKNOWN_0E", // 0x0E
    "SCSIOP_READ_REVERSE", // 0x0F
    "SCSIOP_WRITE_FILEMARKS", // 0x10
    "SCSIOP_SPACE", // 0x11
    "SCSIOP_INQUIRY", // 0x12
    "SCSIOP_VERIFY6", // 0x13
    "SCSIOP_RECOVER_BUF_DATA", // 0x14
    "SCSIOP_MODE_SELECT", // 0x15
    "SCSIOP_RESERVE_UNIT", // 0x16
    "SCSIOP_RELEASE_UNIT", // 0x17
    "SCSIOP_COPY", // 0x18
    "SCSIOP_ERASE", // 0x19
    "SCSIOP_MODE_SENSE", // 0x1A
    "SCSIOP_START_STOP_UNIT", // 0x1B
    "SCSIOP_RECEIVE_DIAGNOSTIC", // 0x1C
    "SCSIOP_SEND_DIAGNOSTIC", // 0x1D
    "SCSIOP_MEDIUM_REMOVAL", // 0x1E
    "SCSIOP_UNKNOWN_1F", // 0x1F
    "SCSIOP_UNKNOWN_20", // 0x20
    "SCSIOP_UNKNOWN_21", // 0x21
    "SCSIOP_UNKNOWN_22", // 0x22
    "SCSIOP_READ_FORMATTED_CAPACITY", // 0x23
    "SCSIOP_UNKNOWN_24", // 0x24
    "SCSIOP_READ_CAPACITY", // 0x25
    "SCSIOP_UNKNOWN_26", // 0x26
    "SCSIOP_UNKNOWN_27", // 0x27
    "SCSIOP_READ", // 0x28
    "SCSIOP_UNKNOWN_29", // 0x29
    "SCSIOP_WRITE", // 0x2A
    "SCSIOP_SEEK", // 0x2B
    "SCSIOP_UNKNOWN_2C", // 0x2C
    "SCSIOP_UNKNOWN_2D", // 0x2D
    "SCSIOP_WRITE_VERIFY", // 0x2E
    "SCSIOP_VERIFY", // 0x2F
    "SCSIOP_SEARCH_DATA_HIGH", // 0x30
    "SCSIOP_SEARCH_DATA_EQUAL", // 0x31
    "SCSIOP_SEARCH_DATA_LOW", // 0x32
    "SCSIOP_SET_LIMITS", // 0x33
    "SCSIOP_READ_POSITION", // 0x34
    "SCSIOP_SYNCHRONIZE_CACHE", // 0x35
    "SCSIOP_UNKNOWN_36", // 0x36
    "SCSIOP_UNKNOWN_37", // 0x37
    "SCSIOP_UNKNOWN_38", // 0x38
    "SCSIOP_COMPARE", // 0x39
    "SCSIOP_COPY_COMPARE", // 0x3A
    "SCSIOP_WRITE_DATA_BUFF", // 0x3B
    "SCSIOP_READ_DATA_BUFF", // 0x3C
    "SCSIOP_UNKNOWN_3D", // 0x3D
    "SCSIOP_UNKNOWN_3E", // 0x3E
    "SCSIOP_WRITE_LONG", // 0x3F
    "SCSIOP_CHANGE_DEFINITION", // 0x40
    "SCSIOP_WRITE_SAME", // 0x41
    "SCSIOP_READ_SUB_CHANNEL", // 0x42
    "SCSIOP_READ_TOC", // 0x43
    "SCSIOP_READ_HEADER", // 0x44
    "SCSIOP_PLAY_AUDIO", // 0x45
    "SCSIOP_GET_CONFIGURATION", // 0x46
    "SCSIOP_PLAY_AUDIO_MSF", // 0x47
    "SCSIOP_PLAY_TRACK_INDEX", // 0x48
    "SCSIOP_PLAY_TRACK_RELATIVE", // 0x49
    "SCSIOP_GET_EVENT_STATUS", // 0x4A
    "SCSIOP_PAUSE_RESUME", // 0x4B
    "SCSIOP_LOG_SELECT", // 0x4C
    "SCSIOP_LOG_SENSE", // 0x4D
    "SCSIOP_STOP_PLAY_SCAN", // 0x4E
    "SCSIOP_UNKNOWN_4F", // 0x4F
    "SCSIOP_XDWRITE", // 0x50
    "SCSIOP_READ_DISC_INFORMATION", // 0x51
    "SCSIOP_READ_TRACK_INFORMATION", // 0x52
    "SCSIOP_RESERVE_TRACK_RZONE", // 0x53
    "SCSIOP_SEND_OPC_INFORMATION", // 0x54
    "SCSIOP_MODE_SELECT10", // 0x55
    "SCSIOP_RESERVE_UNIT10", // 0x56
    "SCSIOP_RELEASE_UNIT10", // 0x57
    "SCSIOP_REPAIR_TRACK", // 0x58
    "SCSIOP_UNKNOWN_59", // 0x59
    "SCSIOP_MODE_SENSE10", // 0x5A
    "SCSIOP_CLOSE_TRACK_SESSION", // 0x5B
    "SCSIOP_READ_BUFFER_CAPACITY", // 0x5C
    "SCSIOP_SEND_CUE_SHEET", // 0x5D
    "SCSIOP_PERSISTENT_RESERVE_IN", // 0x5E
    "SCSIOP_PERSISTENT_RESERVE_OUT", // 0x5F
};
static_assert(ARRAYSIZE(scsi_low_opcode_names) == 0x60, "one name per opcode 0x00 to 0x5F");

// The named opcodes above 0x5F: the platform's SCSIOP_ names, the SD command relay and
// the vendor commands. Every other opcode has an empty name.
struct opcode_name {
    UCHAR opcode;
    PCSTR name;
};
constexpr opcode_name scsi_high_opcode_names[] = {
    {0x88, "SCSIOP_READ16"},
    {0x8A, "SCSIOP_WRITE16"},
    {0x8F, "SCSIOP_VERIFY16"},
    {0x9E, "SCSIOP_READ_CAPACITY16"},
    {0xA0, "SCSIOP_REPORT_LUNS"},
    {0xA3, "SCSIOP_SEND_KEY"},
    {0xA4, "SCSIOP_REPORT_KEY"},
    {0xA5, "SCSIOP_MOVE_MEDIUM"},
    {0xA6, "SCSIOP_EXCHANGE_MEDIUM"},
    {0xA7, "SCSIOP_SET_READ_AHEAD"},
    {0xA8, "SCSIOP_READ12"},
    {0xAA, "SCSIOP_WRITE12"},
    {0xAD, "SCSIOP_READ_DVD_STRUCTURE"},
    {0xAE, "SCSIOP_WRITE_VERIFY12"},
    {0xB0, "SCSIOP_SEARCH_DATA_HIGH12"},
    {0xB1, "SCSIOP_SEARCH_DATA_EQUAL12"},
    {0xB2, "SCSIOP_SEARCH_DATA_LOW12"},
    {0xB5, "SCSIOP_REQUEST_VOL_ELEMENT"},
    {0xB6, "SCSIOP_SEND_VOLUME_TAG"},
    {0xB8, "SCSIOP_READ_ELEMENT_STATUS"},
    {0xB9, "SCSIOP_READ_CD_MSF"},
    {0xBA, "SCSIOP_SCAN_CD"},
    {0xBC, "SCSIOP_PLAY_CD"},
    {0xBD, "SCSIOP_MECHANISM_STATUS"},
    {0xBE, "SCSIOP_READ_CD"},
    {0xD0, "SD_PASS_THRU_MODE"},
    {0xD1, "SD_EXECUTE_NO_DATA"},
    {0xD2, "SD_EXECUTE_READ"},
    {0xD3, "SD_EXECUTE_WRITE"},
    {0xD4, "SD_GET_RSP"},
    {0xD5, "SD_HW_RST"},
    {0xE7, "SCSIOP_INIT_ELEMENT_RANGE"},
    {0xF0, "SCSIOP_VENDOR_CMD"},
    {0xFA, "SCSIOP_MS_SP_CMND"},
};

} // namespace

PCSTR tav_irql_name(KIRQL irql)
{
    switch (irql) {
    case PASSIVE_LEVEL:
        return "PASSIVE_LEVEL";
    case APC_LEVEL:
        return "APC_LEVEL";
    case DISPATCH_LEVEL:
        return "DISPATCH_LEVEL";
    default:
        return "Unknown";
    }
}

PCSTR tav_device_state_name(LONG state)
{
    if (state < 0 || state >= static_cast<LONG>(ARRAYSIZE(device_state_names))) {
        return "UNKNOW DeviceState";
    }
    return device_state_names[state];
}

PCSTR tav_scsi_opcode_name(UCHAR opcode)
{
    if (opcode < ARRAYSIZE(scsi_low_opcode_names)) {
        return scsi_low_opcode_names[opcode];
    }
    for (const opcode_name& entry : scsi_high_opcode_names) {
        if (entry.opcode == opcode) {
            return entry.name;
        }
    }
    return "";
}
