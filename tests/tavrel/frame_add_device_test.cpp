// AddDevice on each of the ten chips and on an unknown device of the same maker: the
// function device, its identity, its parameters from the chip's key, its interface, the
// version level and the ECAM window, seen before any start; START where the chip's
// module exists, a failed START that leaves nothing behind, and removal that returns
// everything (the fixture checks the pool, objects and threads at the end).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <ntsim/io_failures.h>

#include "frame_fixture.h"
#include "memlog_text.h"
#include "tavrel/core/cr_sets.h"
#include "tavrel/frame/trace.h"

namespace {

using hwsim::kc::ChipId;
using ntsim::pnp::DeviceState;

struct ReaderCase {
    const char* name;
    std::optional<ChipId> chip; // none: the unknown device
};

std::string reader_name(const ::testing::TestParamInfo<ReaderCase>& info) { return info.param.name; }

class FrameAddDeviceReader : public frame_test::ReaderFixture, public ::testing::WithParamInterface<ReaderCase> {
protected:
    void plug_reader() { plug(GetParam().chip ? &*GetParam().chip : nullptr); }
};

INSTANTIATE_TEST_SUITE_P(
    Readers, FrameAddDeviceReader,
    ::testing::Values(ReaderCase{"kc31", ChipId::kc31}, ReaderCase{"kc31a", ChipId::kc31a},
                      ReaderCase{"kc32", ChipId::kc32}, ReaderCase{"kc41", ChipId::kc41},
                      ReaderCase{"kc41a", ChipId::kc41a}, ReaderCase{"kc42", ChipId::kc42},
                      ReaderCase{"kc42a", ChipId::kc42a}, ReaderCase{"kc51", ChipId::kc51},
                      ReaderCase{"kc53", ChipId::kc53}, ReaderCase{"kc61b", ChipId::kc61b},
                      ReaderCase{"unknown", std::nullopt}),
    reader_name);

// What AddDevice leaves before the start: the identity read through the bus interface,
// the parameters of the chip's key (the kc31 key for an unknown device), the private
// interface registered but not yet enabled, the device not started.
TEST_P(FrameAddDeviceReader, AddDeviceRecordsTheReader)
{
    plug_reader();
    with_driver([&] {
        set_parameters("\"ContainerIdMode\"=dword:00000002\n\"MsiCount\"=dword:00000003\n");
        ntsim::pnp::add_machine();
        EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::Added);
        fdx* f = ext();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->ExtType, EXT_TYPE_FDO);
        EXPECT_EQ(f->Self, fdo());
        EXPECT_EQ(f->PhysicalDeviceObject, pdo());
        EXPECT_EQ(f->NextLowerDriver, pdo());
        EXPECT_EQ(f->VendorID, ids::KC_VENDOR_ID);
        EXPECT_EQ(f->DeviceID, device_id);
        EXPECT_EQ(f->SubVendorID, ids::KC_VENDOR_ID);
        EXPECT_EQ(f->SubSystemID, device_id);
        EXPECT_EQ(f->OsLevel, 0); // the simulated system is Windows 10
        EXPECT_EQ(f->DeviceState, NotStarted);
        EXPECT_EQ(f->InstanceNo, 0);
        EXPECT_EQ(f->CurrentPara, &f->Device_Parameters);
        EXPECT_EQ(std::u16string(f->ParaRegPath), std::u16string(tav_get_chip_key_path(device_id)));
        EXPECT_EQ(f->CurrentPara->container_id_mode, 2);
        EXPECT_EQ(f->CurrentPara->msiCount, 3);
        EXPECT_EQ(f->cr, nullptr);
        EXPECT_FALSE(fdo()->Flags & DO_DEVICE_INITIALIZING);
        EXPECT_TRUE(fdo()->Flags & DO_DIRECT_IO);
        EXPECT_EQ(ntsim::io::device_interfaces(pdo(), false).size(), 1u);
        EXPECT_TRUE(ntsim::io::device_interfaces(pdo(), true).empty());
    });
}

// START works where the chip's module supplies the chip's initialisation; the core has
// no default for it, so a chip without its module (and a device no chip describes)
// fails START, and the failed start takes everything down again.
TEST_P(FrameAddDeviceReader, StartWorksWhereTheChipHasItsModule)
{
    plug_reader();
    with_driver([&] {
        const cr_set* set = tav_cr_sets_find(device_id, ids::KC_VENDOR_ID);
        const bool startable = set != nullptr && set->ops != nullptr && set->ops->init != nullptr;
        EXPECT_EQ(set == nullptr, !GetParam().chip.has_value());
        const NTSTATUS status = start_reader();
        if (!startable) {
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::StartFailed);
            EXPECT_EQ(fdo(), nullptr); // removed at once, detached and deleted
            EXPECT_TRUE(ntsim::io::device_interfaces(pdo(), true).empty());
            return;
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::Started);
        fdx* f = ext();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->DeviceState, Working);
        EXPECT_NE(f->cr, nullptr);
        ASSERT_GE(f->LunCount, 1);
        for (UCHAR lun = 0; lun < f->LunCount; ++lun)
            EXPECT_NE(f->ChildPdo[lun], nullptr) << int(lun);
        EXPECT_EQ(ntsim::io::device_interfaces(pdo(), true).size(), 1u);
    });
}

struct VersionCase {
    ULONG major, minor;
    LONG level;
};

class FrameAddDeviceVersion : public frame_test::ReaderFixture, public ::testing::WithParamInterface<VersionCase> {};

INSTANTIATE_TEST_SUITE_P(Versions, FrameAddDeviceVersion,
                         ::testing::Values(VersionCase{10, 0, 0}, VersionCase{6, 3, 1}, VersionCase{6, 2, 2},
                                           VersionCase{6, 1, 3}, VersionCase{6, 0, 5}, VersionCase{5, 1, 7}));

// The version level follows the running system; only Windows 8 and later have the
// D3cold interface, and only there is the wake depth asked for.
TEST_P(FrameAddDeviceVersion, LevelAndD3coldQuery)
{
    kernel.set_version(GetParam().major, GetParam().minor, 9600);
    const ChipId chip = ChipId::kc31;
    plug(&chip);
    with_driver([&] {
        ntsim::pnp::add_machine();
        fdx* f = ext();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->OsLevel, GetParam().level);
        const bool win8 = GetParam().level <= 2;
        EXPECT_EQ(f->D3ColdInterface.GetIdleWakeInfo != nullptr, win8);
        EXPECT_EQ(f->DeepestWakeableDstate, win8 ? DeviceWakeDepthD3cold : DeviceWakeDepthNotWakeable);
        EXPECT_EQ(f->D3ColdSupported, win8 ? 1 : 0);
    });
}

class FrameAddDevice : public frame_test::ReaderFixture {};

// A removed reader gives its instance number back: added again, it gets the same one.
TEST_F(FrameAddDevice, RemovalReturnsTheInstanceNumber)
{
    const ChipId chip = ChipId::kc31;
    plug(&chip);
    with_driver([&] {
        ntsim::pnp::enumerate_machine();
        ASSERT_NE(ext(), nullptr);
        EXPECT_EQ(ext()->InstanceNo, 0);
        EXPECT_EQ(ntsim::pnp::remove(pdo()), STATUS_SUCCESS);
        EXPECT_EQ(fdo(), nullptr);
        EXPECT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS); // added and started afresh
        ASSERT_NE(ext(), nullptr);
        EXPECT_EQ(ext()->InstanceNo, 0);
    });
}

// AddDevice that fails after the device exists (its bus interface or, on Windows 8 and
// later, its D3cold interface cannot be had) or cannot create it leaves nothing: no
// device on the stack, its instance number free for the next AddDevice.
class FrameAddDeviceFailure : public frame_test::ReaderFixture,
                              public ::testing::WithParamInterface<std::pair<const char*, ntsim::io::Allocation>> {};

INSTANTIATE_TEST_SUITE_P(Failures, FrameAddDeviceFailure,
                         ::testing::Values(std::make_pair("device", ntsim::io::Allocation::Device),
                                           std::make_pair("bus_interface", ntsim::io::Allocation::Irp)),
                         [](const auto& info) { return std::string(info.param.first); });

TEST_P(FrameAddDeviceFailure, LeavesNothing)
{
    const ChipId chip = ChipId::kc31;
    plug(&chip);
    with_driver([&] {
        ntsim::pnp::add_machine(); // the PCI device and its node, then a driverless node again
        ASSERT_NE(ext(), nullptr);
        ASSERT_EQ(ntsim::pnp::remove(pdo()), STATUS_SUCCESS);
        const unsigned steps = GetParam().second == ntsim::io::Allocation::Irp ? 2 : 1;
        for (unsigned n = 1; n <= steps; ++n) {
            ntsim::io::fail_nth(GetParam().second, n); // the n-th query: bus, then D3cold interface
            EXPECT_FALSE(NT_SUCCESS(ntsim::pnp::start(pdo()))) << n;
            EXPECT_EQ(ntsim::io::injected_failures(GetParam().second), n) << n; // so far
            ntsim::io::stop_failing();
            EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::StartFailed) << n;
            EXPECT_EQ(fdo(), nullptr) << n;
        }
        EXPECT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        ASSERT_NE(ext(), nullptr);
        EXPECT_EQ(ext()->InstanceNo, 0);
    });
}

// A start that fails at any step leaves the reader as it was before the start: the
// PnP manager removes the stack at once, and nothing stays behind (no device, no enabled
// interface; the fixture finds no pool, thread or object left). The removal sees the
// device not started, never as working.
struct StartFailure {
    const char* name;
    void (*inject)(ntsim::Kernel&);
};

class FrameFailedStart : public frame_test::ReaderFixture, public ::testing::WithParamInterface<StartFailure> {};

INSTANTIATE_TEST_SUITE_P(
    Failures, FrameFailedStart,
    ::testing::Values(
        StartFailure{"work_item",
                     [](ntsim::Kernel&) { ntsim::io::fail_nth(ntsim::io::Allocation::WorkItem, 1); }},
        StartFailure{"start_context", [](ntsim::Kernel& k) { k.pool().fail_nth(NT_TAG("IS90"), 1); }},
        StartFailure{"child_device", [](ntsim::Kernel&) { ntsim::io::fail_nth(ntsim::io::Allocation::Device, 1); }},
        StartFailure{"chip_context", [](ntsim::Kernel& k) { k.pool().fail_nth(NT_TAG("AZ16"), 1); }}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

TEST_P(FrameFailedStart, LeavesNothingBehind)
{
    const ChipId chip = ChipId::kc31;
    plug(&chip);
    dbg |= TAV_DBG_MEMLOG;
    dbgmem = TAV_DBG_PNP;
    with_driver([&] {
        ntsim::pnp::add_machine();
        GetParam().inject(kernel);
        EXPECT_FALSE(NT_SUCCESS(ntsim::pnp::start(pdo())));
        ntsim::io::stop_failing();
        kernel.pool().stop_failing();
        EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::StartFailed);
        EXPECT_EQ(fdo(), nullptr);
        EXPECT_TRUE(ntsim::io::device_interfaces(pdo(), true).empty());
        const std::string trace = memlog_text();
        const size_t removal = trace.find("IRP_MN_REMOVE_DEVICE");
        ASSERT_NE(removal, std::string::npos) << trace;
        EXPECT_NE(trace.find("fdx DeviceState 0 \n", removal), std::string::npos) << trace;
    });
}

} // namespace
