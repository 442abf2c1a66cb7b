// Settings of the driver: tuning values read once per function device, in
// AddDevice, from the Device Parameters key of the reader's PCI function. Every
// value has a built-in default, so the driver runs with an empty key.
//
// A number is taken only from a REG_DWORD value; any other type, or a value out
// of its range, leaves the default and is traced. Strings are REG_SZ; the two
// INQUIRY blocks must be exactly 36 bytes long.
#pragma once

#include <nt/kernel.h>

struct fdo_pdx;

// The function device's settings, held last in fdo_pdx.
struct fdo_settings {
    // Disks, LUNs and identity.
    ULONG uExtRtMode;
    ULONG uExtNoSafeRemove;
    ULONG uExtEnContainerID;
    ULONG uExtSetFriendlyName;
    ULONG uExtMaxLunNum;
    ULONG uExtSdLun;
    ULONG uExtMsLun;
    ULONG uExtDiskMaxXferLen;
    ULONG uExtFdoCapabilityMask;
    ULONG uExtFdoCapabilityValue;
    ULONG uExtPdoCapabilityMask;
    ULONG uExtPdoCapabilityValue;
    ULONG uExtCtrlFdoRemovableMedia;
    ULONG uExtCtrlPdoRemovableMedia;
    ULONG uExtEnableIcon;
    ULONG uExtIconForceDel;
    // LED, transfers and vendor access.
    ULONG uExtX2Mode;
    ULONG uExtLedCardIoBlinkTime;
    ULONG uExtDisableLed;
    ULONG uExtLedNoCard;
    ULONG uExtLedNoIo;
    ULONG uExtPq20DisableADma;
    ULONG uExtPq20DisablePageCnt;
    ULONG uExtPq20DisableAutoLed;
    ULONG uExtEnVendorDebug;
    ULONG uExtEnableTraceLog;
    // Power, resume and runtime D3.
    ULONG uExtPowerUpDelayTime;
    ULONG uExtResumeDelayTime;
    ULONG uExtResumeChkCardChange;
    ULONG uExtResumeReGenDiskForFastStartup;
    ULONG uExtResumeReGenDiskForSafeRmv;
    ULONG uExtResumeReGenDiskForEject;
    ULONG uExtResumeReInitCheckAspm;
    ULONG uExtResumeTurnOnAspm;
    ULONG uExtSuspendTurnOffAspm;
    ULONG uExtSuspendDelIconKey;
    ULONG uExtPwrDownCtrl;
    ULONG uExtEnDlinkMode;
    ULONG uExtRtd3Enable;
    ULONG uExtRtd3IdleTime;
    ULONG uExtRtd3WwEnable;
    ULONG uExtCheckExtRtd3Setting;
    ULONG uExtRtd3CfgOffsetAddr;
    ULONG uExtRtd3DelayToPwrUpDevice;
    ULONG uExtRtd3PollingCardDetectTime;
    ULONG uExtRtd3D3ColdSupport;
    ULONG uExtForceD3ColdLdoPowerDown;
    ULONG uExtRtd3PwrDownDisablePmL1Sub;
    ULONG uExtRtd3NewDevUseNewPolling;
    ULONG uExtRtd3NewDevUseOldPolling;
    ULONG uExtEnableS0IdleMode;
    ULONG uExtS0IdleTime;
    ULONG uExtS0IdleWakeUpDevice;
    ULONG uExtS0IdleDontCheckCard;
    ULONG uExtS0IdleChangePdoPowerState;
    ULONG uExtEnableDFx;
    // PCI Express link, PLL and chip options.
    ULONG uExtConfigDevAspm;
    ULONG uExtDynamicAspm;
    ULONG uExtAspmOffDelayTime;
    ULONG uExtIdleTimeToAspmOn;
    ULONG uExtCtrlAspmByIrpDuringSleep;
    ULONG uExtEnSubL1Pm0c;
    ULONG uExtEnSubL1Pm10;
    ULONG uExtEnSubL1Pm14;
    ULONG uExtCheckExtL1PmSubSetting;
    ULONG uExtPciPmL12Enable;
    ULONG uExtPciPmL11Enable;
    ULONG uExtAspmL12Enable;
    ULONG uExtAspmL11Enable;
    ULONG uExtSubL12PmValue;
    ULONG uExtLtrForceOff;
    ULONG uExtLtrSnoopReq;
    ULONG uExtLtrSnoopScale;
    ULONG uExtLtrSnoopValue;
    ULONG uExtLtrNoSnoopReq;
    ULONG uExtLtrNoSnoopScale;
    ULONG uExtLtrNoSnoopValue;
    ULONG uExtPollingModifyHostAdvErrReportEn;
    ULONG uExtPollingModifyHostAdvErrReportValue;
    ULONG uExtForceModifyHostAdvErrReportEn;
    ULONG uExtForceModifyHostAdvErrReportValue;
    ULONG uExtChkDeviceId;
    ULONG uExtEnOverCurrent;
    ULONG uExtEnInterruptDelay;
    ULONG uExtSignalCtrl;
    ULONG uExtPllSscEnable;
    ULONG uExtPllUpdnCntStepCtrl;
    ULONG uExtPllUpdnCntInitCtrl416;
    ULONG uExtPllSdmSel416;
    ULONG uExtPllUpdnCntInitCtrl400;
    ULONG uExtPllSdmSel400;
    ULONG uExtCardDetectPullDown;
    ULONG uExtWriteProtectPullUp;
    ULONG uExtChipFunOpt_PmeCapEn;
    ULONG uExtChipFunOpt_RetrainEn;
    ULONG uExtChipFunOpt_LedPolarity;
    ULONG uExtChipFunOpt_Aux18vEn;
    ULONG uExtChipFunOpt_WpReverseEn;
    ULONG uExtChipFunOpt_MsCdReverseEn;
    ULONG uExtChipFunOpt_SdCdReverseEn;

    // Device texts of the child disks (pool copies, zero-terminated; null only
    // when the pool ran out, and the users fall back to built-in texts).
    PWCHAR sExtDiskTextSd;
    PWCHAR sExtDiskTextSdhc;
    PWCHAR sExtDiskTextSdxc;
    PWCHAR sExtDiskTextSdmmc;
    PWCHAR sExtDiskTextMs;
    PWCHAR sExtCardLabelSd;
    PWCHAR sExtCardLabelSdhc;
    PWCHAR sExtCardLabelSdxc;
    PWCHAR sExtCardLabelSdmmc;
    PWCHAR sExtCardLabelMs;
    PWCHAR sExtCardLabelNoMedia;
    PWCHAR sExtCardIconsSd;
    PWCHAR sExtCardIconsSdhc;
    PWCHAR sExtCardIconsSdxc;
    PWCHAR sExtCardIconsSdmmc;
    PWCHAR sExtCardIconsMs;
    PWCHAR sExtCardIconsNoMedia;
    // 36 bytes of INQUIRY data replacing the built-in data, or null.
    PUCHAR bExtSdInquiry;
    PUCHAR bExtMsInquiry;
};

// Settings of the SD card engine, held in its record.
struct sd_settings {
    ULONG uSdExtForcePio;
    ULONG uSdExtTestClk;
    ULONG uSdExtNoUhsMode;
    ULONG uSdExt200MHzOff;
    ULONG uSdExtEnableDdr50;
    ULONG uSdExtSdr25Clock; // kHz
    ULONG uSdExtSdr50Clock;
    ULONG uSdExtSdr100Clock;
    ULONG uSdExt50SetHighSpeed;
    ULONG uSdExt100SetHighSpeed;
    ULONG uSdExt200SetHighSpeed;
    ULONG uSdExtMmcForce1Bit;
    ULONG uSdExtMmcForce4Bit;
    ULONG uSdExtMmcType26Clock;
    ULONG uSdExtMmcType52Clock;
    ULONG uSdExtCprmEnable;
    ULONG uSdExtTuneUpSpeed;
    ULONG uSdExtSingleRdWrCmd;
    ULONG uSdExtHwTimeOutCnt;
    ULONG uSdExtInitErrReduceClk;
    ULONG uSdExtIoErrReduceClk;
    ULONG uSdExtInitClkDelay;
    ULONG uSdExtInitClkDelaySdPq50St;
    ULONG uSdExtInitClkDelaySdPq50Mp;
    ULONG uSdExtInitClkDelayMmcPq50;
    ULONG uSdExtInitCmdDelayUs;
    ULONG uSdExtLongXferSector;
    ULONG uSdExtTimeoutShortIo; // seconds
    ULONG uSdExtTimeoutLongIo;
    ULONG uSdExtTimeoutTuning;
    ULONG uSdExtDisableMmc;
    ULONG uSdExtBfSendCmdDelayUs;
    ULONG uSdExtPwrOnDelayTime; // ms
    ULONG uSdExtPwrOffDelayTime;
    ULONG uSdExtPadDrive0Sdr25;
    ULONG uSdExtPadDrive1Sdr25;
    ULONG uSdExtPadDrive2Sdr25;
    ULONG uSdExtPadDrive0Sdr50;
    ULONG uSdExtPadDrive1Sdr50;
    ULONG uSdExtPadDrive2Sdr50;
    ULONG uSdExtPadDrive0Sdr100;
    ULONG uSdExtPadDrive1Sdr100;
    ULONG uSdExtPadDrive2Sdr100;
    ULONG uSdExtDriverStrength;
    ULONG uSdExtCprmForce50MHz;
    ULONG uSdExtChkBiosDisableMmc;
    ULONG uSdExt200TimingMode;
    ULONG uSdExtSwitchVoltageHaveDelay;
    ULONG uSdExtMinClockDiv;
};

// Settings of the Memory Stick engine, held in its record.
struct ms_settings {
    ULONG uMsExt_force_pio;
    ULONG uMsExtPwrOnDelayTime; // ms
    ULONG uMsExtPwrOffDelayTime;
    ULONG uMsExtInitRetry;
    ULONG uMsExtEnFormatter;
    ULONG uMsExtInitClkDelay;
    ULONG uMsExtClock; // MHz
    ULONG uMsExtPro1BitClock;
    ULONG uMsExtPro4BitClock;
    ULONG uMsExtPro8BitClock;
    ULONG uMsExtProForce1Bit;
    ULONG uMsExtProNo8Bit;
    ULONG uMsExtHwTimeOutCnt;
    ULONG uMsExtDisableMs;
    ULONG uMsExtPadDrive0;
    ULONG uMsExtPadDrive1;
    ULONG uMsExtPadDrive2;
};

constexpr ULONG EXT_INQUIRY_SIZE = 36;
constexpr ULONG EXT_MAX_XFER_LEN = 0x80000;

// Fills the function device's settings (and the trace switch from
// uExtEnableTraceLog). Fails only when the key cannot be opened.
NTSTATUS RegGetExternalSetting(fdo_pdx* pdx);
// Fills the SD engine's or the Memory Stick engine's settings. Fails only when
// the key cannot be opened.
NTSTATUS sd_get_external_setting(fdo_pdx* pdx, sd_settings* settings);
NTSTATUS ms_get_external_setting(fdo_pdx* pdx, ms_settings* settings);
// The name of the index-th number the driver reads from the key (the function
// device's, then the SD engine's, then the Memory Stick engine's); null past the last.
PCWSTR ext_number_name(ULONG index);
// Frees the strings and INQUIRY blocks; the pointers are cleared.
void ext_free_settings(fdo_settings* settings);
