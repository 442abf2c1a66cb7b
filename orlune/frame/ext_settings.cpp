/*
 * Fills the reader's settings records from the registry by walking tables. A row ties a value name
 * to the byte offset of the field with the same name, so a new number needs a field and a row but
 * no parsing code. RegGetExternalSetting loads the function device's numbers, strings and byte
 * blocks; the SD and Memory Stick records hold numbers alone, and each opens the key for itself.
 * Strings and blocks are pool memory that the record owns until ext_free_settings releases it.
 */
#include "ext_settings.h"

#include "general.h"
#include "pdx.h"
#include "registry.h"
#include "trace.h"

namespace {

// How a number read from the registry is held to its range.
enum class ext_rule : UCHAR {
    // The value is stored as read, whatever its size.
    none,
    one_if_nonzero, // any nonzero value becomes 1
    zero_only,      // any value becomes 0
    transfer_length, // a multiple of 512 bytes up to EXT_MAX_XFER_LEN; below 512 is out of range
    clock_divider,  // 2 to 255
    config_offset,  // a configuration-space byte offset, 0 to 0xFF
    bounded,        // a time or a count, held to [low, high]
};

// One numeric setting: where it goes in its record and how it is checked. The macros leave low and
// high at 0 unless the rule is bounded.
struct ext_dword {
    PCWSTR name;
    USHORT offset; // in the settings record
    // Stored without passing through apply_rule, so a default must already obey the rule of its
    // own row.
    ULONG default_value;
    ext_rule rule;
    ULONG low;  // the bounds of a bounded value
    ULONG high;
};

// A text or byte-block setting. The field at the offset is a pointer, and a null default_text
// leaves it null when the registry has no usable value.
struct ext_string {
    PCWSTR name;
    USHORT offset;
    PCWSTR default_text;
};

#define EXT_WIDE(s) NT_TEXT(s)
// The field name is both the registry value name and the offsetof argument, so renaming a field
// also renames the value users set. The field must be a ULONG, because read_numbers writes it
// through a PULONG.
#define EXT_NUMBER(record, field, value, rule) \
    { EXT_WIDE(#field), static_cast<USHORT>(offsetof(record, field)), value, ext_rule::rule, 0, 0 }
#define EXT_BOUNDED(record, field, value, low, high) \
    { EXT_WIDE(#field), static_cast<USHORT>(offsetof(record, field)), value, ext_rule::bounded, low, high }
// These short forms fix the record type, so a row naming a field that its record lacks does not
// compile.
#define FDO_NUMBER(field, value) EXT_NUMBER(fdo_settings, field, value, none)
#define FDO_RANGED(field, value, rule) EXT_NUMBER(fdo_settings, field, value, rule)
#define SD_NUMBER(field, value) EXT_NUMBER(sd_settings, field, value, none)
#define MS_NUMBER(field, value) EXT_NUMBER(ms_settings, field, value, none)
#define FDO_BOUNDED(field, value, low, high) EXT_BOUNDED(fdo_settings, field, value, low, high)
#define SD_BOUNDED(field, value, low, high) EXT_BOUNDED(sd_settings, field, value, low, high)
#define MS_BOUNDED(field, value, low, high) EXT_BOUNDED(ms_settings, field, value, low, high)

// The bounds of the times and counts. A delay slept through at passive level
// is held to seconds, so that nothing waiting behind it (a stop, a sleep, a
// removal) waits for ever; a microsecond stall, which may run at dispatch
// level, to a millisecond; slot power settling to a second (delay_ms stalls at
// most DISPATCH_DELAY_MAX_MS of it when a DPC powers a slot off). Where 0 would
// turn a pause into a spin (the LED blink, the runtime-D3 card poll) or end
// every command at once (the command time-outs), the floor is the shortest
// value that still works. The chip's time-out counts are held to their byte
// (0 there leaves the chip without a time-out: the driver's own timer ends a
// stuck command).
constexpr ULONG SLEEP_MAX_MS = 10000;
constexpr ULONG SLOT_POWER_MAX_MS = 1000;
constexpr ULONG STALL_MAX_US = 1000;
constexpr ULONG TIMER_MAX_MS = 60000;
constexpr ULONG IDLE_MAX_S = 3600;
constexpr ULONG COMMAND_TIMEOUT_MAX_S = 300;
// The LED thread sleeps this long between GPIO toggles, so a full on-off cycle takes about twice
// the setting: 200 ms at the default of 100.
constexpr ULONG BLINK_MIN_MS = 10, BLINK_MAX_MS = 1000;
constexpr ULONG POLL_MIN_MS = 100;
constexpr ULONG HW_COUNT_MAX = 0xFF;
constexpr ULONG INIT_RETRY_MAX = 10;

// ext_number_name counts these rows first, then SD_NUMBERS and MS_NUMBERS, so adding or moving a
// row shifts the index of those after it. Reading does not depend on the order.
constexpr ext_dword FDO_NUMBERS[] = {
    FDO_NUMBER(uExtRtMode, 1),
    FDO_NUMBER(uExtNoSafeRemove, 0),
    FDO_NUMBER(uExtEnContainerID, 0),
    FDO_NUMBER(uExtSetFriendlyName, 1),
    FDO_RANGED(uExtMaxLunNum, 0, one_if_nonzero),
    FDO_RANGED(uExtSdLun, 0, zero_only),
    FDO_RANGED(uExtMsLun, 0, zero_only),
    FDO_RANGED(uExtDiskMaxXferLen, EXT_MAX_XFER_LEN, transfer_length),
    FDO_NUMBER(uExtFdoCapabilityMask, 0),
    FDO_NUMBER(uExtFdoCapabilityValue, 0),
    FDO_NUMBER(uExtPdoCapabilityMask, 0),
    FDO_NUMBER(uExtPdoCapabilityValue, 0),
    FDO_NUMBER(uExtCtrlFdoRemovableMedia, 0),
    FDO_NUMBER(uExtCtrlPdoRemovableMedia, 0),
    FDO_NUMBER(uExtEnableIcon, 1),
    FDO_NUMBER(uExtIconForceDel, 1),
    FDO_NUMBER(uExtX2Mode, 1),
    FDO_BOUNDED(uExtLedCardIoBlinkTime, 100, BLINK_MIN_MS, BLINK_MAX_MS),
    FDO_NUMBER(uExtDisableLed, 0),
    FDO_NUMBER(uExtLedNoCard, 0),
    FDO_NUMBER(uExtLedNoIo, 1),
    FDO_NUMBER(uExtPq20DisableADma, 0),
    FDO_NUMBER(uExtPq20DisablePageCnt, 0),
    FDO_NUMBER(uExtPq20DisableAutoLed, 0),
    FDO_NUMBER(uExtEnVendorDebug, 0), // off unless a setting turns it on: raw register access
    FDO_NUMBER(uExtEnableTraceLog, 1),
    FDO_BOUNDED(uExtPowerUpDelayTime, 2000, 0, SLEEP_MAX_MS),
    FDO_BOUNDED(uExtResumeDelayTime, 0, 0, SLEEP_MAX_MS),
    FDO_NUMBER(uExtResumeChkCardChange, 1),
    FDO_NUMBER(uExtResumeReGenDiskForFastStartup, 1),
    FDO_NUMBER(uExtResumeReGenDiskForSafeRmv, 0),
    FDO_NUMBER(uExtResumeReGenDiskForEject, 0),
    FDO_NUMBER(uExtResumeReInitCheckAspm, 0),
    FDO_NUMBER(uExtResumeTurnOnAspm, 1),
    FDO_NUMBER(uExtSuspendTurnOffAspm, 1),
    FDO_NUMBER(uExtSuspendDelIconKey, 1),
    FDO_NUMBER(uExtPwrDownCtrl, 0),
    FDO_NUMBER(uExtEnDlinkMode, 0),
    FDO_NUMBER(uExtRtd3Enable, 0),
    FDO_BOUNDED(uExtRtd3IdleTime, 30, 0, IDLE_MAX_S),
    FDO_NUMBER(uExtRtd3WwEnable, 0),
    FDO_NUMBER(uExtCheckExtRtd3Setting, 0),
    FDO_RANGED(uExtRtd3CfgOffsetAddr, 0xEC, config_offset),
    FDO_BOUNDED(uExtRtd3DelayToPwrUpDevice, 10, 0, SLOT_POWER_MAX_MS),
    FDO_BOUNDED(uExtRtd3PollingCardDetectTime, 1000, POLL_MIN_MS, TIMER_MAX_MS),
    FDO_NUMBER(uExtRtd3D3ColdSupport, 0),
    FDO_NUMBER(uExtForceD3ColdLdoPowerDown, 0),
    FDO_NUMBER(uExtRtd3PwrDownDisablePmL1Sub, 0),
    FDO_NUMBER(uExtRtd3NewDevUseNewPolling, 0),
    FDO_NUMBER(uExtRtd3NewDevUseOldPolling, 1),
    FDO_NUMBER(uExtEnableS0IdleMode, 0),
    FDO_BOUNDED(uExtS0IdleTime, 200, 1, IDLE_MAX_S),
    FDO_NUMBER(uExtS0IdleWakeUpDevice, 1),
    FDO_NUMBER(uExtS0IdleDontCheckCard, 1),
    FDO_NUMBER(uExtS0IdleChangePdoPowerState, 0),
    FDO_NUMBER(uExtEnableDFx, 1),
    FDO_NUMBER(uExtConfigDevAspm, 2),
    FDO_NUMBER(uExtDynamicAspm, 1),
    FDO_BOUNDED(uExtAspmOffDelayTime, 1, 0, STALL_MAX_US),
    FDO_BOUNDED(uExtIdleTimeToAspmOn, 20, 0, TIMER_MAX_MS),
    FDO_NUMBER(uExtCtrlAspmByIrpDuringSleep, 0),
    FDO_NUMBER(uExtEnSubL1Pm0c, 0xFFFFFFFF),
    FDO_NUMBER(uExtEnSubL1Pm10, 0xFFFFFFFF),
    FDO_NUMBER(uExtEnSubL1Pm14, 0xFFFFFFFF),
    FDO_NUMBER(uExtCheckExtL1PmSubSetting, 0),
    FDO_NUMBER(uExtPciPmL12Enable, 1),
    FDO_NUMBER(uExtPciPmL11Enable, 0),
    FDO_NUMBER(uExtAspmL12Enable, 1),
    FDO_NUMBER(uExtAspmL11Enable, 0),
    FDO_NUMBER(uExtSubL12PmValue, 0x40A0FF0F),
    FDO_NUMBER(uExtLtrForceOff, 0),
    FDO_NUMBER(uExtLtrSnoopReq, 1),
    FDO_NUMBER(uExtLtrSnoopScale, 4),
    FDO_NUMBER(uExtLtrSnoopValue, 8),
    FDO_NUMBER(uExtLtrNoSnoopReq, 1),
    FDO_NUMBER(uExtLtrNoSnoopScale, 4),
    FDO_NUMBER(uExtLtrNoSnoopValue, 5),
    FDO_NUMBER(uExtPollingModifyHostAdvErrReportEn, 1),
    FDO_NUMBER(uExtPollingModifyHostAdvErrReportValue, 0x1000),
    FDO_NUMBER(uExtForceModifyHostAdvErrReportEn, 0),
    FDO_NUMBER(uExtForceModifyHostAdvErrReportValue, 0),
    FDO_NUMBER(uExtChkDeviceId, 1),
    FDO_NUMBER(uExtEnOverCurrent, 1),
    FDO_NUMBER(uExtEnInterruptDelay, 0),
    FDO_NUMBER(uExtSignalCtrl, 0x30),
    FDO_NUMBER(uExtPllSscEnable, 1),
    FDO_NUMBER(uExtPllUpdnCntStepCtrl, 0x7DE4),
    FDO_NUMBER(uExtPllUpdnCntInitCtrl416, 0x1FBE),
    FDO_NUMBER(uExtPllSdmSel416, 0x50),
    FDO_NUMBER(uExtPllUpdnCntInitCtrl400, 0x5E35),
    FDO_NUMBER(uExtPllSdmSel400, 0x40),
    FDO_NUMBER(uExtCardDetectPullDown, 0),
    FDO_NUMBER(uExtWriteProtectPullUp, 0),
    FDO_NUMBER(uExtChipFunOpt_PmeCapEn, 1),
    FDO_NUMBER(uExtChipFunOpt_RetrainEn, 1),
    FDO_NUMBER(uExtChipFunOpt_LedPolarity, 0),
    FDO_NUMBER(uExtChipFunOpt_Aux18vEn, 0),
    FDO_NUMBER(uExtChipFunOpt_WpReverseEn, 0),
    FDO_NUMBER(uExtChipFunOpt_MsCdReverseEn, 0),
    FDO_NUMBER(uExtChipFunOpt_SdCdReverseEn, 0),
};

// The text is a literal and not pool memory, so read_strings stores a copy of it and never this
// pointer.
#define FDO_STRING(field, text) \
    { EXT_WIDE(#field), static_cast<USHORT>(offsetof(fdo_settings, field)), NT_TEXT(text) }

// For a field that stays null unless the registry supplies a text.
#define FDO_NO_DEFAULT(field) \
    { EXT_WIDE(#field), static_cast<USHORT>(offsetof(fdo_settings, field)), nullptr }

// ext_free_settings walks this same table, so a string added here is freed without further code.
constexpr ext_string FDO_STRINGS[] = {
    FDO_STRING(sExtDiskTextSd, "PciE SD-Card"),
    FDO_STRING(sExtDiskTextSdhc, "PciE SDHC-Card"),
    FDO_STRING(sExtDiskTextSdxc, "PciE SDXC-Card"),
    FDO_STRING(sExtDiskTextSdmmc, "PciE MMC-Card"),
    FDO_STRING(sExtDiskTextMs, "PciE MS-Card"),
    // Drive labels and icons of the shell; an icon or the no-media label
    // without a value stays unset.
    FDO_STRING(sExtCardLabelSd, "SD Card"),
    FDO_STRING(sExtCardLabelSdhc, "SDHC Card"),
    FDO_STRING(sExtCardLabelSdxc, "SDXC Card"),
    FDO_STRING(sExtCardLabelSdmmc, "MMC Card"),
    FDO_STRING(sExtCardLabelMs, "MS Card"),
    FDO_NO_DEFAULT(sExtCardLabelNoMedia),
    FDO_NO_DEFAULT(sExtCardIconsSd),
    FDO_NO_DEFAULT(sExtCardIconsSdhc),
    FDO_NO_DEFAULT(sExtCardIconsSdxc),
    FDO_NO_DEFAULT(sExtCardIconsSdmmc),
    FDO_NO_DEFAULT(sExtCardIconsMs),
    FDO_NO_DEFAULT(sExtCardIconsNoMedia),
};

// The row has no length: read_strings asks for EXT_INQUIRY_SIZE bytes for every block, so a block
// of another size would need its own handling.
#define FDO_BLOCK(field) \
    { EXT_WIDE(#field), static_cast<USHORT>(offsetof(fdo_settings, field)), nullptr }

// Kept apart from FDO_STRINGS because these are read as raw bytes of a given length, not as text.
constexpr ext_string FDO_BLOCKS[] = {
    FDO_BLOCK(bExtSdInquiry),
    FDO_BLOCK(bExtMsInquiry),
};

// The offsets belong to sd_settings. read_numbers takes the record as a void pointer, so nothing
// checks that table and record match.
constexpr ext_dword SD_NUMBERS[] = {
    SD_NUMBER(uSdExtForcePio, 0),
    SD_NUMBER(uSdExtTestClk, 0),
    SD_NUMBER(uSdExtNoUhsMode, 0),
    SD_NUMBER(uSdExt200MHzOff, 0),
    SD_NUMBER(uSdExtEnableDdr50, 0),
    SD_NUMBER(uSdExtSdr25Clock, 50000),
    SD_NUMBER(uSdExtSdr50Clock, 100000),
    SD_NUMBER(uSdExtSdr100Clock, 208000),
    SD_NUMBER(uSdExt50SetHighSpeed, 1),
    SD_NUMBER(uSdExt100SetHighSpeed, 1),
    SD_NUMBER(uSdExt200SetHighSpeed, 1),
    SD_NUMBER(uSdExtMmcForce1Bit, 0),
    SD_NUMBER(uSdExtMmcForce4Bit, 0),
    SD_NUMBER(uSdExtMmcType26Clock, 25000),
    SD_NUMBER(uSdExtMmcType52Clock, 50000),
    SD_NUMBER(uSdExtCprmEnable, 1),
    SD_NUMBER(uSdExtTuneUpSpeed, 1),
    SD_NUMBER(uSdExtSingleRdWrCmd, 1),
    SD_BOUNDED(uSdExtHwTimeOutCnt, 125, 0, HW_COUNT_MAX),
    SD_NUMBER(uSdExtInitErrReduceClk, 1),
    SD_NUMBER(uSdExtIoErrReduceClk, 1),
    SD_NUMBER(uSdExtInitClkDelay, 0x30),
    SD_NUMBER(uSdExtInitClkDelaySdPq50St, 0x10),
    SD_NUMBER(uSdExtInitClkDelaySdPq50Mp, 0),
    SD_NUMBER(uSdExtInitClkDelayMmcPq50, 0x30),
    SD_BOUNDED(uSdExtInitCmdDelayUs, 20, 0, STALL_MAX_US),
    SD_NUMBER(uSdExtLongXferSector, 256),
    SD_BOUNDED(uSdExtTimeoutShortIo, 20, 1, COMMAND_TIMEOUT_MAX_S),
    SD_BOUNDED(uSdExtTimeoutLongIo, 20, 1, COMMAND_TIMEOUT_MAX_S),
    SD_BOUNDED(uSdExtTimeoutTuning, 1, 1, COMMAND_TIMEOUT_MAX_S),
    SD_NUMBER(uSdExtDisableMmc, 0),
    SD_BOUNDED(uSdExtBfSendCmdDelayUs, 10, 0, STALL_MAX_US),
    SD_BOUNDED(uSdExtPwrOnDelayTime, 20, 0, SLOT_POWER_MAX_MS),
    SD_BOUNDED(uSdExtPwrOffDelayTime, 10, 0, SLOT_POWER_MAX_MS),
    SD_NUMBER(uSdExtPadDrive0Sdr25, 0),
    SD_NUMBER(uSdExtPadDrive1Sdr25, 0),
    SD_NUMBER(uSdExtPadDrive2Sdr25, 0),
    SD_NUMBER(uSdExtPadDrive0Sdr50, 0x41),
    SD_NUMBER(uSdExtPadDrive1Sdr50, 0x44),
    SD_NUMBER(uSdExtPadDrive2Sdr50, 0),
    SD_NUMBER(uSdExtPadDrive0Sdr100, 0x44),
    SD_NUMBER(uSdExtPadDrive1Sdr100, 0x44),
    SD_NUMBER(uSdExtPadDrive2Sdr100, 0),
    SD_NUMBER(uSdExtDriverStrength, 0),
    SD_NUMBER(uSdExtCprmForce50MHz, 0),
    SD_NUMBER(uSdExtChkBiosDisableMmc, 1),
    SD_NUMBER(uSdExt200TimingMode, 0),
    SD_NUMBER(uSdExtSwitchVoltageHaveDelay, 1),
    EXT_NUMBER(sd_settings, uSdExtMinClockDiv, 200, clock_divider),
};

// The offsets belong to ms_settings, and ms_get_external_setting is what pairs the two.
constexpr ext_dword MS_NUMBERS[] = {
    MS_NUMBER(uMsExt_force_pio, 0),
    MS_BOUNDED(uMsExtPwrOnDelayTime, 20, 0, SLOT_POWER_MAX_MS),
    MS_BOUNDED(uMsExtPwrOffDelayTime, 10, 0, SLOT_POWER_MAX_MS),
    MS_BOUNDED(uMsExtInitRetry, 1, 0, INIT_RETRY_MAX),
    MS_NUMBER(uMsExtEnFormatter, 1),
    MS_NUMBER(uMsExtInitClkDelay, 0x30),
    MS_NUMBER(uMsExtClock, 20),
    MS_NUMBER(uMsExtPro1BitClock, 20),
    MS_NUMBER(uMsExtPro4BitClock, 40),
    MS_NUMBER(uMsExtPro8BitClock, 60),
    MS_NUMBER(uMsExtProForce1Bit, 0),
    MS_NUMBER(uMsExtProNo8Bit, 0),
    MS_BOUNDED(uMsExtHwTimeOutCnt, 250, 0, HW_COUNT_MAX),
    MS_NUMBER(uMsExtDisableMs, 0),
    MS_NUMBER(uMsExtPadDrive0, 0x44),
    MS_NUMBER(uMsExtPadDrive1, 0x44),
    MS_NUMBER(uMsExtPadDrive2, 0),
};

// card_set_clock puts divider - 1 in the high byte of a 16-bit register, so 2 to 255 gives 1 to
// 254, which fits.
constexpr ULONG CLOCK_DIVIDER_MIN = 2;
constexpr ULONG CLOCK_DIVIDER_MAX = 255;
constexpr ULONG CONFIG_OFFSET_MAX = 0xFF;
// The low nine bits, the part of a length below 512.
constexpr ULONG TRANSFER_UNIT_MASK = 0x1FF;

// Holds a value read to its range: false when it has none there and the default
// stands; otherwise the value, possibly replaced by the rule.
bool apply_rule(const ext_dword& entry, ULONG* value)
{
    // Some rules replace a value and accept it; clock_divider and config_offset reject it
    // unchanged; transfer_length can do either.
    switch (entry.rule) {
    case ext_rule::none:
        return true;
    case ext_rule::one_if_nonzero:
        *value = *value ? 1 : 0;
        return true;
    // The registry value is still read, but all it can cause is a trace line.
    case ext_rule::zero_only:
        *value = 0;
        return true;
    // 1000 is cut to 512, and a length above the maximum becomes the maximum. 511 is cut to 0,
    // which is refused, so the default stands.
    case ext_rule::transfer_length:
        *value &= ~TRANSFER_UNIT_MASK;
        if (*value > EXT_MAX_XFER_LEN)
            *value = EXT_MAX_XFER_LEN;
        return *value != 0;
    case ext_rule::clock_divider:
        // Refused and not clamped: 1 or 300 leaves uSdExtMinClockDiv at its default of 200.
        return *value >= CLOCK_DIVIDER_MIN && *value <= CLOCK_DIVIDER_MAX;
    case ext_rule::config_offset:
        return *value <= CONFIG_OFFSET_MAX;
    case ext_rule::bounded:
        // A blink time of 0 becomes 10 and one of 5000 becomes 1000. The values are unsigned, so a
        // -1 in the registry ends at the high bound.
        if (*value < entry.low)
            *value = entry.low;
        if (*value > entry.high)
            *value = entry.high;
        return true;
    }
    // A rule added to the enum without a case ends here, and its settings keep their defaults.
    return false;
}

// Whether a failed read means more than an absent value, and is worth a trace line.
bool is_bad_value(NTSTATUS status)
{
    // An absent value is the ordinary case and stays silent; a wrong type, for example, is traced.
    return status != STATUS_OBJECT_NAME_NOT_FOUND;
}

// Writes every field the table names, so those fields need no clearing beforehand. A bad value
// costs only its own field: the loop goes on, and the caller gets no error.
void read_numbers(HANDLE key, void* record, const ext_dword* table, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        const ext_dword& entry = table[i];
        // The offset counts bytes, so it is added to a byte pointer before the cast to the field's
        // type.
        PULONG word = reinterpret_cast<PULONG>(static_cast<PUCHAR>(record) + entry.offset);
        *word = entry.default_value;
        // The registry value lands in a local first, so the record holds the default until the
        // rule has accepted a value.
        ULONG value = entry.default_value;
        NTSTATUS status = RegGetKeyValueDword(key, nullptr, entry.name, &value);
        if (!NT_SUCCESS(status)) {
            if (is_bad_value(status))
                TRACE("%ws: not a number (%x), default %x kept, XXXXXXXX\n", entry.name,
                      static_cast<unsigned>(status), static_cast<unsigned>(entry.default_value));
            continue;
        }
        // apply_rule may change the value even when it refuses it: 0x1FF becomes 0, and the trace
        // should show 0x1FF.
        const ULONG read = value;
        if (!apply_rule(entry, &value)) {
            TRACE("%ws: %x out of range, default %x kept, XXXXXXXX\n", entry.name, static_cast<unsigned>(read),
                  static_cast<unsigned>(entry.default_value));
            continue;
        }
        if (value != read)
            TRACE("%ws: %x becomes %x\n", entry.name, static_cast<unsigned>(read), static_cast<unsigned>(value));
        *word = value;
    }
}

// A pool copy of a default text, with its terminating zero; null when the pool ran out.
PWCHAR RegDupWString(PCWSTR text)
{
    size_t chars = 0;
    while (text[chars])
        ++chars;
    // The terminator is counted in: "MS Card" has 7 characters and takes (7 + 1) * 2 = 16 bytes.
    const SIZE_T size = (chars + 1) * sizeof(WCHAR);
    // The tag must be the one ext_free_settings passes when it frees the copy.
    PWCHAR copy = static_cast<PWCHAR>(alloc_pool(size, POOL_TAG_REGISTRY));
    if (copy) {
        // The zeroing supplies the terminator, since the copy below takes the characters alone.
        RtlZeroMemory(copy, size);
        RtlCopyMemory(copy, text, chars * sizeof(WCHAR));
    }
    return copy;
}

// Gives the address of the field itself, so with T = PWCHAR the caller can set or clear the
// pointer stored there. T must be the field's real type; nothing checks it.
template <typename T>
T* field_at(fdo_settings* settings, USHORT offset)
{
    return reinterpret_cast<T*>(reinterpret_cast<PUCHAR>(settings) + offset);
}

// Overwrites the pointers without freeing what they held, so a record must go through
// ext_free_settings before it is read a second time.
void read_strings(HANDLE key, fdo_settings* settings)
{
    for (const auto& entry : FDO_STRINGS) {
        PWCHAR text = nullptr;
        NTSTATUS status = RegGetKeyValueWString(key, nullptr, entry.name, &text);
        if (!NT_SUCCESS(status)) {
            if (is_bad_value(status))
                TRACE("%ws: not a string (%x), default kept, XXXXXXXX\n", entry.name, static_cast<unsigned>(status));
            // The default is copied so that each non-null field can be freed alike, wherever its
            // text came from. When the pool runs out the field is null even though a default
            // exists, so its users must accept null.
            text = entry.default_text ? RegDupWString(entry.default_text) : nullptr;
        }
        *field_at<PWCHAR>(settings, entry.offset) = text;
    }
    for (const auto& entry : FDO_BLOCKS) {
        // Set again for each block, because the call gets its address and may change it.
        ULONG length = EXT_INQUIRY_SIZE;
        // Null before the call, because the pointer is stored below after a failure too.
        PVOID block = nullptr;
        NTSTATUS status = RegGetKeyValueBlock(key, nullptr, entry.name, &length, &block);
        if (!NT_SUCCESS(status) && is_bad_value(status))
            TRACE("%ws: not %u bytes long (%x), ignored, XXXXXXXX\n", entry.name, static_cast<unsigned>(EXT_INQUIRY_SIZE),
                  static_cast<unsigned>(status));
        *field_at<PUCHAR>(settings, entry.offset) = static_cast<PUCHAR>(block);
    }
}

// The Device Parameters key of the reader's PCI function, for reading.
NTSTATUS open_parameters(fdo_pdx* pdx, HANDLE* key)
{
    // On success the caller owns the handle and must close it with ZwClose; on failure there is
    // nothing to close. The call needs PASSIVE_LEVEL, and so does every reader of settings here.
    NTSTATUS status = IoOpenDeviceRegistryKey(pdx->PciPdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, key);
    if (!NT_SUCCESS(status)) {
        ERR_RECORD(pdx);
        TRACE("IoOpenDeviceRegistryKey: %x, XXXXXXXXXXXXXXXX\n", static_cast<unsigned>(status));
    }
    return status;
}

// When the key does not open, the record is left untouched and does not even get its defaults, so
// the caller must look at the status. Once the key is open the result is success, whatever the
// single values were.
NTSTATUS read_record(fdo_pdx* pdx, void* record, const ext_dword* table, size_t count)
{
    HANDLE key = nullptr;
    NTSTATUS status = open_parameters(pdx, &key);
    if (!NT_SUCCESS(status))
        return status;
    read_numbers(key, record, table, count);
    ZwClose(key);
    return STATUS_SUCCESS;
}

} // namespace

// Treats the three number tables as one list, with the strings and blocks left out. Past the end
// it returns null, so a caller can count up from 0 until it gets null.
PCWSTR ext_number_name(ULONG index)
{
    if (index < ARRAYSIZE(FDO_NUMBERS))
        return FDO_NUMBERS[index].name;
    // The index becomes relative to the next table: the first one past the FDO rows turns into 0,
    // which is uSdExtForcePio.
    index -= ARRAYSIZE(FDO_NUMBERS);
    if (index < ARRAYSIZE(SD_NUMBERS))
        return SD_NUMBERS[index].name;
    index -= ARRAYSIZE(SD_NUMBERS);
    return index < ARRAYSIZE(MS_NUMBERS) ? MS_NUMBERS[index].name : nullptr;
}

NTSTATUS RegGetExternalSetting(fdo_pdx* pdx)
{
    HANDLE key = nullptr;
    NTSTATUS status = open_parameters(pdx, &key);
    // The settings and TraceEnable keep their earlier contents when the key does not open.
    if (!NT_SUCCESS(status))
        return status;
    fdo_settings* settings = &pdx->ext;
    // The trace switch first, so that the reading of this device is traced by its own setting.
    ULONG trace_log = 1;
    RegGetKeyValueDword(key, nullptr, NT_TEXT("uExtEnableTraceLog"), &trace_log);
    TraceEnable = static_cast<UCHAR>(trace_log);
    // Numbers before strings is no requirement, but both need the key open.
    read_numbers(key, settings, FDO_NUMBERS, ARRAYSIZE(FDO_NUMBERS));
    read_strings(key, settings);
    // The strings and blocks are in pool memory of their own, so they outlive the key.
    ZwClose(key);

    // Runs after the table is read, because it joins two settings. Both default to 1; with this
    // one nonzero, a 0 in the registry for uExtS0IdleWakeUpDevice is overridden.
    if (settings->uExtS0IdleDontCheckCard) {
        settings->uExtS0IdleWakeUpDevice = 1;
        TRACE("uExtS0IdleDontCheckCard == TRUE, set uExtS0IdleWakeUpDevice to 1\n");
    }
    // The last reader to read its settings decides for all.
    TraceEnable = static_cast<UCHAR>(settings->uExtEnableTraceLog);
    // Success means that the key was opened; missing or refused values have been replaced by
    // defaults and are not reported.
    return STATUS_SUCCESS;
}

// Independent of RegGetExternalSetting: it needs only pdx->PciPdo to find the key, and it leaves
// nothing to free.
NTSTATUS sd_get_external_setting(fdo_pdx* pdx, sd_settings* settings)
{
    return read_record(pdx, settings, SD_NUMBERS, ARRAYSIZE(SD_NUMBERS));
}

// Like the SD record, this one holds no pointers and so has no counterpart to ext_free_settings.
NTSTATUS ms_get_external_setting(fdo_pdx* pdx, ms_settings* settings)
{
    return read_record(pdx, settings, MS_NUMBERS, ARRAYSIZE(MS_NUMBERS));
}

// Every pointer must be null or a block from the pool, so a record that was never read has to be
// zeroed first. Clearing each pointer after its release lets a second call pass over it.
void ext_free_settings(fdo_settings* settings)
{
    for (const auto& entry : FDO_STRINGS) {
        PWCHAR* text = field_at<PWCHAR>(settings, entry.offset);
        // The check is needed because ExFreePoolWithTag does not accept a null pointer.
        if (*text)
            ExFreePoolWithTag(*text, POOL_TAG_REGISTRY);
        *text = nullptr;
    }
    // The blocks carry the same pool tag as the strings but have their own table, so both loops
    // are needed to release everything the record owns.
    for (const auto& entry : FDO_BLOCKS) {
        PUCHAR* block = field_at<PUCHAR>(settings, entry.offset);
        if (*block)
            ExFreePoolWithTag(*block, POOL_TAG_REGISTRY);
        *block = nullptr;
    }
}
