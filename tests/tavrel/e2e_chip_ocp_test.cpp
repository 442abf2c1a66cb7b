// Over-current protection of kc31a, kc32, kc53 and the kc41 family through the stack (kc31's
// IC version 0 has no usable over-current interrupt; core_kc31_hooks_test covers its
// polling; kc41a, kc42 and kc42a switch detection on only while a card is powered), with the
// model's gated detection (the circuit, its enables and threshold must be set up for an
// over-current to be seen at all): one at power-up fails the identification and never
// turns the output on; one while the card is in use cuts the output and the slot's power;
// one that comes while the driver handles the last one is taken up by the next pass.
#include "e2e_sd_fixture.h"

#include "tavrel/core/cr_regs.h"

namespace {

using reader_test::ChipId;

struct ocp_chip {
    const char* name;
    ChipId chip;
};

void PrintTo(const ocp_chip& c, std::ostream* os) { *os << c.name; }

const ocp_chip kChips[] = {
    {"kc31a", ChipId::kc31a},
    {"kc32", ChipId::kc32},
    {"kc53", ChipId::kc53},
    {"kc41", ChipId::kc41},
    {"kc41a", ChipId::kc41a},
    {"kc42", ChipId::kc42},
    {"kc42a", ChipId::kc42a},
};

class E2eChipOcp : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<ocp_chip> {
protected:
    reader_test::ReaderSetup setup() const
    {
        reader_test::ReaderSetup s;
        s.chip = GetParam().chip;
        return s;
    }
    uint8_t reg(uint16_t addr)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return chip().reg_view(addr);
    }
    bool slot_powered()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return chip().sd_slot_powered();
    }
    // Reads of the chip's over-current status register since journal position `from`.
    size_t status_reads_since(size_t from)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        const uint16_t status = chip().profile().ocp_status[0];
        const auto& all = chip().journal().entries();
        size_t n = 0;
        for (size_t i = from; i < all.size(); i++)
            n += (all[i].access == hwsim::kc::Access::port_read || all[i].access == hwsim::kc::Access::batch_read) &&
                 all[i].addr == status;
        return n;
    }
};

TEST_P(E2eChipOcp, OverCurrentAtPowerUpFailsTheIdentification)
{
    reader_test::ReaderSetup s = setup();
    s.card_inserted = false;
    run_reader(s, [&] {
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().inject_over_current();
        }
        insert_card();
        EXPECT_FALSE(wait_ready(3000));
        EXPECT_TRUE(sd_record()->fallback_flags & SD_FB_OCP);
        EXPECT_EQ(reg(REG_CARD_OE) & 0x04, 0x00) << "SD output never on";
    });
}

TEST_P(E2eChipOcp, OverCurrentInUseCutsOutputAndPower)
{
    run_sd(setup(), [&] {
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().inject_over_current();
        }
        EXPECT_TRUE(wait_for([&] { return (sd_record()->flags & CARD_OVER_CURRENT) != 0; }, 3000));
        EXPECT_EQ(reg(REG_CARD_OE) & 0x04, 0x00) << "SD output off";
        EXPECT_FALSE(slot_powered());
    });
}

// The second over-current starts right after the pass has read the status for the first:
// its interrupt comes while the pass is still cutting the card's power. The next pass
// reads the status again; a pending note cleared after the first read would be lost.
TEST_P(E2eChipOcp, OverCurrentDuringTheHandlingIsTakenUpByTheNextPass)
{
    run_sd(setup(), [&] {
        const size_t from = mark();
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().inject_over_current_after_status_read();
            chip().inject_over_current();
        }
        EXPECT_TRUE(wait_for([&] { return (sd_record()->flags & CARD_OVER_CURRENT) != 0; }, 3000));
        tav_delay_ms(1000);
        EXPECT_EQ(core()->ocp_event, 0) << "the second one was taken up";
        EXPECT_EQ(status_reads_since(from), 2u);
        EXPECT_FALSE(slot_powered());
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eChipOcp, ::testing::ValuesIn(kChips),
                         [](const ::testing::TestParamInfo<ocp_chip>& info) { return info.param.name; });

} // namespace
