// Plug and Play of the function device on the machine: its capabilities as the parameters
// change them (and the adjusted copy the power code keeps), the message count of the
// resource requirements, the query and cancel transitions, stop and start again with the
// same children, surprise removal, and bus relations without LUNs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <support/user_caller.h>

#include "frame_fixture.h"
#include "pnp_request.h"

namespace {

using frame_test::dword_line;

using hwsim::kc::ChipId;
using ntsim::pnp::DeviceState;

class PnpFdo : public frame_test::ReaderFixture {
protected:
    PnpFdo()
    {
        const ChipId chip = ChipId::kc31;
        plug(&chip);
    }
};

struct RemovableCase {
    const char* name;
    ULONG removable_control;
    bool bus_removable; // as the bus driver leaves Removable
    bool removable, surprise_ok;
};

class PnpFdoCapabilities : public PnpFdo, public ::testing::WithParamInterface<RemovableCase> {};

INSTANTIATE_TEST_SUITE_P(
    RemovableControl, PnpFdoCapabilities,
    ::testing::Values(RemovableCase{"removable_and_surprise", 0x0C, false, true, true},
                      RemovableCase{"bus_keeps_removable", 0x02, true, true, false},
                      RemovableCase{"bus_keeps_not_removable", 0x06, false, false, false},
                      RemovableCase{"neither", 0x00, true, false, false}),
    [](const ::testing::TestParamInfo<RemovableCase>& info) { return std::string(info.param.name); });

// Bit 1 keeps Removable as the bus driver set it, bit 2 sets it otherwise, bit 3 is
// SurpriseRemovalOK; the kept copy wakes from D3 into S1 and powers down to D2.
TEST_P(PnpFdoCapabilities, FollowRemovableControl)
{
    with_driver([&] {
        set_parameters(dword_line("RemovableControl", GetParam().removable_control));
        ntsim::pnp::add_machine();
        ASSERT_NE(ext(), nullptr);
        DEVICE_CAPABILITIES caps = {};
        caps.Size = sizeof(caps);
        caps.Version = 1;
        caps.Removable = GetParam().bus_removable;
        ASSERT_EQ(pnp_test::query_capabilities(fdo(), &caps, false), STATUS_SUCCESS);
        EXPECT_EQ(caps.Removable, GetParam().removable);
        EXPECT_EQ(caps.SurpriseRemovalOK, GetParam().surprise_ok);
        EXPECT_EQ(caps.Address, 0u); // filled by the bus driver below
        EXPECT_EQ(caps.DeviceWake, PowerDeviceD3);
        const DEVICE_CAPABILITIES& kept = ext()->DeviceCapabilities;
        EXPECT_EQ(kept.Removable, GetParam().removable);
        EXPECT_EQ(kept.DeviceState[PowerSystemWorking], PowerDeviceD0);
        EXPECT_EQ(kept.DeviceWake, PowerDeviceD3);
        EXPECT_EQ(kept.SystemWake, PowerSystemSleeping1);
        EXPECT_EQ(ext()->PowerDownLevel, PowerDeviceD2);
    });
}

// A record of an unknown version or too small is refused before it reaches the bus driver.
TEST_F(PnpFdo, CapabilitiesOfAnUnknownRecordAreRefused)
{
    with_driver([&] {
        ntsim::pnp::add_machine();
        ASSERT_NE(ext(), nullptr);
        for (const auto& [version, size] : {std::pair<USHORT, USHORT>{0, sizeof(DEVICE_CAPABILITIES)},
                                            std::pair<USHORT, USHORT>{1, sizeof(DEVICE_CAPABILITIES) - 4}}) {
            DEVICE_CAPABILITIES caps = {};
            caps.Version = version;
            caps.Size = size;
            caps.Address = 0x1234;
            EXPECT_EQ(pnp_test::query_capabilities(fdo(), &caps, false), STATUS_UNSUCCESSFUL);
            EXPECT_EQ(caps.Address, 0x1234u); // the bus driver never saw it
        }
    });
}

// Two alternative lists, each with a memory range, a message interrupt offering 8
// messages (vectors 0 to 7) and a line interrupt.
struct Requirements {
    PIO_RESOURCE_REQUIREMENTS_LIST list;
    std::vector<PIO_RESOURCE_DESCRIPTOR> messages, lines;
};

Requirements make_requirements()
{
    const ULONG per_list = sizeof(IO_RESOURCE_LIST) + 2 * sizeof(IO_RESOURCE_DESCRIPTOR);
    const ULONG size = sizeof(IO_RESOURCE_REQUIREMENTS_LIST) - sizeof(IO_RESOURCE_LIST) + 2 * per_list;
    Requirements r;
    r.list = static_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(ExAllocatePoolWithTag(PagedPool, size, NT_TAG("TsRq")));
    RtlZeroMemory(r.list, size);
    r.list->ListSize = size;
    r.list->AlternativeLists = 2;
    PIO_RESOURCE_LIST alternative = r.list->List;
    for (int a = 0; a < 2; a++) {
        alternative->Version = 1;
        alternative->Revision = 1;
        alternative->Count = 3;
        IO_RESOURCE_DESCRIPTOR* d = alternative->Descriptors;
        d[0].Type = CmResourceTypeMemory;
        d[0].u.Memory.Length = 0x1000;
        for (int i = 1; i <= 2; i++) {
            d[i].Type = CmResourceTypeInterrupt;
            d[i].u.Interrupt.MinimumVector = 0;
            d[i].u.Interrupt.MaximumVector = i == 1 ? 7 : 0;
        }
        d[1].Flags = CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE;
        d[2].Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
        r.messages.push_back(&d[1]);
        r.lines.push_back(&d[2]);
        alternative = reinterpret_cast<PIO_RESOURCE_LIST>(&d[3]);
    }
    return r;
}

struct FilterCase {
    const char* name;
    ULONG major, minor;
    ULONG msi_enable, msi_count;
    ULONG minimum; // of the message interrupts afterwards
};

class PnpFdoRequirements : public PnpFdo, public ::testing::WithParamInterface<FilterCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, PnpFdoRequirements,
    ::testing::Values(FilterCase{"one_message", 10, 0, 1, 1, 7}, FilterCase{"three_messages", 6, 0, 1, 3, 5},
                      FilterCase{"all_offered", 10, 0, 1, 8, 0}, FilterCase{"no_message_asked", 10, 0, 1, 0, 0},
                      FilterCase{"more_than_offered", 10, 0, 1, 9, 0}, FilterCase{"msi_off", 10, 0, 0, 1, 0},
                      FilterCase{"before_vista", 5, 1, 1, 1, 0}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// The message count asked for is taken from the top of what every alternative offers,
// where the bus driver left the list unfiltered; a count of none or of more than is
// offered leaves the list alone, as does a system before Vista or MSI switched off.
TEST_P(PnpFdoRequirements, LimitTheMessagesInEveryAlternative)
{
    kernel.set_version(GetParam().major, GetParam().minor, 2600);
    with_driver([&] {
        set_parameters(dword_line("MsiEnable", GetParam().msi_enable) + dword_line("MsiCount", GetParam().msi_count));
        ntsim::pnp::add_machine();
        ASSERT_NE(ext(), nullptr);
        Requirements r = make_requirements();
        const auto answer = pnp_test::send_pnp(
            fdo(), IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
            [&](IO_STACK_LOCATION& s) { s.Parameters.FilterResourceRequirements.IoResourceRequirementList = r.list; },
            reinterpret_cast<ULONG_PTR>(r.list));
        EXPECT_EQ(answer.status, STATUS_NOT_SUPPORTED); // as the bus driver left it
        EXPECT_EQ(answer.information, reinterpret_cast<ULONG_PTR>(r.list));
        for (int a = 0; a < 2; a++) {
            EXPECT_EQ(r.messages[a]->u.Interrupt.MinimumVector, GetParam().minimum) << a;
            EXPECT_EQ(r.messages[a]->u.Interrupt.MaximumVector, 7u) << a;
            EXPECT_EQ(r.lines[a]->u.Interrupt.MinimumVector, 0u) << a;
        }
        ExFreePoolWithTag(r.list, NT_TAG("TsRq"));
    });
}

// A stop is refused while a tool holds the function device open; a cancel without its
// query only passes down. Stopped and started again, the reader keeps its children.
TEST_F(PnpFdo, StopQueriesCancelsAndStartsAgain)
{
    with_driver([&] {
        ASSERT_EQ(start_reader(), STATUS_SUCCESS);
        fdx* f = ext();
        const std::vector<std::u16string> links = ntsim::io::device_interfaces(pdo(), true);
        ASSERT_EQ(links.size(), 1u);
        {
            ntsim_test::UserCaller tool;
            ASSERT_EQ(tool.open(links[0]), STATUS_SUCCESS);
            EXPECT_EQ(ntsim::pnp::stop(pdo()), STATUS_UNSUCCESSFUL);
            EXPECT_EQ(f->DeviceState, Working);
        }
        EXPECT_EQ(pnp_test::send_pnp(fdo(), IRP_MN_CANCEL_STOP_DEVICE).status, STATUS_SUCCESS);
        EXPECT_EQ(f->DeviceState, Working);

        PDEVICE_OBJECT child = f->ChildPdo[0];
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
        EXPECT_EQ(f->DeviceState, Stopped);
        EXPECT_EQ(f->cr, nullptr);
        EXPECT_TRUE(ntsim::io::device_interfaces(pdo(), true).empty());
        EXPECT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        EXPECT_EQ(f->DeviceState, Working);
        EXPECT_EQ(f->PreviousState, Stopped);
        EXPECT_EQ(f->ChildPdo[0], child);
        EXPECT_NE(f->cr, nullptr);
        EXPECT_EQ(ntsim::io::device_interfaces(pdo(), true).size(), 1u);
    });
}

// Another driver of the stack vetoes a stop or a removal after the reader agreed: the PnP
// manager cancels, and the reader is Working again. While the query stands the reader
// refuses to be opened; after the cancel a tool opens it, and a safe removal of its
// child is recognised again (it is only while the reader is Working).
struct QueryCancelCase {
    const char* name;
    UCHAR query, cancel;
    LONG pending;
};

class PnpFdoQueryCancel : public PnpFdo, public ::testing::WithParamInterface<QueryCancelCase> {};

INSTANTIATE_TEST_SUITE_P(
    Pairs, PnpFdoQueryCancel,
    ::testing::Values(QueryCancelCase{"stop", IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, PendingStop},
                      QueryCancelCase{"remove", IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, PendingRemove}),
    [](const ::testing::TestParamInfo<QueryCancelCase>& info) { return std::string(info.param.name); });

TEST_P(PnpFdoQueryCancel, CancelAfterTheQueryMakesTheReaderWorkingAgain)
{
    const QueryCancelCase& c = GetParam();
    with_driver([&] {
        set_parameters(dword_line("MAC", 0));
        ASSERT_EQ(start_reader(), STATUS_SUCCESS);
        ntsim::pnp::wait_idle();
        fdx* f = ext();
        const std::vector<std::u16string> links = ntsim::io::device_interfaces(pdo(), true);
        ASSERT_EQ(links.size(), 1u);
        ntsim_test::UserCaller tool;

        EXPECT_EQ(pnp_test::send_pnp(fdo(), c.query).status, STATUS_SUCCESS);
        EXPECT_EQ(f->DeviceState, c.pending);
        EXPECT_EQ(tool.open(links[0]), STATUS_INVALID_DEVICE_STATE);

        EXPECT_EQ(pnp_test::send_pnp(fdo(), c.cancel).status, STATUS_SUCCESS);
        EXPECT_EQ(f->DeviceState, Working);
        EXPECT_EQ(tool.open(links[0]), STATUS_SUCCESS);
        tool.close();

        PDEVICE_OBJECT child = f->ChildPdo[0];
        ASSERT_NE(child, nullptr);
        ntsim::pnp::eject(child);
        EXPECT_EQ(f->CardRemoved[0], 1);
    });
}

// The reader is surprise-removed while started: threads, interface, hardware and children
// go (the fixture finds nothing left), and the removal that follows finishes the device.
TEST_F(PnpFdo, SurpriseRemovalThenRemoval)
{
    with_driver([&] {
        set_parameters(dword_line("MAC", 0));
        ASSERT_EQ(start_reader(), STATUS_SUCCESS);
        ntsim::pnp::wait_idle();
        EXPECT_EQ(ntsim::pnp::children(pdo()).size(), 1u);
        ntsim::pnp::surprise_remove(pdo());
        EXPECT_EQ(fdo(), nullptr);
        EXPECT_TRUE(ntsim::io::device_interfaces(pdo(), true).empty());
    });
}

// Without LUNs (Pattern set: no core-built LUN layout) the relations answer is the bus
// driver's own: no children, even with MAC 0.
TEST_F(PnpFdo, NoLunsNoChildren)
{
    with_driver([&] {
        set_parameters(dword_line("MAC", 0) + dword_line("Pattern", 1));
        ASSERT_EQ(start_reader(), STATUS_SUCCESS);
        ntsim::pnp::wait_idle();
        EXPECT_EQ(ext()->LunCount, 0);
        EXPECT_EQ(ext()->ChildPdo[0], nullptr);
        EXPECT_TRUE(ntsim::pnp::children(pdo()).empty());
    });
}

} // namespace
