// The per-chip list of parameter values. A field that its chip's loader does not read
// keeps the 0 of the zeroed extension.
#include "chip_param_list.h"

namespace {

// Supplies the first two members of an entry. Registry name and field name are given separately
// because they often differ: "SdErasePatch" fills `keep_cprm_without_rw_en`.
#define TAV_VALUE(name, field) NT_TEXT(name), TAV_PARAM_FIELD(field)

// The loaders that read the two SD40 cache values. For any other chip those fields stay 0,
// whatever its registry key holds.
constexpr ULONG uhs2_chips = TAV_PARAM_KC41 | TAV_PARAM_KC41A | TAV_PARAM_KC42 | TAV_PARAM_KC42A | TAV_PARAM_KC51;
// kc32, kc31a, kc41a, kc42a, kc51 and kc53 read MaxTransferLength early, right after
// SdErasePatch; kc32, kc31a and kc53 raise it to at least 64 KiB.
constexpr ULONG early_max_transfer_chips =
    TAV_PARAM_KC32 | TAV_PARAM_KC31A | TAV_PARAM_KC41A | TAV_PARAM_KC42A | TAV_PARAM_KC51 | TAV_PARAM_KC53;
// Must stay a subset of `early_max_transfer_chips`: the floor is attached only to the early
// MaxTransferLength entry, so a chip added here alone would get no minimum.
constexpr ULONG max_transfer_floor_chips = TAV_PARAM_KC32 | TAV_PARAM_KC31A | TAV_PARAM_KC53;
// Itself a multiple of 512 (128 sectors), so rounding down cannot take a value below the floor:
// 66000 becomes 65536, not less.
constexpr ULONG max_transfer_floor = 0x10000;
constexpr ULONG default_max_transfer = 0x100000;
// Transfers and cache buffers are whole sectors: a length between two multiples of 512
// would make the cache's buffers hold more bytes than their sectors, so a set's data
// land shifted. The record takes the value rounded down, a limit never exceeded.
constexpr ULONG max_transfer_unit = 512;
// An upper bound only: a registry value of 32 ends as 10, while 0 and the default 5 stay as they
// are.
constexpr ULONG tdma_size_max = 10;

// Members are positional: name and field, default, chips, other chips and their default, limit
// chips, min, max, unit. Trailing ones may be left out, but an entry that sets a later member must
// spell out those before it, hence the zeros in TDMASize. For SD40CacheWriteEnable, kc42 defaults
// to 1, kc41 to 0, and kc31 does not read it. MaxTransferLength appears twice to keep each
// loader's reading order; the two chip masks are complements, so a chip matches exactly one of
// them, and kc31, kc41, kc42 and kc61 take the later one.
constexpr tav_param_value values[] = {
    {TAV_VALUE("ShowPowerManagePage", showPowerPage), 0},
    {TAV_VALUE("Icon", icon), 1},
    {TAV_VALUE("MAC", mac), 1},
    {TAV_VALUE("UsingADMA", usingADMA), 1},
    {TAV_VALUE("Pattern", pattern), 0},
    {TAV_VALUE("FirstLoad", driverFirstLoad), 0},
    {TAV_VALUE("IconGroup", iconGroup), 4},
    {TAV_VALUE("IdleInterval", rtd3Interval), 20},
    {TAV_VALUE("KeepDiskStateDuringSuspend", KeepDiskStateDuringSuspend), 1},
    {TAV_VALUE("FailWAftQPwr", failWAftQPwr), 0, TAV_PARAM_KC61},
    {TAV_VALUE("diffSTCAfterSuspend", diffSTCAfterSuspend), 1},
    {TAV_VALUE("DetectInterval", detect_interval), 512},
    {TAV_VALUE("ContainerIdMode", container_id_mode), 3},
    {TAV_VALUE("RemovableControl", removable_control), 24},
    {TAV_VALUE("TurboEnable", turbo_enable), 1},
    {TAV_VALUE("mmModeEnable", mm_mode_enable), 1},
    {TAV_VALUE("CardDetectThreadEnable", card_detectthread_en), 0},
    {TAV_VALUE("DiskBusType", disk_bus_type), 1},
    {TAV_VALUE("PwrOnWorkItemCheckEnable", pwron_workitem_check_en), 1},
    {TAV_VALUE("FastDelinkWithoutMediaEnable", fast_delink_en), 1},
    {TAV_VALUE("ClearFirstLoadAfterLoadedEnable", clear_first_load_after_loaded_en), 1},
    {TAV_VALUE("PowerOnDelayResumeFromS3S4", poweron_delay_resume_from_S3S4), 0},
    {TAV_VALUE("PowerOnDelayBypassWithDelinkEnable", poweron_delay_bypass_with_delink_en), 1},
    {TAV_VALUE("RWCfgMMMode", rwcfg_mm_mode), 1},
    {TAV_VALUE("GlobalHostCfgAddrEnable", global_host_cfg_addr_en), 1},
    {TAV_VALUE("MsiCount", msiCount), 1},
    {TAV_VALUE("MsiEnable", msiEnable), 1, TAV_PARAM_ALL_CHIPS, TAV_PARAM_KC42 | TAV_PARAM_KC42A | TAV_PARAM_KC51, 0},
    {TAV_VALUE("KeepDxIgnoreIoctlEnable", keep_dx_ignore_ioctl_en), 1},
    {TAV_VALUE("MaxLenSGEntry", max_len_sg_entry), 0x10000, TAV_PARAM_KC42 | TAV_PARAM_KC42A | TAV_PARAM_KC51},
    {TAV_VALUE("TDMASize", tdma_size), 5, TAV_PARAM_ALL_CHIPS, 0, 0, TAV_PARAM_ALL_CHIPS, 0, tdma_size_max},
    {TAV_VALUE("SD40CacheWriteEnable", sd40_cache_write_en), 1, uhs2_chips, TAV_PARAM_KC41 | TAV_PARAM_KC51, 0},
    {TAV_VALUE("SD40CacheReadEnable", sd40_cache_read_en), 1, uhs2_chips, TAV_PARAM_KC41 | TAV_PARAM_KC51, 0},
    {TAV_VALUE("SdErasePatch", keep_cprm_without_rw_en), 1},
    {TAV_VALUE("MaxTransferLength", max_transfer_len), default_max_transfer, early_max_transfer_chips, 0, 0,
     max_transfer_floor_chips, max_transfer_floor, 0xFFFFFFFF, max_transfer_unit},
    {TAV_VALUE("PollingHoldEnable", polling_hold_en), 0},
    {TAV_VALUE("PollingHoldInterval", polling_hold_interval), 10},
    {TAV_VALUE("MaxTransferLength", max_transfer_len), default_max_transfer,
     TAV_PARAM_ALL_CHIPS & ~early_max_transfer_chips, 0, 0, 0, 0, 0xFFFFFFFF, max_transfer_unit},
    {TAV_VALUE("RemoteWakeupWin10Enable", remote_wakeup_win10_en), 0,
     TAV_PARAM_ALL_CHIPS & ~(TAV_PARAM_KC31 | TAV_PARAM_KC61)},
    {TAV_VALUE("FastStartupEnable", kc61_fast_startup_en), 0, TAV_PARAM_KC61},
    {TAV_VALUE("MediaRemovable", mediaRemovable), 1},
    {TAV_VALUE("SeeQVaultInsertCSQEnable", ge_cmd_insert_csq_en), 0},
    {TAV_VALUE("EIOSPatchEnable", eios_patch_en), 0,
     TAV_PARAM_KC31 | TAV_PARAM_KC32 | TAV_PARAM_KC31A | TAV_PARAM_KC41 | TAV_PARAM_KC41A | TAV_PARAM_KC53},
    {TAV_VALUE("supportPoFx", supportPoFx), 0},
    {TAV_VALUE("f1StateInterval", f1StateInterval), 2},
    {TAV_VALUE("f2StateInterval", f2StateInterval), 4},
    {TAV_VALUE("f3StateInterval", f3StateInterval), 8},
    {TAV_VALUE("QuickShutDownWithRTD3", QuickShutDownWithRTD3), 0, TAV_PARAM_ALL_CHIPS & ~TAV_PARAM_KC61},
    {TAV_VALUE("HostCfgDisable", host_cfg_disable), 0},
    {TAV_VALUE("RetryTimeReduce", retry_time_reduce), 0},
};

#undef TAV_VALUE

} // namespace

tav_param_list tav_chip_param_list()
{
    // The count is taken from the array, so a new entry needs no other change here. It covers the
    // entries of all chips, including both MaxTransferLength ones, so it is not the number of
    // values a single chip reads.
    return {values, sizeof(values) / sizeof(values[0])};
}
