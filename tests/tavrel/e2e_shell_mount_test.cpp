// Drive letters, icons and labels end to end: a card with a real MBR, GPT or no partition
// table goes into the reader, the mount manager gives its volume a letter as Windows does,
// and the driver finds that letter by itself (on the mount manager's target-relation
// query) and writes Explorer's icon and label there; they go again with the card. The
// system drive's letter is never touched, also by a card that copies its volume id.
#include <cstring>

#include <ntsim/io_host.h>
#include <ntsim/mount_manager.h>
#include <ntsim/registry.h>

#include "drive_letter_lines.h"
#include "reader_fixture.h"

namespace {

using drive_letter_test::gpt_volume_id;
using drive_letter_test::lun_drive_map;
using drive_letter_test::mounted_line;
using drive_letter_test::wide_bytes;

const std::string kMounted = "\\Registry\\Machine\\System\\MountedDevices";
const std::string kIcons = "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\DriveIcons\\";
// The removable-media id of LUN 0 of the first reader; the second reader's child is
// instance 0001.
const std::string kRemovableId =
    "_??_PCISTOR#Disk&Ven_TAVRD&Prod_KC05LUN0&Rev_1.00#0000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
const std::string kSecondRemovableId =
    "_??_PCISTOR#Disk&Ven_TAVRD&Prod_KC05LUN0&Rev_1.00#0001#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
const UCHAR kCardGuid[16] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xC0};
const UCHAR kSystemGuid[16] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F, 0x50};
// The kc31's icon group 4 shows an SDHC card (the model's "sdhc") with icon 50 and "SDHC".
const char* kSdIcon = "%SystemRoot%\\sysWOW64\\TvCRIcon.dll,50";
// An SDXC card (the model's "sdxc") shows icon 51 and "SDXC".
const char* kSdxcIcon = "%SystemRoot%\\sysWOW64\\TvCRIcon.dll,51";

void put32(std::vector<UCHAR>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put64(std::vector<UCHAR>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// Sector 0 with one MBR partition entry of `type` from `lba` over `count` sectors.
std::vector<UCHAR> mbr(UCHAR type, uint32_t lba, uint32_t count)
{
    std::vector<UCHAR> s(512, 0);
    put32(s, 440, 0x1234ABCD);
    s[446 + 4] = type;
    put32(s, 446 + 8, lba);
    put32(s, 446 + 12, count);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// A protective MBR, the GPT header and a 128-entry array whose first entry is a basic
// data partition with the unique GUID `guid`.
std::vector<UCHAR> gpt(const UCHAR* guid)
{
    std::vector<UCHAR> image = mbr(0xEE, 1, 0xFFFFFFFF);
    std::vector<UCHAR> header(512, 0);
    std::memcpy(header.data(), "EFI PART", 8);
    put32(header, 8, 0x00010000);
    put32(header, 12, 92);
    put64(header, 24, 1);
    put64(header, 72, 2);     // the array's LBA
    put32(header, 80, 128);   // entries
    put32(header, 84, 128);   // bytes an entry
    std::vector<UCHAR> array(128 * 128, 0);
    const UCHAR basic_data[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB9, 0x9B, 0x26, 0xB9, 0xC7};
    std::memcpy(array.data(), basic_data, 16);
    std::memcpy(array.data() + 16, guid, 16);
    put64(array, 32, 2048);
    put64(array, 40, 2048 + 65535);
    image.insert(image.end(), header.begin(), header.end());
    image.insert(image.end(), array.begin(), array.end());
    return image;
}

// A FAT boot sector at sector 0: a medium without partition table.
std::vector<UCHAR> superfloppy()
{
    std::vector<UCHAR> s(512, 0);
    s[0] = 0xEB;
    s[1] = 0x3C;
    s[2] = 0x90;
    std::memcpy(s.data() + 3, "MSDOS5.0", 8);
    s[11] = 0x00;
    s[12] = 0x02; // 512 bytes a sector
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

// The system drive C: (a GPT volume) with icon and label of its own.
const std::string kSystem = "[" + kMounted + "]\n" + mounted_line('C', gpt_volume_id(kSystemGuid)) + "[" + kIcons +
                            "C\\DefaultIcon]\n@=sz:%SystemRoot%\\System32\\imageres.dll,31\n[" + kIcons +
                            "C\\DefaultLabel]\n@=sz:System\n";

class E2eShellMount : public reader_test::ReaderTest {
protected:
    // A reader whose child disk comes and goes with the card (MAC 1), with the system
    // drive in the registry; `image` is written to the card before it goes in.
    void run_card(const std::vector<UCHAR>& image, const std::function<void()>& body) { run_cards({image}, "", body); }
    // As run_card with a second reader whose card (of the built-in profile `second_card`)
    // gets the second image; both cards go in together.
    void run_cards(const std::vector<std::vector<UCHAR>>& images, const std::string& second_card,
                   const std::function<void()>& body)
    {
        ASSERT_TRUE(ntsim::registry::load_fixture(kSystem));
        reader_test::ReaderSetup setup;
        setup.card_inserted = false;
        setup.mount_volumes = true;
        setup.parameters = "\"MAC\"=dword:00000001\n";
        setup.second_card = second_card;
        run_reader(setup, [&] {
            for (size_t reader = 0; reader < images.size(); reader++) {
                fill_card(0, images[reader], int(reader));
                insert_card(int(reader));
            }
            for (size_t reader = 0; reader < images.size(); reader++)
                ASSERT_TRUE(wait_ready(5000, int(reader))) << "reader " << reader;
            ntsim::pnp::wait_idle();
            body();
        });
    }
    std::optional<std::u16string> icon(char l) { return ntsim::registry::read_string(kIcons + l + "\\DefaultIcon", ""); }
    std::optional<std::u16string> label(char l) { return ntsim::registry::read_string(kIcons + l + "\\DefaultLabel", ""); }
    std::optional<std::vector<UCHAR>> volume_id(char l)
    {
        auto v = ntsim::registry::read_value(kMounted, std::string("\\DosDevices\\") + l + ":");
        return v ? std::optional<std::vector<UCHAR>>(v->data) : std::nullopt;
    }
    void expect_system_drive_untouched()
    {
        EXPECT_EQ(icon('C'), u"%SystemRoot%\\System32\\imageres.dll,31");
        EXPECT_EQ(label('C'), u"System");
    }
    // The card leaves; waits until its child disk is gone.
    void pull_card(int reader = 0)
    {
        remove_card(reader);
        for (int waited = 0; child(reader) != nullptr && waited < 5000; waited += 50)
            tav_delay_ms(50);
        ntsim::pnp::wait_idle();
        EXPECT_EQ(child(reader), nullptr);
    }
    // Where the reader's LUN drive map puts LUN 0: exactly `letter`, nowhere else.
    void expect_map_answers(int reader, char letter)
    {
        const std::vector<UCHAR> map = lun_drive_map(pdo(reader));
        for (int i = 0; i < 26; i++)
            EXPECT_EQ(map[i], i == letter - 'A' ? 0 : 0xFF) << "reader " << reader << ", letter " << char('A' + i);
    }
};

struct CardCase {
    const char* name;
    std::vector<UCHAR> image;
    std::vector<UCHAR> volume_id; // what the mount manager records for the card's volume
    const char16_t* offset;       // the first partition's offset, from the disk's drive layout
};

const CardCase card_cases[] = {
    {"mbr", mbr(0x0C, 2048, 65536), wide_bytes(kRemovableId), u"#0000000000100000"},
    {"gpt", gpt(kCardGuid), gpt_volume_id(kCardGuid), u"#0000000000100000"},
    {"superfloppy", superfloppy(), wide_bytes(kRemovableId), u"#0000000000000000"},
};

class E2eShellMountCards : public E2eShellMount, public ::testing::WithParamInterface<CardCase> {};

INSTANTIATE_TEST_SUITE_P(Cards, E2eShellMountCards, ::testing::ValuesIn(card_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(E2eShellMountCards, LetterFoundIconAndLabelWrittenThenRemovedWithTheCard)
{
    run_card(GetParam().image, [&] {
        ASSERT_EQ(ntsim::mountmgr::letter_of(disk()->device()), 'D');
        EXPECT_EQ(volume_id('D'), GetParam().volume_id);
        EXPECT_EQ(tav_pdx(child())->DriveName[0], 'D');
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(tav_pdx(child())->PartitionOffset)), GetParam().offset);
        // The layout was read into memory that cannot hold code.
        const ntsim::PoolTagStats layout = kernel.pool().stats(NT_TAG("rap\0"));
        EXPECT_GT(layout.allocations, 0u);
        EXPECT_EQ(layout.executable, 0u);
        EXPECT_EQ(icon('D'), std::u16string(kSdIcon, kSdIcon + strlen(kSdIcon)));
        EXPECT_EQ(label('D'), u"SDHC");
        expect_map_answers(0, 'D');
        expect_system_drive_untouched();

        pull_card();
        EXPECT_FALSE(volume_id('D'));
        EXPECT_FALSE(ntsim::registry::key_exists(kIcons + "D\\DefaultIcon"));
        EXPECT_FALSE(ntsim::registry::key_exists(kIcons + "D\\DefaultLabel"));
        expect_system_drive_untouched();
    });
}

// At the system's shutdown the reader takes its children's icon and label keys out of the
// registry (no stale card icon on the letter at the next boot); other drives keep theirs.
TEST_F(E2eShellMount, ShutdownDeletesTheChildsIconAndLabelKeys)
{
    run_card(mbr(0x0C, 2048, 65536), [&] {
        ASSERT_EQ(icon('D'), std::u16string(kSdIcon, kSdIcon + strlen(kSdIcon)));
        ASSERT_EQ(label('D'), u"SDHC");
        ntsim::io::send_shutdown();
        EXPECT_FALSE(ntsim::registry::key_exists(kIcons + "D\\DefaultIcon"));
        EXPECT_FALSE(ntsim::registry::key_exists(kIcons + "D\\DefaultLabel"));
        EXPECT_EQ(tav_pdx(child())->DriveName[0], 0);
        EXPECT_EQ(tav_pdx(child())->CardIconSettedSuccessfull, 0);
        expect_system_drive_untouched();
    });
}

// A card whose partition copies the system volume's id gets a letter of its own from
// the mount manager, but two letters then hold its id: the driver takes neither, so the
// system drive keeps its icon and label and the card's letter gets none.
TEST_F(E2eShellMount, CardCopyingTheSystemVolumeIdTakesNoLetter)
{
    run_card(gpt(kSystemGuid), [&] {
        ASSERT_EQ(ntsim::mountmgr::letter_of(disk()->device()), 'D');
        EXPECT_EQ(volume_id('D'), gpt_volume_id(kSystemGuid));
        EXPECT_EQ(tav_pdx(child())->DriveName[0], 0) << "no letter is kept from a lookup that found two";
        EXPECT_EQ(tav_pdx(child())->CardIconSettedSuccessfull, 0);
        EXPECT_FALSE(ntsim::registry::key_exists(kIcons + "D\\DefaultIcon"));
        EXPECT_FALSE(ntsim::registry::key_exists(kIcons + "D\\DefaultLabel"));
        expect_system_drive_untouched();
        EXPECT_EQ(lun_drive_map(pdo()), std::vector<UCHAR>(32, 0xFF));
    });
}

// A user moves the card's volume to another letter: the mount manager's link-created
// notice makes the driver take the icon and label from the old letter to the new one.
TEST_F(E2eShellMount, LinkCreatedMovesIconAndLabelToTheNewLetter)
{
    run_card(mbr(0x0C, 2048, 65536), [&] {
        ASSERT_EQ(icon('D'), std::u16string(kSdIcon, kSdIcon + strlen(kSdIcon)));
        ASSERT_TRUE(ntsim::mountmgr::change_letter(disk()->device(), 'K'));
        EXPECT_FALSE(volume_id('D'));
        EXPECT_EQ(volume_id('K'), wide_bytes(kRemovableId));
        EXPECT_EQ(tav_pdx(child())->DriveName[0], 'K');
        EXPECT_FALSE(ntsim::registry::key_exists(kIcons + "D\\DefaultIcon"));
        EXPECT_FALSE(ntsim::registry::key_exists(kIcons + "D\\DefaultLabel"));
        EXPECT_EQ(icon('K'), std::u16string(kSdIcon, kSdIcon + strlen(kSdIcon)));
        EXPECT_EQ(label('K'), u"SDHC");
        EXPECT_FALSE(ntsim::mountmgr::change_letter(disk()->device(), 'C')) << "a letter in use is refused";
    });
}

// Two readers, each with an MBR card (whose volume ids differ only in the child's instance
// number): each child finds its own letter and writes its own card's icon and label there,
// each reader's LUN drive map answers only its own letter, and the card that leaves takes
// only its own letter's icon and label with it.
TEST_F(E2eShellMount, TwoReadersKeepTheirCardsLettersApart)
{
    const std::vector<UCHAR> image = mbr(0x0C, 2048, 65536);
    run_cards({image, image}, "sdxc", [&] {
        const char first = char(ntsim::mountmgr::letter_of(disk(0)->device()));
        const char second = char(ntsim::mountmgr::letter_of(disk(1)->device()));
        ASSERT_TRUE(first >= 'D' && first <= 'E') << int(first);
        ASSERT_TRUE(second >= 'D' && second <= 'E' && second != first) << int(second);
        EXPECT_EQ(volume_id(first), wide_bytes(kRemovableId));
        EXPECT_EQ(volume_id(second), wide_bytes(kSecondRemovableId));
        EXPECT_EQ(tav_pdx(child(0))->DriveName[0], first);
        EXPECT_EQ(tav_pdx(child(1))->DriveName[0], second);
        EXPECT_EQ(icon(first), std::u16string(kSdIcon, kSdIcon + strlen(kSdIcon)));
        EXPECT_EQ(label(first), u"SDHC");
        EXPECT_EQ(icon(second), std::u16string(kSdxcIcon, kSdxcIcon + strlen(kSdxcIcon)));
        EXPECT_EQ(label(second), u"SDXC");
        expect_map_answers(0, first);
        expect_map_answers(1, second);

        pull_card(0);
        EXPECT_FALSE(volume_id(first));
        EXPECT_FALSE(ntsim::registry::key_exists(kIcons + first + "\\DefaultIcon"));
        EXPECT_FALSE(ntsim::registry::key_exists(kIcons + first + "\\DefaultLabel"));
        EXPECT_EQ(tav_pdx(child(1))->DriveName[0], second);
        EXPECT_EQ(icon(second), std::u16string(kSdxcIcon, kSdxcIcon + strlen(kSdxcIcon)));
        EXPECT_EQ(label(second), u"SDXC");
        expect_map_answers(1, second);
        EXPECT_EQ(lun_drive_map(pdo(0)), std::vector<UCHAR>(32, 0xFF));
        expect_system_drive_untouched();
    });
}

} // namespace

// With the card-detect thread and MAC 0 the child stays while cards come and go: the
// thread itself shows each card. It reads the first partition's offset from the disk
// before it looks for the letter (an exchanged card whose partition starts elsewhere gets
// its own offset), writes icon and label there, and writes the friendly name of the card
// type.
TEST_F(E2eShellMount, CardDetectThreadShowsEachCardOfAChildThatStays)
{
    ASSERT_TRUE(ntsim::registry::load_fixture(kSystem));
    reader_test::ReaderSetup setup;
    setup.card_inserted = false;
    setup.mount_volumes = true;
    setup.parameters = "\"CardDetectThreadEnable\"=dword:00000001\n\"DetectInterval\"=dword:00000064\n";
    run_reader(setup, [&] {
        ASSERT_NE(ext()->Io.CardDetectThread, nullptr);
        ASSERT_NE(disk(), nullptr) << "without MAC the child is there before a card";
        const std::string instance = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCISTOR\\"
                                     "Disk&Ven_TAVRD&Prod_KC05LUN0&Rev_1.00\\0000";
        struct Step {
            uint32_t first_lba;
            const char16_t* offset;
        };
        for (const Step& step : {Step{2048, u"#0000000000100000"}, Step{4096, u"#0000000000200000"}}) {
            SCOPED_TRACE(step.first_lba);
            fill_card(0, mbr(0x0C, step.first_lba, 65536));
            insert_card();
            ASSERT_TRUE(wait_ready());
            const char16_t* shown = reinterpret_cast<const char16_t*>(tav_pdx(child())->PartitionOffset);
            EXPECT_TRUE(wait_for([&] { return tav_pdx(child())->CardIconSettedSuccessfull != 0; }, 3000));
            EXPECT_EQ(std::u16string(shown), step.offset);
            const char letter = char(ntsim::mountmgr::letter_of(disk()->device()));
            EXPECT_EQ(tav_pdx(child())->DriveName[0], letter);
            EXPECT_EQ(icon(letter), std::u16string(kSdIcon, kSdIcon + strlen(kSdIcon)));
            EXPECT_EQ(label(letter), u"SDHC");
            EXPECT_EQ(ntsim::registry::read_string(instance, "FriendlyName"), u"SDHC Card");
            remove_card();
            EXPECT_TRUE(wait_for([&] { return tav_pdx(child())->CardLogicalExist == 0; }, 3000));
        }
        expect_system_drive_untouched();
    });
}
