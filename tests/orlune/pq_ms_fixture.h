// A pq reader with Memory Stick (and SD) card models in its slots, Orlune
// started on it and the stand-in disk class driver above the child disk; the
// vendor format and its REQUEST SENSE polling; the power waits.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <hwsim/cards/ms_card.h>
#include <hwsim/cards/ms_legacy_card.h>
#include <orlune/ms/ms_host.h>

#include "pq_power_fixture.h"

namespace pq_test {

class PqMsTest : public PqPowerTest {
protected:
    // A Memory Stick of a built-in kind ("ms-pro", "ms-pro-hg", "ms-xc"), or nullptr.
    hwsim::cards::MsCard* make_ms(const std::string& kind)
    {
        hwsim::cards::MsProfile profile;
        if (!hwsim::cards::builtin_ms_profile(kind, &profile))
            return nullptr;
        return make_ms(profile);
    }
    hwsim::cards::MsCard* make_ms(const hwsim::cards::MsProfile& profile)
    {
        sticks.push_back(std::make_unique<hwsim::cards::MsCard>(profile, machine.scheduler()));
        return sticks.back().get();
    }
    // Plugs `chip` with a stick of a built-in kind in its slot, starts the
    // disk and runs `body`(stick, disk) in the simulation; stops the disk after.
    template <typename Body>
    void with_stick(hwsim::pq::Variant chip, const std::string& kind, Body body, std::vector<Setting> settings = {})
    {
        plug(chip);
        hwsim::cards::MsCard* card = make_ms(kind);
        ASSERT_NE(card, nullptr);
        reader->insert_ms(card);
        run([&] {
            ntsim_test::StandInDisk* disk = start_disk(settings);
            if (disk == nullptr)
                ADD_FAILURE() << "no disk";
            else
                body(card, disk);
            stop_disk();
        });
    }
    // A legacy Memory Stick of a built-in or given profile.
    hwsim::cards::MsLegacyCard* make_legacy(const hwsim::cards::MsLegacyProfile& profile)
    {
        legacy_sticks.push_back(std::make_unique<hwsim::cards::MsLegacyCard>(profile, machine.scheduler()));
        return legacy_sticks.back().get();
    }
    static std::vector<UCHAR> stored(hwsim::cards::MsCard* card, ULONG lba, ULONG blocks)
    {
        std::vector<UCHAR> v(size_t(blocks) * 512);
        card->media().read(uint64_t(lba) * 512, v.data(), v.size());
        return v;
    }
    using PqSdTest::stored;
    // TPC codes the engine started since the journal held `from` entries, in order.
    std::vector<uint32_t> tpcs_seen(size_t from = 0)
    {
        std::vector<uint32_t> out;
        const auto entries = reader->journal().entries();
        for (size_t i = std::max(from, entries.first()); i < entries.size(); ++i)
            if (entries[i].access == hwsim::pq::Access::ms_tpc)
                out.push_back(entries[i].addr);
        return out;
    }
    size_t journal_mark() { return reader->journal().entries().size(); }
    // The vendor format command (quick or full) and REQUEST SENSE.
    static std::vector<UCHAR> format_cdb(bool full)
    {
        return {0xFA, 0, 0xA0, 'M', 'S', 'F', 'M', 'T', UCHAR(full ? 1 : 0), 0, 0, 0};
    }
    static ntsim_test::SrbResult start_format(ntsim_test::StandInDisk* disk, bool full)
    {
        std::vector<UCHAR> none;
        return disk->execute(format_cdb(full), SRB_FLAGS_NO_DATA_TRANSFER, &none, 0);
    }
    static std::vector<UCHAR> request_sense(ntsim_test::StandInDisk* disk)
    {
        std::vector<UCHAR> sense(18);
        disk->execute({SCSIOP_REQUEST_SENSE, 0, 0, 0, 18, 0}, SRB_FLAGS_DATA_IN, &sense, 18);
        return sense;
    }
    static bool format_in_progress(const std::vector<UCHAR>& sense) { return sense[0] == 0x70 && sense[2] == 0x02; }
    // Polls REQUEST SENSE (200 ms apart) while the format runs, handing each
    // in-progress sense to `running`; the sense that ended it.
    static std::vector<UCHAR> poll_format(ntsim_test::StandInDisk* disk,
                                          const std::function<void(const std::vector<UCHAR>&)>& running = {})
    {
        for (int round = 0; round < 500; ++round) {
            const std::vector<UCHAR> s = request_sense(disk);
            if (!format_in_progress(s))
                return s;
            if (running)
                running(s);
            wait_ms(200);
        }
        ADD_FAILURE() << "the format never ended";
        return std::vector<UCHAR>(18);
    }

    std::vector<std::unique_ptr<hwsim::cards::MsCard>> sticks;
    std::vector<std::unique_ptr<hwsim::cards::MsLegacyCard>> legacy_sticks;
};

} // namespace pq_test
