// Children a driver enumerates: identified, bound and started; re-enumerated
// after IoInvalidateDeviceRelations (a dropped child surprise-removed, a new one
// started); safe removal with IRP_MN_EJECT for ejectable children; system power
// transitions in tree order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pnp_child_bus.h"
#include "support/disk_class_stand_in.h"
#include "support/pci_stand_in.h"

#include <ntsim/power_host.h>

namespace {

using ntsim::pnp::DeviceState;

class PnpChildren : public ntsim_test::PciStandIn {
protected:
    void SetUp() override { child_bus::reset(); }

    // The disk stand-in bound to the children, the bus driver started on the PCI function.
    void start_bus()
    {
        disk_ = ntsim_test::DiskClass::load(child_bus::kChildId);
        bus_ = load_and_start(child_bus::entry, u"childbus", kHardwareId);
    }
    void end()
    {
        finish(bus_);
        ntsim_test::DiskClass::unload(disk_);
    }
    static PDEVICE_OBJECT child(ULONG i) { return child_bus::slot(i).pdo; }

    PDRIVER_OBJECT disk_ = nullptr;
    PDRIVER_OBJECT bus_ = nullptr;
};

TEST_F(PnpChildren, InvalidatedRelationsDropAGoneChildAndStartANewOne)
{
    run([&] {
        child_bus::plug(0);
        child_bus::plug(1);
        start_bus();
        PDEVICE_OBJECT first = child(0), second = child(1);
        EXPECT_EQ(ntsim::pnp::children(pdo()), (std::vector<PDEVICE_OBJECT>{first, second}));
        for (PDEVICE_OBJECT c : {first, second}) {
            EXPECT_EQ(ntsim::pnp::state(c), DeviceState::Started);
            EXPECT_NE(ntsim_test::DiskClass::above(c), nullptr);
        }
        const std::vector<UCHAR>& seen = child_bus::slot(0).minors;
        for (UCHAR minor : {IRP_MN_QUERY_ID, IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_DEVICE_TEXT, IRP_MN_START_DEVICE})
            EXPECT_NE(std::find(seen.begin(), seen.end(), minor), seen.end()) << int(minor);
        EXPECT_TRUE(child_bus::slot(0).claimed);

        child_bus::slot(0).minors.clear();
        child_bus::unplug(0);
        child_bus::plug(2);
        child_bus::invalidate();
        ntsim::pnp::wait_idle();

        EXPECT_EQ(child_bus::slot(0).minors, (std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
        EXPECT_EQ(child(0), nullptr);  // its bus driver deleted the PDO
        EXPECT_EQ(ntsim::pnp::state(first), DeviceState::Removed);
        EXPECT_EQ(ntsim::pnp::children(pdo()), (std::vector<PDEVICE_OBJECT>{second, child(2)}));
        EXPECT_EQ(ntsim::pnp::state(child(2)), DeviceState::Started);
        EXPECT_NE(ntsim_test::DiskClass::above(child(2)), nullptr);
        end();
    });
}

// Safe removal: the capabilities decide whether IRP_MN_EJECT follows the removal.
// An ejected child leaves its bus, whose next enumeration drops it (its PDO gets
// its last REMOVE_DEVICE); one that cannot be ejected stays, removed, until its
// parent goes.
class PnpEject : public PnpChildren, public ::testing::WithParamInterface<bool> {};

TEST_P(PnpEject, SafeRemovalEjectsOnlyEjectableChildren)
{
    const bool ejectable = GetParam();
    std::vector<UCHAR> expected = {IRP_MN_QUERY_DEVICE_RELATIONS, IRP_MN_QUERY_DEVICE_RELATIONS,
                                   IRP_MN_QUERY_CAPABILITIES, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE};
    if (ejectable)
        expected.insert(expected.end(), {IRP_MN_EJECT, IRP_MN_REMOVE_DEVICE});
    run([&] {
        child_bus::plug(0, ejectable);
        start_bus();
        PDEVICE_OBJECT disk_pdo = child(0);
        child_bus::slot(0).minors.clear();
        EXPECT_EQ(ntsim::pnp::eject(disk_pdo), STATUS_SUCCESS);
        ntsim::pnp::wait_idle();
        EXPECT_EQ(child_bus::slot(0).minors, expected);
        EXPECT_FALSE(child_bus::slot(0).claimed);  // the disk released it before it went
        EXPECT_EQ(ntsim_test::DiskClass::above(disk_pdo), nullptr);
        EXPECT_EQ(child(0) == nullptr, ejectable);
        EXPECT_EQ(ntsim::pnp::children(pdo()).size(), ejectable ? 0u : 1u);
        if (!ejectable) {
            EXPECT_EQ(ntsim::pnp::state(disk_pdo), DeviceState::Removed);
        }
        end();
        EXPECT_EQ(child(0), nullptr);
    });
}

INSTANTIATE_TEST_SUITE_P(Capabilities, PnpEject, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Ejectable" : "NotEjectable"; });

// To sleep, children are asked and set before their parent; waking, the parent first.
TEST_F(PnpChildren, SystemTransitionsGoChildrenFirstToSleepAndParentsFirstToWake)
{
    run([&] {
        child_bus::plug(0);
        child_bus::plug(1);
        start_bus();
        EXPECT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(ntsim::power::system_state(), PowerSystemSleeping3);
        EXPECT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        const std::vector<std::string> expected = {
            "child0 query S3", "child1 query S3", "bus query S3", "child0 set S3", "child1 set S3",
            "bus set S3",      "bus set S0",      "child1 set S0", "child0 set S0"};
        EXPECT_EQ(child_bus::power_log(), expected);
        end();
    });
}

} // namespace
