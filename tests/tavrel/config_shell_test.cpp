// The shell integration on a started reader: the drive letter of a child's volume found in
// MountedDevices by each kind of id, the icon and label tables, the friendly name written
// through the child's own instance key, the icon keys written and taken back, and the
// stale icons of the driver's library blanked.
#include <cstring>

#include <ntsim/power_host.h>
#include <ntsim/registry.h>

#include "drive_letter_lines.h"
#include "e2e_io_fixture.h"
#include "tavrel/config/drive_icon_choice.h"
#include "tavrel/config/drive_icons.h"
#include "tavrel/config/drive_letter.h"
#include "tavrel/config/friendly_name.h"
#include "tavrel/frame/dispatch.h"

namespace {

const std::string kMounted = "[\\Registry\\Machine\\System\\MountedDevices]\n";
const std::string kIcons = "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\DriveIcons\\";
const std::string kInstance = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCISTOR\\Disk&Ven_TAVRD&Prod_KC05LUN0&Rev_1.00\\0000";
// The removable-disk id of LUN 0 of reader 0: the disk's interface text.
const std::string kRemovable = "_??_PCISTOR#Disk&Ven_TAVRD&Prod_KC05LUN0&Rev_1.00#0000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
const UCHAR kGuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A MountedDevices line of wide text (without terminator), or of kGuid's GPT volume id.
std::string text_line(char letter, const std::string& text)
{
    return drive_letter_test::mounted_line(letter, drive_letter_test::wide_bytes(text));
}
std::string gpt_line(char letter) { return drive_letter_test::mounted_line(letter, drive_letter_test::gpt_volume_id(kGuid)); }

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class ConfigShell : public io_test::IoReaderTest {
protected:
    pdx* lun0() { return tav_pdx(child()); }
    // A GPT header whose first partition entry carries kGuid.
    void gpt_card()
    {
        std::vector<UCHAR> header(1024, 0);
        std::memcpy(header.data(), "EFI PART", 8);
        std::memcpy(header.data() + 512 + 16, kGuid, 16);
        store(1, header);
    }
    // The lookup, with the I/O token held as its callers hold it; 0 when it fails.
    WCHAR lookup()
    {
        WCHAR letter = 'Q';
        tav_lock_device(ext());
        const BOOLEAN found = tav_get_pdo_drive_ex(&letter, child());
        tav_unlock_device(ext());
        EXPECT_EQ(found != FALSE, letter != 'Q') << "the letter is written exactly when the lookup succeeds";
        return found ? letter : 0;
    }
    std::optional<std::u16string> icon(char letter) { return ntsim::registry::read_string(kIcons + letter + "\\DefaultIcon", ""); }
    std::optional<std::u16string> label(char letter) { return ntsim::registry::read_string(kIcons + letter + "\\DefaultLabel", ""); }
};

struct LetterCase {
    PCSTR name;
    std::string volumes;
    bool gpt_card;
    char letter; // 0: none
};

const LetterCase letter_cases[] = {
    {"removable_id", text_line('C', "_??_IDE#DiskSystem#1") + text_line('E', kRemovable), false, 'E'},
    {"removable_id_other_case", text_line('E', "_??_PCISTOR#disk&Ven_TAVRD&Prod_KC05LUN0&Rev_1.00#0000#x"), false, 0},
    {"removable_id_cut_short", text_line('E', kRemovable.substr(0, 30)), false, 0},
    {"two_letters_same_disk", text_line('E', kRemovable) + text_line('G', kRemovable), false, 0},
    {"disk_id", text_line('F', "{D15C-1D}#0000000000100000"), false, 'F'},
    {"removable_and_disk_id", text_line('C', kRemovable) + text_line('E', "{D15C-1D}#0000000000100000"), false, 0},
    {"disk_id_other_offset", text_line('F', "{D15C-1D}#0000000000200000"), false, 0},
    {"gpt_id", gpt_line('H'), true, 'H'},
    // A card that copies the GPT id of the system's volume: the system's C: and the card's
    // own letter both hold it, so neither is taken.
    {"gpt_id_copied_from_system", gpt_line('C') + gpt_line('F'), true, 0},
    {"no_volumes", "", true, 0},
};

class ConfigShellLetters : public ConfigShell, public ::testing::WithParamInterface<LetterCase> {};
INSTANTIATE_TEST_SUITE_P(Cases, ConfigShellLetters, ::testing::ValuesIn(letter_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ConfigShellLetters, FindsTheOneLetterOfTheChildsVolume)
{
    const LetterCase& c = GetParam();
    run_with_card([&] {
        if (c.gpt_card)
            gpt_card();
        ASSERT_TRUE(ntsim::registry::load_fixture(
            kMounted + c.volumes + "[" + kInstance + "\\Device Parameters\\Partmgr]\n\"DiskId\"=sz:{D15C-1D}\n"));
        RtlStringCbCopyW(lun0()->PartitionOffset, sizeof(lun0()->PartitionOffset), NT_TEXT("#0000000000100000"));
        EXPECT_EQ(lookup(), WCHAR(c.letter));
    });
}

// Before Vista the removable-disk id is "\??\STORAGE#RemovableMedia#" and the parent-id
// prefix the system stored in the child's instance key; the whole id is compared. A prefix
// that is missing, not a string or longer than the lookup's buffer finds nothing.
struct PreVistaCase {
    PCSTR name;
    std::string prefix_value; // the "ParentIdPrefix" line of the instance key; empty: none
    char letter;              // 0: none
};

const std::string kPreVistaVolume = "\\??\\STORAGE#RemovableMedia#7&1a2b3c4&0&RM#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";

const PreVistaCase pre_vista_cases[] = {
    {"stored_prefix", "\"ParentIdPrefix\"=sz:7&1a2b3c4&0\n", 'E'},
    {"other_prefix", "\"ParentIdPrefix\"=sz:7&1a2b3c5&0\n", 0},
    {"no_prefix", "", 0},
    {"prefix_not_a_string", "\"ParentIdPrefix\"=dword:7\n", 0},
    {"prefix_too_long", "\"ParentIdPrefix\"=sz:7&1a2b3c4&0" + std::string(200, 'x') + "\n", 0},
};

class ConfigShellPreVista : public ConfigShell, public ::testing::WithParamInterface<PreVistaCase> {};
INSTANTIATE_TEST_SUITE_P(Cases, ConfigShellPreVista, ::testing::ValuesIn(pre_vista_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ConfigShellPreVista, FindsTheLetterByTheStoredPrefix)
{
    const PreVistaCase& c = GetParam();
    run_with_card([&] {
        constexpr LONG windows_xp = 7;
        ext()->OsLevel = windows_xp;
        ASSERT_TRUE(ntsim::registry::load_fixture(kMounted + text_line('C', "\\??\\IDE#DiskSystem#1") +
                                                  text_line('E', kPreVistaVolume) + "[" + kInstance + "]\n" +
                                                  c.prefix_value));
        EXPECT_EQ(lookup(), WCHAR(c.letter));
    });
}

// A child that is not Working finds nothing.
TEST_F(ConfigShell, ChildNotStartedFindsNothing)
{
    run_with_card([&] {
        ASSERT_TRUE(ntsim::registry::load_fixture(kMounted + text_line('E', kRemovable)));
        lun0()->DeviceState = Stopped;
        EXPECT_EQ(lookup(), 0);
        lun0()->DeviceState = Working;
        EXPECT_EQ(lookup(), WCHAR('E'));
    });
}

struct ChoiceCase {
    UCHAR group, code;
    bool present;
    PCSTR icon;  // nullptr: no icon
    PCSTR label; // nullptr: no label
    PCSTR friendly; // nullptr: nothing written
};

const ChoiceCase choice_cases[] = {
    {4, 2, true, "%SystemRoot%\\sysWOW64\\TvCRIcon.dll,23", "SD Card", "SD Card"},
    {4, 2, false, "%SystemRoot%\\sysWOW64\\TvCRIcon.dll,24", "SD Card", "SD Card"},
    {1, 9, true, "%SystemRoot%\\sysWOW64\\TvCRIcon.dll,6", "MSPro", "MSPro Card"},
    {6, 9, true, "%SystemRoot%\\sysWOW64\\TvCRIcon.dll,33", "Memory Stick", "Memory Stick Card"},
    {6, 2, true, "", "SD", "SD Card"},
    {0, 2, true, nullptr, "SD Card", "SD Card"},
    {5, 4, true, "%SystemRoot%\\sysWOW64\\TvCRIcon.dll,48", "Other Card", "Other Card"},
    {5, 4, false, "%SystemRoot%\\sysWOW64\\TvCRIcon.dll,49", "Other Card", "Other Card"},
    {2, 7, true, "%SystemRoot%\\sysWOW64\\TvCRIcon.dll,19", "Combo Socket", "Combo Socket"},
    {2, 8, false, "%SystemRoot%\\sysWOW64\\TvCRIcon.dll,24", "MMC Card", "MMC Card"},
    {4, 0xFF, true, nullptr, nullptr, nullptr},
    {4, 6, true, nullptr, nullptr, nullptr},
    {3, 2, true, nullptr, nullptr, nullptr}, // the two-LUN group on a one-LUN reader
};

// The icon and label for each group, card type and presence, and the friendly name made
// from the label, in the child's own instance key.
TEST_F(ConfigShell, IconLabelAndFriendlyNameTable)
{
    run_with_card([&] {
        for (const ChoiceCase& c : choice_cases) {
            SCOPED_TRACE(testing::Message() << "group " << int(c.group) << " code " << int(c.code) << " present " << c.present);
            ext()->CurrentPara->iconGroup = c.group;
            lun0()->ShownCardType = c.code;
            lun0()->CardLogicalExist = c.present;
            WCHAR text[TAV_SHELL_TEXT_CHARS];
            EXPECT_EQ(tav_get_icon_path(lun0(), text) != FALSE, c.icon != nullptr);
            if (c.icon) {
                EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), wide(c.icon));
            }
            EXPECT_EQ(tav_get_label_path(lun0(), text) != FALSE, c.label != nullptr);
            if (c.label) {
                EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), wide(c.label));
            }
            ASSERT_TRUE(ntsim::registry::load_fixture("[" + kInstance + "]\n\"FriendlyName\"=sz:before\n"));
            tav_set_pdo_friendlyname(lun0());
            EXPECT_EQ(ntsim::registry::read_string(kInstance, "FriendlyName"), wide(c.friendly ? c.friendly : "before"));
        }
    });
}

// The friendly name goes only into the key the PnP manager made for the child: a child
// whose instance key is not the one its identifiers would name creates no key of theirs.
TEST_F(ConfigShell, FriendlyNameWrittenAtStartThroughTheOwnKey)
{
    run_with_card([&] {
        EXPECT_EQ(ntsim::registry::read_string(kInstance, "FriendlyName"), u"SD Card") << "written at the child's start";
        lun0()->LunNo = 2; // identifiers now name LUN 2; the child's own key stays the same
        ext()->CurrentPara->iconGroup = 6;
        tav_set_pdo_friendlyname(lun0());
        lun0()->LunNo = 0;
        EXPECT_EQ(ntsim::registry::read_string(kInstance, "FriendlyName"), u"SD Card");
        EXPECT_FALSE(ntsim::registry::key_exists(
            "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCISTOR\\Disk&Ven_TAVRD&Prod_KC05LUN2&Rev_1.00"));
    });
}

// Show writes both values of the letter found once; shutdown and removal take the keys back.
TEST_F(ConfigShell, ShownThenTakenBackAtShutdown)
{
    run_with_card([&] {
        ASSERT_TRUE(ntsim::registry::load_fixture(kMounted + text_line('E', kRemovable)));
        lun0()->ShownCardType = 2;
        lun0()->CardLogicalExist = 1;
        tav_lock_device(ext());
        EXPECT_TRUE(tav_show_icon_label(lun0()));
        tav_unlock_device(ext());
        EXPECT_EQ(lun0()->CardIconSettedSuccessfull, 1);
        EXPECT_EQ(icon('E'), u"%SystemRoot%\\sysWOW64\\TvCRIcon.dll,23");
        EXPECT_EQ(label('E'), u"SD Card");
        tav_forget_children_drive_icons(ext());
        EXPECT_FALSE(ntsim::registry::key_exists(kIcons + "E\\DefaultIcon"));
        EXPECT_FALSE(ntsim::registry::key_exists(kIcons + "E\\DefaultLabel"));
        EXPECT_TRUE(ntsim::registry::key_exists(kIcons + "E"));
        EXPECT_EQ(lun0()->DriveName[0], 0);
    });
}

// The first start blanks the icons of the driver's library on letters that are no
// reader's of the family, or are this driver's; the keys stay.
TEST_F(ConfigShell, FirstStartBlanksStaleIcons)
{
    const std::string stale = "[" + kIcons + "%c\\DefaultIcon]\n@=sz:%s\n[" + kIcons + "%c\\DefaultLabel]\n@=sz:old\n";
    auto keys = [&](char l, const char* icon_text) {
        char b[512];
        snprintf(b, sizeof b, stale.c_str(), l, icon_text, l);
        return std::string(b);
    };
    // Loaded with the reader's parameters, before its first start.
    const std::string fixture = (keys('H', "%SystemRoot%\\sysWOW64\\TvCRIcon.dll,23") +
                                              keys('J', "%SystemRoot%\\sysWOW64\\TvCRIcon.dll,9") +
                                              keys('K', "%SystemRoot%\\sysWOW64\\tvcricon.dll,24") +
                                              keys('L', "%SystemRoot%\\sysWOW64\\TvCRIcon.dll,5") + kMounted +
                                              text_line('H', "_??_IDE#DiskSystem#1") + text_line('J', kRemovable) +
                                              text_line('K', "_??_IDE#DiskOther#1") + text_line('L', "_??_PCISTOR#TVOTHER#1"));
    run_with_card([&] {
        EXPECT_EQ(icon('H'), u"");
        EXPECT_EQ(label('H'), u"");
        // J is this child's volume: blanked, then written again for the card that came.
        EXPECT_EQ(icon('J'), u"%SystemRoot%\\sysWOW64\\TvCRIcon.dll,23");
        EXPECT_EQ(label('J'), u"SD Card");
        EXPECT_EQ(icon('K'), u"%SystemRoot%\\sysWOW64\\tvcricon.dll,24");
        EXPECT_EQ(label('K'), u"old");
        EXPECT_EQ(icon('L'), u"%SystemRoot%\\sysWOW64\\TvCRIcon.dll,5");
    }, fixture);
}

// Before hibernation the driver's icons are blanked on every letter that is not another
// reader's of the family, so a volume that is gone on resume shows no stale card icon; the
// first card-status pass after resume writes this child's icon again.
TEST_F(ConfigShell, HibernationBlanksIconsAndResumeWritesThemAgain)
{
    run_with_card([&] {
        ASSERT_TRUE(ntsim::registry::load_fixture("[" + kIcons + "M\\DefaultIcon]\n@=sz:%SystemRoot%\\sysWOW64\\TvCRIcon.dll,23\n[" +
                                                  kIcons + "M\\DefaultLabel]\n@=sz:old\n" + kMounted +
                                                  text_line('M', "_??_IDE#DiskSystem#2")));
        ASSERT_EQ(icon('J'), u"%SystemRoot%\\sysWOW64\\TvCRIcon.dll,23");
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemHibernate), STATUS_SUCCESS);
        EXPECT_EQ(icon('M'), u"");
        EXPECT_EQ(label('M'), u"");
        EXPECT_EQ(icon('J'), u"");
        EXPECT_EQ(ext()->Io.byIconNeedUpdate, 1);
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        for (int i = 0; i < 100 && icon('J') != u"%SystemRoot%\\sysWOW64\\TvCRIcon.dll,23"; i++)
            tav_delay_ms(100);
        EXPECT_EQ(icon('J'), u"%SystemRoot%\\sysWOW64\\TvCRIcon.dll,23");
        EXPECT_EQ(label('J'), u"SD Card");
        EXPECT_EQ(ext()->Io.byIconNeedUpdate, 0);
        EXPECT_EQ(icon('M'), u"");
    }, kMounted + text_line('J', kRemovable));
}

} // namespace
