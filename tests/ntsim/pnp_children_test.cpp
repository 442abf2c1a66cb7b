// Children a driver enumerates: identified, bound and started; re-enumerated
// after IoInvalidateDeviceRelations (a dropped child surprise-removed, a new one
// started); safe removal with IRP_MN_EJECT for ejectable children; removal after
// a surprise removal waiting for the handles open on a child; system power
// transitions in tree order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pnp_child_bus.h"
#include "support/disk_class_stand_in.h"
#include "support/pci_stand_in.h"
#include "support/user_caller.h"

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

// A surprise removal of the bus: every stack gets SURPRISE_REMOVAL, children first;
// a child with a handle open keeps its REMOVE_DEVICE until the handle is closed, and
// the bus's REMOVE_DEVICE waits for its children's. Without handles each REMOVE_DEVICE
// follows at once.
class PnpSurpriseWithHandle : public PnpChildren, public ::testing::WithParamInterface<bool> {};

TEST_P(PnpSurpriseWithHandle, ChildrenGoFirstAndARemovalWaitsForItsHandle)
{
    const bool held = GetParam();
    run([&] {
        child_bus::plug(0);
        child_bus::plug(1);
        start_bus();
        PDEVICE_OBJECT first = child(0);
        ntsim_test::UserCaller app;
        if (held) {
            ASSERT_EQ(app.open(ntsim_test::DiskClass::above(first)->link()), STATUS_SUCCESS);
        }
        ntsim::pnp::surprise_remove(pdo());
        ntsim::pnp::wait_idle();
        if (held) {
            EXPECT_EQ(child_bus::removal_log(), (std::vector<std::string>{"child0 surprise", "child1 surprise",
                                                                           "child1 remove", "bus surprise"}));
            EXPECT_EQ(ntsim::pnp::state(first), DeviceState::SurpriseRemoved);
            EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::SurpriseRemoved);
            EXPECT_EQ(ntsim::pnp::children(pdo()), (std::vector<PDEVICE_OBJECT>{first}));
            app.close();
            ntsim::pnp::wait_idle();
        }
        const std::vector<std::string> expected =
            held ? std::vector<std::string>{"child0 surprise", "child1 surprise", "child1 remove", "bus surprise",
                                            "child0 cleanup", "child0 close", "child0 remove", "bus remove"}
                 : std::vector<std::string>{"child0 surprise", "child0 remove", "child1 surprise", "child1 remove",
                                            "bus surprise", "bus remove"};
        EXPECT_EQ(child_bus::removal_log(), expected);
        EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::Removed);
        EXPECT_TRUE(ntsim::pnp::children(pdo()).empty());
        end();
    });
}

INSTANTIATE_TEST_SUITE_P(Handle, PnpSurpriseWithHandle, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Open" : "None"; });

// A child its bus no longer reports is surprise-removed; while a handle is open on it
// the node and its PDO stay (the bus driver deletes the PDO at REMOVE_DEVICE).
TEST_F(PnpChildren, AChildItsBusDropsIsRemovedAtItsLastClose)
{
    run([&] {
        child_bus::plug(0);
        start_bus();
        PDEVICE_OBJECT first = child(0);
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(ntsim_test::DiskClass::above(first)->link()), STATUS_SUCCESS);
        child_bus::unplug(0);
        child_bus::invalidate();
        ntsim::pnp::wait_idle();
        EXPECT_EQ(child_bus::removal_log(), (std::vector<std::string>{"child0 surprise"}));
        EXPECT_EQ(ntsim::pnp::state(first), DeviceState::SurpriseRemoved);
        EXPECT_EQ(child(0), first);
        app.close();
        ntsim::pnp::wait_idle();
        EXPECT_EQ(child_bus::removal_log(),
                  (std::vector<std::string>{"child0 surprise", "child0 cleanup", "child0 close", "child0 remove"}));
        EXPECT_EQ(child(0), nullptr);
        EXPECT_TRUE(ntsim::pnp::children(pdo()).empty());
        EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::Started);
        end();
    });
}

// A child no function driver took gets no SURPRISE_REMOVAL, but its REMOVE_DEVICE
// (where its bus driver deletes it) waits for a handle open on it all the same.
TEST_F(PnpChildren, ADriverlessChildWaitsForItsHandleToo)
{
    run([&] {
        child_bus::plug(0);
        bus_ = load_and_start(child_bus::entry, u"childbus", kHardwareId);
        PDEVICE_OBJECT first = child(0);
        union {
            OBJECT_NAME_INFORMATION info;
            UCHAR bytes[256];
        } name;
        ULONG length;
        ASSERT_EQ(ObQueryNameString(first, &name.info, sizeof name, &length), STATUS_SUCCESS);
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(std::u16string(name.info.Name.Buffer, name.info.Name.Length / 2)), STATUS_SUCCESS);
        ntsim::pnp::surprise_remove(pdo());
        ntsim::pnp::wait_idle();
        EXPECT_EQ(child_bus::removal_log(), (std::vector<std::string>{"bus surprise"}));
        EXPECT_EQ(ntsim::pnp::state(first), DeviceState::SurpriseRemoved);
        app.close();
        ntsim::pnp::wait_idle();
        EXPECT_EQ(child_bus::removal_log(), (std::vector<std::string>{"bus surprise", "child0 cleanup", "child0 close",
                                                                       "child0 remove", "bus remove"}));
        finish(bus_);
    });
}

// An orderly removal of the bus while a dropped child still waits for its handle:
// the waiting child gets no query, the bus's REMOVE_DEVICE waits for the child's.
TEST_F(PnpChildren, AnOrderlyRemovalOfTheBusWaitsForAChildStillOpen)
{
    run([&] {
        child_bus::plug(0);
        child_bus::plug(1);
        start_bus();
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(ntsim_test::DiskClass::above(child(0))->link()), STATUS_SUCCESS);
        child_bus::unplug(0);
        child_bus::invalidate();
        ntsim::pnp::wait_idle();
        child_bus::slot(0).minors.clear();
        EXPECT_EQ(ntsim::pnp::remove(pdo()), STATUS_SUCCESS);
        EXPECT_TRUE(child_bus::slot(0).minors.empty());
        EXPECT_EQ(child_bus::removal_log(), (std::vector<std::string>{"child0 surprise", "child1 remove"}));
        EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::QueryRemoved);
        app.close();
        ntsim::pnp::wait_idle();
        EXPECT_EQ(child_bus::removal_log(),
                  (std::vector<std::string>{"child0 surprise", "child1 remove", "child0 cleanup", "child0 close",
                                            "child0 remove", "bus remove"}));
        EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::Removed);
        end();
    });
}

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
