// Identification of every SD and MMC card kind on each pq chip, through the
// whole stack: the card initialised at start, its type, capacity, bus mode,
// clock and width, write protection (the first pq50 step reads its switch
// inverted), and a known sector read back through the child disk.
#include <cstdio>

#include "pq_sd_fixture.h"

namespace {

using hwsim::cards::Timing;

struct Expect {
    const char* kind;
    UCHAR card_type;
    Timing mode;     // the card's bus mode after initialisation
    ULONG clock_khz; // the driver's card clock
    unsigned width;
};

// The same on every chip: UHS-I cards run SDR104 or SDR50 after tuning
// (DDR50 stays off by default), the others high speed where the card has it,
// with 4 data lines (MMC: what the bus test finds).
constexpr Expect kCards[] = {
    {"sdsc-v1", 0x01, Timing::DefaultSpeed, 25000, 4},
    {"sdsc-v2", 0x01, Timing::HighSpeed, 50000, 4},
    {"sdhc", 0x11, Timing::HighSpeed, 50000, 4},
    {"sdxc", 0x21, Timing::HighSpeed, 50000, 4},
    {"uhs-sdr50", 0x11, Timing::Sdr50, 100000, 4},
    {"uhs-ddr50", 0x21, Timing::Sdr50, 100000, 4},
    {"uhs-sdr104", 0x21, Timing::Sdr104, 208000, 4},
    {"mmc3", 0x81, Timing::DefaultSpeed, 25000, 1},
    // EXT_CSD CARD_TYPE 7 is neither of the two the driver takes: the CSD's clock.
    {"emmc4", 0x81, Timing::DefaultSpeed, 25000, 8},
};

class PqSdIdentify : public pq_test::PqSdTest, public ::testing::WithParamInterface<hwsim::pq::Variant> {};

TEST_P(PqSdIdentify, EveryCardKind)
{
    const hwsim::pq::Variant chip = GetParam();
    plug(chip);
    run([&] {
        for (const Expect& e : kCards) {
            for (bool protect : {false, true}) {
                SCOPED_TRACE(std::string(e.kind) + (protect ? " write-protected" : ""));
                hwsim::cards::SdCard* card = make_card(e.kind);
                ASSERT_NE(card, nullptr);
                card->set_write_protect_switch(protect);
                const std::vector<UCHAR> known = pattern(1, 0x5A);
                card->media().write(uint64_t(77) * 512, known.data(), known.size());
                reader->insert_sd(card);
                ntsim_test::StandInDisk* disk = start_disk();
                ASSERT_NE(disk, nullptr);
                const media_card& mc = pdx()->media_card;
                EXPECT_EQ(mc.card_type, e.card_type);
                EXPECT_EQ(uint64_t(mc.capacity) * 512, card->profile().capacity());
                EXPECT_EQ((mc.flags & MEDIA_CARD_WP) != 0, protect);
                EXPECT_EQ(card->mode(), e.mode);
                EXPECT_EQ(pdx()->sd->clock, e.clock_khz);
                EXPECT_EQ(card->width(), e.width);
                std::vector<UCHAR> data;
                const ntsim_test::SrbResult r = disk->read(77, 1, 512, &data);
                EXPECT_EQ(r.status, STATUS_SUCCESS);
                EXPECT_EQ(data, known);
                stop_disk();
                reader->remove_sd();
            }
        }
    });
}

std::string chip_name(const ::testing::TestParamInfo<hwsim::pq::Variant>& info)
{
    char name[16];
    std::snprintf(name, sizeof name, "chip%02X_step%02X", info.param.chip_code, info.param.step);
    return name;
}

INSTANTIATE_TEST_SUITE_P(Chips, PqSdIdentify,
                         ::testing::Values(hwsim::pq::kPq10, hwsim::pq::kPq20, hwsim::pq::kPq50Shuttle,
                                           hwsim::pq::kPq50Mp, hwsim::pq::kPq50C8),
                         chip_name);

} // namespace
