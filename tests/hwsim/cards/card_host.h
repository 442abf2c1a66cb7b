// A minimal host for driving a card model directly in tests: the
// identification sequences of the SD and MMC standards and shorthands for
// commands and data blocks, on a manual virtual clock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hwsim/cards/card_status.h"
#include "hwsim/cards/sd_card.h"
#include "hwsim/manual_scheduler.h"

namespace cardtest {

using namespace hwsim::cards;
using hwsim::Nanoseconds;

inline CardProfile profile(const std::string& name)
{
    CardProfile p;
    EXPECT_TRUE(builtin_profile(name, &p)) << name;
    return p;
}

struct Host {
    hwsim::ManualScheduler clock;
    std::unique_ptr<SdCard> card;

    explicit Host(const CardProfile& p) : card(std::make_unique<SdCard>(clock, p)) { power_on(); }
    explicit Host(const std::string& name) : Host(profile(name)) {}

    void power_on()
    {
        card->set_power(true, Voltage::V3_3);
        card->set_clock(400'000);
    }

    CommandResult cmd(uint8_t index, uint32_t arg)
    {
        CommandResult r = card->command(index, arg);
        clock.advance_by(r.bus_time);
        return r;
    }
    CommandResult acmd(uint8_t index, uint32_t arg)
    {
        const CommandResult r = cmd(55, uint32_t(card->rca()) << 16);
        EXPECT_EQ(r.status, CommandStatus::Ok) << "CMD55 before ACMD" << int(index);
        return cmd(index, arg);
    }
    // Status word of an R1 that must have arrived.
    uint32_t r1(uint8_t index, uint32_t arg)
    {
        const CommandResult r = cmd(index, arg);
        EXPECT_EQ(r.status, CommandStatus::Ok) << "CMD" << int(index);
        return r.word();
    }
    uint32_t status() { return r1(13, uint32_t(card->rca()) << 16); }
    void wait_idle() { clock.advance_by(1'000'000'000); }

    std::vector<uint8_t> read(size_t len, DataStatus want = DataStatus::Ok)
    {
        std::vector<uint8_t> buf(len);
        const DataResult r = card->read_block(buf.data(), len);
        EXPECT_EQ(r.status, want);
        clock.advance_by(r.bus_time);
        return buf;
    }
    DataResult write(const std::vector<uint8_t>& data)
    {
        const DataResult r = card->write_block(data.data(), data.size());
        clock.advance_by(r.bus_time);
        return r;
    }

    // SD identification up to the transfer state, with 1.8 V signalling when
    // the card offers it. Returns the final OCR.
    // CMD0, CMD8 and a first ACMD41 with HCS, then the card's initialisation time.
    void start_sd_init()
    {
        cmd(0, 0);
        cmd(8, 0x1AA);
        acmd(41, 0x40FF8000);
        clock.advance_by(card->profile().init_time);
    }

    // ACMD6 to four lines, card and host.
    void four_bit()
    {
        acmd(6, 2);
        card->set_bus_width(4);
    }

    // Four lines, CMD6 access mode `function`, then host timing and clock to match.
    void to_speed(unsigned function, Timing t, uint32_t hz)
    {
        four_bit();
        r1(6, 0x80FFFFF0 | function);
        read(64);
        card->set_timing(t);
        card->set_clock(hz);
    }

    // CMD0, CMD8 and ACMD41 polls 20 ms apart until the card is ready.
    uint32_t sd_ready(bool ask_18v = true)
    {
        cmd(0, 0);
        const bool v2 = cmd(8, 0x1AA).status == CommandStatus::Ok;
        if (!v2)
            cmd(0, 0);
        const uint32_t arg = 0x00FF8000 | (v2 ? 0x40000000 | 0x08000000 : 0) | (ask_18v && v2 ? 0x01000000 : 0);
        uint32_t ocr_word = 0;
        for (int i = 0; i < 255 && !(ocr_word & ocr::kBusy); ++i) {
            ocr_word = acmd(41, arg).word();
            if (!(ocr_word & ocr::kBusy))
                clock.advance_by(20'000'000);
        }
        EXPECT_TRUE(ocr_word & ocr::kBusy) << "ACMD41 never finished";
        return ocr_word;
    }

    uint32_t identify_sd(bool ask_18v = true)
    {
        const uint32_t ocr_word = sd_ready(ask_18v);
        if (ocr_word & ocr::kS18a)
            switch_to_18v();
        EXPECT_EQ(cmd(2, 0).status, CommandStatus::Ok);
        EXPECT_EQ(cmd(3, 0).status, CommandStatus::Ok);
        EXPECT_EQ(cmd(9, uint32_t(card->rca()) << 16).status, CommandStatus::Ok);
        r1(7, uint32_t(card->rca()) << 16);
        return ocr_word;
    }

    void switch_to_18v()
    {
        r1(11, 0);
        card->set_clock(0);
        card->set_signalling(Voltage::V1_8);
        clock.advance_by(50'000'000);
        card->set_clock(400'000);
        clock.advance_by(10'000'000);
    }

    // MMC identification up to the transfer state.
    uint32_t identify_mmc()
    {
        cmd(0, 0);
        uint32_t ocr_word = 0;
        for (int i = 0; i < 255 && !(ocr_word & ocr::kBusy); ++i) {
            ocr_word = cmd(1, 0x40FF8080).word();
            if (!(ocr_word & ocr::kBusy))
                clock.advance_by(20'000'000);
        }
        EXPECT_TRUE(ocr_word & ocr::kBusy) << "CMD1 never finished";
        EXPECT_EQ(cmd(2, 0).status, CommandStatus::Ok);
        r1(3, 0x00100000);
        EXPECT_EQ(cmd(9, 0x00100000).status, CommandStatus::Ok);
        r1(7, 0x00100000);
        return ocr_word;
    }

    uint32_t identify() { return card->profile().is_sd() ? identify_sd() : identify_mmc(); }
};

inline CardState state_of(uint32_t status) { return CardState((status >> status::kStateShift) & 0xF); }

} // namespace cardtest
