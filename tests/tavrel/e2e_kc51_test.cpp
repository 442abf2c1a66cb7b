// kc51 through the whole driver on the legacy SD bus: identification of SD and MMC cards
// on its IC versions, reads and writes byte for byte through its ADMA3 chains and the
// 4 KiB bounce buffer, removal and recovery, the D3 card-detect removal check, and
// over-current on either supply.
#include "e2e_identify_table.h"
#include "memlog_text.h"
#include "tavrel/core/cr_regs.h"
#include "tavrel/host/thermal_sdr50.h"
#include "tavrel/host/thermal_steps.h"
#include "tavrel/io/io_fields.h"

#include <hwsim/cards/faults.h>

namespace {

using e2e_identify::identify_case;
using hwsim::cards::Voltage;
using hwsim::kc::ChipId;

constexpr ULONG EMMC_DDR52 = SD_TYPE_MMC | SD_TYPE_MMC_SECTOR | SD_TYPE_MMC_DDR52 | SD_TYPE_MMC_4BIT;

// Cards of the legacy bus (kc51's UHS-II cards are in the UHS-II table beside the kc41
// family's) end as on the kc41 family (DDR50 cards take SDR50, first in the default speed
// priority; DDR200 and SD Express cards run as SDR104 cards). SDUC cards are not offered more than 2 TB and do
// not leave busy. IC version 0 switches its SD supply and pads by other registers than the
// later versions; the cards see the same bus.
#define KC51_CASES(Name, ic)                                                                                  \
    {#Name "SdscV1", ChipId::kc51, "sdsc-v1", 0, 23500000, 4, Voltage::V3_3, "", ic},                          \
        {#Name "Sdhc", ChipId::kc51, "sdhc", SD_TYPE_HS, 49000000, 4, Voltage::V3_3, "", ic},                  \
        {#Name "Sdxc", ChipId::kc51, "sdxc", SD_TYPE_HS, 49000000, 4, Voltage::V3_3, "", ic},                  \
        {#Name "Sdr50", ChipId::kc51, "uhs-sdr50", SD_TYPE_SDR50, 98000000, 4, Voltage::V1_8, "", ic},         \
        {#Name "Sdr104", ChipId::kc51, "uhs-sdr104", SD_TYPE_SDR104, 203000000, 4, Voltage::V1_8, "", ic},     \
        {#Name "Ddr50", ChipId::kc51, "uhs-ddr50", SD_TYPE_SDR50, 98000000, 4, Voltage::V1_8, "", ic},         \
        {#Name "Ddr200", ChipId::kc51, "uhs-ddr200", SD_TYPE_SDR104, 203000000, 4, Voltage::V1_8, "", ic},     \
        {#Name "SdExpress", ChipId::kc51, "sd-express", SD_TYPE_SDR104, 203000000, 4, Voltage::V1_8, "", ic},  \
        {#Name "Mmc3", ChipId::kc51, "mmc3", SD_TYPE_MMC, 23500000, 1, Voltage::V3_3, "", ic},                 \
        {#Name "Emmc4", ChipId::kc51, "emmc4", EMMC_DDR52, 49000000, 4, Voltage::V3_3, "", ic},                \
        {#Name "Emmc51", ChipId::kc51, "emmc51", EMMC_DDR52, 49000000, 4, Voltage::V3_3, "", ic}

const identify_case cases[] = {KC51_CASES(Ic0, 0), KC51_CASES(Ic2, 2), KC51_CASES(Ic3, 3)};

class E2eKc51Identify : public e2e_identify::IdentifyTest {};

TEST_P(E2eKc51Identify, ModeBusCapacityAndData) { check_mode_bus_capacity_and_data(); }

INSTANTIATE_TEST_SUITE_P(Cases, E2eKc51Identify, ::testing::ValuesIn(cases), e2e_identify::case_name);

class E2eKc51 : public e2e_sd::SdReaderTest {
protected:
    static reader_test::ReaderSetup kc51(const char* card = "uhs-sdr104", const char* parameters = "")
    {
        reader_test::ReaderSetup setup;
        setup.chip = ChipId::kc51;
        setup.card = card;
        setup.parameters = parameters;
        return setup;
    }
    void write_and_check(ULONG lba, ULONG blocks, int seed)
    {
        const std::vector<UCHAR> data = pattern(blocks * reader_test::BLOCK, seed);
        ASSERT_EQ(write(lba, data).srb_status, SRB_STATUS_SUCCESS) << lba << "+" << blocks;
        EXPECT_EQ(card_bytes(lba, blocks * reader_test::BLOCK), data) << lba << "+" << blocks;
    }
    void read_and_check(ULONG lba, ULONG blocks, int seed)
    {
        fill_card(lba, pattern(blocks * reader_test::BLOCK, seed));
        std::vector<UCHAR> back;
        ASSERT_EQ(read(lba, USHORT(blocks), &back).srb_status, SRB_STATUS_SUCCESS) << lba << "+" << blocks;
        EXPECT_EQ(back, card_bytes(lba, blocks * reader_test::BLOCK)) << lba << "+" << blocks;
    }
    void set_over_current(bool second_supply)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        if (second_supply)
            chip().inject_second_supply_over_current();
        else
            chip().inject_over_current();
    }
    bool slot_powered()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return chip().sd_slot_powered();
    }
};

// ADMA3 carries every block command (the chip's default), each (up to the 1 MiB the reader
// reports as its maximum transfer) through the 4 KiB-aligned bounce buffer: short ones that close themselves, long ones left open and continued by the next
// sequential request, and requests that break a sequence in either direction.
TEST_F(E2eKc51, Adma3MovesEveryShapeByteForByte)
{
    run_sd(kc51(), [&] {
        EXPECT_EQ(core()->adma3_allowed, 1);
        ASSERT_NE(ext()->Io.pBufferFor4kAlign, nullptr) << "kc51 always has its bounce buffer";
        struct shape {
            bool write;
            ULONG lba, blocks;
        };
        const shape shapes[] = {{true, 10, 1},    {false, 10, 1},    {true, 100, 64},   {false, 100, 64},
                                {true, 1000, 256}, {true, 1256, 256}, {false, 1000, 512}, {false, 1512, 8},
                                {true, 5000, 2048}, {false, 5000, 2048}, {true, 77, 3},   {false, 1, 200}};
        int seed = 1;
        for (const shape& s : shapes) {
            if (s.write)
                write_and_check(s.lba, s.blocks, seed++);
            else
                read_and_check(s.lba, s.blocks, seed++);
        }
        EXPECT_EQ(ext()->Io.BounceInUse, 0);
        EXPECT_EQ(ext()->Xfer.pMdl, nullptr) << "the request's MDL is back in place";
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        EXPECT_EQ(chip().regs().peek(REG_DMA_CFG) & KC51_DMA_CFG_READ, 0) << "the read mark cleared after a read";
    });
}

// A short write is one chain: the ready poll, the status, CMD25 closed by the chip's own
// CMD12; a short read: the status, CMD18, CMD12. Nothing else reaches the card (no CMD23,
// no CMD22 on kc51).
TEST_F(E2eKc51, ShortTransfersAreOneChainEach)
{
    run_sd(kc51(), [&] {
        size_t from = mark();
        write_and_check(40, 8, 3);
        std::vector<uint32_t> indexes;
        for (const auto& c : commands_since(from))
            indexes.push_back(c.first);
        ASSERT_GE(indexes.size(), 4u);
        EXPECT_EQ(std::vector<uint32_t>(indexes.end() - 2, indexes.end()), (std::vector<uint32_t>{25, 12}));
        EXPECT_EQ(std::vector<uint32_t>(indexes.begin(), indexes.end() - 2),
                  std::vector<uint32_t>(indexes.size() - 2, 13))
            << "the ready poll (repeated until the card takes data) and the status";
        from = mark();
        read_and_check(40, 8, 4);
        indexes.clear();
        for (const auto& c : commands_since(from))
            indexes.push_back(c.first);
        EXPECT_EQ(indexes, (std::vector<uint32_t>{13, 18, 12}));
    });
}

// With ADMA3 off the register batches carry the same data; reads set and clear the read
// mark of the DMA configuration.
TEST_F(E2eKc51, RegisterPathWithoutAdma3)
{
    run_sd(kc51("uhs-sdr104", "\"ADMA3Enable\"=dword:0\n"), [&] {
        EXPECT_EQ(core()->adma3_active, 0);
        write_and_check(300, 64, 5);
        read_and_check(300, 64, 6);
        write_and_check(364, 300, 7);
        read_and_check(200, 16, 8);
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        EXPECT_EQ(chip().regs().peek(REG_DMA_CFG) & KC51_DMA_CFG_READ, 0);
    });
}

// Removal and insertion with the disk in use, and a data CRC error on a read recovered.
TEST_F(E2eKc51, RemovalRecoveryAndDataErrors)
{
    run_sd(kc51(), [&] {
        write_and_check(500, 16, 9);
        remove_card();
        EXPECT_TRUE(wait_gone());
        insert_card();
        ASSERT_TRUE(wait_ready());
        read_and_check(500, 16, 10);

        hwsim::cards::Fault crc;
        crc.kind = hwsim::cards::FaultKind::DataCrc;
        crc.command = 18;
        crc.phase = hwsim::cards::FaultPhase::Data;
        card().faults().add(crc);
        read_and_check(700, 32, 11);
        write_and_check(800, 32, 12);
    });
}

// With SD card detection kept alive in D3 the polling pass checks the ready card with
// CMD13. One failed check while the slot still reports the card is no removal; a card
// really gone is found. Each check is traced as a CMD13 poll.
TEST_F(E2eKc51, D3CardDetectCheckNeedsMoreThanOneFailure)
{
    MaskScope masks;
    dbg |= TAV_DBG_MEMLOG;
    dbgmem = TAV_DBG_CHIP;
    run_sd(kc51("sdhc", "\"SDD3CDEnable\"=dword:1\n"), [&] {
        ASSERT_EQ(core()->option.sd_d3_cd_en, 1);
        hwsim::cards::Fault lost;
        lost.kind = hwsim::cards::FaultKind::NoResponse;
        lost.command = 13;
        lost.times = 1;
        const size_t from = mark();
        card().faults().add(lost);
        tav_delay_ms(2000);
        EXPECT_GE(commands_since(from, {13}).size(), 2u) << "the failed check and the one after it";
        EXPECT_TRUE(sd_record()->flags & CARD_READY) << "still the same card";
        EXPECT_NE(memlog_text().find("Polling CMD13!"), std::string::npos);
        read_and_check(60, 4, 13);

        remove_card();
        EXPECT_TRUE(wait_gone());
        insert_card();
        ASSERT_TRUE(wait_ready());
        write_and_check(61, 4, 14);
    });
}

// IC version 0 takes its over-temperature input from 0xFC1F bit 4 (the later versions from
// 0xFC21 bit 3, with the kc42 family's thermal tests): the card steps down to SDR50 while
// the input stays low and comes back once it stays high, with I/O going on throughout.
TEST_F(E2eKc51, ThermalStepsOnIcVersion0)
{
    reader_test::ReaderSetup setup = kc51("uhs-sdr104",
                                          "\"ThermalSensorEnable\"=dword:1\n\"ThermalSensorStep3Time\"=dword:3e8\n"
                                          "\"ThermalSensorRecoveryTime\"=dword:3e8\n");
    setup.firmware = [this](hwsim::Machine&) { function().chip().set_ic_version(0); };
    run_sd(setup, [&] {
        ASSERT_EQ(core()->ic_version, 0);
        auto run_until = [&](LONG target) {
            for (int i = 0; i < 50 && thermal_block(core())->thermal_state != target; i++) {
                write_and_check(3000 + ULONG(i), 1, i);
                read_and_check(3100 + ULONG(i), 1, i + 50);
                tav_delay_ms(200);
            }
            return thermal_block(core())->thermal_state;
        };
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().set_thermal_hot(true);
        }
        ASSERT_EQ(run_until(THERMAL_STATE_UHSI), THERMAL_STATE_UHSI);
        EXPECT_EQ(card().conditions().clock_hz, 98000000u);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            chip().set_thermal_hot(false);
        }
        ASSERT_EQ(run_until(THERMAL_STATE_NORMAL), THERMAL_STATE_NORMAL);
        EXPECT_EQ(card().conditions().clock_hz, 203000000u);
    });
}

// An over-current on either supply (OCPSTAT or OCPSTAT2) takes the card's output and
// supplies off and marks it; the card must be reinserted to work again.
class E2eKc51OverCurrent : public E2eKc51, public ::testing::WithParamInterface<bool> {};

TEST_P(E2eKc51OverCurrent, EitherSupplySwitchesTheCardOff)
{
    run_sd(kc51("sdhc", "\"OCPEnable\"=dword:1\n"), [&] {
        write_and_check(20, 4, 15);
        ASSERT_TRUE(slot_powered());
        set_over_current(GetParam());
        tav_delay_ms(1000);
        EXPECT_TRUE(sd_record()->flags & CARD_OVER_CURRENT);
        EXPECT_FALSE(slot_powered());
        std::vector<UCHAR> back;
        EXPECT_NE(read(20, 4, &back).srb_status, SRB_STATUS_SUCCESS);
    });
}

INSTANTIATE_TEST_SUITE_P(Supplies, E2eKc51OverCurrent, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "second" : "sd");
                         });

} // namespace
