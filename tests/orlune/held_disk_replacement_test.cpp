// A disk per card whose old disk a user's tool still holds open when the driver replaces
// it: after a fast start-up (the card that stayed in counts as new), or when another card
// goes in while the old card's disk is still on its way out. The PnP manager removes the
// old disk only once the handle is closed, so a relations query that comes meanwhile
// finds the child still leaving; once it is gone the card must still get its new disk.
#include <ntsim/pnp_manager.h>
#include <support/user_caller.h>

#include "pq_power_fixture.h"

namespace {

enum class Replacement { fast_startup, other_card };

struct HeldCase {
    const char* name;
    Replacement replacement;
};

class PqHeldDiskReplacement : public pq_test::PqPowerTest, public ::testing::WithParamInterface<HeldCase> {};

const HeldCase kCases[] = {
    {"fast_startup", Replacement::fast_startup},
    {"other_card", Replacement::other_card},
};

TEST_P(PqHeldDiskReplacement, NewDiskOnceTheOldIsClosed)
{
    plug(hwsim::pq::kPq20);
    hwsim::cards::SdCard* card = make_card("sdhc");
    hwsim::cards::SdCard* other = make_card("sdxc");
    const std::vector<UCHAR> data = pattern(8, 33);
    other->media().write(8 * 512, data.data(), data.size());
    card->media().write(8 * 512, data.data(), data.size());
    reader->insert_sd(card);
    run([&] {
        ASSERT_NE(start_disk({{u"uExtRtMode", 1}}), nullptr);
        const ULONG first_disk = disk()->number();
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);

        if (GetParam().replacement == Replacement::fast_startup) {
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemHibernate, PowerActionShutdownOff), STATUS_SUCCESS);
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
            ASSERT_TRUE(wait_d0());
        } else {
            reader->remove_sd();
            wait_ms(1000);
            reader->insert_sd(other);
            ASSERT_TRUE(wait_for([&] { return (pdx()->media_card.flags & MEDIA_CARD_PRESENT) != 0; }));
        }
        ntsim::pnp::wait_idle();
        wait_ms(2000); // the old disk stays while its handle is open
        app.close();
        ntsim::pnp::wait_idle();

        if (wait_for([&] { return disk() != nullptr && disk()->number() != first_disk; }, 10000)) {
            std::vector<UCHAR> back;
            EXPECT_EQ(test_unit_ready(disk()).status, STATUS_SUCCESS);
            EXPECT_EQ(disk()->read(8, 8, 512, &back).status, STATUS_SUCCESS);
            EXPECT_EQ(back, data);
        } else {
            ADD_FAILURE() << "no new disk for the card once the old one was closed";
        }
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, PqHeldDiskReplacement, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
