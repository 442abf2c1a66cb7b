// Device power requests that the PCI bus driver fails during a system transition, through
// the whole stack with the verifier on: every request completes, nothing hangs, and no
// request completes successfully while the reader it needed is powered down.
#include <atomic>

#include "e2e_power_fixture.h"

namespace {

class E2ePowerFailure : public power_test::PowerReaderTest {
protected:
    // A read of `blocks` from `lba` on a thread of its own; `done` is set once it completed,
    // with `powered` whether the reader had main power and D0 at that moment.
    struct PendingRead {
        std::atomic<bool> done{false};
        bool powered = false;
        ntsim_test::SrbResult result;
        std::vector<UCHAR> data;
        PKTHREAD thread = nullptr;
    };
    void start_read(PendingRead& r, ULONG lba, USHORT blocks)
    {
        r.thread = kernel.start_thread("caller", [&r, lba, blocks, this] {
            r.result = read(lba, blocks, &r.data);
            r.powered = function().powered() && ext()->DevPower == PowerDeviceD0;
            r.done = true;
        });
    }
};

// The reader's D3 request fails on the way down to S3: the chip, already suspended, is
// resumed, the reader stays in D0 with its data, and it works through the sleep and after
// (the D0 request of the resume finds it in D0 already).
TEST_F(E2ePowerFailure, SleepWhereTheReadersD3Fails)
{
    run_reader({}, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(8 * 512, 7);
        ASSERT_EQ(write(40, data).srb_status, SRB_STATUS_SUCCESS);

        ntsim::power::fail_device_power(PowerDeviceD3, STATUS_UNSUCCESSFUL);
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(ntsim::power::failed_device_power(), 1u);
        EXPECT_TRUE(function().powered()) << "the bus driver left the function in D0";
        ASSERT_TRUE(wait_for([&] { return ext()->DevPower == PowerDeviceD0 && ext()->PowerTokenHeld == 0; }))
            << "the reader did not take its chip back after the failed D3";
        EXPECT_EQ(reported(), PowerDeviceD0);

        std::vector<UCHAR> back;
        ASSERT_EQ(read(40, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);

        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> after = pattern(8 * 512, 8);
        ASSERT_EQ(write(80, after).srb_status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(read(40, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        EXPECT_EQ(card_bytes(80, 8 * 512), after);
        EXPECT_EQ(ext()->nPowerAction, 0);
    });
}

// The reader's D0 request fails on the way up from S3: a read sent during the sleep never
// completes successfully while the reader is without power, and it completes.
TEST_F(E2ePowerFailure, ResumeWhereD0Fails)
{
    run_reader({}, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(8 * 512, 9);
        ASSERT_EQ(write(120, data).srb_status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);

        PendingRead r;
        start_read(r, 120, 8);
        tav_delay_ms(500);
        EXPECT_FALSE(r.done) << "a read completed while the system slept";

        ntsim::power::fail_device_power(PowerDeviceD0, STATUS_UNSUCCESSFUL);
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        EXPECT_EQ(ntsim::power::failed_device_power(), 1u);
        ASSERT_TRUE(wait_for([&] { return r.done.load(); })) << "the read waiting for the reader hung";
        KeWaitForSingleObject(r.thread, Executive, KernelMode, FALSE, nullptr);
        if (r.result.srb_status == SRB_STATUS_SUCCESS) {
            EXPECT_TRUE(r.powered) << "the read completed successfully while the reader was powered down";
            EXPECT_EQ(r.data, data);
        }
        EXPECT_EQ(ext()->nPowerAction, 0);
    });
}

// The bus fails the reader's runtime-D3 request: the reader knows itself in D0 with its
// chip resumed (kc61b too, which leaves D0 in the dispatch thread), serves, and once idle
// again it goes into runtime D3 as before.
struct ChipCase {
    const char* name;
    reader_test::ChipId chip;
};
void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.name; }

class E2ePowerIdleFailure : public E2ePowerFailure, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(E2ePowerIdleFailure, IdleReaderReachesRuntimeD3AfterAFailedOne)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam().chip;
    setup.parameters = "\"RTD3Enable\"=dword:00000001\n\"IdleInterval\"=dword:00000002\n";
    run_reader(setup, [&] {
        ASSERT_TRUE(wait_ready());
        const std::vector<UCHAR> data = pattern(8 * 512, 9);
        ASSERT_EQ(write(40, data).srb_status, SRB_STATUS_SUCCESS);
        ntsim::power::fail_device_power(PowerDeviceD3, STATUS_UNSUCCESSFUL);
        ASSERT_TRUE(wait_for([&] { return ntsim::power::failed_device_power() == 1; }, 30000))
            << "the idle reader never asked for runtime D3";
        EXPECT_TRUE(wait_for([&] { return ext()->DevPower == PowerDeviceD0 && ext()->PowerTokenHeld == 0; }))
            << "the reader took itself for in D3 after the failed request";
        std::vector<UCHAR> back;
        ASSERT_EQ(read(40, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        EXPECT_TRUE(wait_for([&] { return ext()->DevPower == PowerDeviceD3; }, 30000))
            << "the reader never went into runtime D3 again";
        ASSERT_EQ(read(40, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2ePowerIdleFailure,
                         ::testing::Values(ChipCase{"Kc31", reader_test::ChipId::kc31},
                                           ChipCase{"Kc41", reader_test::ChipId::kc41},
                                           ChipCase{"Kc61b", reader_test::ChipId::kc61b}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
