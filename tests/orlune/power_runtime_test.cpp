// Runtime D3 of an idle reader through the whole stack: the idle timer powers
// it down; TEST UNIT READY is answered without waking it, a READ(10) wakes it
// and reads the card's bytes; a card removed meanwhile wakes it through the
// old polling method or through wait-wake (PME); the screen state of S0 idle
// and the power framework's directed transitions.
#include <cstring>
#include <functional>
#include <utility>

#include <ntsim/pofx_host.h>
#include <orlune/frame/ioctl_vendor.h>
#include <support/user_caller.h>

#include <tavrel/pnp_request.h>

#include "pq_power_fixture.h"

namespace {

class PqRuntimeD3 : public pq_test::PqPowerTest {
protected:
    // Runtime D3 is a pq50 feature that the firmware allows (configuration 0xEB bit 7).
    void plug_rtd3_reader()
    {
        plug(hwsim::pq::kPq50C8);
        reader->set_bios_setting(0x80);
    }
    // That reader with an SDHC card and runtime D3 on: `body`(card, disk) on the started disk.
    template <typename Body>
    void with_rtd3_card(Body body, std::vector<pq_test::Setting> more = {})
    {
        plug_rtd3_reader();
        hwsim::cards::SdCard* card = make_card("sdhc");
        reader->insert_sd(card);
        run([&] {
            ntsim_test::StandInDisk* d = start_disk(rtd3(more));
            if (d == nullptr)
                ADD_FAILURE() << "no disk";
            else
                body(card, d);
            stop_disk();
        });
    }
    // Wake by PME through wait-wake rather than by polling.
    static std::vector<pq_test::Setting> by_wait_wake()
    {
        return {{u"uExtRtd3WwEnable", 1}, {u"uExtRtd3DelayToPwrUpDevice", 0}, {u"uExtRtd3NewDevUseOldPolling", 0}};
    }
    std::vector<pq_test::Setting> rtd3(std::vector<pq_test::Setting> more = {})
    {
        more.push_back({u"uExtRtd3Enable", 1});
        more.push_back({u"uExtRtd3IdleTime", 2});
        more.push_back({u"uExtRtMode", 1});
        return more;
    }
    // IRP_MJ_FLUSH_BUFFERS at the top of the reader's stack, which the function device
    // passes on to the bus driver.
    static void flush(PDEVICE_OBJECT pdo)
    {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb;
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, top, nullptr, 0, nullptr, &done, &iosb);
        if (IoCallDriver(top, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(top);
    }
    size_t pmcsr_writes(uint8_t value)
    {
        size_t n = 0;
        for (const auto& e : reader->journal().entries())
            n += e.access == hwsim::pq::Access::config_write && e.addr == 0x44 && (e.value & 3) == value;
        return n;
    }
};

TEST_F(PqRuntimeD3, IdleReaderPowersDownAndAReadWakesIt)
{
    with_rtd3_card([&](hwsim::cards::SdCard*, ntsim_test::StandInDisk* d) {
        const std::vector<UCHAR> data = pattern(8, 5);
        ASSERT_EQ(d->write(40, data, 512).status, STATUS_SUCCESS);
        ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000)) << "two idle seconds power it down";
        EXPECT_EQ(ntsim::power::reported_device_state(pdx()->Fdo), PowerDeviceD3);

        EXPECT_EQ(test_unit_ready(d).status, STATUS_SUCCESS);
        EXPECT_TRUE(in_runtime_d3()) << "TEST UNIT READY does not wake the reader";

        std::vector<UCHAR> back;
        ASSERT_EQ(d->read(40, 8, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        EXPECT_EQ(pdx()->PowerState, PowerDeviceD0);
        EXPECT_FALSE(pdx()->Rtd3CtrlFlag & RTD3_CTRL_IS_RTD3_ING);
        ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000)) << "and it goes down again when idle";
    });
}

// Requests that pass the function device on to the bus driver wake the reader
// and start the idle timer again (it goes down once more); a relations query,
// which needs no chip, leaves it asleep.
TEST_F(PqRuntimeD3, PassedDownRequestsWakeTheReader)
{
    const std::vector<std::pair<const char*, std::function<void(PDEVICE_OBJECT)>>> wakers = {
        {"usage notification",
         [](PDEVICE_OBJECT pdo) { ntsim::pnp::usage_notification(pdo, DeviceUsageTypeHibernation, false); }},
        {"flush", flush},
    };
    with_rtd3_card([&](hwsim::cards::SdCard*, ntsim_test::StandInDisk*) {
        ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000));
        IoInvalidateDeviceRelations(pdo(), BusRelations);
        ntsim::pnp::wait_idle();
        EXPECT_TRUE(in_runtime_d3()) << "a relations query woke the reader";
        for (const auto& [name, send] : wakers) {
            SCOPED_TRACE(name);
            send(pdo());
            EXPECT_EQ(pdx()->PowerState, PowerDeviceD0);
            EXPECT_FALSE(pdx()->Rtd3CtrlFlag & RTD3_CTRL_IS_RTD3_ING);
            ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000)) << "the idle timer was not started again";
        }
    });
}

// The disk class driver polls the medium every second from a timer DPC: the polls
// neither keep the idle reader up nor wake it in runtime D3, and each is answered
// there at once.
TEST_F(PqRuntimeD3, MediaPollsNeitherKeepTheReaderUpNorWakeIt)
{
    with_rtd3_card([&](hwsim::cards::SdCard*, ntsim_test::StandInDisk* d) {
        ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000)) << "the polled reader stayed up";
        const ULONG asleep = d->polling().polls();
        wait_ms(10000);
        EXPECT_TRUE(in_runtime_d3()) << "a poll woke the reader";
        EXPECT_GE(d->polling().polls(), asleep + 9) << "the polls stopped while the reader slept";
        EXPECT_EQ(d->polling().late_polls(), 0u);
        EXPECT_EQ(d->polling().medium(), ntsim_test::Medium::Present);
    });
}

// Windows 10 before 19H1 has no directed power: the reader does not register
// with the power framework, and runtime D3 works as before.
TEST_F(PqRuntimeD3, WithoutThePowerFrameworkBefore19H1)
{
    kernel.set_version(10, 0, 17763);
    with_rtd3_card([&](hwsim::cards::SdCard* card, ntsim_test::StandInDisk* d) {
        EXPECT_EQ(pdx()->PoFxHandle, nullptr);
        ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000));
        std::vector<UCHAR> back;
        ASSERT_EQ(d->read(40, 8, 512, &back).status, STATUS_SUCCESS);
        EXPECT_EQ(back, stored(card, 40, 8));
        EXPECT_EQ(pdx()->PowerState, PowerDeviceD0);
    });
}

// The old polling method switches the reader's PMCSR between D0 and D3hot
// while it is in runtime D3; a card taken out is seen and wakes the reader,
// which then reports the slot empty. No D3hot follows the power-up.
TEST_F(PqRuntimeD3, PollingSeesARemovalAndWakes)
{
    plug_rtd3_reader();
    reader->insert_sd(make_card("sdhc"));
    run([&] {
        ASSERT_NE(start_disk(rtd3({{u"uExtRtd3PollingCardDetectTime", 500}})), nullptr);
        ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000));
        wait_ms(2000);
        EXPECT_GE(pmcsr_writes(3), 3u) << "the poll steps put the reader back in D3hot";
        reader->remove_sd();
        ASSERT_TRUE(wait_for([&] { return pdx()->PowerState == PowerDeviceD0 && KeReadStateEvent(&pdx()->PwrOnEvent); }));
        const size_t d3hot = pmcsr_writes(3);
        wait_ms(1000);
        EXPECT_EQ(pmcsr_writes(3), d3hot) << "no D3hot after the power-up";
        EXPECT_FALSE(pdx()->media_card.flags & 1) << "the slot is empty now";
        EXPECT_TRUE(wait_for([&] { return children().empty(); })) << "the child went with its card";
        stop_disk();
    });
}

// A poll period of 0 would spin at dispatch level; held to its floor of
// 100 ms, the polling paces itself and still sees a removal.
TEST_F(PqRuntimeD3, ZeroPollPeriodPollsAtTheFloor)
{
    plug_rtd3_reader();
    reader->insert_sd(make_card("sdhc"));
    run([&] {
        ASSERT_NE(start_disk(rtd3({{u"uExtRtd3PollingCardDetectTime", 0}})), nullptr);
        ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000));
        const size_t before = pmcsr_writes(3);
        wait_ms(1000);
        const size_t steps = pmcsr_writes(3) - before;
        EXPECT_GE(steps, 5u);
        EXPECT_LE(steps, 11u) << "one poll step per 100 ms";
        reader->remove_sd();
        ASSERT_TRUE(wait_for([&] { return pdx()->PowerState == PowerDeviceD0 && KeReadStateEvent(&pdx()->PwrOnEvent); }));
        EXPECT_FALSE(pdx()->media_card.flags & 1) << "the slot is empty now";
        stop_disk();
    });
}

// With wait-wake, a card inserted while the reader is in runtime D3 signals
// PME; the wait-wake request completes and the reader comes back.
TEST_F(PqRuntimeD3, WaitWakeBringsTheReaderBackOnInsertion)
{
    plug_rtd3_reader();
    run([&] {
        ASSERT_EQ(load_and_start(rtd3({{u"uExtRtd3WwEnable", 1}, {u"uExtRtd3DelayToPwrUpDevice", 0},
                                       {u"uExtRtd3NewDevUseOldPolling", 0}})),
                  ntsim::pnp::DeviceState::Started);
        ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000));
        EXPECT_NE(pdx()->WaitWakeIrp, nullptr) << "a wait-wake request waits below";
        reader->insert_sd(make_card("sdhc"));
        ASSERT_TRUE(wait_d0());
        EXPECT_TRUE(wait_for([&] { return pdx()->media_card.flags & 1; })) << "the new card is initialised";
        finish();
    });
}

// The chip wakes only for the change the driver armed at the power-down: with
// a card in the slot, its removal; a Memory Stick put in meanwhile does not
// wake the reader.
TEST_F(PqRuntimeD3, WaitWakeArmsOnlyTheRemovalOfThePresentCard)
{
    plug_rtd3_reader();
    reader->insert_sd(make_card("sdhc"));
    run([&] {
        ASSERT_NE(start_disk(rtd3({{u"uExtRtd3WwEnable", 1}, {u"uExtRtd3DelayToPwrUpDevice", 0},
                                   {u"uExtRtd3NewDevUseOldPolling", 0}})),
                  nullptr);
        ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000));
        const uint8_t armed = reader->regs().peek(hwsim::pq::reg::kPowerDown);
        EXPECT_EQ(armed & (hwsim::pq::reg::kWakeOnRemove | hwsim::pq::reg::kWakeOnInsert),
                  hwsim::pq::reg::kWakeOnRemove);
        reader->set_ms_present(true);
        wait_ms(1000);
        EXPECT_TRUE(in_runtime_d3()) << "an insertion is not armed";
        reader->remove_sd();
        ASSERT_TRUE(wait_d0()) << "the removal wakes the reader";
        EXPECT_TRUE(wait_for([&] { return !(pdx()->media_card.flags & 1); })) << "the slot is empty now";
        stop_disk();
    });
}

// A platform that cannot wake the reader: the bus driver refuses wait-wake.
// The first power-down that asks for it turns runtime D3 off instead: the
// reader stays in D0 and serves.
TEST_F(PqRuntimeD3, WaitWakeRefusedByThePlatformKeepsTheReaderUp)
{
    ntsim::power::set_platform_wake(false);
    with_rtd3_card([&](hwsim::cards::SdCard* card, ntsim_test::StandInDisk* d) {
        ASSERT_TRUE(wait_for([&] { return pdx()->ext.uExtRtd3Enable == 0; }, 5000)) << "runtime D3 turned off";
        wait_ms(5000);
        EXPECT_EQ(pdx()->PowerState, PowerDeviceD0);
        EXPECT_TRUE(reader->powered() && reader->power_state() == 0);
        EXPECT_EQ(pdx()->WaitWakeIrp, nullptr) << "no wait-wake request is kept";
        EXPECT_EQ(pdx()->Rtd3CtrlFlag, 0);
        const std::vector<UCHAR> data = pattern(4, 8);
        EXPECT_EQ(d->write(40, data, 512).status, STATUS_SUCCESS);
        EXPECT_EQ(stored(card, 40, 4), data);
    }, by_wait_wake());
}

// With wait-wake armed, a read wakes the reader: the power-up cancels the
// armed request (its completion and the cancel meet; the verifier holds the
// request to completing once), the read is served, and the next idle period
// arms a fresh request that a second read cancels again.
TEST_F(PqRuntimeD3, ARequestCancelsTheArmedWaitWake)
{
    with_rtd3_card([&](hwsim::cards::SdCard* card, ntsim_test::StandInDisk* d) {
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000)) << round;
            ASSERT_NE(pdx()->WaitWakeIrp, nullptr) << round;
            std::vector<UCHAR> back;
            ASSERT_EQ(d->read(40, 8, 512, &back).status, STATUS_SUCCESS) << round;
            EXPECT_EQ(back, stored(card, 40, 8));
            EXPECT_EQ(pdx()->PowerState, PowerDeviceD0);
            EXPECT_EQ(pdx()->WaitWakeIrp, nullptr) << "the request was cancelled";
        }
    }, by_wait_wake());
}

// A device control on the reader brings it out of runtime D3 before it is
// served: the register it reads answers from a powered chip.
TEST_F(PqRuntimeD3, DeviceControlWakesTheReader)
{
    plug_rtd3_reader();
    reader->insert_sd(make_card("sdhc"));
    run([&] {
        ASSERT_NE(start_disk(rtd3({{u"uExtEnVendorDebug", 1}, {u"uExtRtd3IdleTime", 1}})), nullptr);
        ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000));
        ntsim_test::UserCaller admin({.administrator = true});
        ASSERT_EQ(admin.open(std::u16string(reinterpret_cast<const char16_t*>(pdx()->ifSymLinkName.Buffer),
                                            pdx()->ifSymLinkName.Length / 2)),
                  STATUS_SUCCESS);
        // Read the identification register (read control, offset 0x7F).
        const std::vector<UCHAR> body = {0x81, 0x7F, 0, 0, 0, 0};
        std::vector<UCHAR> bytes(VENDOR_HEADER + body.size());
        const ULONG length = ULONG(bytes.size());
        std::memcpy(bytes.data(), &VENDOR_GUARD, 4);
        std::memcpy(bytes.data() + 4, &length, 4);
        std::memcpy(bytes.data() + 8, body.data(), body.size());
        ntsim_test::UserBuffer in(length), out(length);
        in.fill(bytes);
        EXPECT_EQ(admin.ioctl(IOCTL_OV_VDR_ACCESS_REGISTER, in, out), STATUS_SUCCESS);
        EXPECT_EQ(pdx()->PowerState, PowerDeviceD0) << "served in D0";
        EXPECT_TRUE(reader->powered() && reader->power_state() == 0);
        stop_disk();
    });
}

// An SFFDISK command (SEND_STATUS) in runtime D3 wakes the reader and waits
// for D0 before it talks to the card: it succeeds, the medium stays, and the
// idle timer started again after it powers the reader down once more.
TEST_F(PqRuntimeD3, SffdiskCommandWakesTheReader)
{
    with_rtd3_card([&](hwsim::cards::SdCard*, ntsim_test::StandInDisk* d) {
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(d->link()), STATUS_SUCCESS);
        ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000));
        const ULONG header = sizeof(SFFDISK_DEVICE_COMMAND_DATA);
        const ULONG total = header + sizeof(SDCMD_DESCRIPTOR) + 4;
        std::vector<UCHAR> bytes(total, 0);
        auto* h = reinterpret_cast<SFFDISK_DEVICE_COMMAND_DATA*>(bytes.data());
        h->HeaderSize = USHORT(header);
        h->Command = SFFDISK_DC_DEVICE_COMMAND;
        h->ProtocolArgumentSize = sizeof(SDCMD_DESCRIPTOR);
        h->DeviceDataBufferSize = 4;
        auto* c = reinterpret_cast<SDCMD_DESCRIPTOR*>(bytes.data() + header);
        c->Cmd = 13;
        c->CmdClass = SDCC_STANDARD;
        c->TransferDirection = SDTD_UNSPECIFIED;
        c->TransferType = SDTT_CMD_ONLY;
        c->ResponseType = SDRT_1;
        ntsim_test::UserBuffer in(total), out(total);
        in.fill(bytes);
        EXPECT_EQ(app.ioctl(IOCTL_SFFDISK_DEVICE_COMMAND, in, out), STATUS_SUCCESS);
        EXPECT_EQ(out.bytes(total)[header + sizeof(SDCMD_DESCRIPTOR) + 2] & 0x1E, 4 << 1) << "tran state";
        EXPECT_TRUE(pdx()->media_card.flags & MEDIA_CARD_PRESENT);
        ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000)) << "the idle timer was not started again";
        app.close();
    });
}

// Screen off with S0 idle: runtime D3 at once; screen on brings the reader back.
TEST_F(PqRuntimeD3, ScreenOffAndOnWithS0Idle)
{
    plug_rtd3_reader();
    reader->insert_sd(make_card("sdhc"));
    run([&] {
        ASSERT_NE(start_disk(rtd3({{u"uExtEnableS0IdleMode", 1}, {u"uExtRtd3IdleTime", 600}})), nullptr);
        EXPECT_EQ(ntsim::power::power_setting_registrations(), 1u);
        ntsim::power::set_display_state(false);
        ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 3000)) << "screen off powers the reader down at once";
        ntsim::power::set_display_state(true);
        ASSERT_TRUE(wait_d0());
        stop_disk();
        EXPECT_EQ(ntsim::power::power_setting_registrations(), 0u);
    });
}

// S0 idle with the card watched while the screen is off (uExtS0IdleDontCheckCard
// 0) and no wake at screen on by itself: a card removed in the dark is noted,
// the reader stays in D3 until the screen comes on and then wakes with the
// slot empty; without a change it sleeps on.
struct ScreenOffCase {
    const char* name;
    bool remove_card;
};

class PqScreenOffCardChange : public PqRuntimeD3, public ::testing::WithParamInterface<ScreenOffCase> {};

TEST_P(PqScreenOffCardChange, WakesOnlyWithTheScreenAndOnlyForAChange)
{
    plug_rtd3_reader();
    reader->insert_sd(make_card("sdhc"));
    run([&] {
        ASSERT_NE(start_disk(rtd3({{u"uExtEnableS0IdleMode", 1},
                                   {u"uExtS0IdleDontCheckCard", 0},
                                   {u"uExtS0IdleWakeUpDevice", 0},
                                   {u"uExtRtd3IdleTime", 600},
                                   {u"uExtRtd3PollingCardDetectTime", 500}})),
                  nullptr);
        ntsim::power::set_display_state(false);
        ASSERT_TRUE(wait_for([&] { return in_runtime_d3(); }, 3000));
        if (GetParam().remove_card)
            reader->remove_sd();
        wait_ms(3000);
        EXPECT_TRUE(in_runtime_d3()) << "no wake while the screen is off";
        ntsim::power::set_display_state(true);
        if (GetParam().remove_card) {
            ASSERT_TRUE(wait_d0()) << "the change noted in the dark wakes the reader";
            EXPECT_TRUE(wait_for([&] { return !(pdx()->media_card.flags & 1); })) << "the slot is empty";
        } else {
            wait_ms(3000);
            EXPECT_TRUE(in_runtime_d3()) << "nothing changed: it sleeps on";
        }
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, PqScreenOffCardChange,
                         ::testing::Values(ScreenOffCase{"removal", true}, ScreenOffCase{"no_change", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Directed power transitions of the power framework.
TEST_F(PqRuntimeD3, DirectedPowerDownAndUp)
{
    plug_rtd3_reader();
    reader->insert_sd(make_card("sdhc"));
    run([&] {
        ntsim_test::StandInDisk* d = start_disk(rtd3({{u"uExtRtd3IdleTime", 600}}));
        ASSERT_NE(d, nullptr);
        ASSERT_NE(pdx()->PoFxHandle, nullptr);
        ASSERT_EQ(ntsim::pofx::directed_power_down(pdo()), STATUS_SUCCESS);
        EXPECT_EQ(pdx()->PowerState, PowerDeviceD3);
        ASSERT_EQ(ntsim::pofx::directed_power_up(pdo()), STATUS_SUCCESS);
        EXPECT_EQ(pdx()->PowerState, PowerDeviceD0);
        std::vector<UCHAR> back;
        EXPECT_EQ(d->read(0, 1, 512, &back).status, STATUS_SUCCESS);
        stop_disk();
    });
}


// A stop or removal the PnP manager queries and then cancels: the idle timer that ran
// out meanwhile (or a request that ended then) started no power-down, and once the
// query is cancelled the idle reader still goes into runtime D3.
struct CancelledQuery {
    const char* name;
    UCHAR query, cancel;
};
class PqRuntimeD3Cancelled : public PqRuntimeD3, public ::testing::WithParamInterface<CancelledQuery> {};

TEST_P(PqRuntimeD3Cancelled, AnIdleReaderStillGoesDown)
{
    with_rtd3_card([&](hwsim::cards::SdCard*, ntsim_test::StandInDisk* d) {
        ASSERT_EQ(d->write(40, pattern(8, 5), 512).status, STATUS_SUCCESS);
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo());
        EXPECT_EQ(pnp_test::send_pnp(top, GetParam().query).status, STATUS_SUCCESS);
        wait_ms(3000);
        EXPECT_FALSE(in_runtime_d3());
        EXPECT_EQ(pnp_test::send_pnp(top, GetParam().cancel).status, STATUS_SUCCESS);
        ObDereferenceObject(top);
        EXPECT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000)) << "the idle reader stayed in D0";
    });
}

INSTANTIATE_TEST_SUITE_P(Queries, PqRuntimeD3Cancelled,
                         ::testing::Values(CancelledQuery{"stop", IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE},
                                           CancelledQuery{"removal", IRP_MN_QUERY_REMOVE_DEVICE,
                                                          IRP_MN_CANCEL_REMOVE_DEVICE}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sleep another driver refused: the power manager sends S0 to the reader it had
// queried, still in D0. That request takes no power-up, and the idle reader still goes
// into runtime D3 afterwards.
TEST_F(PqRuntimeD3, AnIdleReaderGoesDownAfterARefusedSleep)
{
    with_rtd3_card([&](hwsim::cards::SdCard*, ntsim_test::StandInDisk* d) {
        ASSERT_EQ(d->write(40, pattern(8, 6), 512).status, STATUS_SUCCESS);
        wait_ms(1500); // the write's open transfer closed after a second of rest; the idle timer runs
        ntsim::power::refuse_next_query(STATUS_UNSUCCESSFUL);
        EXPECT_NE(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(pdx()->PowerState, PowerDeviceD0);
        EXPECT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000)) << "the idle reader stayed in D0";
    });
}

// A system sleep whose power-down waits for the request in execution (a write the card
// is slow to finish), while the idle timer, started again by a request the function
// device passes down, runs out: the sleep's power-down came first, so the reader does
// not go into runtime D3 (the refusal is recorded), and a write queued behind the slow
// one asks for no D0 of its own while the system's D3 goes on (that D0 would be
// re-initialised on a chip the sleep takes the power from, and the reader taken for
// gone). After the wake the queued write is on the card, and the reader serves and goes
// into runtime D3 again.
TEST_F(PqRuntimeD3, AnIdleTimerRunningOutInASleepsPowerDownWakesNothing)
{
    constexpr ULONG kTimeoutSeconds = 120;
    with_rtd3_card(
        [&](hwsim::cards::SdCard* card, ntsim_test::StandInDisk* d) {
            ASSERT_EQ(d->write(40, pattern(8, 5), 512).status, STATUS_SUCCESS); // the idle timer runs from here
            for (uint8_t write_command : {24, 25}) {
                hwsim::cards::Fault slow;
                slow.kind = hwsim::cards::FaultKind::Busy; // programming takes 3 s, past the idle time
                slow.command = write_command;
                slow.phase = hwsim::cards::FaultPhase::Data;
                slow.busy = 3'000'000'000;
                card->faults().add(slow);
            }
            pq_test::BackgroundWrite slow_write{d, 80, pattern(1, 6)};
            slow_write.start();
            wait_ms(300);
            card->faults().clear(); // only that write is slow
            const ULONG records = pdx()->ErrRing.total;
            PKTHREAD sleeper = kernel.start_thread("sleep", [] {
                EXPECT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
            });
            wait_ms(100);
            flush(pdo()); // passed down: it starts the idle timer again
            pq_test::BackgroundWrite queued{d, 120, pattern(2, 7)};
            queued.start();
            KeWaitForSingleObject(sleeper, Executive, KernelMode, FALSE, nullptr);
            bool refused = false;
            for (ULONG i = records; i < pdx()->ErrRing.total; ++i)
                refused |= std::strcmp(pdx()->ErrRing.entry[i % ERR_RING_ENTRIES].file, "rtd3_threads.c") == 0;
            EXPECT_TRUE(refused) << "the idle timer ran out while the sleep's power-down waited";
            EXPECT_EQ(slow_write.status, STATUS_SUCCESS) << "the slow write ended before the sleep";
            EXPECT_FALSE(reader->powered()) << "the system sleeps without the reader's main power";
            wait_ms(1000);
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
            slow_write.join();
            queued.join();
            EXPECT_EQ(queued.status, STATUS_SUCCESS);
            EXPECT_EQ(stored(card, 120, 2), pattern(2, 7));
            EXPECT_FALSE(pdx()->IsRemove) << "the reader was taken for gone";
            EXPECT_EQ(test_unit_ready(d).status, STATUS_SUCCESS);
            std::vector<UCHAR> back;
            ASSERT_EQ(d->read(80, 1, 512, &back).status, STATUS_SUCCESS);
            EXPECT_EQ(back, pattern(1, 6));
            EXPECT_TRUE(wait_for([&] { return in_runtime_d3(); }, 5000)) << "the idle reader stayed in D0";
        },
        {{u"uSdExtTimeoutLongIo", kTimeoutSeconds}, {u"uSdExtHwTimeOutCnt", 0}});
}

} // namespace
