// The device-control dispatch of the function device and of a child decides, for every
// code, whether a reader in selective suspend must be woken first: only where selective
// suspend is available, and with KeepDxIgnoreIoctlEnable only for the codes that reach the
// hardware or the card. The decision shows in the trace; the reader itself stays in D0.
#include <gtest/gtest.h>

#include "ioctl_fixture.h"
#include "memlog_text.h"
#include "tavrel/frame/selective_suspend.h"

namespace {

using ioctl_test::dword;
using ioctl_test::kUser;

struct WakeRequest {
    const char* what;
    bool child;
    ULONG code;
    bool wakes;
};

struct WakeSetting {
    const char* name;
    ULONG rtd3_enable; // "RTD3Enable": 1 follows the platform, 4 switches selective suspend off
    ULONG keep;        // "KeepDxIgnoreIoctlEnable"
    bool available;
    std::vector<WakeRequest> requests;
};

const ULONG kPrivateUnknown = CTL_CODE(0x2D, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);

const WakeSetting wake_settings[] = {
    {"keep_dx",
     1,
     1,
     true,
     {{"the memory log stays in D0's absence", false, IOCTL_TAV_DUMP_MEM_LOG, false},
      {"the power state too", false, IOCTL_TAV_GET_SS_STATE, false},
      {"configuration space needs the chip", false, IOCTL_TAV_READ_CFG, true},
      {"a storage property query on a child wakes", true, IOCTL_STORAGE_QUERY_PROPERTY, true},
      {"so does the drive geometry", true, IOCTL_DISK_GET_DRIVE_GEOMETRY, true},
      {"a code of no use to the card does not", true, kPrivateUnknown, false}}},
    {"every_code",
     1,
     0,
     true,
     {{"the memory log wakes", false, IOCTL_TAV_DUMP_MEM_LOG, true},
      {"the power state never does", false, IOCTL_TAV_GET_SS_STATE, false},
      {"any code on a child wakes", true, kPrivateUnknown, true}}},
    {"no_selective_suspend",
     4,
     0,
     false,
     {{"nothing on the reader", false, IOCTL_TAV_READ_CFG, false},
      {"nothing on a child", true, IOCTL_STORAGE_QUERY_PROPERTY, false}}},
};

class IoctlWake : public ioctl_test::ReaderIoctl, public ::testing::WithParamInterface<WakeSetting> {
protected:
    // Sends `r` with a zeroed input; true when its dispatch decided to wake the reader.
    bool woke(const WakeRequest& r)
    {
        const size_t before = memlog_text().size();
        ULONG_PTR information;
        const std::vector<UCHAR> input(64, 0);
        ask(r.child ? name_of(child()) : fdo_link(), kUser, r.code, input, 64, &information);
        const std::string text = memlog_text().substr(before);
        return text.find(r.child ? "tav_ctrl_pdo : In tav_ctrl_pdo call tav_ss_cancel_ss \n"
                                 : "tav_ctrl_fdo : In DispatchDevCtrl_Fdo call tav_ss_cancel_ss \n") !=
               std::string::npos;
    }
};

INSTANTIATE_TEST_SUITE_P(Settings, IoctlWake, ::testing::ValuesIn(wake_settings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(IoctlWake, DispatchDecidesWhichCodesWakeTheReader)
{
    const WakeSetting& s = GetParam();
    MaskScope masks;
    run([&] {
        start(dword("MAC", 0) + dword("RTD3Enable", s.rtd3_enable) + dword("KeepDxIgnoreIoctlEnable", s.keep));
        ASSERT_EQ(tav_ss_available(ext()), s.available);
        dbg |= TAV_DBG_MEMLOG;
        dbgmem = TAV_DBG_POWER;
        for (const WakeRequest& r : s.requests) {
            SCOPED_TRACE(r.what);
            EXPECT_EQ(woke(r), r.wakes);
        }
        EXPECT_EQ(ext()->DevPower, TAV_DEVICE_POWER_D0);
        finish();
    });
}

} // namespace
