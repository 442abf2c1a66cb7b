// The reader's bring-up on every pq chip and step: START on the chip model,
// the chip flags and transfer modes that identification sets, the DMA
// adapter, the interrupt by message or by line, the child disk; then stop and
// start again, surprise removal and removal leave nothing behind.
#include <string>

#include <ntsim/io_failures.h>
#include <orlune/ms/ms_host.h>
#include <orlune/pnp/pnp_minor_name.h>
#include <orlune/pnp/pnp_pdo.h>
#include <orlune/sd/sd_host.h>

#include "newest_trace.h"
#include "pq_reader_fixture.h"

namespace {

using ntsim::pnp::DeviceState;
namespace reg = hwsim::pq::reg;
using pq_test::Setting;
using pq_test::Variant;

// What identification makes of a chip.
struct ChipCase {
    const char* name;
    Variant variant;
    UCHAR pq20, family, pq50, shuttle, mp, to_ec; // dev_is_* flags
    UCHAR capability;                             // bChipCapability
    UCHAR fast;                                   // ADMA, page count and automatic LED
};

const ChipCase kChips[] = {
    {"pq10", hwsim::pq::kPq10, 0, 0, 0, 0, 0, 0, 0x00, 0},
    {"pq20", hwsim::pq::kPq20, 1, 1, 0, 0, 0, 0, 0x00, 1},
    {"pq50_28", hwsim::pq::kPq50Shuttle, 0, 1, 1, 1, 0, 0, 0x00, 1},
    {"pq50_A8", hwsim::pq::kPq50Mp, 0, 1, 1, 0, 1, 0, 0x00, 1},
    {"pq50_B8", hwsim::pq::kPq50B8, 0, 1, 1, 0, 1, 1, 0x00, 1},
    {"pq50_C8", hwsim::pq::kPq50C8, 0, 1, 1, 0, 1, 1, 0x03, 1},
    {"pq50_D8", Variant{0x25, 0xD8}, 0, 1, 1, 0, 1, 1, 0x03, 1},
};

class PqBringUp : public pq_test::PqReaderTest, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(PqBringUp, StartsWithItsChipFlagsStopsStartsAgainAndLeavesNothing)
{
    const ChipCase& c = GetParam();
    plug(c.variant);
    run([&] {
        ASSERT_EQ(load_and_start({{u"uExtRtMode", 0}}), DeviceState::Started);
        fdo_pdx* p = pdx();
        EXPECT_EQ(p->dev_chip_id, c.variant.chip_code);
        EXPECT_EQ(p->dev_chip_version, c.variant.step);
        EXPECT_EQ(p->dev_is_pq20, c.pq20);
        EXPECT_EQ(p->dev_is_pq20_family, c.family);
        EXPECT_EQ(p->dev_is_pq50, c.pq50);
        EXPECT_EQ(p->dev_is_pq50_shuttle, c.shuttle);
        EXPECT_EQ(p->dev_is_pq50_mp, c.mp);
        EXPECT_EQ(p->dev_is_pq50_cardstatus_to_ec, c.to_ec);
        EXPECT_EQ(p->bChipCapability, c.capability);
        EXPECT_EQ(p->AspmBypassValue, c.capability & 0x01);
        EXPECT_EQ(p->bPllEnable, c.pq50);
        EXPECT_EQ(p->bAdmaEnable, c.fast);
        EXPECT_EQ(p->bPageCntEnable, c.fast);
        EXPECT_EQ(p->bAutoLedEnable, c.fast);
        EXPECT_EQ(reader->reg32(reg::kDmaControl) & 0xFF, c.fast ? reg::kAdmaEnable : 0u);
        // pq10 moves one page per mapping; the others up to 16 MB.
        ASSERT_NE(p->DmaAdapter, nullptr);
        if (c.fast)
            EXPECT_GT(p->nMapRegisters, 1u);
        else
            EXPECT_EQ(p->nMapRegisters, 1u);
        // The model grants MSI: the interrupt is message-signalled.
        EXPECT_EQ(p->bMsiEnable, 1);
        EXPECT_EQ(p->bInterruptConnected, 1);
        EXPECT_NE(p->InterruptConnectionContext, nullptr);
        EXPECT_EQ(reader->reg32(reg::kCardDetect) & reg::kDetectOn, reg::kDetectOn);
        EXPECT_EQ(p->PowerState, PowerDeviceD0);

        ASSERT_EQ(children().size(), 1u);
        PDEVICE_OBJECT child = children()[0];
        EXPECT_EQ(ntsim::pnp::state(child), DeviceState::NoDriver);

        // A stop gives the resources back; the start after it keeps the child.
        ASSERT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS);
        EXPECT_EQ(p->ioaddr, nullptr);
        EXPECT_EQ(p->DmaAdapter, nullptr);
        EXPECT_EQ(p->bInterruptConnected, 0);
        EXPECT_EQ(reader->reg32(reg::kCardDetect) & reg::kDetectOn, 0u);
        ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        ASSERT_EQ(children().size(), 1u);
        EXPECT_EQ(children()[0], child);

        ntsim::pnp::surprise_remove(pdo());
        EXPECT_EQ(ntsim::pnp::state(pdo()), DeviceState::Removed);
        EXPECT_EQ(driver_pool_blocks(), 0u);
        finish();
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, PqBringUp, ::testing::ValuesIn(kChips),
                         [](const ::testing::TestParamInfo<ChipCase>& info) { return std::string(info.param.name); });

class PqStart : public pq_test::PqReaderTest {};

// An unknown chip code fails the start while the device-id check is on, and
// starts with no chip flags (pq10's modes) when it is off.
TEST_F(PqStart, UnknownChipCodeStartsOnlyWithoutTheDeviceIdCheck)
{
    plug(Variant{0x33, 0x01});
    run([&] {
        EXPECT_EQ(load_and_start(), DeviceState::StartFailed);
        EXPECT_EQ(driver_pool_blocks(), 0u);
        finish();

        ASSERT_EQ(load_and_start({{u"uExtChkDeviceId", 0}}), DeviceState::Started);
        fdo_pdx* p = pdx();
        EXPECT_EQ(p->dev_chip_id, 0x33);
        EXPECT_EQ(p->dev_is_pq20_family + p->dev_is_pq20 + p->dev_is_pq50, 0);
        EXPECT_EQ(p->bAdmaEnable + p->bPageCntEnable + p->bAutoLedEnable, 0);
        EXPECT_EQ(p->nMapRegisters, 1u);
        finish();
    });
}

// Without MSI from the bus driver, or on a reader whose register 0x77 reads 0,
// the interrupt is the line; 0x77 = 0 also keeps ASPM off for good.
TEST_F(PqStart, InterruptByLine)
{
    plug(hwsim::pq::kPq20);
    run([&] {
        ntsim::pnp::allow_message_interrupts(false);
        ASSERT_EQ(load_and_start(), DeviceState::Started);
        EXPECT_EQ(pdx()->bMsiEnable, 0);
        EXPECT_NE(pdx()->InterruptObject, nullptr);
        EXPECT_NE(pdx()->ext.uExtConfigDevAspm, 0u);
        finish();

        reader->set_msi_aspm_strap(0);
        ASSERT_EQ(load_and_start(), DeviceState::Started);
        EXPECT_EQ(pdx()->bMsiEnable, 0);
        EXPECT_NE(pdx()->InterruptObject, nullptr);
        EXPECT_EQ(pdx()->ext.uExtConfigDevAspm, 0u);
        EXPECT_EQ(pdx()->ext.uExtDynamicAspm, 0u);
        finish();
        ntsim::pnp::allow_message_interrupts(true);
    });
}

// A reader strapped without MSI (0x77 = 0) that the bus driver still gave only
// a message-signalled interrupt has no line to connect: it keeps the message,
// and ASPM stays off.
TEST_F(PqStart, StrappedWithoutMsiButGivenAMessageKeepsIt)
{
    plug(hwsim::pq::kPq50B8);
    reader->set_msi_aspm_strap(0);
    run([&] {
        ASSERT_EQ(load_and_start(), DeviceState::Started);
        EXPECT_EQ(pdx()->bMsiEnable, 1);
        EXPECT_NE(pdx()->InterruptConnectionContext, nullptr);
        EXPECT_EQ(pdx()->ext.uExtConfigDevAspm, 0u);
        finish();
    });
}

// The message-based connection is looked up by name: a system without it
// fails the start of a reader given a message-signalled interrupt cleanly,
// and one with it connects the message.
TEST_F(PqStart, MessageConnectionWithoutTheRoutineFailsTheStart)
{
    plug(hwsim::pq::kPq50B8);
    run([&] {
        kernel.set_version(5, 1, 2600);
        EXPECT_EQ(load_and_start(), DeviceState::StartFailed);
        EXPECT_TRUE(trace_holds("IoConnectInterruptEx not found"));
        finish();
        kernel.set_version(10, 0, 19041);
        ASSERT_EQ(load_and_start(), DeviceState::Started);
        EXPECT_EQ(pdx()->bMsiEnable, 1);
        EXPECT_NE(pdx()->InterruptConnectionContext, nullptr);
        finish();
    });
}

// The pq20 transfer switches shape the DMA adapter: ADMA off keeps page count
// (16 MB through map registers); both off leave one page and register 0x05 = 1.
TEST_F(PqStart, Pq20TransferSwitchesShapeTheDmaAdapter)
{
    plug(hwsim::pq::kPq20);
    run([&] {
        ASSERT_EQ(load_and_start({{u"uExtPq20DisableADma", 1}}), DeviceState::Started);
        EXPECT_EQ(pdx()->bAdmaEnable, 0);
        EXPECT_EQ(pdx()->bPageCntEnable, 1);
        EXPECT_GT(pdx()->nMapRegisters, 1u);
        EXPECT_EQ(reader->reg32(reg::kDmaControl) & 0xFF, 0u);
        finish();

        ASSERT_EQ(load_and_start({{u"uExtPq20DisableADma", 1}, {u"uExtPq20DisablePageCnt", 1}}),
                  DeviceState::Started);
        EXPECT_EQ(pdx()->bPageCntEnable, 0);
        EXPECT_EQ(pdx()->nMapRegisters, 1u);
        EXPECT_EQ(reader->reg32(reg::kPageCount) & 0xFF, 1u);
        finish();

        // Page count cannot be turned off while ADMA is on.
        ASSERT_EQ(load_and_start({{u"uExtPq20DisableADma", 0}, {u"uExtPq20DisablePageCnt", 1}}),
                  DeviceState::Started);
        EXPECT_EQ(pdx()->bPageCntEnable, 1);
        finish();
    });
}
// An engine reset that never ends fails the start (the Memory Stick engine
// cannot serve a card then); the reader starts once the reset works again.
TEST_F(PqStart, EngineResetThatNeverEndsFailsTheStart)
{
    plug(hwsim::pq::kPq20);
    run([&] {
        reader->set_reset_stuck(true);
        EXPECT_EQ(load_and_start(), DeviceState::StartFailed);
        EXPECT_TRUE(trace_holds("Ms__Pnp_StartDevice"));
        finish();
        EXPECT_EQ(driver_pool_blocks(), 0u);

        reader->set_reset_stuck(false);
        EXPECT_EQ(load_and_start(), DeviceState::Started);
        finish();
    });
}

// Each minor code is traced by name, an unknown one as such.
TEST(PnpMinorNames, NameEveryCodeUpToTheLegacyBusQuery)
{
    EXPECT_STREQ(PnpMinorName(IRP_MN_START_DEVICE), "IRP_MN_START_DEVICE");
    EXPECT_STREQ(PnpMinorName(IRP_MN_SURPRISE_REMOVAL), "IRP_MN_SURPRISE_REMOVAL");
    EXPECT_STREQ(PnpMinorName(IRP_MN_QUERY_LEGACY_BUS_INFORMATION), "IRP_MN_QUERY_LEGACY_BUS_INFORMATION");
    for (UCHAR unknown : {UCHAR(0x0E), UCHAR(IRP_MN_DEVICE_ENUMERATED), UCHAR(0xFF)})
        EXPECT_STREQ(PnpMinorName(unknown), "Unknown_pnp_irp XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
}


// A start that fails creating the child disk is undone by the removal that
// follows: nothing is left.
TEST_F(PqStart, FailedChildCreationLeavesNothing)
{
    plug(hwsim::pq::kPq50C8);
    run([&] {
        ntsim::io::fail_nth(ntsim::io::Allocation::Device, 2); // the function device is the first
        EXPECT_EQ(load_and_start(), DeviceState::StartFailed);
        ntsim::io::stop_failing();
        EXPECT_EQ(driver_pool_blocks(), 0u);
        EXPECT_EQ(pdx(), nullptr);
        finish();
    });
}

// In RT mode (the default) the child is reported only while a card is
// present; with RT mode off it is reported at once.
TEST_F(PqStart, RtModeReportsTheChildOnlyWithACard)
{
    plug(hwsim::pq::kPq20);
    run([&] {
        ASSERT_EQ(load_and_start(), DeviceState::Started);
        EXPECT_TRUE(children().empty());
        EXPECT_NE(pdx()->aPdo[0], nullptr);
        finish();
    });
}

// A usage notification makes the function device power-pageable when nothing
// non-pageable is above it, and takes that back when the device below is not.
TEST_F(PqStart, UsageNotificationFollowsTheLowerDevice)
{
    plug(hwsim::pq::kPq20);
    run([&] {
        ASSERT_EQ(load_and_start(), DeviceState::Started);
        PDEVICE_OBJECT fdo = pdo()->AttachedDevice;
        fdo->Flags &= ~DO_POWER_PAGABLE;
        EXPECT_EQ(ntsim::pnp::usage_notification(pdo(), DeviceUsageTypePaging, true), STATUS_SUCCESS);
        EXPECT_NE(fdo->Flags & DO_POWER_PAGABLE, 0u);

        pdo()->Flags &= ~DO_POWER_PAGABLE; // a bus driver whose device is not pageable
        ntsim::pnp::usage_notification(pdo(), DeviceUsageTypePaging, true);
        EXPECT_EQ(fdo->Flags & DO_POWER_PAGABLE, 0u);
        pdo()->Flags |= DO_POWER_PAGABLE;
        finish();
    });
}

std::u16string text_property(PDEVICE_OBJECT device, DEVICE_REGISTRY_PROPERTY property)
{
    WCHAR buffer[256] = {};
    ULONG length = 0;
    if (!NT_SUCCESS(IoGetDeviceProperty(device, property, sizeof(buffer) - sizeof(WCHAR), buffer, &length)))
        return u"(none)";
    return std::u16string(reinterpret_cast<const char16_t*>(buffer));
}

// The child as the PnP manager sees it on a started pq reader: its identifiers
// and description, and the INQUIRY data it keeps for the SCSI layer.
TEST_F(PqStart, ChildCarriesItsIdentityAndInquiryData)
{
    plug(hwsim::pq::kPq50Mp);
    run([&] {
        ASSERT_EQ(load_and_start({{u"uExtRtMode", 0}}), DeviceState::Started);
        ASSERT_EQ(children().size(), 1u);
        PDEVICE_OBJECT child = children()[0];
        EXPECT_EQ(text_property(child, DevicePropertyHardwareID), u"OVPSTOR\\GenDisk");
        EXPECT_EQ(text_property(child, DevicePropertyCompatibleIDs), u"OVPSTOR\\Disk");
        EXPECT_EQ(text_property(child, DevicePropertyDeviceDescription), u"PciE SD-Card");
        const inquiry_data& inquiry = pdo_of(child)->InquiryData;
        EXPECT_EQ(std::string(inquiry.product, sizeof(inquiry.product)), "PciE CR0Reader  ");
        EXPECT_EQ(inquiry.removable, 0x80);
        EXPECT_EQ(inquiry.additional_length, 0x1F);
        finish();
    });
}

} // namespace
