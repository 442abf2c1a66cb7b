// A kc31 or kc31a reader brought up with the chip module's tables and an SD/MMC card
// model in its slot, for the SD protocol's tests at the core: the card is reset through
// the "sd" class as the core's card reset does, and sectors are read with the protocol's
// own single-block command (no DMA here; the full road is in the e2e_sd_ tests).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <hwsim/cards/profile.h>
#include <hwsim/cards/sd_card.h>

#include "kc31_fixture.h"
#include "tavrel/core/cards/sd_modes.h"
#include "tavrel/core/cards/sd_protocol.h"

namespace sd_test {

using hwsim::cards::CardProfile;

inline CardProfile builtin(const std::string& name)
{
    CardProfile p;
    EXPECT_TRUE(hwsim::cards::builtin_profile(name, &p)) << name;
    return p;
}

class SdTest : public kc31_test::Kc31Test {
protected:
    explicit SdTest(size_t chip = kc31_test::KC31) : Kc31Test(chip) {}

    // The card model (call before run_card).
    void use_card(const CardProfile& profile)
    {
        model = std::make_unique<hwsim::cards::SdCard>(kernel.scheduler(), profile);
    }

    // Brings the core up with the card seated, runs `body`, takes the card out and the core
    // down.
    void run_card(const std::function<void()>& body, const std::function<void(Device_Parameters&)>& tune = {})
    {
        insert_sd(model.get());
        run_chip(
            [&] {
                body();
                remove_sd();
            },
            tune);
    }

    card* sd_record() { return cm_get_card(c()->cm, CARD_CLASS_SD); }
    sd_card* sd() { return sd_block(sd_record()); }
    int reset_card() { return sd_card_reset(sd_record()); }

    // One sector through the protocol's single-block read (CMD17 into the ping-pong
    // buffer); empty when the read failed.
    std::vector<UCHAR> read_sector(ULONGLONG lba)
    {
        std::vector<UCHAR> data(512);
        const UCHAR width = sd_data_width_code(sd()->sd_type);
        if (sd_read_data(sd_record(), 17, sd_address_arg(sd(), lba), 0, 512, width, SD_MODE_READ, data.data(),
                         SD_CMD_TIMEOUT_MS) != 0)
            data.clear();
        return data;
    }
    std::vector<UCHAR> card_bytes(ULONGLONG lba, size_t length)
    {
        std::vector<UCHAR> bytes(length);
        std::lock_guard<std::recursive_mutex> guard(fn->lock());
        model->media().read(lba * 512, bytes.data(), length);
        return bytes;
    }
    void fill_card(ULONGLONG lba, const std::vector<UCHAR>& bytes)
    {
        std::lock_guard<std::recursive_mutex> guard(fn->lock());
        model->media().write(lba * 512, bytes.data(), bytes.size());
    }

    std::unique_ptr<hwsim::cards::SdCard> model;
};

} // namespace sd_test
