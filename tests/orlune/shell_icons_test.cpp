// Drive letters, icons, labels and friendly names through the whole stack: the
// mount manager gives the card's volume a letter and tells the child; the
// driver checks the letter against the mount manager's table and writes the
// shell's keys, which go again with the card.
#include <ntsim/mount_manager.h>
#include <ntsim/registry.h>
#include <orlune/pnp/pnp_pdo.h>
#include <support/user_caller.h>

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

// Without RT mode an eject leaves the child: the card-initialisation thread
// refreshes its drive keys, and the label goes with the ejected card.
TEST_F(PqShell, EjectWithoutRtModeRefreshesTheLabel)
{
    plug(hwsim::pq::kPq20);
    reader->insert_sd(make_card("sdhc"));
    run([&] {
        ntsim_test::StandInDisk* d = start_mounted({{u"uExtRtMode", 0}});
        ASSERT_NE(d, nullptr);
        const char letter = char(ntsim::mountmgr::letter_of(d->device()));
        ASSERT_NE(letter, 0);
        ASSERT_TRUE(wait_for([&] { return label(letter).has_value(); }));
        std::vector<UCHAR> none;
        EXPECT_EQ(d->execute({SCSIOP_START_STOP_UNIT, 0, 0, 0, 0x02, 0}, SRB_FLAGS_NO_DATA_TRANSFER, &none, 0).status,
                  STATUS_SUCCESS);
        EXPECT_TRUE(wait_for([&] { return !label(letter).has_value(); })) << "the label stayed after the eject";
        EXPECT_EQ(children().size(), 1u);
        stop_disk();
    });
}

// Mount notices sent by anyone who opens the volume (the request itself is
// never served; only its notice counts): the name must lie within the input,
// the caller must be an administrator (the mount manager's own requests come
// from kernel mode) and the letter must be this card's. No refused notice
// touches the shell's keys; an administrator's deletion of the card's own
// letter takes its keys away.
TEST_F(PqShell, MountNoticesAreCheckedBeforeTheKeysChange)
{
    plug(hwsim::pq::kPq20);
    reader->insert_sd(make_card("sdhc"));
    run([&] {
        ntsim_test::StandInDisk* d = start_mounted({{u"uExtRtMode", 1}});
        ASSERT_NE(d, nullptr);
        const char letter = char(ntsim::mountmgr::letter_of(d->device()));
        ASSERT_NE(letter, 0);
        const char other = letter == 'Q' ? 'R' : 'Q';
        struct Notice {
            const char* what;
            bool administrator;
            ULONG code;
            char letter;
            USHORT excess; // bytes NameLength claims beyond the name given
            bool keys_go;
        };
        const Notice notices[] = {
            {"name longer than the input", true, IOCTL_MOUNTDEV_LINK_DELETED, letter, 64, false},
            {"not an administrator", false, IOCTL_MOUNTDEV_LINK_CREATED, other, 0, false},
            {"not an administrator deleting", false, IOCTL_MOUNTDEV_LINK_DELETED, letter, 0, false},
            {"another volume's letter", true, IOCTL_MOUNTDEV_LINK_CREATED, other, 0, false},
            {"deleting another letter", true, IOCTL_MOUNTDEV_LINK_DELETED, other, 0, false},
            {"the card's own letter", true, IOCTL_MOUNTDEV_LINK_DELETED, letter, 0, true},
        };
        const std::u16string volume = u"\\DosDevices\\" + std::u16string(1, char16_t(letter)) + u":";
        for (const Notice& n : notices) {
            ntsim_test::UserCaller app({.administrator = n.administrator});
            ASSERT_EQ(app.open(volume), STATUS_SUCCESS) << n.what;
            const std::u16string name = u"\\DosDevices\\" + std::u16string(1, char16_t(n.letter)) + u":";
            std::vector<UCHAR> bytes(sizeof(USHORT) + name.size() * 2);
            const USHORT length = USHORT(name.size() * 2 + n.excess);
            std::memcpy(bytes.data(), &length, sizeof length);
            std::memcpy(bytes.data() + sizeof length, name.data(), name.size() * 2);
            ntsim_test::UserBuffer in(bytes.size()), out(0);
            in.fill(bytes);
            EXPECT_EQ(app.ioctl(n.code, in, out), STATUS_NOT_SUPPORTED) << n.what;
            EXPECT_FALSE(label(other).has_value()) << n.what;
            EXPECT_EQ(label(letter).has_value(), !n.keys_go) << n.what;
        }
        stop_disk();
    });
}

// Drive-icon keys that name this driver's icon library, left from an earlier
// run, go at start; the shell's other drive icons stay.
TEST_F(PqShell, StaleIconKeysGoAtStart)
{
    plug(hwsim::pq::kPq20);
    run([&] {
        ASSERT_TRUE(ntsim::registry::load_fixture("[" + kIcons + "P\\DefaultIcon]\n@=sz:OvPciIco.icl,2\n[" + kIcons +
                                                  "P\\DefaultLabel]\n@=sz:SD Card\n[" + kIcons +
                                                  "W\\DefaultIcon]\n@=sz:shell32.dll,8\n"));
        ASSERT_EQ(load_and_start(), ntsim::pnp::DeviceState::Started);
        EXPECT_FALSE(icon('P').has_value());
        EXPECT_FALSE(label('P').has_value());
        EXPECT_EQ(icon('W'), std::u16string(u"shell32.dll,8"));
        finish();
    });
}

// The card's child carries its disk text as the friendly name in its
// instance key.
TEST_F(PqShell, ChildGetsItsFriendlyName)
{
    plug(hwsim::pq::kPq20);
    reader->insert_sd(make_card("sdhc"));
    run([&] {
        ASSERT_NE(start_mounted({{u"uExtRtMode", 1}, {u"uExtSetFriendlyName", 1}}), nullptr);
        const pdo_pdx* child = pdo_of(children()[0]);
        auto narrow = [](const UNICODE_STRING& u) { return std::string(u.Buffer, u.Buffer + u.Length / 2); };
        const std::string key = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" +
                                narrow(child->DeviceIdCopy) + "\\" + narrow(child->InstanceIdCopy);
        EXPECT_EQ(ntsim::registry::read_string(key, "FriendlyName"), std::u16string(u"PciE SDHC-Card"));
        stop_disk();
    });
}

} // namespace
