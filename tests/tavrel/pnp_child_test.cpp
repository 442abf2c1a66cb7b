// The child disk as the PnP manager and the stand-in disk class driver see it: its
// identities, text, bus information, capabilities by the parameters, relations, usage
// notifications, the removal policy its start writes; safe removal (the card ejected once,
// the medium ejected once more by START STOP UNIT, the child kept), a removal right after
// the first installation on Windows XP, the reader vanishing under its child, and a child
// dropped from the bus relations replaced by a fresh one that takes its LUN.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <ntsim/registry.h>

#include "e2e_io_fixture.h"
#include "memlog_text.h"
#include "pnp_request.h"
#include "tavrel/core/cm.h"
#include "tavrel/core/cr.h"
#include "tavrel/frame/pnp_pdo.h"
#include "tavrel/frame/trace.h"

namespace {

using frame_test::dword_line;

using ntsim::pnp::DeviceState;
using pnp_test::query_id;
using Strings = std::vector<std::u16string>;

constexpr char CHILD_DEVICE_KEY[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCISTOR\\Disk&Ven_TAVRD&"
                                    "Prod_KC05LUN0&Rev_1.00\\0000";

// A started kc31 whose card (a stub behind the card-class double) becomes ready at once.
class PnpChild : public io_test::IoReaderTest {
protected:
    PDEVICE_OBJECT lun0() { return ext()->ChildPdo[0]; }
    pdx* lun0_ext() { return static_cast<pdx*>(lun0()->DeviceExtension); }

    // Waits (virtual time) until the reader reports `count` children.
    bool wait_children(size_t count, ULONG timeout_ms = 5000)
    {
        for (ULONG waited = 0; ntsim::pnp::children(pdo()).size() != count; waited += 100) {
            if (waited >= timeout_ms)
                return false;
            tav_delay_ms(100);
            ntsim::pnp::wait_idle();
        }
        return true;
    }
};

TEST_F(PnpChild, IdentitiesTextAndBusInformation)
{
    run_reader({}, [&] {
        PDEVICE_OBJECT c = child();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c, lun0());
        EXPECT_NE(disk(), nullptr);
        EXPECT_EQ(query_id(c, BusQueryDeviceID), Strings{u"PCISTOR\\Disk&Ven_TAVRD&Prod_KC05LUN0&Rev_1.00"});
        EXPECT_EQ(query_id(c, BusQueryHardwareIDs), (Strings{u"TVPCIESTOR\\GenDisk", u"GenDisk"}));
        EXPECT_EQ(query_id(c, BusQueryCompatibleIDs), Strings{u"SCSI\\Disk"});
        EXPECT_EQ(query_id(c, BusQueryInstanceID), Strings{u"0000"});
        EXPECT_TRUE(query_id(c, BusQueryDeviceSerialNumber).empty());

        auto text = [&](DEVICE_TEXT_TYPE type) {
            return pnp_test::send_pnp(c, IRP_MN_QUERY_DEVICE_TEXT,
                                      [type](IO_STACK_LOCATION& s) { s.Parameters.QueryDeviceText.DeviceTextType = type; });
        };
        const pnp_test::Answer description = text(DeviceTextDescription);
        ASSERT_EQ(description.status, STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(description.information)), u"Disk drive");
        ExFreePool(reinterpret_cast<PVOID>(description.information));
        EXPECT_EQ(text(DeviceTextLocationInformation).status, STATUS_NOT_SUPPORTED);

        const pnp_test::Answer bus = pnp_test::send_pnp(c, IRP_MN_QUERY_BUS_INFORMATION);
        ASSERT_EQ(bus.status, STATUS_SUCCESS);
        const auto* info = reinterpret_cast<const PNP_BUS_INFORMATION*>(bus.information);
        EXPECT_EQ(std::memcmp(&info->BusTypeGuid, &GUID_TAV_CHILD_BUS_TYPE, sizeof(GUID)), 0);
        EXPECT_EQ(info->LegacyBusType, PNPBus);
        EXPECT_EQ(info->BusNumber, 0u);
        ExFreePool(reinterpret_cast<PVOID>(bus.information));

        EXPECT_TRUE(c->Characteristics & FILE_REMOVABLE_MEDIA);
        EXPECT_TRUE(c->Flags & DO_DIRECT_IO);
        EXPECT_TRUE(c->Flags & DO_POWER_PAGABLE);
        EXPECT_FALSE(c->Flags & DO_DEVICE_INITIALIZING);
        EXPECT_EQ(c->StackSize, fdo()->StackSize);
        EXPECT_EQ(lun0_ext()->DeviceState, Working);
    });
}

struct CapabilityCase {
    const char* name;
    ULONG removable_control, mac;
    bool removable, surprise_ok, eject;
};

class PnpChildCapabilities : public PnpChild, public ::testing::WithParamInterface<CapabilityCase> {};

INSTANTIATE_TEST_SUITE_P(Parameters, PnpChildCapabilities,
                         ::testing::Values(CapabilityCase{"both_mac0", 0x30, 0, true, true, true},
                                           CapabilityCase{"removable_mac1", 0x18, 1, true, false, false},
                                           CapabilityCase{"none_mac0", 0x0C, 0, false, false, true}),
                         [](const ::testing::TestParamInfo<CapabilityCase>& info) { return std::string(info.param.name); });

// Removable and surprise removal from bits 4 and 5 of RemovableControl; ejection offered
// only where children do not come and go with the cards (MAC 0).
TEST_P(PnpChildCapabilities, FollowTheParameters)
{
    reader_test::ReaderSetup setup;
    setup.parameters = dword_line("RemovableControl", GetParam().removable_control) + dword_line("MAC", GetParam().mac);
    run_reader(setup, [&] {
        DEVICE_CAPABILITIES caps;
        ASSERT_EQ(pnp_test::query_capabilities(lun0(), &caps), STATUS_SUCCESS);
        EXPECT_EQ(caps.Removable, GetParam().removable);
        EXPECT_EQ(caps.SurpriseRemovalOK, GetParam().surprise_ok);
        EXPECT_EQ(caps.EjectSupported, GetParam().eject);
        EXPECT_EQ(caps.WarmEjectSupported, GetParam().eject);
        EXPECT_TRUE(caps.UniqueID);
        EXPECT_EQ(caps.UINumber, 0u);
        EXPECT_EQ(caps.Address, 0xFFFFFFFFu);

        caps.Version = 0;
        EXPECT_EQ(pnp_test::query_capabilities(lun0(), &caps, false), STATUS_UNSUCCESSFUL);
        caps.Version = 1;
        caps.Size = sizeof(caps) - 1;
        EXPECT_EQ(pnp_test::query_capabilities(lun0(), &caps, false), STATUS_UNSUCCESSFUL);
    });
}

// The child answers only the target relation itself (with a reference on itself); the
// others keep the request as it came, and the last two relation types are kept.
TEST_F(PnpChild, RelationsUsageAndState)
{
    run_reader({}, [&] {
        PDEVICE_OBJECT c = lun0();
        const pnp_test::Answer target = pnp_test::query_relations(c, TargetDeviceRelation);
        ASSERT_EQ(target.status, STATUS_SUCCESS);
        auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(target.information);
        ASSERT_EQ(relations->Count, 1u);
        EXPECT_EQ(relations->Objects[0], c);
        ObDereferenceObject(relations->Objects[0]);
        ExFreePool(relations);
        for (DEVICE_RELATION_TYPE type : {RemovalRelations, EjectionRelations}) {
            const pnp_test::Answer other = pnp_test::query_relations(c, type);
            EXPECT_EQ(other.status, STATUS_NOT_SUPPORTED) << type;
            EXPECT_EQ(other.information, 0u) << type;
        }
        EXPECT_EQ(lun0_ext()->PrevRelationType, RemovalRelations);
        EXPECT_EQ(lun0_ext()->LastRelationType, EjectionRelations);

        EXPECT_EQ(pnp_test::send_pnp(c, IRP_MN_QUERY_PNP_DEVICE_STATE).status, STATUS_SUCCESS);
        EXPECT_EQ(ntsim::pnp::usage_notification(c, DeviceUsageTypePaging, true), STATUS_UNSUCCESSFUL);
    });
}

class PnpChildPolicy : public PnpChild, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Preset, PnpChildPolicy, ::testing::Bool());

// The child's start writes the disk's removal policy where none is set, and keeps one that is.
TEST_P(PnpChildPolicy, StartWritesTheRemovalPolicyOnce)
{
    const std::string policy_key = std::string(CHILD_DEVICE_KEY) + "\\Device Parameters\\Classpnp";
    reader_test::ReaderSetup setup;
    if (GetParam()) // a section of its own after the chip key's lines
        setup.parameters = "[" + policy_key + "]\n" + dword_line("UserRemovalPolicy", 2);
    run_reader(setup, [&] {
        EXPECT_EQ(ntsim::registry::read_dword(policy_key, "UserRemovalPolicy"), GetParam() ? 2u : 3u);
    });
}

// "Safely remove": removal relations, ejection relations, then the removal. The card is
// ejected once and marked removed by the user; with MAC 0 the medium is also ejected by
// START STOP UNIT, and the child stays for the card that comes next.
TEST_F(PnpChild, SafeRemovalEjectsTheCardOnce)
{
    dbg |= TAV_DBG_MEMLOG;
    dbgmem = TAV_DBG_PNP;
    run_with_card([&] {
        PDEVICE_OBJECT c = child();
        ASSERT_NE(c, nullptr);
        ntsim::pnp::eject(c);
        EXPECT_EQ(ext()->CardRemoved[0], 1);
        EXPECT_TRUE(sd_record()->flags & CARD_EJECTED);
        EXPECT_FALSE(sd_record()->flags & CARD_READY);
        EXPECT_EQ(lun0(), c);
        EXPECT_EQ(ntsim::pnp::state(c), DeviceState::Removed);
        const std::string trace = memlog_text();
        const size_t ejected = trace.find("Lun0 was safely removed,do eject_card");
        EXPECT_NE(ejected, std::string::npos) << trace;
        EXPECT_EQ(trace.find("Lun0 was safely removed", ejected + 1), std::string::npos) << trace;
        EXPECT_NE(trace.find("Disk was safely-removed,so we send eject cmd,return 0x0 "), std::string::npos) << trace;
    });
}

class PnpChildXp : public PnpChild, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Installed, PnpChildXp, ::testing::Bool());

// On Windows XP the first installation of the disk has no instance key yet when its
// instance identifier is asked: a removal then is not taken for a safe removal.
TEST_P(PnpChildXp, RemovalRightAfterInstallationEjectsNothing)
{
    const bool installed = GetParam();
    kernel.set_version(5, 1, 2600);
    run_with_card(
        [&] {
            EXPECT_EQ(lun0_ext()->InstanceKeyMissing, installed ? 0 : 1);
            ntsim::pnp::eject(child());
            EXPECT_EQ(ext()->CardRemoved[0], installed ? 1 : 0);
            EXPECT_EQ((sd_record()->flags & CARD_EJECTED) != 0, installed);
            EXPECT_EQ(lun0_ext()->InstanceKeyMissing, 0);
        },
        installed ? "[" + std::string(CHILD_DEVICE_KEY) + "]\n" : "");
}

// The reader vanishes from the machine under a started child: both are surprise-removed
// and removed, children first, and nothing stays behind.
TEST_F(PnpChild, ReaderVanishingTakesTheChildAlong)
{
    run_reader({}, [&] {
        PDEVICE_OBJECT c = child();
        ASSERT_NE(c, nullptr);
        ObReferenceObject(c); // to ask the PnP manager about it afterwards
        machine.remove(1, 0, 0);
        ntsim::pnp::rescan();
        EXPECT_EQ(ntsim::pnp::state(c), DeviceState::Removed);
        EXPECT_EQ(pdo(), nullptr);
        ObDereferenceObject(c);
    });
}

// With MAC 1 a child is reported only while its LUN holds a card. Once reported and then
// left out, the PnP manager removes it; a fresh child with the old one's card flags takes
// the LUN and is reported when a card comes back.
TEST_F(PnpChild, DroppedChildIsReplacedByAFreshOne)
{
    run_with_card(
        [&] {
            ASSERT_TRUE(wait_children(1));
            PDEVICE_OBJECT old_child = child();
            EXPECT_TRUE(lun0_ext()->Reported);
            ObReferenceObject(old_child); // to ask the PnP manager about it afterwards
            remove_card();
            ASSERT_TRUE(wait_children(0));
            EXPECT_EQ(ntsim::pnp::state(old_child), DeviceState::Removed);
            ObDereferenceObject(old_child);
            ASSERT_NE(lun0(), nullptr);
            EXPECT_NE(lun0(), old_child);
            EXPECT_EQ(lun0_ext()->LunNo, 0);
            EXPECT_FALSE(lun0_ext()->Reported);
            EXPECT_FALSE(lun0_ext()->MissingAfterReport);
            EXPECT_FALSE(lun0_ext()->CardLogicalExist);
            PDEVICE_OBJECT fresh = lun0();

            insert_card();
            ASSERT_TRUE(wait_card(CARD_READY, true));
            ASSERT_TRUE(wait_children(1));
            EXPECT_EQ(child(), fresh);
            EXPECT_NE(disk(), nullptr);
        },
        dword_line("MAC", 1));
}

} // namespace
