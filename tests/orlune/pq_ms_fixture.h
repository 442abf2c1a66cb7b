// A pq reader with Memory Stick (and SD) card models in its slots, Orlune
// started on it and the stand-in disk class driver above the child disk.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <hwsim/cards/ms_card.h>
#include <hwsim/cards/ms_legacy_card.h>
#include <orlune/ms_host.h>

#include "pq_sd_fixture.h"

namespace pq_test {

class PqMsTest : public PqSdTest {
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
    // TPC codes the engine started, in order.
    std::vector<uint32_t> tpcs_seen()
    {
        std::vector<uint32_t> out;
        for (const auto& e : reader->journal().entries())
            if (e.access == hwsim::pq::Access::ms_tpc)
                out.push_back(e.addr);
        return out;
    }
    static void wait_ms(LONGLONG ms)
    {
        LARGE_INTEGER t;
        t.QuadPart = -ms * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }

    std::vector<std::unique_ptr<hwsim::cards::MsCard>> sticks;
    std::vector<std::unique_ptr<hwsim::cards::MsLegacyCard>> legacy_sticks;
};

} // namespace pq_test
