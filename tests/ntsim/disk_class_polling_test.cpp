// Media-change polling of the stand-in disk class driver above a removable child disk of
// the test bus: TEST UNIT READY once a second from a timer DPC, from the disk's start until
// it leaves, one poll at a time, paused only while the disk itself is below D0; the
// answers make the medium's state and its change count.
#include <gtest/gtest.h>

#include <vector>

#include "disk_stand_in_fixture.h"

namespace {

using ntsim_test::Medium;
using ntsim_test::StandInDisk;

size_t polls_seen() { return child_bus::tur_irqls(0).size(); }

class DiskPolling : public DiskStandInTest {
protected:
    static VOID NTAPI power_done(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID event, PIO_STATUS_BLOCK)
    {
        KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    }
    // A device set-power request to the disk's stack, as the child's power policy sends it.
    static void set_disk_power(StandInDisk& d, DEVICE_POWER_STATE state)
    {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        POWER_STATE power;
        power.DeviceState = state;
        ASSERT_EQ(PoRequestPowerIrp(d.device(), IRP_MN_SET_POWER, power, power_done, &done, nullptr), STATUS_PENDING);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
};

// Once a second, each at DISPATCH_LEVEL, from the start; none after the disk has left,
// whichever way it leaves.
class DiskPollingUntilItLeaves : public DiskPolling, public ::testing::WithParamInterface<bool> {};

TEST_P(DiskPollingUntilItLeaves, PollsEverySecondAtDispatchLevel)
{
    const bool surprise = GetParam();
    with_disk([&](StandInDisk& d) {
        EXPECT_TRUE(d.removable());
        delay_ms(5500);
        const std::vector<KIRQL> irqls = child_bus::tur_irqls(0);
        EXPECT_EQ(irqls.size(), 5u);
        EXPECT_EQ(d.polling().polls(), irqls.size());
        for (KIRQL irql : irqls)
            EXPECT_EQ(irql, DISPATCH_LEVEL);
        EXPECT_EQ(d.polling().medium(), Medium::Present);
        if (surprise) {
            child_bus::unplug(0);
            child_bus::invalidate();
        } else {
            EXPECT_EQ(ntsim::pnp::remove(d.lower()), STATUS_SUCCESS);  // `d` is gone from here on
        }
        const size_t at_leave = polls_seen();
        delay_ms(5000);
        EXPECT_EQ(polls_seen(), at_leave) << "polled after it left";
    });
}

INSTANTIATE_TEST_SUITE_P(Leaves, DiskPollingUntilItLeaves, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "surprise_removal" : "removal";
                         });

// Each second's answer, in turn: the medium's state and the count of arrivals and changes.
TEST_F(DiskPolling, AnswersMakeTheMediumStateAndTheChangeCount)
{
    const struct {
        const char* name;
        bool medium, changed;
        Medium state;
        ULONG changes;
    } steps[] = {
        {"present", true, false, Medium::Present, 0},
        {"taken out", false, false, Medium::NotPresent, 0},
        {"still out", false, false, Medium::NotPresent, 0},
        {"put back", true, false, Medium::Present, 1},
        {"exchanged", true, true, Medium::Present, 2},
        {"stays", true, false, Medium::Present, 2},
    };
    with_disk([&](StandInDisk& d) {
        delay_ms(1500);
        for (const auto& step : steps) {
            SCOPED_TRACE(step.name);
            child_bus::slot(0).medium = step.medium;
            child_bus::slot(0).changed = step.changed;
            delay_ms(1000);
            EXPECT_EQ(d.polling().medium(), step.state);
            EXPECT_EQ(d.polling().media_changes(), step.changes);
        }
    });
}

// The disk's own D3 pauses the polls; once its D0 has completed below, they go on.
TEST_F(DiskPolling, TheDisksOwnLowPowerPausesPolling)
{
    with_disk([&](StandInDisk& d) {
        delay_ms(1500);
        set_disk_power(d, PowerDeviceD3);
        const size_t in_d3 = polls_seen();
        delay_ms(5000);
        EXPECT_EQ(polls_seen(), in_d3);
        set_disk_power(d, PowerDeviceD0);
        delay_ms(2000);
        EXPECT_EQ(polls_seen(), in_d3 + 2);
    });
}

// A poll the child does not answer: no second one goes while it is out, and after a minute
// in which the disk could have polled it counts as late; once answered, polling goes on.
TEST_F(DiskPolling, APollOutHoldsTheNextAndIsLateAfterAMinute)
{
    with_disk([&](StandInDisk& d) {
        child_bus::slot(0).hold_tur = true;
        delay_ms(1500);
        EXPECT_EQ(polls_seen(), 1u);
        delay_ms(58000);
        EXPECT_EQ(d.polling().late_polls(), 0u);
        delay_ms(2000);
        EXPECT_EQ(polls_seen(), 1u);
        EXPECT_EQ(d.polling().late_polls(), 1u);
        child_bus::release_tur(0);
        delay_ms(2000);
        EXPECT_EQ(polls_seen(), 3u);
        EXPECT_EQ(d.polling().late_polls(), 1u);
    });
}

} // namespace
