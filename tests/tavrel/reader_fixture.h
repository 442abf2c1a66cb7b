// A started reader on the simulated machine: a kc31 or kc31a with Tavrel loaded and
// started by the PnP manager, an SD card model in the slot (or not), and the stand-in
// disk class driver above the child disk. Requests go down as the disk class driver
// sends them (SRBs through the child); the card is inserted and removed as a user does.
//
//     class MyTest : public reader_test::ReaderTest {};
//     TEST_F(MyTest, ReadsBack)
//     {
//         run_reader({}, [&] {                        // kc31, an "sdhc" card, MAC 0
//             ASSERT_TRUE(wait_ready());
//             std::vector<UCHAR> data(4096, 0x5A);
//             EXPECT_EQ(write(8, data).srb_status, SRB_STATUS_SUCCESS);
//             EXPECT_EQ(card_bytes(8, 4096), data);
//         });
//     }
//
// The body runs inside the simulation as the test's PASSIVE_LEVEL thread. Afterwards
// every device is removed and both drivers are unloaded, whatever the body asserted, so
// the verifier's checks at the end of the run (pool, threads, interrupts, map registers,
// objects) see whether the driver gave everything back.
//
// A setup with `second_card` plugs a second reader of the same chip at 2:00.0, below a root
// port of its own, with a card model of that profile; the helpers that take `reader` reach
// it as reader 1 (reader 0 is the first).
//
// `MAC` is 0 unless the setup's parameters say otherwise, so the child disk is reported
// from the start whether a card is in the slot or not.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <hwsim/cards/profile.h>
#include <hwsim/cards/sd_card.h>
#include <hwsim/kc/kc_function.h>
#include <ntsim/pnp_manager.h>
#include <support/disk_class_stand_in.h>

#include "frame_fixture.h"
#include "tavrel/frame/kernel_helpers.h"

namespace reader_test {

using hwsim::kc::ChipId;

// A case name of a parameter table as a test name: letters and digits, the rest '_'.
inline std::string case_name(std::string name)
{
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

constexpr ULONG BLOCK = 512;

struct ReaderSetup {
    ChipId chip = ChipId::kc31;          // kc31 or kc31a
    std::string card = "sdhc";           // built-in profile of the card model
    std::optional<hwsim::cards::CardProfile> card_profile; // used instead of `card` when set
    bool card_inserted = true;           // in the slot when the reader starts
    hwsim::cards::SdBus* slot_card = nullptr; // a card of the test's own, used instead of the model
    // Registry lines added under the chip's parameter key, e.g. "\"MAC\"=dword:00000001\n".
    std::string parameters;
    // The disk's volume goes to the mount manager (drive letters in MountedDevices).
    bool mount_volumes = false;
    // Built-in profile of the card in a second reader; empty: one reader only.
    std::string second_card;
    // What the platform firmware sets up before the system starts (link power enables...).
    std::function<void(hwsim::Machine&)> firmware;
    // The test chip with the xD slot on (the chip's profile plus the slot).
    bool xd_slot = false;
    // Runs once the driver is loaded, before the reader starts (a test chip module).
    std::function<void()> driver_loaded;
};

class ReaderTest : public frame_test::ReaderFixture {
protected:
    // Plugs the reader, makes the card model, then inside the simulation: loads the
    // parameters, the disk class stand-in and Tavrel, starts the reader and finds the
    // disk above the child; runs `body`; takes everything down.
    void run_reader(const ReaderSetup& setup, const std::function<void()>& body)
    {
        setup_ = setup;
        plug(&setup_.chip, setup_.xd_slot);
        if (setup_.firmware)
            setup_.firmware(machine);
        hwsim::cards::CardProfile profile;
        if (setup_.card_profile)
            profile = *setup_.card_profile;
        else
            ASSERT_TRUE(hwsim::cards::builtin_profile(setup_.card, &profile)) << setup_.card;
        card_ = std::make_unique<hwsim::cards::SdCard>(machine.scheduler(), profile);
        if (!setup_.second_card.empty()) {
            hwsim::kc::plug_kc_reader(machine, hwsim::add_root_port(machine, 0x1D, 0, 2), 0, setup_.chip);
            ASSERT_TRUE(hwsim::cards::builtin_profile(setup_.second_card, &profile)) << setup_.second_card;
            second_card_ = std::make_unique<hwsim::cards::SdCard>(machine.scheduler(), profile);
        }
        run([&] {
            if (bring_up()) {
                body();
                expect_no_transfer_with_aspm();
            }
            take_down();
        });
    }

    // Where the driver must keep ASPM off while data moves, no transfer started while the
    // link could enter L0s or L1 (checked after every body).
    void expect_no_transfer_with_aspm()
    {
        for (int r = 0; r < (setup_.second_card.empty() ? 1 : 2); r++) {
            if (machine.function(uint8_t(1 + r), 0, 0) == nullptr)
                continue;
            std::lock_guard<std::recursive_mutex> guard(function(r).lock());
            EXPECT_EQ(chip(r).transfers_started_with_aspm(), 0u) << "reader " << r << " moved data with ASPM on";
        }
    }

    // --- the reader ---
    hwsim::kc::KcFunction& function(int reader = 0)
    {
        return static_cast<hwsim::kc::KcFunction&>(*machine.function(uint8_t(1 + reader), 0, 0));
    }
    hwsim::kc::Chip& chip(int reader = 0) { return function(reader).chip(); }
    // Runs `step` holding the first reader's I/O token, as every caller of the driver's card
    // and transport routines does: no polling pass and no queued request touches the card or
    // the one transfer state (MDL, scatter/gather list) meanwhile.
    void with_token(const std::function<void()>& step)
    {
        tav_lock_device(ext());
        step();
        tav_unlock_device(ext());
    }
    // The child disk of LUN 0 as the PnP manager knows it (nullptr while not reported).
    PDEVICE_OBJECT child(int reader = 0)
    {
        const std::vector<PDEVICE_OBJECT> children = ntsim::pnp::children(pdo(reader));
        return children.empty() ? nullptr : children.front();
    }
    // The disk class stand-in above the child (nullptr while there is none).
    ntsim_test::StandInDisk* disk(int reader = 0)
    {
        PDEVICE_OBJECT c = child(reader);
        return c == nullptr ? nullptr : ntsim_test::DiskClass::above(c);
    }

    // --- the card (the model made from the profile; or the setup's own card) ---
    hwsim::cards::SdCard& card(int reader = 0) { return reader == 0 ? *card_ : *second_card_; }
    void insert_card(int reader = 0)
    {
        std::lock_guard<std::recursive_mutex> guard(function(reader).lock());
        chip(reader).insert_sd(reader == 0 && setup_.slot_card != nullptr ? setup_.slot_card : &card(reader));
    }
    void remove_card(int reader = 0)
    {
        std::lock_guard<std::recursive_mutex> guard(function(reader).lock());
        chip(reader).remove_sd();
    }
    // A Memory Stick into the first reader's slot (nullptr: the slot emptied).
    void seat_ms(hwsim::cards::MsBus* stick)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        chip().insert_ms(stick);
    }
    // `length` bytes of the card's store from block `lba`.
    std::vector<UCHAR> card_bytes(ULONG lba, ULONG length, int reader = 0)
    {
        std::vector<UCHAR> bytes(length);
        std::lock_guard<std::recursive_mutex> guard(function(reader).lock());
        card(reader).media().read(ULONGLONG(lba) * BLOCK, bytes.data(), length);
        return bytes;
    }
    void fill_card(ULONG lba, const std::vector<UCHAR>& bytes, int reader = 0)
    {
        std::lock_guard<std::recursive_mutex> guard(function(reader).lock());
        card(reader).media().write(ULONGLONG(lba) * BLOCK, bytes.data(), bytes.size());
    }

    // --- requests through the child, as the disk class driver sends them ---
    ntsim_test::SrbResult test_unit_ready(int reader = 0)
    {
        return disk(reader)->execute({0x00, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0);
    }
    ntsim_test::SrbResult read(ULONG lba, USHORT blocks, std::vector<UCHAR>* data)
    {
        return disk()->read(lba, blocks, BLOCK, data);
    }
    ntsim_test::SrbResult write(ULONG lba, const std::vector<UCHAR>& data) { return disk()->write(lba, data, BLOCK); }
    // TEST UNIT READY every 100 ms of virtual time until the medium is ready.
    bool wait_ready(ULONG timeout_ms = 5000, int reader = 0)
    {
        for (ULONG waited = 0;; waited += 100) {
            if (disk(reader) != nullptr && test_unit_ready(reader).srb_status == SRB_STATUS_SUCCESS)
                return true;
            if (waited >= timeout_ms)
                return false;
            tav_delay_ms(100);
        }
    }

    // Virtual time in steps of 100 ms until `done` holds (at most `ms`).
    template <typename Pred>
    bool wait_for(Pred done, ULONG ms = 20000)
    {
        for (ULONG waited = 0; waited < ms; waited += 100) {
            if (done())
                return true;
            tav_delay_ms(100);
        }
        return done();
    }

    const ReaderSetup& setup() const { return setup_; }

    // Whether the system gives message interrupts where the reader's parameters ask for them.
    bool grant_messages = true;

private:
    bool bring_up()
    {
        set_parameters("\"MAC\"=dword:00000000\n" + setup_.parameters);
        disk_driver_ = ntsim_test::DiskClass::load(u"GenDisk", setup_.mount_volumes);
        if (setup_.card_inserted)
            for (int reader = 0; reader < readers(); reader++)
                insert_card(reader);
        if (ntsim::io::load_driver(DriverEntry, u"tavrel", &driver) != STATUS_SUCCESS) {
            ADD_FAILURE() << "DriverEntry failed";
            return false;
        }
        if (setup_.driver_loaded)
            setup_.driver_loaded();
        ntsim::pnp::bind_driver(hardware_id(), driver);
        ntsim::pnp::add_machine();
        if (ext() != nullptr)
            ntsim::pnp::allow_message_interrupts(grant_messages && ext()->CurrentPara->msiEnable != 0);
        for (int reader = 0; reader < readers(); reader++)
            EXPECT_EQ(ntsim::pnp::start(pdo(reader)), STATUS_SUCCESS) << "reader " << reader;
        ntsim::pnp::wait_idle();
        EXPECT_NE(ext(), nullptr) << "the reader has no function device";
        return ext() != nullptr && !::testing::Test::HasFatalFailure() && !::testing::Test::HasNonfatalFailure();
    }

    void take_down()
    {
        if (driver != nullptr)
            finish();
        if (disk_driver_ != nullptr)
            ntsim_test::DiskClass::unload(disk_driver_);
        disk_driver_ = nullptr;
        for (int reader = 0; reader < readers(); reader++)
            remove_card(reader);
    }

    int readers() const { return setup_.second_card.empty() ? 1 : 2; }

    ReaderSetup setup_;
    std::unique_ptr<hwsim::cards::SdCard> card_;
    std::unique_ptr<hwsim::cards::SdCard> second_card_;
    PDRIVER_OBJECT disk_driver_ = nullptr;
};

} // namespace reader_test
