// The drive letter of a GPT card's volume, as the function device's LUN drive map finds it:
// the driver reads the card's GPT header and first partition entry itself (an internal
// sector read through the core, with the I/O token held) and looks the volume's id up in
// the mount manager's MountedDevices. The internal read refuses lengths that do not fit
// its command or the buffer it was given.
#include <cstring>

#include <ntsim/registry.h>

#include "drive_letter_lines.h"
#include "e2e_io_fixture.h"
#include "tavrel/io/executors.h"

namespace {

const UCHAR kGuid[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                         0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};
const UCHAR kOtherGuid[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                              0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0E};

// A MountedDevices line: the GPT volume id of `guid`.
std::string volume_line(char letter, const UCHAR* guid)
{
    return drive_letter_test::mounted_line(letter, drive_letter_test::gpt_volume_id(guid));
}

struct LetterCase {
    PCSTR name;
    bool gpt_card;
    std::string volumes; // MountedDevices lines
    int letter;          // the letter the map gives LUN 0; -1 none
};

const LetterCase letter_cases[] = {
    {"gpt_volume", true, volume_line('C', kOtherGuid) + volume_line('E', kGuid), 'E'},
    {"another_cards_volume", true, volume_line('E', kOtherGuid), -1},
    {"card_without_gpt", false, volume_line('E', kGuid), -1},
    {"two_letters_for_one_volume", true, volume_line('E', kGuid) + volume_line('G', kGuid), -1},
};

class E2eIoDriveLetter : public io_test::IoReaderTest, public ::testing::WithParamInterface<LetterCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, E2eIoDriveLetter, ::testing::ValuesIn(letter_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(E2eIoDriveLetter, LunDriveMapFindsTheGptVolume)
{
    const LetterCase& c = GetParam();
    run_with_card([&] {
        std::vector<UCHAR> header(1024, 0);
        if (c.gpt_card)
            std::memcpy(header.data(), "EFI PART", 8);
        std::memcpy(header.data() + 512 + 16, kGuid, 16);
        store(1, header);
        ASSERT_TRUE(ntsim::registry::load_fixture("[\\Registry\\Machine\\System\\MountedDevices]\n" + c.volumes));
        const int reads = io_double::state().counts.transfers;
        const std::vector<UCHAR> map = drive_letter_test::lun_drive_map(pdo());
        EXPECT_EQ(io_double::state().counts.transfers, reads + 1); // the two sectors, once
        for (int i = 0; i < 26; i++)
            EXPECT_EQ(map[i], i == c.letter - 'A' ? 0 : 0xFF) << char('A' + i);
        EXPECT_EQ(tav_pdx(child())->DriveName[0], 0); // the map finds letters; it does not keep them
    });
}

// The internal read moves exactly its sectors into the buffer of the installed MDL, from
// the LUN it names; a request whose length does not fit its command or that MDL runs nothing.
TEST_F(E2eIoDriveLetter, InternalReadRefusesWhatItCannotMove)
{
    run_with_card([&] {
        store(8, pattern(1024, 4));
        std::vector<UCHAR> buffer(2048, 0xEE);
        PMDL mdl = IoAllocateMdl(buffer.data(), 1024, FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        struct Case {
            PCSTR what;
            ULONG sec;
            NTSTATUS result;
        };
        const Case cases[] = {
            {"two sectors into the MDL", 2, STATUS_SUCCESS},
            {"three do not fit the MDL", 3, STATUS_INVALID_PARAMETER},
            {"a count READ(10) cannot hold", 0x10000, STATUS_INVALID_PARAMETER},
            {"a length that overflows", 0x800000, STATUS_INVALID_PARAMETER},
        };
        const int transfers = io_double::state().counts.transfers;
        tav_lock_device(ext());
        ext()->Xfer.pMdl = mdl;
        for (const Case& k : cases) {
            SCOPED_TRACE(k.what);
            tav_internal_rw_req req = {};
            req.lba = 8;
            req.sec = k.sec;
            req.cmd[0] = 0x28;
            req.buffer = buffer.data();
            req.direction = TR_DIR_FROM_CARD;
            EXPECT_EQ(tav_process_internal_rw_req(ext(), &req), k.result);
        }
        ext()->Xfer.pMdl = nullptr;
        tav_unlock_device(ext());
        IoFreeMdl(mdl);
        EXPECT_EQ(io_double::state().counts.transfers, transfers + 1);
        EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.begin() + 1024), pattern(1024, 4));
        EXPECT_EQ(buffer[1024], 0xEE);
    });
}

} // namespace
