// Core options of a started reader as the registry and the platform set them, seen where
// they land: the reader's PCI Express Device Control in the model after an SD card was
// identified (the 1 KiB read requests of "MaxReadReqSizeEnable" on an Intel processor),
// "FirstLoad" in the chip key (cleared at start when the parameters ask for it, else at
// the first delink), and remote wake-up on Windows 10 only.
#include <ntsim/registry.h>

#include "reader_fixture.h"
#include "tavrel/config/chip_keys.h"
#include "tavrel/core/cr.h"
#include "tavrel/core/cr_events.h"

namespace {

using hwsim::kc::ChipId;
using reader_test::case_name;
using reader_test::ReaderSetup;

constexpr uint16_t MAX_READ_REQ = 0x7000; // Device Control bits 14:12, 128 << n bytes
constexpr uint16_t MAX_READ_REQ_512 = 2u << 12;
constexpr uint16_t MAX_READ_REQ_1024 = 3u << 12;

class E2eCoreOptions : public reader_test::ReaderTest {
protected:
    uint16_t device_control()
    {
        const uint16_t cap = function().pcie_capability();
        return uint16_t(machine.config_read(1, 0, 0, uint16_t(cap + hwsim::pci::PCIE_DEVICE_CONTROL), 2));
    }
    std::optional<ULONG> stored_first_load()
    {
        const std::string key = std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavrel\\") +
                                tav_find_chip_key(device_id)->name;
        return ntsim::registry::read_dword(key, "FirstLoad");
    }
};

struct read_req_case {
    const char* name;
    const char* enable; // "MaxReadReqSizeEnable", nullptr: absent
    bool intel; // the processor's vendor: Intel's, else AMD's
    uint16_t field;
};

class E2eMaxReadRequest : public E2eCoreOptions, public ::testing::WithParamInterface<read_req_case> {};

// The field is raised while the card is identified; every other bit of the register stays.
TEST_P(E2eMaxReadRequest, DeviceControlAfterIdentification)
{
    const read_req_case& rc = GetParam();
    if (!rc.intel)
        kernel.set_cpu_vendor("AuthenticAMD");
    ReaderSetup setup;
    if (rc.enable != nullptr)
        setup.parameters = std::string("\"MaxReadReqSizeEnable\"=dword:") + rc.enable + "\n";
    run_reader(setup, [&] {
        const uint16_t before = device_control();
        EXPECT_EQ(before & MAX_READ_REQ, MAX_READ_REQ_512) << "the reset value until a card is identified";
        ASSERT_TRUE(wait_ready());
        const uint16_t after = device_control();
        EXPECT_EQ(after & MAX_READ_REQ, rc.field);
        EXPECT_EQ(after & ~MAX_READ_REQ, before & ~MAX_READ_REQ);
        std::vector<UCHAR> data;
        EXPECT_EQ(read(0, 8, &data).srb_status, SRB_STATUS_SUCCESS);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, E2eMaxReadRequest,
    ::testing::Values(read_req_case{"EnabledOnIntel", "1", true, MAX_READ_REQ_1024},
                      read_req_case{"EnabledOnAmd", "1", false, MAX_READ_REQ_512},
                      read_req_case{"OffOnIntel", "0", true, MAX_READ_REQ_512},
                      read_req_case{"AbsentOnIntel", nullptr, true, MAX_READ_REQ_512},
                      read_req_case{"FlagValueNotOne", "2", true, MAX_READ_REQ_512}),
    [](const ::testing::TestParamInfo<read_req_case>& info) { return case_name(info.param.name); });

// A first load: with "ClearFirstLoadAfterLoadedEnable" the chip key forgets it at start;
// without it, at the first delink (ten minutes without a card), and the parameter with it.
class E2eFirstLoad : public E2eCoreOptions, public ::testing::WithParamInterface<bool> {};

TEST_P(E2eFirstLoad, StoredZeroInTheChipKey)
{
    const bool clear_at_start = GetParam();
    ReaderSetup setup;
    setup.card_inserted = false;
    setup.parameters = std::string("\"FirstLoad\"=dword:1\n\"EnableAutoDelink\"=dword:1\n") +
                       "\"ClearFirstLoadAfterLoadedEnable\"=dword:" + (clear_at_start ? "1" : "0") + "\n";
    run_reader(setup, [&] {
        cr* c = ext()->cr;
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(c->option.auto_delink_en && c->option.auto_delink_allowed);
        EXPECT_EQ(c->option.delink_stage_time[0], 600000u);
        EXPECT_EQ(stored_first_load(), clear_at_start ? std::optional<ULONG>(0) : std::optional<ULONG>(1));
        EXPECT_EQ(ext()->CurrentPara->driverFirstLoad, 1);

        tav_delay_ms(590000);
        EXPECT_FALSE(c->pm_event & (1 << PM_EVENT_DELINK_1)) << "no delink before ten minutes";
        EXPECT_EQ(ext()->CurrentPara->driverFirstLoad, 1);
        tav_delay_ms(20000);
        EXPECT_TRUE(c->pm_event & (1 << PM_EVENT_DELINK_1));
        EXPECT_EQ(stored_first_load(), std::optional<ULONG>(0));
        EXPECT_EQ(ext()->CurrentPara->driverFirstLoad, 0);
    });
}

INSTANTIATE_TEST_SUITE_P(ClearAtStart, E2eFirstLoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AtStart" : "AtFirstDelink";
                         });

// A first load that finds a card: once the child with the card is reported to the Plug and
// Play manager, the first load is over ("FirstLoad" 0 in the chip key, long before any
// delink) and the delink delay is the parameter's.
TEST_F(E2eCoreOptions, FirstLoadEndsWhenAChildWithACardIsReported)
{
    ReaderSetup setup;
    setup.card_inserted = false;
    setup.parameters = "\"FirstLoad\"=dword:1\n\"EnableAutoDelink\"=dword:1\n\"MAC\"=dword:1\n"
                       "\"ClearFirstLoadAfterLoadedEnable\"=dword:0\n\"DelinkCount\"=dword:00000100\n";
    run_reader(setup, [&] {
        EXPECT_EQ(stored_first_load(), std::optional<ULONG>(1));
        EXPECT_EQ(child(), nullptr);
        insert_card();
        ASSERT_TRUE(wait_ready());
        ASSERT_TRUE(wait_for([&] { return child() != nullptr; })) << "no child for the card";
        ntsim::pnp::wait_idle();
        EXPECT_EQ(stored_first_load(), std::optional<ULONG>(0));
        EXPECT_EQ(ext()->cr->option.delink_stage_time[0], ULONG(ext()->CurrentPara->delinkCount) * 32);
        EXPECT_NE(ext()->cr->option.delink_stage_time[0], 600000u) << "still the first load's delay";
        EXPECT_EQ(ext()->CurrentPara->driverFirstLoad, 1) << "the parameter stays until the next load";
    });
}

// Remote wake-up by Windows version: "RemoteWakeupWin10Enable" (which kc31 does not read)
// turns it on on Windows 10 only; "RemoteWakeupEnable" turns it on everywhere.
struct wakeup_case {
    const char* name;
    hwsim::kc::ChipId chip;
    ULONG major, minor;
    ULONG win10_en, enable;
    UCHAR expected;
};

class E2eRemoteWakeup : public E2eCoreOptions, public ::testing::WithParamInterface<wakeup_case> {};

TEST_P(E2eRemoteWakeup, ByWindowsVersion)
{
    const wakeup_case& wc = GetParam();
    kernel.set_version(wc.major, wc.minor, 9600);
    ReaderSetup setup;
    setup.chip = wc.chip;
    setup.card_inserted = false;
    setup.parameters = frame_test::dword_line("RemoteWakeupWin10Enable", wc.win10_en) +
                       frame_test::dword_line("RemoteWakeupEnable", wc.enable);
    run_reader(setup, [&] {
        ASSERT_NE(ext()->cr, nullptr);
        EXPECT_EQ(ext()->CurrentPara->remote_wakeup_en, wc.expected);
        EXPECT_EQ(ext()->cr->option.remote_wakeup_en, wc.expected);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Versions, E2eRemoteWakeup,
    ::testing::Values(wakeup_case{"Win10", ChipId::kc31a, 10, 0, 1, 0, 1},
                      wakeup_case{"Win81", ChipId::kc31a, 6, 3, 1, 0, 0},
                      wakeup_case{"Win8", ChipId::kc31a, 6, 2, 1, 0, 0},
                      wakeup_case{"Win7", ChipId::kc31a, 6, 1, 1, 0, 0},
                      wakeup_case{"Win10WithoutWin10Enable", ChipId::kc31a, 10, 0, 0, 0, 0},
                      wakeup_case{"Win7Enabled", ChipId::kc31a, 6, 1, 0, 1, 1},
                      wakeup_case{"Win10OnKc31", ChipId::kc31, 10, 0, 1, 0, 0}),
    [](const ::testing::TestParamInfo<wakeup_case>& info) { return case_name(info.param.name); });

} // namespace
