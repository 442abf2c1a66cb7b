// Loading and unloading the driver: driver-wide state by Windows version, the memory log,
// nothing left in the pool after unload.
#include <gtest/gtest.h>
#include <ntsim/io_host.h>
#include <support/sim_test.h>

#include <string>

#include "tavrel/frame/driver_entry.h"
#include "tavrel/frame/driver_globals.h"
#include "tavrel/frame/memlog.h"
#include "tavrel/frame/pofx_routines.h"
#include "tavrel/frame/trace.h"
#include "memlog_text.h"

namespace {

class DriverEntryTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        dbg = TAV_DBG_DEFAULT_MASK;
        dbgmem = TAV_DBG_DEFAULT_MASK;
    }

    // Loads the driver in a fresh kernel, runs `loaded`, unloads it; the I/O manager and
    // the kernel then check for anything left behind. `setup` prepares the kernel (version, pool failures).
    static void load_and_unload(std::function<void(ntsim::Kernel&)> setup, std::function<void()> loaded)
    {
        ntsim::Kernel kernel;
        kernel.verifier().set_hook(
            [](const ntsim::VerifierFailure& f) { ADD_FAILURE() << "ntsim verifier: " << f.text(); });
        setup(kernel);
        EXPECT_TRUE(kernel.run([&] {
            PDRIVER_OBJECT driver = nullptr;
            ASSERT_EQ(ntsim::io::load_driver(DriverEntry, u"tavrel", &driver), STATUS_SUCCESS);
            EXPECT_EQ(driver->DriverUnload, &tav_unload);
            loaded();
            ntsim::io::unload_driver(driver);
            EXPECT_EQ(tav_memlog, nullptr);
        }));
    }

    static void no_setup(ntsim::Kernel&) {}
};

TEST_F(DriverEntryTest, PoolAndMappingFlagsByVersion)
{
    struct Case {
        ULONG major, minor;
        POOL_TYPE pool;
        ULONG mdl_flags;
    };
    const Case cases[] = {
        {6, 1, NonPagedPool, 0},
        {6, 2, NonPagedPoolNx, MdlMappingNoExecute},
        {6, 3, NonPagedPoolNx, MdlMappingNoExecute},
        {10, 0, NonPagedPoolNx, MdlMappingNoExecute},
    };
    for (const Case& c : cases) {
        auto version = [&](ntsim::Kernel& kernel) { kernel.set_version(c.major, c.minor, 0); };
        load_and_unload(version, [&] {
            EXPECT_EQ(tav_pool_type, c.pool) << c.major << "." << c.minor;
            EXPECT_EQ(tav_mdl_priority_flags, c.mdl_flags) << c.major << "." << c.minor;
        });
    }
}

TEST_F(DriverEntryTest, LoadCreatesTheMemoryLogAndTracesWhenAsked)
{
    dbg |= TAV_DBG_MEMLOG;
    dbgmem = TAV_DBG_ENTRY;
    load_and_unload(no_setup, [] {
        ASSERT_NE(tav_memlog, nullptr);
        ASSERT_NE(tav_memlog->base, nullptr);
        ASSERT_NE(tav_memlog->conversion, nullptr);
        const std::string text = memlog_text();
        EXPECT_NE(text.find(" DriverEntry : <- DriverEntry, ret = 0x0\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("pPoFx"), std::string::npos) << text; // not an entry or exit line
    });
}

// The power-framework routines are found by name where the system has them; directed
// power-down came with a later build than the rest.
TEST_F(DriverEntryTest, PowerFrameworkRoutinesByVersion)
{
    struct Case {
        ULONG major, minor, build;
        bool framework, directed;
    };
    const Case cases[] = {
        {6, 1, 7601, false, false},
        {6, 2, 9200, true, false},
        {10, 0, 18363, true, false},
        {10, 0, 18364, true, true},
    };
    for (const Case& c : cases) {
        auto version = [&](ntsim::Kernel& kernel) { kernel.set_version(c.major, c.minor, c.build); };
        load_and_unload(version, [&] {
            const void* framework[] = {
                reinterpret_cast<void*>(pPoFxActivateComponent), reinterpret_cast<void*>(pPoFxIdleComponent),
                reinterpret_cast<void*>(pPoFxSetComponentWake), reinterpret_cast<void*>(pPoFxCompleteIdleState),
                reinterpret_cast<void*>(pPoFxCompleteIdleCondition), reinterpret_cast<void*>(pPoFxReportDevicePoweredOn),
                reinterpret_cast<void*>(pPoFxCompleteDevicePowerNotRequired), reinterpret_cast<void*>(pPoFxRegisterDevice),
                reinterpret_cast<void*>(pPoFxUnregisterDevice), reinterpret_cast<void*>(pPoFxStartDevicePowerManagement),
            };
            for (const void* routine : framework) {
                EXPECT_EQ(routine != nullptr, c.framework) << c.major << "." << c.minor << "." << c.build;
            }
            EXPECT_EQ(pPoFxCompleteDirectedPowerDown != nullptr, c.directed) << c.build;
        });
    }
}

// A log that cannot be allocated does not fail the load: without the header there is no
// log, without the text buffer the log stays inert.
TEST_F(DriverEntryTest, LogAllocationFailuresDoNotFailTheLoad)
{
    dbg |= TAV_DBG_MEMLOG;
    dbgmem = ~0u;
    load_and_unload([](ntsim::Kernel& kernel) { kernel.pool().fail_nth(NT_TAG("MLOG"), 1); },
                    [] { EXPECT_EQ(tav_memlog, nullptr); });
    load_and_unload([](ntsim::Kernel& kernel) { kernel.pool().fail_nth(NT_TAG("TVLG"), 1); }, [] {
        ASSERT_NE(tav_memlog, nullptr);
        EXPECT_EQ(tav_memlog->base, nullptr);
        TAV_TRACE(TAV_DBG_ERROR, "dropped\n");
        EXPECT_EQ(tav_memlog->used, 0);
    });
}

} // namespace
