// The sliced wait gives up after the first slice when the reader has left the bus: its
// first register then reads all ones.
#include <gtest/gtest.h>
#include <hwsim/kc/kc_function.h>
#include <hwsim/machine.h>
#include <hwsim/machine_builder.h>
#include <support/sim_test.h>
#include <ntsim/hal_machine.h>

#include "tavrel/frame/kernel_helpers.h"

namespace {

class SlicedWait : public ntsim_test::SimTest {};

TEST_F(SlicedWait, VanishedReaderEndsTheWaitAfterOneSlice)
{
    hwsim::Machine machine(kernel.scheduler());
    hwsim::RootPort& port = hwsim::add_root_port(machine, 0x1C, 0, 1);
    hwsim::plug_below<hwsim::kc::KcFunction>(machine, port, 0, 0, hwsim::kc::ChipId::kc61b, kernel.scheduler(),
                                              machine.memory());
    ntsim::hal::attach(&machine);

    run([&] {
        PHYSICAL_ADDRESS bar0;
        bar0.QuadPart = machine.config_read(1, 0, 0, 0x10, 4) & ~0xFull;
        auto* window = static_cast<PUCHAR>(MmMapIoSpace(bar0, 0x1000, MmNonCached));
        ASSERT_NE(window, nullptr);

        int chip_context = 0; // stands in for the core's chip context: the reader can be probed
        fdx f{};
        f.cr = reinterpret_cast<struct cr*>(&chip_context);
        f.RegisterWindow = window;
        f.RegisterWindowMapped = 1;

        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER ten_minutes;
        ten_minutes.QuadPart = -600LL * 1000 * 10000;

        machine.remove(1, 0, 0);
        const ULONGLONG start = KeQueryInterruptTime();
        EXPECT_EQ(tav_wait_for_single_object(&f, &never, Executive, KernelMode, FALSE, &ten_minutes), STATUS_TIMEOUT);
        EXPECT_EQ(KeQueryInterruptTime() - start, 300ull * 1000 * 10000); // one 300 s slice

        MmUnmapIoSpace(window, 0x1000);
    });
    ntsim::hal::attach(nullptr);
}

} // namespace
