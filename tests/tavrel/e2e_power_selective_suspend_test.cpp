// Selective suspend of a started reader with an SD card: an idle reader goes to D3 after its
// idle interval in virtual time, and the next request that needs it brings it back to D0
// before it runs; nothing completes while the reader is powered down.
#include <atomic>

#include <hwsim/pci_regs.h>

#include "e2e_power_fixture.h"
#include "tavrel/frame/device_interface.h"
#include "pnp_request.h"
#include <support/user_caller.h>

namespace {

const std::string rtd3_parameters = "\"RTD3Enable\"=dword:00000001\n\"IdleInterval\"=dword:00000002\n";

class E2ePowerSelectiveSuspend : public power_test::PowerReaderTest {
protected:
    // Virtual time with no request until the reader is in D3 (at most `ms`).
    bool idle_until_d3(ULONG ms = 20000)
    {
        for (ULONG waited = 0; waited < ms; waited += 100) {
            if (ext()->DevPower == PowerDeviceD3 && ext()->DeviceState == SSResume)
                return true;
            tav_delay_ms(100);
        }
        return false;
    }
    // Virtual time, without requests, until a wake has brought the reader back to D0.
    bool wait_d0(ULONG ms = 10000)
    {
        for (ULONG waited = 0; waited < ms; waited += 100) {
            if (ext()->DevPower == PowerDeviceD0 && ext()->PowerTokenHeld == 0)
                return true;
            tav_delay_ms(100);
        }
        return false;
    }
};

TEST_F(E2ePowerSelectiveSuspend, IdleReaderSleepsAndAReadWakesIt)
{
    reader_test::ReaderSetup setup;
    setup.parameters = rtd3_parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(8 * 512, 3);
        ASSERT_EQ(write(500, data).srb_status, SRB_STATUS_SUCCESS);

        ASSERT_TRUE(idle_until_d3()) << "the idle reader stayed in D0";
        EXPECT_EQ(reported(), PowerDeviceD3);
        EXPECT_FALSE(function().powered()) << "runtime D3 on a platform with D3cold removes main power";

        std::vector<UCHAR> back;
        const ntsim_test::SrbResult r = read(500, 8, &back);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        EXPECT_EQ(ext()->DevPower, PowerDeviceD0);
        EXPECT_EQ(ext()->DeviceState, Working);
        EXPECT_EQ(ext()->PowerTokenHeld, 0);
    });
}

// The disk class driver polls the medium every second from a timer DPC: the polls neither
// keep the idle reader out of runtime D3 nor wake it there, and each is answered in time
// from the card records.
TEST_F(E2ePowerSelectiveSuspend, MediaPollsNeitherKeepTheReaderUpNorWakeIt)
{
    reader_test::ReaderSetup setup;
    setup.parameters = rtd3_parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        ntsim_test::StandInDisk* d = disk();
        ASSERT_TRUE(idle_until_d3()) << "the polled reader stayed in D0";
        const ULONG asleep = d->polling().polls();
        tav_delay_ms(10000);
        EXPECT_EQ(ext()->DevPower, PowerDeviceD3) << "a poll woke the reader";
        EXPECT_EQ(ext()->DeviceState, SSResume);
        EXPECT_GE(d->polling().polls(), asleep + 9) << "the polls stopped while the reader slept";
        EXPECT_EQ(d->polling().late_polls(), 0u);
        EXPECT_EQ(d->polling().medium(), ntsim_test::Medium::Present);
    });
}

// A card leaving or entering the slot of a reader in runtime D3 signals PME; the armed
// wait-wake request completes and brings the reader back to D0, where the change is seen.
TEST_F(E2ePowerSelectiveSuspend, CardRemovalAndInsertionWakeTheReader)
{
    reader_test::ReaderSetup setup;
    setup.parameters = rtd3_parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        ASSERT_TRUE(idle_until_d3());
        EXPECT_EQ(ext()->WaitWakeInProgress, 1) << "no wait-wake armed before the reader left D0";

        remove_card();
        ASSERT_TRUE(wait_d0()) << "the removal did not wake the reader";
        bool gone = false;
        for (int i = 0; i < 50 && !gone; i++) {
            const ntsim_test::SrbResult r = test_unit_ready();
            gone = r.sense.size() > 12 && (r.sense[2] & 0x0F) == 0x02 && r.sense[12] == 0x3A;
            tav_delay_ms(100);
        }
        EXPECT_TRUE(gone) << "the medium was still reported after the removal";

        ASSERT_TRUE(idle_until_d3());
        insert_card();
        ASSERT_TRUE(wait_d0()) << "the insertion did not wake the reader";
        EXPECT_TRUE(wait_ready());
    });
}

// The bus driver refuses the idle reader's D3 request: the chip, suspended on the way down,
// is resumed, and the reader is a working reader in D0 again, not one marked suspended
// (which would never idle again and would answer its children as if asleep). The next
// idle interval takes it down.
TEST_F(E2ePowerSelectiveSuspend, RefusedIdleD3LeavesAWorkingReaderThatIdlesAgain)
{
    reader_test::ReaderSetup setup;
    setup.parameters = rtd3_parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(8 * 512, 41);
        ASSERT_EQ(write(200, data).srb_status, SRB_STATUS_SUCCESS);

        ntsim::power::fail_device_power(PowerDeviceD3, STATUS_UNSUCCESSFUL);
        ASSERT_TRUE(wait_for([&] { return ntsim::power::failed_device_power() == 1; })) << "the reader never idled";
        ASSERT_TRUE(wait_d0()) << "the reader did not take its chip back after the refused D3";
        EXPECT_EQ(ext()->DeviceState, Working) << "marked suspended while in D0";
        EXPECT_EQ(reported(), PowerDeviceD0);
        std::vector<UCHAR> back;
        ASSERT_EQ(read(200, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);

        ASSERT_TRUE(idle_until_d3()) << "the reader never idled again";
        EXPECT_EQ(ext()->WaitWakeInProgress, 1);
        ASSERT_EQ(read(200, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        EXPECT_EQ(ext()->DeviceState, Working);
    });
}

// Requests on the reader's own interface that the io thread serves, or that wait for the
// I/O token, wake a reader in runtime D3 before they wait: each completes with the reader
// back in D0, without any other request. (A caller opens the interface only once the reader
// sleeps: an open handle keeps it in D0.)
struct InterfaceCase {
    const char* name;
    enum { raw_read, raw_write, drive_map } kind;
};

TEST_F(E2ePowerSelectiveSuspend, InterfaceRequestsWakeTheSleepingReader)
{
    const InterfaceCase cases[] = {
        {"raw read", InterfaceCase::raw_read},
        {"raw write", InterfaceCase::raw_write},
        {"drive map", InterfaceCase::drive_map},
    };
    reader_test::ReaderSetup setup;
    setup.parameters = rtd3_parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        const ULONG raw_length = 136 * 512;
        const std::vector<UCHAR> stored = pattern(raw_length, 31);
        fill_card(0, stored);
        const std::vector<std::u16string> links = ntsim::io::device_interfaces(pdo(), true);
        ASSERT_EQ(links.size(), 1u);
        for (const InterfaceCase& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(idle_until_d3());
            ntsim_test::UserCaller app;
            ASSERT_EQ(app.open(links.front()), STATUS_SUCCESS);
            ntsim_test::UserBuffer buffer(raw_length, app.process());
            const std::vector<UCHAR> written = pattern(raw_length, 32);
            buffer.fill(written);
            std::atomic<bool> done{false};
            NTSTATUS status = STATUS_PENDING;
            ULONG_PTR information = 0;
            PKTHREAD caller = kernel.start_thread("caller", [&] {
                switch (c.kind) {
                case InterfaceCase::raw_read:
                    status = app.read(buffer.data(), raw_length, 0, &information);
                    break;
                case InterfaceCase::raw_write:
                    status = app.write(buffer.data(), raw_length, 0, &information);
                    break;
                case InterfaceCase::drive_map:
                    status = app.ioctl(IOCTL_TAV_GET_LUN_DRIVE, nullptr, 0, buffer.data(), 32, &information);
                    break;
                }
                done = true;
            });
            const bool served = wait_for([&] { return done.load(); }, 10000);
            EXPECT_TRUE(served) << "the request waited for a reader nobody woke";
            if (!served) {
                std::vector<UCHAR> unused;
                read(0, 1, &unused); // wakes the reader, so the caller can finish
            }
            KeWaitForSingleObject(caller, Executive, KernelMode, FALSE, nullptr);
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(ext()->DevPower, PowerDeviceD0);
            switch (c.kind) {
            case InterfaceCase::raw_read:
                EXPECT_EQ(information, raw_length);
                EXPECT_EQ(buffer.bytes(raw_length), stored);
                break;
            case InterfaceCase::raw_write:
                EXPECT_EQ(information, raw_length);
                EXPECT_EQ(card_bytes(0, raw_length), written);
                break;
            case InterfaceCase::drive_map:
                EXPECT_EQ(information, 32u);
                EXPECT_EQ(buffer.bytes(32), std::vector<UCHAR>(32, 0xFF)) << "no volume has a letter";
                break;
            }
            app.close();
        }
    });
}

// With quick shut-down, a system query that finds the reader in runtime D3 wakes it
// without restoring the chip (the system is about to go down). When another driver
// refuses the query the system stays in S0: the reader must still serve its card.
TEST_F(E2ePowerSelectiveSuspend, RefusedQuickShutDownQueryLeavesAWorkingReader)
{
    reader_test::ReaderSetup setup;
    setup.parameters = rtd3_parameters + "\"QuickShutDownWithRTD3\"=dword:00000001\n";
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(4 * 512, 21);
        ASSERT_EQ(write(64, data).srb_status, SRB_STATUS_SUCCESS);
        ASSERT_TRUE(idle_until_d3());

        ntsim::power::refuse_next_query(STATUS_UNSUCCESSFUL);
        EXPECT_EQ(ntsim::power::set_system_state(PowerSystemHibernate, PowerActionHibernate), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(ntsim::power::system_state(), PowerSystemWorking);

        std::vector<UCHAR> back;
        EXPECT_EQ(read(64, 4, &back).srb_status, SRB_STATUS_SUCCESS) << "the card taken for gone";
        EXPECT_EQ(back, data);
    });
}

// The reader's PM Control/Status register (its power-management capability).
uint16_t pmcsr(hwsim::PciFunction& fn)
{
    for (uint8_t at = uint8_t(fn.peek_config(0x34, 1)); at != 0; at = uint8_t(fn.peek_config(at + 1u, 1)))
        if (fn.peek_config(at, 1) == PCI_CAPABILITY_ID_POWER_MANAGEMENT)
            return uint16_t(fn.peek_config(at + 4u, 2));
    ADD_FAILURE() << "no power-management capability";
    return 0;
}

// Without a platform that wakes devices no wait-wake is armed, so a card change in runtime
// D3 only sets PME_Status. The next request brings the reader back, and its D0 entry clears
// the status (else the next arming's PME would be taken for one still pending).
TEST_F(E2ePowerSelectiveSuspend, PmeStatusIsClearedAfterAWakeFromRuntimeD3)
{
    reader_test::ReaderSetup setup;
    setup.parameters = rtd3_parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        ntsim::power::set_platform_wake(false);
        ASSERT_TRUE(idle_until_d3());
        EXPECT_EQ(ext()->WaitWakeInProgress, 0);
        remove_card();
        tav_delay_ms(500);
        EXPECT_NE(pmcsr(function()) & hwsim::pci::PMCSR_PME_STATUS, 0) << "the removal set no PME_Status";
        EXPECT_EQ(ext()->DevPower, PowerDeviceD3) << "woken without a wait-wake request";

        std::vector<UCHAR> back;
        read(0, 1, &back);
        ASSERT_TRUE(wait_d0());
        EXPECT_EQ(pmcsr(function()) & hwsim::pci::PMCSR_PME_STATUS, 0) << "PME_Status left set after the wake";
    });
}

// A second arming while the reader's wait-wake request is outstanding (a system query for
// S1 arms it and the set request that follows arms it again) requests nothing and answers
// STATUS_DEVICE_BUSY; the one request stays the reader's and a PME in D3 still wakes it.
TEST_F(E2ePowerSelectiveSuspend, SecondWaitWakeArmingIsBusy)
{
    reader_test::ReaderSetup setup;
    setup.parameters = rtd3_parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        ASSERT_EQ(ext()->WaitWakeInProgress, 0);
        ASSERT_EQ(tav_issue_wait_wake(ext()), STATUS_PENDING);
        const PIRP armed = ext()->WaitWakeIrp;
        ASSERT_NE(armed, nullptr);
        EXPECT_EQ(tav_issue_wait_wake(ext()), STATUS_DEVICE_BUSY);
        EXPECT_EQ(ext()->WaitWakeIrp, armed);
        EXPECT_EQ(ext()->WaitWakeInProgress, 1);

        // Going idle arms once more (busy again); the card's removal in D3 signals PME.
        ASSERT_TRUE(idle_until_d3());
        EXPECT_EQ(ext()->WaitWakeIrp, armed);
        remove_card();
        EXPECT_TRUE(wait_d0()) << "the armed request did not wake the reader";
    });
}

// A stop or removal queried while a request's wake is still bringing the reader back from
// runtime D3, then cancelled (another driver of the tree refused it): the wake ends with the
// reader pending, and once the cancel has made it a working reader again its idle interval
// takes it back to D3 (the idle timer the wake re-arms must not be lost to the query).
struct QueryCase {
    const char* name;
    UCHAR query, cancel;
};

TEST_F(E2ePowerSelectiveSuspend, TransitionQueriedAndCancelledDuringAWakeLetsTheReaderIdleAgain)
{
    const QueryCase cases[] = {
        {"removal", IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE},
        {"stop", IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE},
    };
    reader_test::ReaderSetup setup;
    setup.chip = reader_test::ChipId::kc61b; // its wake waits for the chip's power to settle
    setup.parameters = rtd3_parameters;
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(4 * 512, 51);
        ASSERT_EQ(write(300, data).srb_status, SRB_STATUS_SUCCESS);
        for (const QueryCase& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(idle_until_d3());
            std::vector<UCHAR> back;
            std::atomic<bool> read_done{false};
            PKTHREAD caller = kernel.start_thread("caller", [&] {
                read(300, 4, &back);
                read_done = true;
            });
            for (ULONG waited = 0; ext()->CancelSSIsCalling == 0 && waited < 1000; waited++)
                tav_delay_ms(1);
            ASSERT_NE(ext()->CancelSSIsCalling, 0) << "the read woke nothing";
            PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo());
            EXPECT_EQ(pnp_test::send_pnp(top, c.query).status, STATUS_SUCCESS);
            EXPECT_FALSE(read_done.load()) << "the wake had ended before the query";
            // The read runs once its wake has ended.
            const bool served = wait_for([&] { return read_done.load(); }, 10000);
            EXPECT_EQ(pnp_test::send_pnp(top, c.cancel).status, STATUS_SUCCESS);
            ObDereferenceObject(top);
            ASSERT_TRUE(served) << "the read never completed";
            KeWaitForSingleObject(caller, Executive, KernelMode, FALSE, nullptr);
            EXPECT_EQ(back, data);
            EXPECT_EQ(ext()->DeviceState, Working);

            EXPECT_TRUE(idle_until_d3()) << "the reader stayed in D0 after the cancel";
        }
    });
}

} // namespace
