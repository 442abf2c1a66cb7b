// The SD Express hand-over on kc53 at the card's SEND_IF_COND: an Express card is handed
// to PCI Express when nothing forbids it (the disk then has no medium); the firmware's
// status bit, LUN mode 1, the SMBus clock state or a write-protected card keep it an SD
// card; LUN mode 2 takes Express cards only and refuses a plain SD card. kc32 has no
// hand-over.
#include "e2e_sd_fixture.h"

namespace {

using hwsim::kc::ChipId;

enum class outcome {
    sd_card,     // identified as an SD card, data through the disk
    handed_over, // on PCI Express, the disk without a medium
    refused,     // not taken, the disk without a medium, nothing on PCI Express
};

struct express_case {
    const char* name;
    ChipId chip;
    const char* card;
    const char* parameters;  // registry lines of the chip's key
    bool firmware_unavailable; // 0xFF56 bit 7 set by the chip's firmware
    bool smbus;                // SMBus strap on and the SMBus clock high
    bool write_protected;      // the card's write-protect switch
    // expected
    ULONG if_cond;             // argument of the first CMD8
    outcome result;
};

constexpr ULONG PLAIN = 0x1AA, EXPRESS = 0x31AA;

const express_case cases[] = {
    {"HandedOver", ChipId::kc53, "sd-express", "", false, false, false, EXPRESS, outcome::handed_over},
    {"FirmwareSaysUnavailable", ChipId::kc53, "sd-express", "", true, false, false, PLAIN, outcome::sd_card},
    {"LunMode1", ChipId::kc53, "sd-express", "\"VendorLunMode\"=dword:00000001\n", false, false, false, PLAIN,
     outcome::sd_card},
    {"SmbusClockHigh", ChipId::kc53, "sd-express", "", false, true, false, PLAIN, outcome::sd_card},
    // The SMBus write-protect signal follows the card's switch: a write-protected card is
    // kept on the SD bus, and is write-protected there.
    {"WriteProtected", ChipId::kc53, "sd-express", "", false, false, true, EXPRESS, outcome::sd_card},
    // LUN mode 2: an Express card is handed over, a plain SD card refused.
    {"LunMode2Express", ChipId::kc53, "sd-express", "\"VendorLunMode\"=dword:00000002\n", false, false, false, EXPRESS,
     outcome::handed_over},
    {"LunMode2PlainCard", ChipId::kc53, "uhs-sdr104", "\"VendorLunMode\"=dword:00000002\n", false, false, false,
     EXPRESS, outcome::refused},
    {"PlainCard", ChipId::kc53, "uhs-sdr104", "", false, false, false, EXPRESS, outcome::sd_card},
    {"Kc32HasNoHandOver", ChipId::kc32, "sd-express", "", false, false, false, PLAIN, outcome::sd_card},
};

void PrintTo(const express_case& c, std::ostream* os) { *os << c.name; }

class E2eKc53Express : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<express_case> {};

TEST_P(E2eKc53Express, AtSendIfCond)
{
    const express_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.card = c.card;
    setup.parameters = c.parameters;
    setup.card_inserted = false;
    run_reader(setup, [&] {
        if (c.smbus)
            core()->option.smbus_en = 1;
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().set_smbus_clock(c.smbus);
            if (c.firmware_unavailable)
                chip().regs().set_bits(0xFF56, 0x80, true);
            card().set_write_protect_switch(c.write_protected);
        }
        const size_t from = mark();
        insert_card();
        const bool ready = wait_ready();
        const std::vector<e2e_sd::SdCommand> cmd8 = commands_since(from, {8});
        ASSERT_FALSE(cmd8.empty());
        EXPECT_EQ(cmd8.front().second, c.if_cond);
        bool on_pcie = false;
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            on_pcie = chip().express_linked();
        }
        EXPECT_EQ(on_pcie, c.result == outcome::handed_over);
        EXPECT_EQ((sd()->sd_type & SD_TYPE_SD_EXPRESS) != 0, c.result == outcome::handed_over);
        if (c.result != outcome::sd_card) {
            EXPECT_FALSE(ready);
            EXPECT_TRUE(sd()->sd_err_flag & SD_ERR_NO_CARD);
            const ntsim_test::SrbResult tur = test_unit_ready();
            ASSERT_GE(tur.sense.size(), 13u);
            EXPECT_EQ(tur.sense[2] & 0x0F, 0x02) << "not ready";
            EXPECT_EQ(tur.sense[12], 0x3A) << "medium not present";
            return;
        }
        ASSERT_TRUE(ready);
        EXPECT_EQ(card_test_flag(sd_record(), CARD_WP) != 0, c.write_protected);
        if (c.write_protected)
            return;
        const std::vector<UCHAR> data = pattern(4096, 3);
        ASSERT_EQ(write(128, data).srb_status, SRB_STATUS_SUCCESS);
        std::vector<UCHAR> got;
        ASSERT_EQ(read(128, 8, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(got, data);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eKc53Express, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<express_case>& info) { return info.param.name; });

} // namespace
