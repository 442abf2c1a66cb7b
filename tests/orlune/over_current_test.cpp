// Over-current on either engine, through the stack: the next command finds the
// card in error, switches its slot off and reports no medium; the card taken
// out and put back is identified again and works. The Memory Stick engine
// keeps its over-current interrupt disabled while running, so the driver sees
// it with the next Memory Stick interrupt (here, of a read).
#include "pq_ms_fixture.h"

namespace {

class PqOverCurrent : public pq_test::PqMsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PqOverCurrent, SwitchesTheSlotOffUntilTheCardReturns)
{
    const bool sd = GetParam();
    plug(hwsim::pq::kPq20);
    hwsim::cards::SdCard* sd_card = sd ? make_card("sdhc") : nullptr;
    hwsim::cards::MsCard* stick = sd ? nullptr : make_ms("ms-pro");
    if (sd)
        reader->insert_sd(sd_card);
    else
        reader->insert_ms(stick);
    auto slot_powered = [&] { return sd ? reader->sd_slot_powered() : reader->ms_slot_powered(); };
    run([&] {
        ntsim_test::StandInDisk* disk = start_disk();
        ASSERT_NE(disk, nullptr);
        ASSERT_TRUE(slot_powered());
        reader->inject_over_current(sd);
        wait_ms(100);
        if (!sd) {
            std::vector<UCHAR> data;
            disk->read(0, 8, 512, &data); // its interrupts carry the over-current
            wait_ms(100);
        }
        EXPECT_EQ(sd ? pdx()->sd->scard.over_current : pdx()->ms->over_current, 3u) << "the over-current was seen";
        EXPECT_NE(pdx()->media_card.err_word, 0u);
        const ntsim_test::SrbResult r = test_unit_ready(disk);
        EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
        ASSERT_GE(r.sense.size(), 13u);
        EXPECT_EQ(r.sense[2], SCSI_SENSE_NOT_READY);
        EXPECT_EQ(r.sense[12], 0x3A) << "no medium";
        EXPECT_FALSE(slot_powered()) << "the slot was switched off";

        if (sd) {
            reader->remove_sd();
            wait_ms(500);
            reader->insert_sd(sd_card);
        } else {
            reader->remove_ms();
            wait_ms(500);
            reader->insert_ms(stick);
        }
        ASSERT_TRUE(wait_for([&] { return (pdx()->media_card.flags & MEDIA_CARD_PRESENT) != 0; }, 5000));
        test_unit_ready(disk);
        EXPECT_EQ(disk->write(0, pattern(8, 2), 512).status, STATUS_SUCCESS);
        EXPECT_TRUE(slot_powered());
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(Engines, PqOverCurrent, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Sd" : "MemoryStick"); });

} // namespace
