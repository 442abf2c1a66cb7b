// The kc41 family on the legacy SD bus through the whole driver: every chip identifies an
// SD card and moves data byte for byte; the register-level pieces that the family adds
// (kc41a's PHY remap) are checked on their own.
#include "e2e_sd_fixture.h"
#include "tavrel/host/kc41_chip.h"

namespace {

using reader_test::ChipId;

struct chip_case {
    const char* name;
    ChipId chip;
};

const chip_case chips[] = {
    {"kc41", ChipId::kc41},
    {"kc41a", ChipId::kc41a},
    {"kc42", ChipId::kc42},
    {"kc42a", ChipId::kc42a},
};

void PrintTo(const chip_case& c, std::ostream* os) { *os << c.name; }

class E2eKc41Family : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<chip_case> {};

TEST_P(E2eKc41Family, IdentifiesAndMovesDataByteForByte)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam().chip;
    setup.card = "sdhc";
    run_sd(setup, [&] {
        const ULONG bytes = 64 * reader_test::BLOCK;
        const std::vector<UCHAR> data = pattern(bytes, 7);
        ASSERT_EQ(write(300, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(300, bytes), data);
        fill_card(1000, pattern(bytes, 9));
        std::vector<UCHAR> back;
        ASSERT_EQ(read(1000, 64, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, card_bytes(1000, bytes));
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eKc41Family, ::testing::ValuesIn(chips),
                         [](const ::testing::TestParamInfo<chip_case>& info) { return info.param.name; });

TEST(Kc41aPhyRemap, HighAddressesFoldOnProductionChips)
{
    cr c{};
    c.asic_code = 1;
    EXPECT_EQ(kc41a_phy_address(&c, 0x9F), 0x5F);
    EXPECT_EQ(kc41a_phy_address(&c, 0xC3), 0x43);
    EXPECT_EQ(kc41a_phy_address(&c, 0x1E), 0x1E);
    c.asic_code = 0;
    EXPECT_EQ(kc41a_phy_address(&c, 0x9F), 0x9F);
}

} // namespace

namespace {

struct payload_case {
    const char* name;
    ChipId chip;
    UCHAR reader_payload; // Device Control bits 7:5 after the start
};

// kc42a takes the root port's 256-byte maximum payload; the others keep their own 128.
const payload_case payload_cases[] = {
    {"kc41", ChipId::kc41, 0x00},
    {"kc42", ChipId::kc42, 0x00},
    {"kc42a", ChipId::kc42a, 0x20},
};

void PrintTo(const payload_case& c, std::ostream* os) { *os << c.name; }

class E2eKc41Payload : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<payload_case> {};

TEST_P(E2eKc41Payload, ReaderPayloadAgainstTheRootPort)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam().chip;
    setup.card = "sdhc";
    run_sd(setup, [&] {
        constexpr UCHAR MAX_PAYLOAD = 0xE0;
        const uint32_t port = machine.config_read(0, 0x1C, 0, core()->host_pcie_cap + 0x08, 1);
        const uint32_t reader = machine.config_read(1, 0, 0, core()->dev_pcie_cap + 0x08, 1);
        EXPECT_EQ(port & MAX_PAYLOAD, 0x20u) << "the root port's own 256 bytes";
        EXPECT_EQ(reader & MAX_PAYLOAD, GetParam().reader_payload);
        const std::vector<UCHAR> data = pattern(8 * reader_test::BLOCK, 3);
        ASSERT_EQ(write(500, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(500, 8 * reader_test::BLOCK), data);
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eKc41Payload, ::testing::ValuesIn(payload_cases),
                         [](const ::testing::TestParamInfo<payload_case>& info) { return info.param.name; });

} // namespace

namespace {

struct speed_case {
    const char* name;
    ChipId chip;
    uint32_t speed; // Link Status current speed on both ends once the reader runs
};

// kc42 asks for its own retrain to the root port's 5 GT/s when it comes to full power; the
// others stay at the 2.5 GT/s the link trained at.
const speed_case speed_cases[] = {
    {"kc41", ChipId::kc41, 1},
    {"kc42", ChipId::kc42, 2},
    {"kc42a", ChipId::kc42a, 1},
};

void PrintTo(const speed_case& c, std::ostream* os) { *os << c.name; }

class E2eKc41LinkSpeed : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<speed_case> {};

TEST_P(E2eKc41LinkSpeed, FullPowerRetrainsKc42ToTheBridgeSpeed)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam().chip;
    setup.card = "sdhc";
    run_sd(setup, [&] {
        const std::vector<UCHAR> data = pattern(8 * reader_test::BLOCK, 4);
        ASSERT_EQ(write(700, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(700, 8 * reader_test::BLOCK), data);
        const uint32_t port = machine.config_read(0, 0x1C, 0, core()->host_pcie_cap + 0x12, 2);
        const uint32_t reader = machine.config_read(1, 0, 0, core()->dev_pcie_cap + 0x12, 2);
        EXPECT_EQ(port & 0xF, GetParam().speed);
        EXPECT_EQ(reader & 0xF, GetParam().speed);
        EXPECT_EQ(machine.config_read(1, 0, 0, 0x80E, 1) & 0x02, 0u) << "the retrain request is done";
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eKc41LinkSpeed, ::testing::ValuesIn(speed_cases),
                         [](const ::testing::TestParamInfo<speed_case>& info) { return info.param.name; });

} // namespace
