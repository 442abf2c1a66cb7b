// Bring-up and tear-down of the core on every chip with a chip table that fills only the
// required slot, and the reverse unwinding after every injected failure.
#include <string>

#include <hwsim/kc/kc61b_network.h>

#include "core_fixture.h"

namespace {

using core_test::CoreTest;
using core_test::g_chip;

ULONG pool_blocks(ntsim::Kernel& k) { return ULONG(k.pool().outstanding_blocks()); }

class CoreBringUpOnChip : public CoreTest, public ::testing::WithParamInterface<size_t> {
protected:
    CoreBringUpOnChip() : CoreTest(GetParam()) {}
};

TEST_P(CoreBringUpOnChip, StartsWithOnlyTheRequiredSlotAndReleasesEverything)
{
    run([&] {
        g_chip.fill_init_options = false;
        prepare();
        const ULONG before = pool_blocks(kernel);
        ASSERT_EQ(tav_cr_init_comm(&ext), 0);
        cr* r = c();
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->chip_name, chip_id->name);
        EXPECT_EQ(r->fdx, &ext);
        EXPECT_EQ(r->ops, &ops);
        EXPECT_EQ(r->cur_class, -1);
        EXPECT_EQ(r->lun_count, 1); // lun_mode 0 on every chip, whatever the LUN map says
        EXPECT_EQ(ext.LunCount, 1);
        EXPECT_EQ(r->tr->cr, r);
        EXPECT_EQ(r->cm->cr, r);
        EXPECT_EQ(r->scsi->cr, r);
        EXPECT_EQ(chip().bier(), core_test::TEST_INT_ENABLE);

        // One card per class in the card mask, all on LUN 0.
        int cards = 0;
        CM_FOR_EACH_CARD(r->cm, cd) {
            EXPECT_EQ(cd->lun, 0);
            EXPECT_TRUE(set.group.card_mask & (1u << cd->class_id));
            cards++;
        }
        EXPECT_EQ(cards, set.group.card_mask == 1 ? 1 : 2);
        EXPECT_EQ(cm_get_card(r->cm, CARD_CLASS_MS) == nullptr, set.group.card_mask == 1);

        EXPECT_EQ(tav_cr_uninit_comm(&ext), 0);
        EXPECT_EQ(ext.cr, nullptr);
        EXPECT_EQ(pool_blocks(kernel), before);
        finish();
    });
    EXPECT_NE(kernel.debug_output().find(std::string(chip_id->name) + ": init_options callback is not implemented"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(EveryChip, CoreBringUpOnChip, ::testing::Range<size_t>(0, ids::KC_CHIP_COUNT),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(ids::KC_CHIPS[info.param].name);
                         });

class CoreBringUp : public CoreTest {};

// Every allocation of the bring-up in turn fails: each gives -12 and leaves nothing.
TEST_F(CoreBringUp, EveryAllocationFailureUnwindsCompletely)
{
    run([&] {
        prepare();
        const ULONG before = pool_blocks(kernel);
        int failures = 0;
        for (unsigned n = 1;; n++) {
            ASSERT_LT(n, 64u);
            kernel.pool().fail_nth(ntsim::kAnyTag, n);
            const int r = tav_cr_init_comm(&ext);
            kernel.pool().stop_failing();
            if (r == 0)
                break;
            EXPECT_EQ(r, CR_NO_MEMORY) << "allocation " << n;
            EXPECT_EQ(ext.cr, nullptr) << "allocation " << n;
            EXPECT_EQ(pool_blocks(kernel), before) << "allocation " << n;
            failures++;
        }
        // The chip context and its block, the transport and its block, the card manager,
        // the SCSI object and two cards with their class blocks.
        EXPECT_EQ(failures, 10);
        finish();
        EXPECT_EQ(pool_blocks(kernel), before);
    });
}

// Failures after the allocations: each returns its own result, unwinds and leaves the
// function device without a chip context.
enum class failed_step { unknown_identity, port_time_out, init_fails, no_init_slot };
struct failed_step_case {
    PCSTR name;
    failed_step step;
    int expected;
    PCSTR message; // expected in the debugger output, or NULL
};
const failed_step_case failed_steps[] = {
    {"UnknownIdentity", failed_step::unknown_identity, CR_NO_MEMORY, nullptr},
    {"RegisterPortTimeOut", failed_step::port_time_out, CR_PORT_TIMEOUT, nullptr},
    {"ChipInitialisationFails", failed_step::init_fails, 7, nullptr},
    {"NoInitSlot", failed_step::no_init_slot, CR_NOT_IMPLEMENTED, "kc31: ERR, init callback is not implemented!"},
};

class CoreFailedStep : public CoreTest, public ::testing::WithParamInterface<failed_step_case> {};

TEST_P(CoreFailedStep, UnwindsWithItsResult)
{
    const failed_step_case& fc = GetParam();
    run([&] {
        prepare();
        switch (fc.step) {
        case failed_step::unknown_identity: ext.DeviceID = 0x1234; break;
        case failed_step::port_time_out: chip().set_port_stuck(true); break;
        case failed_step::init_fails: g_chip.init_result = 7; break;
        case failed_step::no_init_slot: ops.init = nullptr; break;
        }
        const ULONG before = pool_blocks(kernel);
        EXPECT_EQ(tav_cr_init_comm(&ext), fc.expected);
        EXPECT_EQ(ext.cr, nullptr);
        EXPECT_EQ(pool_blocks(kernel), before);
        chip().set_port_stuck(false);
        finish();
    });
    if (fc.message != nullptr) {
        EXPECT_NE(kernel.debug_output().find(fc.message), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, CoreFailedStep, ::testing::ValuesIn(failed_steps),
                         [](const ::testing::TestParamInfo<failed_step_case>& info) { return info.param.name; });

// With `pattern` 3 the bring-up stops after the chip's option defaults: no registry
// copy, no hardware initialisation, and the LUN count of the function device untouched.
TEST_F(CoreBringUp, PatternThreeStopsAfterTheOptionDefaults)
{
    run([&] {
        prepare();
        params.pattern = 3;
        params.working_interval_run = 77;
        ext.LunCount = 0xEE;
        ASSERT_EQ(tav_cr_init_comm(&ext), 0);
        EXPECT_EQ(chip().bier(), 0u);
        EXPECT_EQ(c()->option.working_interval_run, 32u); // the generic default, not the parameter
        EXPECT_EQ(c()->polling_interval, 32);
        EXPECT_EQ(ext.LunCount, 0xEE);
        finish();
    });
}

// Tear-down of a function device that never started only traces.
TEST_F(CoreBringUp, TearDownWithoutChipContext)
{
    run([&] {
        prepare();
        EXPECT_EQ(tav_cr_uninit_comm(&ext), 0);
        EXPECT_EQ(ext.cr, nullptr);
        finish();
    });
}

// The header type's multi-function bit at bring-up: a reader alone on its device, one with
// a second function beside it (as kc61b has its network controller), and one whose header
// byte cannot be read, which counts as single-function.
struct function_case {
    const char* name;
    bool second_function;
    bool header_readable;
    UCHAR expected;
};

PGET_SET_DEVICE_DATA g_bus_read;

ULONG NTAPI header_type_unreadable(PVOID context, ULONG space, PVOID buffer, ULONG offset, ULONG length)
{
    return offset == 0x0E ? 0 : g_bus_read(context, space, buffer, offset, length);
}

class CoreBringUpFunctions : public CoreTest, public ::testing::WithParamInterface<function_case> {};

TEST_P(CoreBringUpFunctions, MultiFunctionFlagFromTheHeaderType)
{
    const function_case& fc = GetParam();
    if (fc.second_function)
        machine.plug_new<hwsim::kc::NicFunction>(1, 0, 1);
    run_started([&] { EXPECT_EQ(ext.MultiFunction, fc.expected); },
                [&] {
                    if (!fc.header_readable) {
                        g_bus_read = ext.BusInterface.GetBusData;
                        ext.BusInterface.GetBusData = header_type_unreadable;
                    }
                });
}

INSTANTIATE_TEST_SUITE_P(Readers, CoreBringUpFunctions,
                         ::testing::Values(function_case{"Single", false, true, 0},
                                           function_case{"Multi", true, true, 1},
                                           function_case{"MultiUnreadable", true, false, 0}),
                         [](const ::testing::TestParamInfo<function_case>& info) { return info.param.name; });

} // namespace
