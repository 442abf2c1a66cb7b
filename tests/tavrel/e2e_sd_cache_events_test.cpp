// The A2 card's write cache around the orderly events: writes acknowledged to the callers
// while the cache is on are on the card's media (not only in its cache), and an
// open-ended write is ended, after SYNCHRONIZE CACHE, an eject, a stop, a removal, a
// surprise removal with the card still in the slot, system sleep and shutdown.
#include <functional>
#include <string>

#include <ntsim/io_host.h>
#include <ntsim/pnp_manager.h>
#include <ntsim/power_host.h>

#include "e2e_sd_fixture.h"

namespace {

using hwsim::kc::ChipId;

struct cache_event {
    const char* name;
    std::function<void(e2e_sd::SdReaderTest&, PDEVICE_OBJECT pdo)> happen;
};

class E2eSdCacheEvents : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<cache_event> {};

const cache_event cache_events[] = {
    {"Eject", [](e2e_sd::SdReaderTest&, PDEVICE_OBJECT) {}}, // START STOP UNIT below
    {"SynchronizeCache", [](e2e_sd::SdReaderTest&, PDEVICE_OBJECT) {}}, // below
    {"Stop", [](e2e_sd::SdReaderTest&, PDEVICE_OBJECT pdo) { EXPECT_EQ(ntsim::pnp::stop(pdo), STATUS_SUCCESS); }},
    {"Removal", [](e2e_sd::SdReaderTest&, PDEVICE_OBJECT pdo) { EXPECT_EQ(ntsim::pnp::remove(pdo), STATUS_SUCCESS); }},
    {"SurpriseRemoval", [](e2e_sd::SdReaderTest&, PDEVICE_OBJECT pdo) { ntsim::pnp::surprise_remove(pdo); }},
    {"Sleep",
     [](e2e_sd::SdReaderTest&, PDEVICE_OBJECT) {
         EXPECT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
     }},
    {"Shutdown", [](e2e_sd::SdReaderTest&, PDEVICE_OBJECT) { ntsim::io::send_shutdown(); }},
};

void PrintTo(const cache_event& c, std::ostream* os) { *os << c.name; }

TEST_P(E2eSdCacheEvents, AcknowledgedWritesReachTheMedia)
{
    const cache_event& e = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc32;
    setup.card = "a2-sdr104";
    setup.parameters = "\"SdCmdQueueRandEnable\"=dword:00000001\n"
                       "\"SdCmdQueueCacheEnable\"=dword:00000001\n";
    run_sd(setup, [&] {
        ASSERT_EQ(sd()->cache_on, 1);
        const std::vector<UCHAR> data = pattern(32 * reader_test::BLOCK, 5);
        ASSERT_EQ(write(0x2000, data).srb_status, SRB_STATUS_SUCCESS);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            ASSERT_GT(card().cached_blocks(), 0u) << "the write waits in the card's cache";
        }
        const std::string name = e.name;
        if (name == "Eject") {
            ASSERT_EQ(disk()->execute({0x1B, 0, 0, 0, 0x02, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0).srb_status,
                      SRB_STATUS_SUCCESS);
        }
        if (name == "SynchronizeCache") {
            ASSERT_EQ(disk()->execute({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, nullptr, 0).srb_status,
                      SRB_STATUS_SUCCESS);
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            EXPECT_EQ(card().state(), hwsim::cards::CardState::Tran) << "the open-ended write was ended";
        }
        e.happen(*this, pdo());
        ntsim::pnp::wait_idle();
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        EXPECT_EQ(card().cached_blocks(), 0u);
        EXPECT_EQ(card_bytes(0x2000, ULONG(data.size())), data);
    });
}

INSTANTIATE_TEST_SUITE_P(Events, E2eSdCacheEvents, ::testing::ValuesIn(cache_events),
                         [](const ::testing::TestParamInfo<cache_event>& info) { return std::string(info.param.name); });

} // namespace
