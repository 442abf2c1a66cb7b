// Settings of 0 or of huge values, through the stack: each ends in a bounded
// wait, never in a spin or a wait of days, and the reader keeps working.
#include "pq_ms_fixture.h"

namespace {

class PqBoundedSettings : public pq_test::PqMsTest {
protected:
  static ULONGLONG now_ms() { return KeQueryInterruptTime() / 10000; }
};

// A blink time of 0 would spin the LED thread; held to its floor, the card
// starts and serves its requests with the LED blinking.
TEST_F(PqBoundedSettings, ZeroBlinkTimeBlinksAtTheFloor) {
  hwsim::cards::SdCard *card = make_card("sdhc");
  with_disk(hwsim::pq::kPq20, card,
            [&](ntsim_test::StandInDisk *disk) {
              EXPECT_EQ(pdx()->ext.uExtLedCardIoBlinkTime, 10u);
              std::vector<UCHAR> data;
              EXPECT_EQ(disk->read(0, 64, 512, &data).status, STATUS_SUCCESS);
              EXPECT_EQ(data, stored(card, 0, 64));
            },
            {{u"uExtLedCardIoBlinkTime", 0}});
}

// A Memory Stick's power-off delay of 305419896 ms (the DPC of a removal
// stalls it at dispatch level; 50 stalls per millisecond of it wrap): the
// removal is seen within the cut stall, and a stick inserted again works.
TEST_F(PqBoundedSettings, HugeMemoryStickPowerOffDelayIsCut) {
  with_stick(
      hwsim::pq::kPq20, "ms-pro",
      [&](hwsim::cards::MsCard *card, ntsim_test::StandInDisk *disk) {
        EXPECT_EQ(pdx()->ms->ext.uMsExtPwrOffDelayTime, 1000u);
        const ULONGLONG before = now_ms();
        reader->remove_ms();
        ASSERT_TRUE(wait_for(
            [&] { return !(pdx()->media_card.flags & MEDIA_CARD_PRESENT); },
            1000));
        EXPECT_LE(now_ms() - before, 200u)
            << "no stall of seconds at dispatch level";
        reader->insert_ms(card);
        wait_ms(5000);
        test_unit_ready(disk);
        EXPECT_EQ(disk->write(0, pattern(8, 4), 512).status, STATUS_SUCCESS);
        EXPECT_EQ(stored(card, 0, 8), pattern(8, 4));
      },
      {{u"uMsExtPwrOffDelayTime", 305419896}});
}

} // namespace
