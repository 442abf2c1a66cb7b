// Memory Stick PRO, PRO-HG and XC cards on the chips with a Memory Stick slot: the
// identification through the whole stack, then data byte for byte through the child disk.
#include "e2e_ms_fixture.h"
#include "tavrel/frame/device_ext.h"
#include "tavrel/io/card_status.h"

namespace {

using e2e_ms::MsReaderTest;
using hwsim::kc::ChipId;

struct IdentifyCase {
    ChipId chip;
    const char* card;
    USHORT ms_type;     // expected type bits
    UCHAR interface;    // 0x18 8-bit, 0x10 4-bit
    ULONG clock;        // MHz
};

class MsIdentify : public MsReaderTest, public ::testing::WithParamInterface<IdentifyCase> {};
class MsIdentifyKc61b : public MsReaderTest {};
class MsIdentity : public MsReaderTest {};

TEST_P(MsIdentify, CardComesUpWithItsBusClockAndCapacity)
{
    const IdentifyCase c = GetParam();
    const hwsim::cards::MsProfile p = profile(c.card);
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    run_ms(setup, p, [&] {
        ::card* rec = ms_record();
        EXPECT_EQ(ms_block_of()->ms_type, c.ms_type);
        EXPECT_EQ(rec->interface_byte, c.interface);
        EXPECT_EQ(ms_block_of()->ms_clock, c.clock);
        EXPECT_EQ(rec->capacity, p.capacity_sectors());
        EXPECT_FALSE(rec->flags & CARD_WP);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ms_block_of()->model_name), p.model_name.size()),
                  p.model_name);
        const std::vector<UCHAR> data = pattern(64 * 512, 3);
        EXPECT_EQ(write(1000, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(ms_bytes(1000, ULONG(data.size())), data);
        std::vector<UCHAR> back;
        EXPECT_EQ(read(1000, 64, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Chips, MsIdentify,
    ::testing::Values(IdentifyCase{ChipId::kc31, "ms-pro", 0x0001, 0x10, 78},
                      IdentifyCase{ChipId::kc31, "ms-pro-hg", 0x0601, 0x18, 117},
                      IdentifyCase{ChipId::kc31a, "ms-xc", 0x0E01, 0x18, 117},
                      IdentifyCase{ChipId::kc41, "ms-pro-hg", 0x0601, 0x18, 117},
                      IdentifyCase{ChipId::kc41a, "ms-pro", 0x0001, 0x10, 78},
                      IdentifyCase{ChipId::kc42, "ms-xc", 0x0E01, 0x18, 117},
                      IdentifyCase{ChipId::kc42a, "ms-pro-hg", 0x0601, 0x18, 117},
                      IdentifyCase{ChipId::kc61b, "ms-pro-hg", 0x0601, 0x18, 117},
                      IdentifyCase{ChipId::kc61b, "ms-pro", 0x0001, 0x10, 78},
                      IdentifyCase{ChipId::kc51, "ms-pro-hg", 0x0601, 0x18, 117},
                      IdentifyCase{ChipId::kc51, "ms-xc", 0x0E01, 0x18, 117}));

// kc61b's own Memory Stick hooks: the slot's pulls on for the reset (the package's layout),
// the card bits and the card-share selection while the card is in, both off once it has
// gone and its release ran.
TEST_F(MsIdentifyKc61b, PullsCardBitsAndShareFollowTheCard)
{
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc61b;
    run_ms(setup, profile("ms-pro"), [&] {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        hwsim::kc::RegisterFile& r = chip().regs();
        const bool package0 = (r.peek(0xFD51) & 0x02) != 0;
        if (package0) {
            EXPECT_EQ(r.peek(0xFD61), 0x55);
        } else {
            EXPECT_EQ(r.peek(0xFD63) & 0x0F, 0x05) << "the Memory Stick's pull on";
            EXPECT_EQ(r.peek(0xFD60), 0x65);
        }
        EXPECT_EQ(r.peek(0xFE5F) & 0x40, 0x40);
        EXPECT_EQ(r.peek(0xFD73) & 0x06, 0x02);
    });
    // run_ms took the card out at the end; the release ran before the reader stopped.
}

TEST_F(MsIdentifyKc61b, ReleaseOfAGoneCardClearsItsBits)
{
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc61b;
    run_ms(setup, profile("ms-pro"), [&] {
        remove_ms();
        for (int i = 0; i < 50 && (ms_record()->flags & CARD_READY); i++)
            tav_delay_ms(100);
        EXPECT_FALSE(ms_record()->flags & CARD_READY);
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        EXPECT_EQ(chip().regs().peek(0xFE5F) & 0x40, 0);
        EXPECT_EQ(chip().regs().peek(0xFD73) & 0x06, 0);
        EXPECT_FALSE(chip().sd_slot_powered());
    });
}

// A Memory Stick found with another card ID behind a child that shows a medium (as a reset
// after a sleep would find an exchanged stick): with identity checks on, the card-status
// pass takes the medium away, and the next pass shows the new stick with its ID stored.
TEST_F(MsIdentity, ExchangedStickNoticedByItsId)
{
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc31;
    setup.parameters = "\"MAC\"=dword:00000001\n\"diffSTCAfterSuspend\"=dword:00000001\n";
    run_ms(setup, profile("ms-pro"), [&] {
        for (int i = 0; i < 20 && ext()->BusRelationsUpdatePending != 0; i++)
            tav_delay_ms(100);
        ntsim::pnp::wait_idle();
        ASSERT_NE(child(), nullptr);
        tav_lock_device(ext());
        ms_block_of()->id_info[3] ^= 0xFF;
        tav_unlock_device(ext());
        EXPECT_EQ(tav_update_carddetect_status(ext()), TAV_CARD_REPLACED);
        ntsim::pnp::wait_idle();
        EXPECT_EQ(child(), nullptr);
        EXPECT_EQ(tav_update_carddetect_status(ext()), 0);
        ntsim::pnp::wait_idle();
        ASSERT_NE(child(), nullptr);
        EXPECT_EQ(static_cast<pdx*>(child()->DeviceExtension)->ShownCardType, 0x09);
        EXPECT_EQ(RtlCompareMemory(ext()->Io.DiskId[0], ms_block_of()->id_info, MS_ID_INFO_LEN), MS_ID_INFO_LEN);
        EXPECT_EQ(test_unit_ready().srb_status, SRB_STATUS_SUCCESS);
    });
}

} // namespace
