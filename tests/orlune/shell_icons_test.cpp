// Drive letters, icons, labels and friendly names through the whole stack: the
// mount manager gives the card's volume a letter and tells the child; the
// driver checks the letter against the mount manager's table and writes the
// shell's keys, which go again with the card.
#include <ntsim/mount_manager.h>
#include <ntsim/registry.h>

#include "pq_power_fixture.h"

namespace {

const std::string kIcons = "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\DriveIcons\\";

class PqShell : public pq_test::PqPowerTest {
protected:
    std::optional<std::u16string> label(char l) { return ntsim::registry::read_string(kIcons + l + "\\DefaultLabel", ""); }
    std::optional<std::u16string> icon(char l) { return ntsim::registry::read_string(kIcons + l + "\\DefaultIcon", ""); }
    // Explorer's key exists on every system; DriveIcons is created when needed.
    ntsim_test::StandInDisk* start_mounted(std::vector<pq_test::Setting> settings)
    {
        EXPECT_TRUE(ntsim::registry::load_fixture("[" + kIcons.substr(0, kIcons.size() - 12) + "]\n"));
        disk_driver = ntsim_test::DiskClass::load(u"OVPSTOR\\GenDisk", true);
        if (load_and_start(settings) != ntsim::pnp::DeviceState::Started || children().empty())
            return nullptr;
        return disk();
    }
};

TEST_F(PqShell, LetterIconAndLabelFollowTheCard)
{
    plug(hwsim::pq::kPq20);
    hwsim::cards::SdCard* card = make_card("sdhc");
    reader->insert_sd(card);
    run([&] {
        ntsim_test::StandInDisk* d = start_mounted({{u"uExtRtMode", 1}});
        ASSERT_NE(d, nullptr);
        const char letter = char(ntsim::mountmgr::letter_of(d->device()));
        ASSERT_NE(letter, 0);
        EXPECT_EQ(pdx()->DriveLetter[0], WCHAR(letter));
        EXPECT_EQ(label(letter), std::u16string(u"SDHC Card"));
        EXPECT_FALSE(icon(letter).has_value()) << "no icon setting: the shell keeps its own";

        reader->remove_sd();
        ASSERT_TRUE(wait_for([&] { return children().empty(); }));
        EXPECT_FALSE(label(letter).has_value()) << "the label went with the card";
        stop_disk();
    });
}

} // namespace
