// The rules a resume follows for a card that stayed in the slot, through the
// whole stack: a disk ejected or safely removed before the sleep, and a fast
// start-up (the hybrid shutdown into hibernation), each with the settings that
// decide whether the card comes back as a new disk, stays away, or keeps its
// disk without re-enumeration.
#include <ntsim/pnp_manager.h>

#include "pq_power_fixture.h"

namespace {

// What is done to the disk before the sleep. With nothing, the disk is still in use when the
// system goes down.
enum class Before { nothing, eject, safe_removal };
// What the test demands after the wake: same_disk is the very child device object from before,
// new_disk is a disk with another number, and no_disk is either no disk at all or one that fails
// commands.
enum class After { same_disk, new_disk, no_disk };

struct ResumeRule {
    const char* name;
    Before before;
    POWER_ACTION action; // PowerActionShutdownOff into S4: the fast start-up
    // Only what differs from the defaults; the test body adds uExtRtMode = 1 to every row.
    std::vector<pq_test::Setting> settings;
    After after;
};

class PqResumeRules : public pq_test::PqPowerTest, public ::testing::WithParamInterface<ResumeRule> {};

// Rows pair up around one setting. An ejected card stays away unless uExtResumeReGenDiskForEject
// is 1, and switching the card-change check off does not bring it back either. Fast start-up works
// the other way round: a new disk by default, the old one kept when its setting is 0.
const ResumeRule kRules[] = {
    {"eject_regenerated", Before::eject, PowerActionSleep, {{u"uExtResumeReGenDiskForEject", 1}}, After::new_disk},
    {"eject_kept_away", Before::eject, PowerActionSleep, {}, After::no_disk},
    {"eject_no_identity_check", Before::eject, PowerActionSleep, {{u"uExtResumeChkCardChange", 0}}, After::no_disk},
    {"safe_removal_regenerated", Before::safe_removal, PowerActionSleep, {{u"uExtResumeReGenDiskForSafeRmv", 1}},
     After::new_disk},
    {"safe_removal_kept_away", Before::safe_removal, PowerActionSleep, {}, After::no_disk},
    {"fast_startup", Before::nothing, PowerActionShutdownOff, {}, After::new_disk},
    {"fast_startup_kept", Before::nothing, PowerActionShutdownOff, {{u"uExtResumeReGenDiskForFastStartup", 0}},
     After::same_disk},
    {"hibernation", Before::nothing, PowerActionSleep, {}, After::same_disk},
};

TEST_P(PqResumeRules, CardThatStayedIn)
{
    const ResumeRule& rule = GetParam();
    plug(hwsim::pq::kPq20);
    hwsim::cards::SdCard* card = make_card("sdhc");
    const std::vector<UCHAR> data = pattern(8, 21);
    // Put straight into the card's store, not through the driver: byte offset 8 * 512 = 4096 is
    // sector 8, which the read(8, 8, 512) calls below fetch after the wake.
    card->media().write(8 * 512, data.data(), data.size());
    reader->insert_sd(card);
    run([&] {
        std::vector<pq_test::Setting> settings = rule.settings;
        settings.push_back({u"uExtRtMode", 1});
        ASSERT_NE(start_disk(settings), nullptr);
        // Child and disk number are noted now, because an eject or removal may take the disk away
        // before they could be compared.
        const PDEVICE_OBJECT child = children()[0];
        const ULONG first_disk = disk()->number();
        if (rule.before == Before::eject) {
            std::vector<UCHAR> none;
            // Byte 4 of START STOP UNIT is 0x02: LoEj set with Start clear, which means eject.
            ASSERT_EQ(disk()->execute({SCSIOP_START_STOP_UNIT, 0, 0, 0, 0x02, 0}, SRB_FLAGS_NO_DATA_TRANSFER, &none, 0)
                          .status,
                      STATUS_SUCCESS);
        } else if (rule.before == Before::safe_removal) {
            ASSERT_EQ(ntsim::pnp::remove(child), STATUS_SUCCESS);
        }
        // Lets the removal settle, so that disk_before does not catch a disk that is still on its
        // way out.
        ntsim::pnp::wait_idle();
        const bool disk_before = disk() != nullptr;

        // Every rule sleeps to S4; the action alone tells a fast start-up from a plain
        // hibernation.
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemHibernate, rule.action), STATUS_SUCCESS);
        EXPECT_EQ(pdx()->FastStartupShutdown, rule.action == PowerActionShutdownOff ? 1 : 0);
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_d0());
        ntsim::pnp::wait_idle();
        EXPECT_EQ(pdx()->FastStartupShutdown, 0) << "read once by the resume";

        std::vector<UCHAR> back;
        switch (rule.after) {
        case After::same_disk:
            ASSERT_EQ(children().size(), 1u);
            EXPECT_EQ(children()[0], child) << "kept without re-enumeration";
            ASSERT_NE(disk(), nullptr);
            EXPECT_EQ(disk()->read(8, 8, 512, &back).status, STATUS_SUCCESS);
            EXPECT_EQ(back, data);
            break;
        case After::new_disk:
            // The old disk reported gone once, a fresh disk for the card.
            ASSERT_TRUE(wait_for([&] { return disk() != nullptr && disk()->number() != first_disk; }))
                << "a new disk";
            // The request to drop the old disk must be used up by now, not left set for a later
            // resume.
            EXPECT_EQ(pdx()->ResumeForceRemoveOldDisk, 0);
            test_unit_ready(disk());
            EXPECT_EQ(disk()->read(8, 8, 512, &back).status, STATUS_SUCCESS);
            EXPECT_EQ(back, data);
            break;
        case After::no_disk:
            EXPECT_FALSE(disk_before) << "the disk went at the eject or removal";
            // A disk object may still be there after the wake; it passes only if both the
            // readiness test and the read fail.
            if (disk() != nullptr) {
                EXPECT_NE(test_unit_ready(disk()).status, STATUS_SUCCESS) << "the card stays away";
                EXPECT_NE(disk()->read(8, 8, 512, &back).status, STATUS_SUCCESS);
            }
            break;
        }
        stop_disk();
    });
}

// The row names become test name suffixes, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, PqResumeRules, ::testing::ValuesIn(kRules),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
