// The SD relays as a host application drives them: SCSI pass-through from a user tool
// through the child disk, down to the card model. A content-protection session (the toy
// key exchange, the protected area and the media key block, byte for byte both ways), the
// lock command with the disk following the card's state, CSD read and program, SFFDISK
// SEND_CSD and SD_STATUS, and the refusals, each with its sense and nothing sent to the
// card.
#include <algorithm>
#include <cstring>

#include "e2e_sd_relay_fixture.h"
#include "tavrel/core/cards/sd_modes.h"

namespace e2e_sd {
namespace {

using namespace relay;

// The whole session: media id, the exchange in both directions, the protected area
// written and read back by DMA and by single block, the media key block, and the last
// response. Every message is the card's own or reaches the card as the host sent it.
TEST_F(E2eSdRelay, ContentProtectionSessionMovesEveryByte)
{
    reader_test::ReaderSetup setup;
    setup.card_profile = cprm_card();
    run_sd(setup, [&] {
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);
        ASSERT_TRUE(mode(app, true).good());
        const uint64_t mid = toy::from_bytes(card().profile().cid.data() + 1);
        Spt got = read_relay(app, APP, 44, 0, 8);
        ASSERT_TRUE(got.good());
        EXPECT_EQ(got.data, toy::to_bytes(mid));

        // Reading the protected area before the exchange fails; the card is reset and the
        // next relay command reports it.
        EXPECT_FALSE(read_relay(app, APP, 18, units(0, 1), 512).good());
        Spt attention = read_relay(app, APP, 44, 0, 8);
        EXPECT_EQ(attention.key(), 6);
        EXPECT_EQ(attention.asc(), 0x28);
        ASSERT_TRUE(wait_ready());
        ASSERT_TRUE(mode(app, true).good());

        ASSERT_NO_FATAL_FAILURE(authenticate(app, mid, 0x0123456789ABCDEFull));

        // Eight units by DMA, then one unit through the ping-pong buffer.
        const Bytes data = pattern(8 * 512, 5);
        ASSERT_NO_FATAL_FAILURE(area_round_trip(app, data));
        const Bytes unit = pattern(512, 9);
        ASSERT_TRUE(write_relay(app, APP, 25, units(0, 1), unit).good());
        EXPECT_EQ(area(0, 512), unit);

        // The media key block, the protected area erase, and the response of the last
        // command.
        Bytes response;
        ASSERT_NO_FATAL_FAILURE(key_block_and_erase(app, &response));
        // The user data around the session is untouched.
        EXPECT_TRUE(mode(app, false).good());
    });
}

struct Refusal {
    const char* name;
    UCHAR op, flags, index;
    ULONG length, buffer;
    bool admin;
};

// What the relay refuses never reaches the card: commands that would change the bus,
// the block length or the card's state behind the driver, raw data commands, lengths the
// caller's buffer does not hold or that are not whole blocks, the lock command from a
// caller without the right.
const Refusal refusals[] = {
    {"GoIdle", 0xD1, 0, 0, 0, 0, true},
    {"SwitchFunction", 0xD1, 0, 6, 0, 0, true},
    {"VoltageSwitch", 0xD1, 0, 11, 0, 0, true},
    {"GoInactive", 0xD1, 0, 15, 0, 0, true},
    {"SetBlockLength", 0xD1, 0, 16, 0, 0, true},
    {"BusWidth", 0xD1, APP, 6, 0, 0, true},
    {"RawRead", 0xD2, 0, 17, 512, 512, true},
    {"RawMultiRead", 0xD2, 0, 18, 1024, 1024, true},
    {"RawWrite", 0xD3, 0, 24, 512, 512, true},
    {"RawMultiWrite", 0xD3, 0, 25, 1024, 1024, true},
    {"ProgramCsd", 0xD3, 0, 27, 16, 16, true},
    {"GeneralCommand", 0xD3, 0, 56, 512, 512, true},
    {"WrongOpcodeForIndex", 0xD1, APP, 18, 0, 0, true},
    {"LengthPastBuffer", 0xD2, APP, 44, 4096, 512, true},
    {"LengthNotWholeBlocks", 0xD2, APP, 18, 1000, 1000, true},
    {"LengthZero", 0xD2, APP, 44, 0, 8, true},
    {"LockWithoutRight", 0xD3, 0, 42, 2, 2, false},
};

class E2eSdRelayRefusal : public E2eSdRelay, public ::testing::WithParamInterface<Refusal> {};

TEST_P(E2eSdRelayRefusal, InvalidFieldAndNothingSent)
{
    const Refusal& k = GetParam();
    reader_test::ReaderSetup setup;
    setup.card_profile = cprm_card();
    run_sd(setup, [&] {
        ntsim_test::UserCaller app({.administrator = k.admin});
        ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);
        ASSERT_TRUE(mode(app, true).good());
        const size_t from = mark();
        const UCHAR dir = k.op == 0xD2 ? SCSI_IOCTL_DATA_IN : k.op == 0xD3 ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_UNSPECIFIED;
        const Spt r = spt(app, relay_cdb(k.op, k.flags, k.index, 0, k.length, R1), dir, k.buffer, Bytes(k.buffer, 0));
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(r.key(), 5);
        EXPECT_EQ(r.asc(), 0x24);
        EXPECT_TRUE(commands_since(from).empty());
    });
}

INSTANTIATE_TEST_SUITE_P(Relay, E2eSdRelayRefusal, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The mode belongs to the caller that turned it on; a card without content protection
// refuses its commands; SFFDISK leaves the mode off behind it.
TEST_F(E2eSdRelay, ModeOwnerAndFeatureRefusals)
{
    run_sd({}, [&] {
        ntsim_test::UserCaller owner, other;
        ASSERT_EQ(owner.open(disk()->link()), STATUS_SUCCESS);
        ASSERT_EQ(other.open(disk()->link()), STATUS_SUCCESS);
        ASSERT_TRUE(mode(owner, true).good());
        const size_t from = mark();
        Spt r = no_data(other, 0, 13, card().rca() << 16, R1);
        EXPECT_EQ(r.key(), 5);
        EXPECT_EQ(r.asc(), 0x24);
        // This card has no protected area: the exchange is refused before the card.
        r = write_relay(owner, APP, 45, 0, Bytes(8, 1));
        EXPECT_EQ(r.key(), 5);
        EXPECT_TRUE(commands_since(from).empty());
        EXPECT_TRUE(no_data(owner, 0, 13, card().rca() << 16, R1).good());
        EXPECT_TRUE(mode(owner, false).good());
        EXPECT_EQ(no_data(owner, 0, 13, card().rca() << 16, R1).key(), 5);
    });
}

// The mode ends with the handle of the caller that turned it on: a tool that quits without
// turning it off leaves no relay open, while another caller's close leaves the owner's on.
TEST_F(E2eSdRelay, ModeEndsWhenItsOwnersHandleCloses)
{
    run_sd({}, [&] {
        ntsim_test::UserCaller owner, other;
        ASSERT_EQ(owner.open(disk()->link()), STATUS_SUCCESS);
        ASSERT_EQ(other.open(disk()->link()), STATUS_SUCCESS);
        ASSERT_TRUE(mode(owner, true).good());
        {
            ntsim_test::UserCaller passer_by;
            ASSERT_EQ(passer_by.open(disk()->link()), STATUS_SUCCESS);
        }
        EXPECT_TRUE(no_data(owner, 0, 13, card().rca() << 16, R1).good()) << "another handle's close";
        const PFILE_OBJECT gone = owner.file();
        owner.close();
        EXPECT_EQ(sd()->cprm_mode, 0u);
        EXPECT_NE(sd()->cprm_owner, static_cast<PVOID>(gone));
        const size_t from = mark();
        EXPECT_EQ(no_data(other, 0, 13, card().rca() << 16, R1).key(), 5);
        EXPECT_TRUE(commands_since(from).empty());
        EXPECT_TRUE(mode(other, true).good()) << "the relay is free for the next caller";
        EXPECT_TRUE(no_data(other, 0, 13, card().rca() << 16, R1).good());
        EXPECT_TRUE(mode(other, false).good());
    });
}

// Password set, lock, unlock, password change and clear, forced erase, through the relay
// from an administrator's tool: the card follows, and so does the disk (a changed medium
// is reported once, a locked card refuses reads, the erased card reads erased).
TEST_F(E2eSdRelay, LockCommandsAndTheDiskFollowing)
{
    run_sd({}, [&] {
        ntsim_test::UserCaller app({.administrator = true});
        ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);
        fill_card(0, pattern(4096, 7));
        ASSERT_TRUE(mode(app, true).good());
        const Bytes pwd{'o', 'l', 'd'}, next{'n', 'e', 'w', '!'};
        ASSERT_TRUE(write_relay(app, 0, 42, 0, lock_block(0x01, pwd)).good());
        EXPECT_EQ(card().password(), pwd);
        EXPECT_TRUE(sd()->sd_lock_status & SD_LOCK_PWD_SET);
        // A wrong password fails and changes nothing.
        Spt r = write_relay(app, 0, 42, 0, lock_block(0x04, Bytes{'b', 'a', 'd'}));
        EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
        EXPECT_FALSE(card().locked());

        ASSERT_TRUE(write_relay(app, 0, 42, 0, lock_block(0x04, pwd)).good());
        EXPECT_TRUE(card().locked());
        // The disk learns of the change once, then finds the card locked.
        Bytes back;
        ntsim_test::SrbResult rw = read(0, 1, &back);
        EXPECT_NE(rw.srb_status, SRB_STATUS_SUCCESS) << "a locked card is not read";
        ASSERT_GE(rw.sense.size(), 13u);
        EXPECT_EQ(rw.sense[2] & 0x0F, 7);

        ASSERT_TRUE(write_relay(app, 0, 42, 0, lock_block(0x00, pwd)).good());
        EXPECT_FALSE(card().locked());
        EXPECT_TRUE(wait_ready());
        ASSERT_EQ(read(0, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, pattern(4096, 7));

        Bytes change = pwd;
        change.insert(change.end(), next.begin(), next.end());
        ASSERT_TRUE(write_relay(app, 0, 42, 0, lock_block(0x01, change)).good());
        EXPECT_EQ(card().password(), next);

        // Locked again, then erased by force: password and data gone, card selected in
        // its block length, the disk told, the device status showing the erase.
        ASSERT_TRUE(write_relay(app, 0, 42, 0, lock_block(0x04, next)).good());
        const Spt erased = write_relay(app, 0, 42, 0, Bytes{0x08});
        ASSERT_TRUE(erased.good()) << int(erased.key()) << " " << int(erased.asc()) << " " << int(erased.scsi_status);
        EXPECT_FALSE(card().locked());
        EXPECT_TRUE(card().password().empty());
        EXPECT_EQ(card().state(), hwsim::cards::CardState::Tran);
        EXPECT_EQ(card_bytes(0, 4096), Bytes(4096, card().profile().erased_byte()));
        EXPECT_FALSE(sd()->sd_lock_status & SD_LOCK_PWD_SET);
        rw = read(0, 8, &back);
        ASSERT_GE(rw.sense.size(), 13u);
        EXPECT_EQ(rw.sense[12], 0x28) << "the erase is a medium change";
        ASSERT_EQ(read(0, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, Bytes(4096, card().profile().erased_byte()));
        Spt status = spt(app, {0xF0, 0x10, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_IN, 32);
        ASSERT_TRUE(status.good());
        ASSERT_EQ(status.data.size(), 32u);
        EXPECT_EQ(status.data[23] & 0x07, 0x01);
    });
}

// A card with a password comes up locked; a relayed unlock completes its identification
// without powering it off (which would lock it again), on the bus the card came up on (a
// UHS-II card stays on its lanes), and the disk reads it.
struct FoundLocked {
    const char* name;
    reader_test::ChipId chip;
    const char* card;
    bool lanes; // on the UHS-II lanes, else on four data lines
};

const FoundLocked found_locked[] = {
    {"Legacy", reader_test::ChipId::kc31, "sdhc", false},
    {"Uhs2Kc41a", reader_test::ChipId::kc41a, "uhs2-b", true},
    {"Uhs2Kc42", reader_test::ChipId::kc42, "uhs2-b", true},
};

class E2eSdRelayFoundLocked : public E2eSdRelay, public ::testing::WithParamInterface<FoundLocked> {};

TEST_P(E2eSdRelayFoundLocked, UnlockOfACardFoundLockedMakesItUsable)
{
    const FoundLocked& k = GetParam();
    CardProfile p;
    ASSERT_TRUE(hwsim::cards::builtin_profile(k.card, &p));
    p.password = {'k', 'e', 'y'};
    reader_test::ReaderSetup setup;
    setup.chip = k.chip;
    setup.card_profile = p;
    setup.card_inserted = false;
    run_reader(setup, [&] {
        fill_card(100, pattern(2048, 3));
        insert_card();
        Bytes back;
        for (int i = 0; i < 50 && !(sd_record() != nullptr && (sd_record()->flags & CARD_READY)); i++)
            tav_delay_ms(100);
        ASSERT_TRUE(card().locked());
        ASSERT_TRUE(sd()->sd_lock_status & SD_LOCK_1BIT);
        ASSERT_EQ(sd_is_uhs2(sd()->sd_type), k.lanes);
        ntsim_test::UserCaller app({.administrator = true});
        ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);
        ASSERT_TRUE(mode(app, true).good());
        ASSERT_TRUE(write_relay(app, 0, 42, 0, lock_block(0x00, {'k', 'e', 'y'})).good());
        EXPECT_FALSE(card().locked());
        EXPECT_EQ(sd()->sd_lock_status & (SD_LOCK_1BIT | SD_LOCK_REINIT | SD_LOCK_NO_DDR50), 0);
        EXPECT_EQ(sd_is_uhs2(sd()->sd_type), k.lanes);
        if (!k.lanes) {
            EXPECT_EQ(card().width(), 4u);
        }
        EXPECT_TRUE(wait_ready());
        ASSERT_EQ(read(100, 4, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, pattern(2048, 3));
    });
}

INSTANTIATE_TEST_SUITE_P(Buses, E2eSdRelayFoundLocked, ::testing::ValuesIn(found_locked),
                         [](const auto& info) { return std::string(info.param.name); });

// CSD read for anyone; CSD program for administrators only and only of the temporary
// write protection, which the disk then follows.
TEST_F(E2eSdRelay, CsdReadAndProgram)
{
    run_sd({}, [&] {
        ntsim_test::UserCaller user, admin({.administrator = true});
        ASSERT_EQ(user.open(disk()->link()), STATUS_SUCCESS);
        ASSERT_EQ(admin.open(disk()->link()), STATUS_SUCCESS);
        const Bytes read_cdb{0xF0, 0x10, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        Spt r = spt(user, read_cdb, SCSI_IOCTL_DATA_IN, 16);
        ASSERT_TRUE(r.good());
        const hwsim::cards::Reg128 csd = card().csd();
        EXPECT_EQ(r.data, Bytes(csd.begin(), csd.end()));

        Bytes wanted = r.data;
        wanted[14] |= 0x10;
        const Bytes program{0xF0, 0x10, 0x71, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        size_t from = mark();
        EXPECT_EQ(spt(user, program, SCSI_IOCTL_DATA_OUT, 16, wanted).key(), 5) << "not for a plain user";
        Bytes perm = r.data;
        perm[14] |= 0x20;
        EXPECT_EQ(spt(admin, program, SCSI_IOCTL_DATA_OUT, 16, perm).key(), 5) << "never the permanent protection";
        EXPECT_EQ(spt(admin, program, SCSI_IOCTL_DATA_OUT, 8, Bytes(wanted.begin(), wanted.begin() + 8)).key(), 5);
        EXPECT_TRUE(commands_since(from, {27}).empty());

        ASSERT_TRUE(spt(admin, program, SCSI_IOCTL_DATA_OUT, 16, wanted).good());
        EXPECT_TRUE(card().csd()[14] & 0x10);
        EXPECT_TRUE(sd_record()->flags & CARD_WP);
        test_unit_ready(); // the medium change
        EXPECT_NE(write(0, Bytes(512, 1)).srb_status, SRB_STATUS_SUCCESS);
        wanted[14] &= UCHAR(~0x10);
        ASSERT_TRUE(spt(admin, program, SCSI_IOCTL_DATA_OUT, 16, wanted).good());
        EXPECT_FALSE(card().csd()[14] & 0x10);
        test_unit_ready();
        EXPECT_EQ(write(0, Bytes(512, 1)).srb_status, SRB_STATUS_SUCCESS);
    });
}

// An erase relayed as an application runs it (CMD32, CMD33, then CMD38): another caller's
// read of the range, sent after the erase start, waits while commands without data go on,
// and runs once the erase is done, reading the erased blocks and the data around them.
TEST_F(E2eSdRelay, EraseHoldsDataRequestsUntilItIsDone)
{
    run_sd({}, [&] {
        constexpr ULONG FIRST = 100, BLOCKS = 32, ERASE_FROM = 108, ERASE_TO = 115;
        fill_card(FIRST, pattern(BLOCKS * 512, 3));
        Bytes expected = pattern(BLOCKS * 512, 3);
        std::fill(expected.begin() + (ERASE_FROM - FIRST) * 512, expected.begin() + (ERASE_TO + 1 - FIRST) * 512,
                  card().profile().erased_byte());
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);
        ASSERT_TRUE(mode(app, true).good());
        ASSERT_TRUE(no_data(app, 0, 32, ERASE_FROM, R1).good());
        bool read_done = false;
        ntsim_test::SrbResult r;
        Bytes got;
        PKTHREAD reader = kernel.start_thread("reader", [&] {
            r = read(FIRST, USHORT(BLOCKS), &got);
            read_done = true;
        });
        ASSERT_TRUE(no_data(app, 0, 33, ERASE_TO, R1).good());
        tav_delay_ms(1500);
        EXPECT_FALSE(read_done) << "the read waits for the erase";
        EXPECT_EQ(test_unit_ready().srb_status, SRB_STATUS_SUCCESS) << "requests without data go on";
        EXPECT_EQ(card_bytes(FIRST, BLOCKS * 512), pattern(BLOCKS * 512, 3)) << "nothing erased yet";
        ASSERT_TRUE(no_data(app, 0, 38, 0, R1B).good());
        KeWaitForSingleObject(reader, Executive, KernelMode, FALSE, nullptr);
        ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(card_bytes(FIRST, BLOCKS * 512), expected);
        EXPECT_EQ(ext()->CprmEraseFlag, 0);
        EXPECT_TRUE(mode(app, false).good());
    });
}

// SFFDISK SEND_CSD and SD_STATUS succeed end to end and leave the relay mode off.
TEST_F(E2eSdRelay, SffdiskSendCsdAndSdStatus)
{
    run_sd({}, [&] {
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);
        constexpr ULONG HEADER = sizeof(SFFDISK_DEVICE_COMMAND_DATA);
        constexpr USHORT ARGS = 20;
        for (const UCHAR index : {UCHAR(9), UCHAR(13)}) {
            const ULONG size = index == 9 ? 16 : 64;
            const SffReply reply = sffdisk_command(app, index, size);
            ASSERT_EQ(reply.status, STATUS_SUCCESS);
            EXPECT_EQ(reply.information, HEADER + ARGS + size);
            const Bytes& data = reply.data;
            if (index == 9) {
                const hwsim::cards::Reg128 csd = card().csd();
                for (ULONG i = 0; i < 15; i++)
                    EXPECT_EQ(data[i], csd[14 - i]) << i;
            } else {
                EXPECT_EQ(Bytes(data.begin() + 4, data.begin() + 8), Bytes(card().profile().sd_status.begin() + 4,
                                                                           card().profile().sd_status.begin() + 8));
                EXPECT_EQ(data[0] >> 6, 2) << "DAT_BUS_WIDTH: four lines";
            }
            EXPECT_EQ(sd()->cprm_mode, 0u);
        }
    });
}

} // namespace
} // namespace e2e_sd

namespace e2e_sd {
namespace {

using namespace relay;

// 0xD6 re-initialises the card (mode 0 the full reset, asked with SDR50 for DDR50); the
// card serves the disk again afterwards and the SDR50 request does not outlive the call.
TEST_F(E2eSdRelay, ReinitialisationLeavesTheCardUsable)
{
    run_sd({}, [&] {
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);
        fill_card(10, pattern(1024, 4));
        ASSERT_TRUE(mode(app, true).good());
        const Spt r = spt(app, {0xD6, 0x00, 'S', 'D', ' ', 'C', 'a', 'r', 'd', 0x64}, SCSI_IOCTL_DATA_UNSPECIFIED, 0);
        EXPECT_TRUE(r.good());
        EXPECT_FALSE(sd()->sd_lock_status & SD_LOCK_NO_DDR50);
        EXPECT_TRUE(wait_ready());
        Bytes back;
        ASSERT_EQ(read(10, 2, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, pattern(1024, 4));
    });
}

} // namespace
} // namespace e2e_sd
