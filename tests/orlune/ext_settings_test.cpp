// Settings: defaults with an empty key, range rules, and values of the wrong
// type or size, read by AddDevice from the Device Parameters key of the
// reader's PCI function.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <orlune/frame/driver.h>
#include <orlune/frame/general.h>
#include <orlune/ms/ms_host.h>
#include <orlune/sd/sd_host.h>

#include "newest_trace.h"
#include "support/pci_stand_in.h"

namespace {

// A registry value as raw bytes with a separate type, so that a test can pair a type with data of
// a length or form that does not belong to it.
struct Value {
    std::u16string name;
    ULONG type;
    std::vector<UCHAR> data;
};

Value dword(const std::u16string& name, ULONG v)
{
    std::vector<UCHAR> d(4);
    std::memcpy(d.data(), &v, 4);
    return {name, REG_DWORD, d};
}
Value qword(const std::u16string& name, ULONGLONG v)
{
    std::vector<UCHAR> d(8);
    std::memcpy(d.data(), &v, 8);
    return {name, REG_QWORD, d};
}
// Only the type label changes and the bytes stay. A dword of 0 relabelled REG_BINARY is still four
// zero bytes, which the settings code is expected to read as the number 0.
Value typed(Value v, ULONG type)
{
    v.type = type;
    return v;
}
Value bytes(const std::u16string& name, ULONG type, size_t n)
{
    // The bytes run through a to z and start again, so a block that is shifted or cut short
    // differs from the expected one. Byte 35, for example, is 'a' + 9, or 'j'.
    std::vector<UCHAR> d(n);
    for (size_t i = 0; i < n; ++i)
        d[i] = static_cast<UCHAR>('a' + i % 26);
    return {name, type, d};
}
Value text(const std::u16string& name, const std::u16string& s)
{
    // One extra zeroed character supplies the terminator, which counts in the data size. The text
    // "0" thus becomes the four bytes 30 00 00 00, and read as a number these give 0x30, the value
    // one of the range cases expects.
    std::vector<UCHAR> d((s.size() + 1) * 2, 0);
    std::memcpy(d.data(), s.data(), s.size() * 2);
    return {name, REG_SZ, d};
}

std::u16string wide(PCWSTR s)
{
    // A null pointer turns into a visible text, so a missing string fails the comparison with a
    // readable message instead of crashing the test.
    return s ? std::u16string(reinterpret_cast<const char16_t*>(s)) : u"(null)";
}

// A test calls load once, then adds and deletes the function device itself for each set of values,
// and calls finish at the end. AddDevice is called directly because the settings are read there,
// so a case needs no full device start.
class SettingsTest : public ntsim_test::PciStandIn {
protected:
    PDRIVER_OBJECT orlune = nullptr;

    // Has to run before write or with_device: it supplies the driver object passed to AddDevice,
    // and it enumerates the machine so that pdo() has a device to give.
    void load()
    {
        ASSERT_EQ(ntsim::io::load_driver(DriverEntry, u"orlune", &orlune), STATUS_SUCCESS);
        ntsim::pnp::enumerate_machine();
    }

    // Writing and removing share one loop, so the names removed are exactly the names written.
    // Removal looks only at the name and ignores type and data.
    void write(const std::vector<Value>& values, bool remove)
    {
        HANDLE key = nullptr;
        ASSERT_EQ(IoOpenDeviceRegistryKey(pdo(), PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
        for (const auto& v : values) {
            UNICODE_STRING name;
            name.Buffer = const_cast<PWCHAR>(reinterpret_cast<const WCHAR*>(v.name.c_str()));
            // UNICODE_STRING lengths count bytes without the terminator: the nine characters of
            // uExtSdLun give 18.
            name.Length = name.MaximumLength = static_cast<USHORT>(v.name.size() * 2);
            if (remove)
                ZwDeleteValueKey(key, &name);
            else
                ASSERT_EQ(ZwSetValueKey(key, &name, 0, v.type, const_cast<UCHAR*>(v.data.data()),
                                        static_cast<ULONG>(v.data.size())),
                          STATUS_SUCCESS);
        }
        ZwClose(key);
    }

    // Adds the function device with the values in its key, lets check look at
    // it, and deletes it again.
    void with_device(const std::vector<Value>& values, const std::function<void(fdo_pdx*)>& check)
    {
        // The values must be in the key before AddDevice runs, since the check looks at what
        // AddDevice made of them.
        write(values, false);
        ASSERT_EQ(DriverAddDevice(orlune, pdo()), STATUS_SUCCESS);
        // The new function device sits directly on top of the physical one, so the attachment
        // pointer leads to its record.
        fdo_pdx* pdx = fdo_of(pdo()->AttachedDevice);
        check(pdx);
        // The record ends here, so check must not keep pdx or anything reached through it. The
        // values are removed afterwards, which lets the next device start from an empty key and
        // makes its defaults meaningful.
        FdoDelete(pdx);
        write(values, true);
    }
};

TEST_F(SettingsTest, AnEmptyKeyGivesTheDefaults)
{
    run([&] {
        load();
        with_device({}, [](fdo_pdx* pdx) {
            const fdo_settings& e = pdx->ext;
            EXPECT_EQ(e.uExtRtMode, 1u);
            EXPECT_EQ(e.uExtMaxLunNum, 0u);
            EXPECT_EQ(e.uExtDiskMaxXferLen, 0x80000u);
            EXPECT_EQ(e.uExtS0IdleWakeUpDevice, 1u);
            EXPECT_EQ(e.uExtRtd3CfgOffsetAddr, 0xECu);
            EXPECT_EQ(e.uExtEnSubL1Pm0c, 0xFFFFFFFFu);
            EXPECT_EQ(e.uExtSubL12PmValue, 0x40A0FF0Fu);
            EXPECT_EQ(e.uExtSignalCtrl, 0x30u);
            EXPECT_EQ(e.uExtChipFunOpt_SdCdReverseEn, 0u);
            EXPECT_EQ(wide(e.sExtDiskTextSd), u"PciE SD-Card");
            EXPECT_EQ(wide(e.sExtDiskTextSdmmc), u"PciE MMC-Card");
            EXPECT_EQ(wide(e.sExtDiskTextMs), u"PciE MS-Card");
            EXPECT_EQ(e.bExtSdInquiry, nullptr);
            EXPECT_EQ(e.bExtMsInquiry, nullptr);
            EXPECT_EQ(pdx->sd->ext.uSdExtMinClockDiv, 200u);
            EXPECT_EQ(pdx->sd->ext.uSdExtSdr100Clock, 208000u);
            EXPECT_EQ(pdx->sd->ext.uSdExtPadDrive0Sdr50, 0x41u);
            // Comparing with the whole mask, not just with nonzero, requires each bit of the flag
            // to be set, even if the mask has more than one.
            EXPECT_EQ(pdx->sd->flags & SD_FLAG_DMA_ALLOWED, SD_FLAG_DMA_ALLOWED);
            EXPECT_EQ(pdx->ms->ext.uMsExtHwTimeOutCnt, 250u);
            EXPECT_EQ(pdx->ms->ext.uMsExtPro8BitClock, 60u);
            EXPECT_EQ(pdx->ms->flags & MS_FLAG_DMA_ALLOWED, MS_FLAG_DMA_ALLOWED);
            EXPECT_EQ(TraceEnable, 1);
        });
        finish(orlune);
    });
}

// A number from the registry: kept, held to its range, or refused for the default.
TEST_F(SettingsTest, NumbersAreHeldToTheirRangeAndType)
{
    using Field = ULONG (*)(fdo_pdx*);
    // Out-of-range numbers end in one of two ways. Some are held to the nearest bound, as 5
    // becomes 1 for uExtMaxLunNum; others fall back to the default, as 1 and 256 both give 200 for
    // uSdExtMinClockDiv while its end points 2 and 255 are kept. A transfer length is also cut to
    // whole sectors: 1000 gives 512. The last row writes its name in capitals and still reaches
    // the setting.
    const struct {
        Value value;
        // The lambdas capture nothing and so convert to plain function pointers. That lets one
        // table reach fields of the frame, SD and memory-stick records alike.
        Field field;
        ULONG expected;
        // The expected trace texts show numbers in hexadecimal without a prefix: 10 reads as a,
        // 100 as 64 and 1000 as 3e8.
        const char* traced; // a trace line that must say so, or null
    } cases[] = {
        {dword(u"uExtMaxLunNum", 5), [](fdo_pdx* p) { return p->ext.uExtMaxLunNum; }, 1, "becomes 1"},
        {dword(u"uExtMaxLunNum", 0xFFFFFFFF), [](fdo_pdx* p) { return p->ext.uExtMaxLunNum; }, 1, nullptr},
        {dword(u"uExtMaxLunNum", 1), [](fdo_pdx* p) { return p->ext.uExtMaxLunNum; }, 1, nullptr},
        {dword(u"uExtSdLun", 1), [](fdo_pdx* p) { return p->ext.uExtSdLun; }, 0, nullptr},
        {dword(u"uExtMsLun", 7), [](fdo_pdx* p) { return p->ext.uExtMsLun; }, 0, nullptr},
        {dword(u"uExtDiskMaxXferLen", 1000), [](fdo_pdx* p) { return p->ext.uExtDiskMaxXferLen; }, 512, nullptr},
        {dword(u"uExtDiskMaxXferLen", 0x100000), [](fdo_pdx* p) { return p->ext.uExtDiskMaxXferLen; }, 0x80000,
         nullptr},
        // Below one sector the adapter could report no transfer at all: out of range.
        {dword(u"uExtDiskMaxXferLen", 100), [](fdo_pdx* p) { return p->ext.uExtDiskMaxXferLen; }, 0x80000,
         "out of range"},
        {dword(u"uSdExtMinClockDiv", 1), [](fdo_pdx* p) { return p->sd->ext.uSdExtMinClockDiv; }, 200,
         "out of range"},
        {dword(u"uSdExtMinClockDiv", 256), [](fdo_pdx* p) { return p->sd->ext.uSdExtMinClockDiv; }, 200, nullptr},
        {dword(u"uSdExtMinClockDiv", 2), [](fdo_pdx* p) { return p->sd->ext.uSdExtMinClockDiv; }, 2, nullptr},
        {dword(u"uSdExtMinClockDiv", 255), [](fdo_pdx* p) { return p->sd->ext.uSdExtMinClockDiv; }, 255, nullptr},
        // A configuration-space byte offset beyond the first 256 bytes is refused.
        {dword(u"uExtRtd3CfgOffsetAddr", 0x100), [](fdo_pdx* p) { return p->ext.uExtRtd3CfgOffsetAddr; }, 0xEC,
         "out of range"},
        {dword(u"uExtRtd3CfgOffsetAddr", 0xF8), [](fdo_pdx* p) { return p->ext.uExtRtd3CfgOffsetAddr; }, 0xF8,
         nullptr},
        // A number is the first four data bytes whatever the type; fewer keep the default.
        {typed(dword(u"uExtRtMode", 0), REG_BINARY), [](fdo_pdx* p) { return p->ext.uExtRtMode; }, 0, nullptr},
        {text(u"uExtRtMode", u"0"), [](fdo_pdx* p) { return p->ext.uExtRtMode; }, u'0', nullptr},
        {bytes(u"uExtSignalCtrl", REG_DWORD, 2), [](fdo_pdx* p) { return p->ext.uExtSignalCtrl; }, 0x30,
         "not a number"},
        {bytes(u"uExtSignalCtrl", REG_BINARY, 3), [](fdo_pdx* p) { return p->ext.uExtSignalCtrl; }, 0x30,
         "not a number"},
        {qword(u"uMsExtClock", 40), [](fdo_pdx* p) { return p->ms->ext.uMsExtClock; }, 40, nullptr},
        // Times and counts are held to their bounds: no 0 where it would spin or
        // end every command at once, nothing that waits for days.
        {dword(u"uExtLedCardIoBlinkTime", 0), [](fdo_pdx* p) { return p->ext.uExtLedCardIoBlinkTime; }, 10,
         "becomes a"},
        {dword(u"uExtLedCardIoBlinkTime", 0xFFFFFFFF), [](fdo_pdx* p) { return p->ext.uExtLedCardIoBlinkTime; },
         1000, "becomes 3e8"},
        {dword(u"uExtRtd3PollingCardDetectTime", 0),
         [](fdo_pdx* p) { return p->ext.uExtRtd3PollingCardDetectTime; }, 100, "becomes 64"},
        {dword(u"uExtRtd3IdleTime", 0), [](fdo_pdx* p) { return p->ext.uExtRtd3IdleTime; }, 0, nullptr},
        {dword(u"uMsExtPwrOffDelayTime", 305419896), [](fdo_pdx* p) { return p->ms->ext.uMsExtPwrOffDelayTime; },
         1000, "becomes 3e8"},
        {dword(u"uSdExtTimeoutShortIo", 0), [](fdo_pdx* p) { return p->sd->ext.uSdExtTimeoutShortIo; }, 1,
         "becomes 1"},
        {dword(u"uSdExtBfSendCmdDelayUs", 0x80000000),
         [](fdo_pdx* p) { return p->sd->ext.uSdExtBfSendCmdDelayUs; }, 1000, "becomes 3e8"},
        {dword(u"uMsExtInitRetry", 0xFFFFFFFF), [](fdo_pdx* p) { return p->ms->ext.uMsExtInitRetry; }, 10,
         "becomes a"},
        {dword(u"uMsExtHwTimeOutCnt", 0x100), [](fdo_pdx* p) { return p->ms->ext.uMsExtHwTimeOutCnt; }, 0xFF,
         "becomes ff"},
        {dword(u"uExtRtMode", 0), [](fdo_pdx* p) { return p->ext.uExtRtMode; }, 0, nullptr},
        {dword(u"uMsExtClock", 40), [](fdo_pdx* p) { return p->ms->ext.uMsExtClock; }, 40, nullptr},
        {dword(u"USDEXTSDR25CLOCK", 25000), [](fdo_pdx* p) { return p->sd->ext.uSdExtSdr25Clock; }, 25000, nullptr},
    };
    run([&] {
        load();
        for (const auto& c : cases) {
            // Copying character by character narrows the name correctly only because the setting
            // names are plain ASCII.
            const std::string name(c.value.name.begin(), c.value.name.end());
            // Each row gets a device of its own with one value in the key, so no row sees a number
            // left by the row before.
            with_device({c.value}, [&](fdo_pdx* pdx) {
                EXPECT_EQ(c.field(pdx), c.expected) << name;
                if (c.traced) {
                    EXPECT_TRUE(trace_holds(name + ": ") && trace_holds(c.traced)) << name;
                }
            });
        }
        finish(orlune);
    });
}

TEST_F(SettingsTest, SwitchesThatChangeOtherValues)
{
    run([&] {
        load();
        // Not checking the card while the screen is off needs the screen to wake the reader.
        with_device({dword(u"uExtS0IdleDontCheckCard", 1), dword(u"uExtS0IdleWakeUpDevice", 0)},
                    [](fdo_pdx* pdx) { EXPECT_EQ(pdx->ext.uExtS0IdleWakeUpDevice, 1u); });
        // The counterpart to the case above: with the card check left on, the 0 given for the
        // wake-up switch is kept. This shows that the other switch forced it to 1.
        with_device({dword(u"uExtS0IdleDontCheckCard", 0), dword(u"uExtS0IdleWakeUpDevice", 0)},
                    [](fdo_pdx* pdx) { EXPECT_EQ(pdx->ext.uExtS0IdleWakeUpDevice, 0u); });
        // Each engine has its own switch, so turning DMA off for SD must leave the memory-stick
        // flag alone, and the next case checks the reverse.
        with_device({dword(u"uSdExtForcePio", 1)}, [](fdo_pdx* pdx) {
            EXPECT_EQ(pdx->sd->flags & SD_FLAG_DMA_ALLOWED, 0u);
            EXPECT_EQ(pdx->ms->flags & MS_FLAG_DMA_ALLOWED, MS_FLAG_DMA_ALLOWED);
        });
        // The value 2 shows that this switch need not be exactly 1 to count as on.
        with_device({dword(u"uMsExt_force_pio", 2)}, [](fdo_pdx* pdx) {
            EXPECT_EQ(pdx->sd->flags & SD_FLAG_DMA_ALLOWED, SD_FLAG_DMA_ALLOWED);
            EXPECT_EQ(pdx->ms->flags & MS_FLAG_DMA_ALLOWED, 0u);
        });
        // The trace switch of the last device read decides, also for its own reading.
        TraceEnable = 1;
        // Tracing starts at 1, so the 0 must come from this device's key. uExtSdLun is set to 1,
        // which is not kept, and no earlier device in this test sets it; a trace line with its
        // name could only come from this reading.
        with_device({dword(u"uExtEnableTraceLog", 0), dword(u"uExtSdLun", 1)}, [](fdo_pdx*) {
            EXPECT_EQ(TraceEnable, 0);
            EXPECT_FALSE(trace_holds("uExtSdLun"));
        });
        finish(orlune);
    });
}

TEST_F(SettingsTest, TextsAndInquiryBlocks)
{
    run([&] {
        load();
        // The second value has the right name but a number's type, so the default text must stay
        // while the valid text beside it is still taken.
        with_device({text(u"sExtDiskTextSd", u"My Reader"), dword(u"sExtDiskTextMs", 3)}, [](fdo_pdx* pdx) {
            EXPECT_EQ(wide(pdx->ext.sExtDiskTextSd), u"My Reader");
            EXPECT_EQ(wide(pdx->ext.sExtDiskTextMs), u"PciE MS-Card");
            EXPECT_TRUE(trace_holds("sExtDiskTextMs: not a string"));
        });
        // One byte short and one byte long: the length must match exactly, and a longer block is
        // not cut down to 36.
        for (size_t size : {35u, 37u}) {
            with_device({bytes(u"bExtSdInquiry", REG_BINARY, size)}, [&](fdo_pdx* pdx) {
                EXPECT_EQ(pdx->ext.bExtSdInquiry, nullptr) << size;
                EXPECT_TRUE(trace_holds("bExtSdInquiry: not 36 bytes long")) << size;
            });
        }
        with_device({bytes(u"bExtMsInquiry", REG_BINARY, 36)}, [](fdo_pdx* pdx) {
            ASSERT_NE(pdx->ext.bExtMsInquiry, nullptr);
            // The last of the 36 bytes is compared, 'j' by the pattern in bytes(), because a copy
            // that stopped early would differ there.
            EXPECT_EQ(pdx->ext.bExtMsInquiry[35], 'a' + 35 % 26);
        });
        finish(orlune);
    });
}

// Without memory for the card engines' records the device is not added, and
// the settings already read are freed with it.
TEST_F(SettingsTest, AddDeviceFailsCleanlyWithoutItsRecords)
{
    run([&] {
        load();
        // Failing starts only after load, so the driver itself is already in place. It is limited
        // to one tag, which lets the registry allocations succeed and gives the failure path
        // settings to free.
        kernel.pool().fail_all(POOL_TAG_DEVICE);
        EXPECT_EQ(DriverAddDevice(orlune, pdo()), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(pdo()->AttachedDevice, nullptr);
        kernel.pool().stop_failing();
        // Pool blocks are counted per tag, so zero means that no setting read before the failure
        // is still allocated.
        EXPECT_EQ(kernel.pool().stats(POOL_TAG_REGISTRY).blocks, 0u);
        finish(orlune);
    });
}

} // namespace
