// The reader started by the PnP manager on the simulated machine, and taken down again by
// stop, surprise removal and removal: the child disk appears above the started reader,
// requests reach the core through the io thread, and each way down leaves no pool,
// thread, interrupt or map register behind (the verifier checks at the end of the run).
#include "reader_fixture.h"

#include "tavrel/core/scsi_layer.h"
#include "tavrel/frame/kernel_helpers.h"

namespace {

using reader_test::ReaderSetup;
using reader_test::ReaderTest;

class E2eIoStart : public ReaderTest {};

// Without a card the child disk is there and answers TEST UNIT READY with "medium not
// present" sense through the whole road (internal-device-control queue, io thread, core).
TEST_F(E2eIoStart, EmptySlotAnswersNoMedium)
{
    ReaderSetup setup;
    setup.card_inserted = false;
    run_reader(setup, [&] {
        ASSERT_NE(disk(), nullptr);
        const ntsim_test::SrbResult r = test_unit_ready();
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
        ASSERT_GE(r.sense.size(), 13u);
        EXPECT_EQ(r.sense[2] & 0x0F, 0x02);
        EXPECT_EQ(r.sense[12], 0x3A);
    });
}

} // namespace

#include <gmock/gmock.h>

#include "e2e_io_fixture.h"
#include "tavrel/io/send_cmd.h"

namespace {

class E2eIoWayDown : public io_test::IoReaderTest {};

// Stopped and started again: threads, interrupt and core are built anew and data moves.
TEST_F(E2eIoWayDown, StopThenStartAgain)
{
    run_with_card([&] {
        EXPECT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
        EXPECT_EQ(ext()->Io.IoThread, nullptr);
        EXPECT_EQ(ext()->Io.PollingThread, nullptr);
        EXPECT_EQ(ext()->Io.InterruptObject, nullptr);
        EXPECT_EQ(ext()->Io.InterruptConnectionContext, nullptr);
        EXPECT_EQ(ext()->cr, nullptr);
        ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        io_double::install(ext(), &stub);
        ASSERT_TRUE(wait_card(CARD_READY, true));
        const std::vector<UCHAR> data = pattern(16 * 512, 4);
        EXPECT_EQ(write(64, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(stored(64, data.size()), data);
    });
}

// Requests waiting for the token when the reader goes down, whichever way: SRBs of the
// child, a pass-through and the driver's own command all complete, none hangs, and the
// verifier finds nothing left at the end.
enum class Way { stop, surprise_removal, removal };

class E2eIoWayDownWithWaiters : public E2eIoWayDown, public ::testing::WithParamInterface<Way> {};

INSTANTIATE_TEST_SUITE_P(Ways, E2eIoWayDownWithWaiters,
                         ::testing::Values(Way::stop, Way::surprise_removal, Way::removal),
                         [](const auto& info) {
                             switch (info.param) {
                             case Way::stop: return std::string("stop");
                             case Way::surprise_removal: return std::string("surprise_removal");
                             default: return std::string("removal");
                             }
                         });

TEST_P(E2eIoWayDownWithWaiters, EveryWaitingRequestCompletes)
{
    run_with_card([&] {
        fdx* f = ext();
        ntsim_test::StandInDisk* d = disk();
        tav_lock_device(f);
        std::vector<NTSTATUS> srb_status(2, STATUS_PENDING);
        std::vector<PKTHREAD> threads = start_reads(&srb_status);
        NTSTATUS pass_through = STATUS_PENDING;
        threads.push_back(start("pass-through", [&] {
            SCSI_PASS_THROUGH spt = {};
            spt.Length = sizeof(spt);
            spt.CdbLength = 6;
            spt.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
            pass_through = d->device_control(IOCTL_SCSI_PASS_THROUGH, &spt, sizeof(spt), &spt, sizeof(spt));
        }));
        NTSTATUS own = STATUS_PENDING;
        threads.push_back(start("own command", [&] {
            static const UCHAR tur[6] = {};
            own = tav_send_cmd(f, 0, tur, 6, nullptr, nullptr, TAV_SEND_NO_DATA);
        }));
        ASSERT_TRUE(wait_queued(4));
        switch (GetParam()) {
        case Way::stop:
            EXPECT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
            break;
        case Way::surprise_removal:
            ntsim::pnp::surprise_remove(pdo());
            break;
        case Way::removal:
            EXPECT_EQ(ntsim::pnp::remove(pdo()), STATUS_SUCCESS);
            break;
        }
        for (PKTHREAD t : threads)
            join(t);
        // A stop gives the token to wake the io thread, which may take a request before it
        // sees the stop: the stopped reader refuses it without touching the hardware.
        const std::vector<NTSTATUS> refusals = GetParam() == Way::stop
                                                   ? std::vector<NTSTATUS>{STATUS_DELETE_PENDING, STATUS_IO_DEVICE_ERROR}
                                                   : std::vector<NTSTATUS>{STATUS_DELETE_PENDING};
        for (NTSTATUS s : srb_status)
            EXPECT_THAT(refusals, ::testing::Contains(s));
        EXPECT_THAT(refusals, ::testing::Contains(pass_through));
        EXPECT_THAT(refusals, ::testing::Contains(own));
        if (GetParam() == Way::stop) {
            ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
            EXPECT_EQ(io_queued(), 0u);
        }
    });
}

} // namespace

#include <ntsim/io_failures.h>

#include "memlog_text.h"
#include "tavrel/frame/trace.h"

namespace {

// A start that fails in the I/O engine's part (here the MDL of the transport's command
// buffer, so the core cannot be built) takes down what it had built: interrupt, adapter,
// window, threads; the PnP manager removes the device and the verifier finds nothing left.
TEST_F(E2eIoWayDown, StartFailingInTheHardwareStartUpLeavesNothingBehind)
{
    const hwsim::kc::ChipId kc31 = hwsim::kc::ChipId::kc31;
    plug(&kc31);
    const ULONG saved_dbg = dbg, saved_dbgmem = dbgmem;
    dbg |= TAV_DBG_MEMLOG;
    dbgmem = TAV_DBG_ERROR;
    with_driver([&] {
        ntsim::pnp::add_machine();
        ASSERT_NE(ext(), nullptr);
        ntsim::io::fail_nth(ntsim::io::Allocation::Mdl, 1);
        EXPECT_FALSE(NT_SUCCESS(ntsim::pnp::start(pdo())));
        ntsim::io::stop_failing();
        EXPECT_EQ(ntsim::pnp::state(pdo()), ntsim::pnp::DeviceState::StartFailed);
        EXPECT_EQ(fdo(), nullptr);
        EXPECT_NE(memlog_text().find("Can't allocate mdl for cmd buffer"), std::string::npos) << memlog_text();
    });
    dbg = saved_dbg;
    dbgmem = saved_dbgmem;
}

// Map registers still counted as held when the reader is removed (a grant on its way):
// the removal waits until the count is back to 0 before it puts the adapter back, and
// gives up after 20 s when it never comes back.
struct held_case {
    const char* name;
    LONG release_after_ms; // 0: never
    LONGLONG min_ms, max_ms;
};
const held_case held_cases[] = {
    {"ReleasedAfter300ms", 300, 300, 400},
    {"NeverReleased", 0, 20000, 20100},
};

class E2eIoMapRegistersAtRemoval : public ReaderTest, public ::testing::WithParamInterface<held_case> {};

TEST_P(E2eIoMapRegistersAtRemoval, RemovalWaitsBoundedForThem)
{
    const held_case& hc = GetParam();
    run_reader({}, [&] {
        ASSERT_TRUE(wait_ready());
        tr_pcie_xfer* x = &ext()->Xfer;
        InterlockedIncrement(&x->baseregAllocCount);
        PKTHREAD grant = nullptr;
        if (hc.release_after_ms != 0) {
            grant = kernel.start_thread("grant", [x, &hc] {
                tav_delay_ms(ULONG(hc.release_after_ms));
                InterlockedDecrement(&x->baseregAllocCount);
            });
        }
        const ULONGLONG begin = KeQueryInterruptTime();
        EXPECT_EQ(ntsim::pnp::remove(pdo()), STATUS_SUCCESS);
        const LONGLONG took_ms = LONGLONG((KeQueryInterruptTime() - begin) / 10000);
        EXPECT_GE(took_ms, hc.min_ms);
        EXPECT_LT(took_ms, hc.max_ms);
        if (grant != nullptr)
            KeWaitForSingleObject(grant, Executive, KernelMode, FALSE, nullptr);
    });
}

INSTANTIATE_TEST_SUITE_P(Counts, E2eIoMapRegistersAtRemoval, ::testing::ValuesIn(held_cases),
                         [](const ::testing::TestParamInfo<held_case>& info) { return std::string(info.param.name); });

} // namespace
