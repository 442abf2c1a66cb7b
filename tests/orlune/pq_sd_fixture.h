// A pq reader with an SD/MMC card model in its slot, Orlune started on it and
// the stand-in disk class driver above the child disk; helpers that compare
// what the disk reads and writes with the card's store.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <hwsim/cards/profile.h>
#include <hwsim/cards/sd_card.h>
#include <orlune/pnp/pnp_pdo.h>
#include <orlune/sd/sd_host.h>

#include "pq_reader_fixture.h"
#include "support/disk_class_stand_in.h"

namespace pq_test {

class PqSdTest : public PqReaderTest {
protected:
    // A card of a built-in kind (nullptr when the kind is unknown).
    hwsim::cards::SdCard* make_card(const std::string& kind)
    {
        hwsim::cards::CardProfile profile;
        if (!hwsim::cards::builtin_profile(kind, &profile))
            return nullptr;
        cards.push_back(std::make_unique<hwsim::cards::SdCard>(machine.scheduler(), profile));
        return cards.back().get();
    }
    // Loads the disk class stand-in and the driver with every LUN reported at
    // once (uExtRtMode 0) unless the settings say otherwise; the disk above
    // the child, or nullptr.
    ntsim_test::StandInDisk* start_disk(std::vector<Setting> settings = {})
    {
        bool rt = false;
        for (const Setting& s : settings)
            rt |= s.name == u"uExtRtMode";
        if (!rt)
            settings.push_back({u"uExtRtMode", 0});
        disk_driver = ntsim_test::DiskClass::load(u"OVPSTOR\\GenDisk");
        if (load_and_start(settings) != ntsim::pnp::DeviceState::Started || children().empty())
            return nullptr;
        ntsim_test::StandInDisk* disk = ntsim_test::DiskClass::above(children()[0]);
        // The new medium is reported once, as a class driver sees it first.
        if (disk)
            test_unit_ready(disk);
        return disk;
    }
    // Plugs `chip` with `card` in its SD slot, starts the disk with `settings`
    // and runs `body`(disk) in the simulation; stops the disk after.
    template <typename Body>
    void with_disk(hwsim::pq::Variant chip, hwsim::cards::SdCard* card, Body body, std::vector<Setting> settings = {})
    {
        plug(chip);
        reader->insert_sd(card);
        run([&] {
            ntsim_test::StandInDisk* disk = start_disk(settings);
            if (disk == nullptr)
                ADD_FAILURE() << "no disk";
            else
                body(disk);
            stop_disk();
        });
    }
    static ntsim_test::SrbResult test_unit_ready(ntsim_test::StandInDisk* disk)
    {
        std::vector<UCHAR> none;
        return disk->execute({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, &none, 0);
    }
    void stop_disk()
    {
        finish();
        ntsim_test::DiskClass::unload(disk_driver);
        disk_driver = nullptr;
    }
    // The card's bytes of `blocks` sectors at `lba`.
    static std::vector<UCHAR> stored(hwsim::cards::SdCard* card, ULONG lba, ULONG blocks)
    {
        std::vector<UCHAR> v(size_t(blocks) * 512);
        card->media().read(uint64_t(lba) * 512, v.data(), v.size());
        return v;
    }
    // A pattern that differs in every block and byte.
    static std::vector<UCHAR> pattern(ULONG blocks, unsigned seed)
    {
        std::vector<UCHAR> v(size_t(blocks) * 512);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = UCHAR((i * 31 + i / 512 * 7 + seed) ^ (i >> 9));
        return v;
    }
    // A write and a read of `blocks` blocks at `lba`.
    struct Run {
        ULONG lba;
        USHORT blocks;
    };
    // Writes every run with a pattern of its own and reads it back: what the
    // card holds (`stored`(lba, blocks)) and what the disk reads are exactly
    // what was written. A run longer than the adapter takes goes down as the
    // disk class splits it: one SRB per piece, each with its data buffer at its
    // place inside the request's one MDL (and buffers not always on a page).
    template <typename Stored>
    static void expect_round_trips(ntsim_test::StandInDisk* disk, const std::vector<Run>& runs, Stored stored)
    {
        const ULONG piece = disk->max_transfer() / 512;
        unsigned seed = 1;
        for (const Run& r : runs) {
            SCOPED_TRACE(r.lba);
            const ULONG pieces = (r.blocks + piece - 1) / piece;
            const std::vector<UCHAR> data = pattern(r.blocks, seed++);
            const ntsim_test::SrbResult w = disk->write(r.lba, data, 512);
            EXPECT_EQ(w.status, STATUS_SUCCESS);
            EXPECT_EQ(w.pieces, pieces);
            EXPECT_EQ(stored(r.lba, r.blocks), data);
            std::vector<UCHAR> back;
            const ntsim_test::SrbResult rd = disk->read(r.lba, r.blocks, 512, &back);
            EXPECT_EQ(rd.status, STATUS_SUCCESS);
            EXPECT_EQ(rd.pieces, pieces);
            EXPECT_EQ(back, data);
        }
    }
    // Commands the card saw, in order.
    std::vector<uint32_t> commands_seen()
    {
        std::vector<uint32_t> out;
        for (const auto& e : reader->journal().entries())
            if (e.access == hwsim::pq::Access::sd_command)
                out.push_back(e.addr);
        return out;
    }

    std::vector<std::unique_ptr<hwsim::cards::SdCard>> cards;
    PDRIVER_OBJECT disk_driver = nullptr;
};

} // namespace pq_test
