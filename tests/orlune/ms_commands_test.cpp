// Memory Stick commands through the whole stack: the vendor format with its
// progress through REQUEST SENSE, the mode page, the MagicGate exchange from a
// user's pass-through, failed transfers reported as failures, a hung stick
// ended by the chip's time-out, removal during a transfer and recovery, and an
// SD card beside a Memory Stick.
#include <cstring>

#include "pq_ms_fixture.h"
#include "support/user_caller.h"

namespace {

using hwsim::cards::Fault;
using hwsim::cards::FaultKind;
using ntsim_test::UserBuffer;
using ntsim_test::UserCaller;

class PqMsCommands : public pq_test::PqMsTest {};

// Quick and full format of a PRO card: the card is formatted, REQUEST SENSE
// reports progress that only grows, reads are refused while it runs, and the
// card is initialised again afterwards.
class PqMsFormat : public PqMsCommands, public ::testing::WithParamInterface<bool> {};

TEST_P(PqMsFormat, WithProgress)
{
    const bool full = GetParam();
    with_stick(hwsim::pq::kPq50C8, "ms-pro", [&](hwsim::cards::MsCard* card, ntsim_test::StandInDisk* disk) {
        ASSERT_EQ(disk->write(100, pattern(4, 5), 512).status, STATUS_SUCCESS);
        ASSERT_EQ(start_format(disk, full).status, STATUS_SUCCESS);
        EXPECT_EQ(card->stats().last_cmd, 0x10);
        EXPECT_EQ(card->stats().last_count, full ? 1 : 0);
        UCHAR last_progress = 0;
        bool refused_read = false;
        const std::vector<UCHAR> s = poll_format(disk, [&](const std::vector<UCHAR>& running) {
            EXPECT_EQ(running[12], 0x04);
            EXPECT_EQ(running[13], 0x04);
            EXPECT_GE(running[16], last_progress);
            last_progress = running[16];
            if (!refused_read) {
                std::vector<UCHAR> d;
                const auto r = disk->read(0, 1, 512, &d);
                EXPECT_NE(r.status, STATUS_SUCCESS);
                ASSERT_GE(r.sense.size(), 14u);
                EXPECT_EQ(r.sense[12], 0x04);
                EXPECT_EQ(r.sense[13], 0x04);
                refused_read = true;
            }
        });
        EXPECT_EQ(s[0], 0x70) << "the format completed";
        EXPECT_EQ(s[2], 0x00);
        EXPECT_EQ(pdx()->ms->bMGfmtFlag, 0);
        if (full) {
            EXPECT_GE(last_progress, 16);
        }
        EXPECT_EQ(stored(card, 100, 4), std::vector<UCHAR>(4 * 512, 0));
        // The next command initialises the card again; I/O works.
        EXPECT_EQ(disk->write(7, pattern(2, 9), 512).status, STATUS_SUCCESS);
        EXPECT_EQ(stored(card, 7, 2), pattern(2, 9));
    });
}

INSTANTIATE_TEST_SUITE_P(QuickAndFull, PqMsFormat, ::testing::Bool());

// A format the card fails is reported once as FORMAT COMMAND FAILED.
TEST_F(PqMsCommands, FailedFormatIsReported)
{
    plug(hwsim::pq::kPq20);
    hwsim::cards::MsCard* card = make_ms("ms-pro-hg");
    card->fail_format_at(2);
    reader->insert_ms(card);
    run([&] {
        ntsim_test::StandInDisk* disk = start_disk();
        ASSERT_NE(disk, nullptr);
        ASSERT_EQ(start_format(disk, true).status, STATUS_SUCCESS);
        const std::vector<UCHAR> s = poll_format(disk);
        EXPECT_EQ(s[0], 0x71);
        EXPECT_EQ(s[2], 0x03);
        EXPECT_EQ(s[12], 0x31);
        EXPECT_EQ(pdx()->ms->bMGfmtFlag, 0);
        stop_disk();
    });
}

// A PRO format that does not end by itself: the stick taken out, the reader
// stopped, or a card whose format never finishes. The poll that follows the
// format between REQUEST SENSE steps is bounded, gives the card mutex back
// between rounds and stops on removal or stop, so the removal is seen, the stop
// completes (the verifier holds every IRP to it) and a never-ending format ends
// as a failed one after the poll's limit; the next stick works.
enum class FormatCut { removal, stop, never_ends };

class PqMsFormatCut : public PqMsCommands, public ::testing::WithParamInterface<FormatCut> {};

TEST_P(PqMsFormatCut, EndsAndLeavesTheReaderWorking)
{
    const FormatCut cut = GetParam();
    plug(hwsim::pq::kPq20);
    hwsim::cards::MsProfile profile;
    ASSERT_TRUE(hwsim::cards::builtin_ms_profile("ms-pro", &profile));
    // About two hours of format steps: far beyond the poll's limit.
    profile.format_steps = 24000;
    hwsim::cards::MsCard* card = make_ms(profile);
    reader->insert_ms(card);
    run([&] {
        ntsim_test::StandInDisk* disk = start_disk();
        ASSERT_NE(disk, nullptr);
        ASSERT_EQ(start_format(disk, true).status, STATUS_SUCCESS);
        ASSERT_TRUE(format_in_progress(request_sense(disk)));
        wait_ms(1000);
        const LONGLONG started = KeQueryInterruptTime();
        switch (cut) {
        case FormatCut::stop:
            stop_disk();
            // The reader stopped well before the poll's own limit.
            EXPECT_LT(KeQueryInterruptTime() - started, 10'000'0000LL);
            return;
        case FormatCut::removal: {
            reader->remove_ms();
            std::vector<UCHAR> s;
            ASSERT_TRUE(wait_for([&] { return !format_in_progress(s = request_sense(disk)); }, 5000));
            EXPECT_EQ(pdx()->media_card.flags & MEDIA_CARD_PRESENT, 0u);
            // Reported failed once (the generic no-sense answer reads as a format done).
            EXPECT_EQ(s[0], 0x71);
            EXPECT_EQ(s[2], 0x03);
            EXPECT_EQ(s[12], 0x31);
            EXPECT_EQ(pdx()->ms->bMGfmtFlag, 0);
            break;
        }
        case FormatCut::never_ends: {
            // Followed through its rounds and then given up: 6000 rounds at least
            // 100 ms apart, each waiting at most for the card's next step (300 ms).
            std::vector<UCHAR> s;
            for (int round = 0; round < 2400 && format_in_progress(s = request_sense(disk)); ++round)
                wait_ms(1000);
            EXPECT_EQ(s[0], 0x71) << "the format failed";
            EXPECT_EQ(s[2], 0x03);
            EXPECT_EQ(s[12], 0x31);
            const LONGLONG waited_s = (KeQueryInterruptTime() - started) / 10'000'000LL;
            EXPECT_GE(waited_s, 590);
            EXPECT_LE(waited_s, 1900) << "well before the card would have finished (7200 s)";
            reader->remove_ms();
            wait_ms(1000);
            break;
        }
        }
        // A stick put in now is identified and takes data.
        hwsim::cards::MsCard* next = make_ms("ms-pro");
        reader->insert_ms(next);
        wait_ms(2000);
        test_unit_ready(disk);
        EXPECT_EQ(disk->write(20, pattern(4, 6), 512).status, STATUS_SUCCESS);
        EXPECT_EQ(stored(next, 20, 4), pattern(4, 6));
        stop_disk();
    });
}

INSTANTIATE_TEST_SUITE_P(Cuts, PqMsFormatCut,
                         ::testing::Values(FormatCut::removal, FormatCut::stop, FormatCut::never_ends),
                         [](const auto& info) {
                             return std::string(info.param == FormatCut::removal ? "Removal"
                                                : info.param == FormatCut::stop  ? "Stop"
                                                                                 : "NeverEnds");
                         });

// The mode page 0x20: medium type, bus width and the system information.
TEST_F(PqMsCommands, ModePage)
{
    with_stick(hwsim::pq::kPq50C8, "ms-xc", [&](hwsim::cards::MsCard* card, ntsim_test::StandInDisk* disk) {
        std::vector<UCHAR> page(512);
        const auto r = disk->execute({SCSIOP_MODE_SENSE10, 0, 0x20, 0, 0, 0, 0, 0x02, 0x00, 0}, SRB_FLAGS_DATA_IN,
                                     &page, 512);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(page[1], 0x6A);
        EXPECT_EQ(page[2], 0x40) << "XC";
        EXPECT_EQ(page[8], 0x20);
        EXPECT_EQ(page[11], 0x82) << "8-bit bus";
        const std::vector<uint8_t> area = card->profile().attribute_area();
        EXPECT_TRUE(std::equal(page.begin() + 12, page.begin() + 108, area.begin() + 0x1A0));

        // The six-byte form: its own header (0x67, medium type, device-specific
        // byte, no block descriptors), the same page bytes four bytes earlier.
        std::vector<UCHAR> six(512);
        const auto r6 = disk->execute({SCSIOP_MODE_SENSE, 0, 0x3F, 0, 0xFF, 0}, SRB_FLAGS_DATA_IN, &six, 255);
        ASSERT_EQ(r6.status, STATUS_SUCCESS);
        EXPECT_EQ(six[0], 0x67);
        EXPECT_EQ(six[1], page[2]);
        EXPECT_EQ(six[2], page[3]);
        EXPECT_EQ(six[3], 0x00);
        EXPECT_TRUE(std::equal(six.begin() + 4, six.begin() + 104, page.begin() + 8));
    });
}

// MagicGate from a user's pass-through: the exchange authenticates the card,
// an ICV goes to the card and comes back, the EKB arrives whole; a wrong
// length or a wrong response is refused with its sense.
TEST_F(PqMsCommands, MagicGateFromAUserCaller)
{
    with_stick(hwsim::pq::kPq20, "ms-pro", [&](hwsim::cards::MsCard* card, ntsim_test::StandInDisk* disk) {
        UserCaller app({.is_32bit = true});
        ASSERT_EQ(app.open(disk->link()), STATUS_SUCCESS);
        constexpr ULONG SENSE = 32;
        struct Reply {
            NTSTATUS status;
            UCHAR scsi_status;
            UCHAR key, asc;
            std::vector<UCHAR> data;
        };
        auto mg = [&](bool send, UCHAR format, ULONG entry, std::vector<UCHAR> data, ULONG length) {
            UserBuffer buffer(length ? length : 1, app.process());
            if (send)
                buffer.fill(data);
            SCSI_PASS_THROUGH_DIRECT h = {};
            h.Length = sizeof(h);
            h.CdbLength = 12;
            h.SenseInfoLength = SENSE;
            h.SenseInfoOffset = sizeof(h);
            h.DataIn = send ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_IN;
            h.DataTransferLength = length;
            h.DataBuffer = buffer.data();
            h.TimeOutValue = 10;
            const UCHAR cdb[12] = {UCHAR(send ? 0xA3 : 0xA4), 0, UCHAR(entry >> 24), UCHAR(entry >> 16),
                                   UCHAR(entry >> 8), UCHAR(entry), 0, 0xBE, UCHAR(length >> 8), UCHAR(length),
                                   UCHAR(0x40 | format), 0};
            std::memcpy(h.Cdb, cdb, sizeof(cdb));
            std::vector<UCHAR> bytes(sizeof(h) + SENSE, 0);
            std::memcpy(bytes.data(), &h, sizeof(h));
            UserBuffer in(bytes.size(), app.process()), out(bytes.size(), app.process());
            in.fill(bytes);
            Reply r;
            r.status = app.ioctl(IOCTL_SCSI_PASS_THROUGH_DIRECT, in, out, nullptr);
            const std::vector<UCHAR> back = out.bytes(bytes.size());
            r.scsi_status = back[2];
            r.key = back[sizeof(h) + 2] & 0x0F;
            r.asc = back[sizeof(h) + 12];
            r.data = buffer.bytes(length);
            return r;
        };
        auto params = [](const std::vector<UCHAR>& eight) {
            std::vector<UCHAR> d = {0, 10, 0, 0};
            d.insert(d.end(), eight.begin(), eight.end());
            return d;
        };
        const std::vector<UCHAR> leaf = {1, 2, 3, 4, 5, 6, 7, 8}, challenge = {9, 8, 7, 6, 5, 4, 3, 2};
        EXPECT_EQ(mg(true, 0x31, 0, params(leaf), 12).scsi_status, SCSISTAT_GOOD);
        EXPECT_TRUE(std::equal(leaf.begin(), leaf.end(), card->mg_received().begin() + 8));
        EXPECT_EQ(mg(true, 0x33, 0, params(challenge), 12).scsi_status, SCSISTAT_GOOD);
        EXPECT_TRUE(std::equal(challenge.begin(), challenge.end(), card->mg_received().begin()));
        const Reply rsp = mg(false, 0x34, 0, {}, 36);
        ASSERT_EQ(rsp.scsi_status, SCSISTAT_GOOD);
        EXPECT_EQ(rsp.data[0], 0x00);
        EXPECT_EQ(rsp.data[1], 0x22);
        EXPECT_TRUE(std::equal(rsp.data.begin() + 20, rsp.data.end(), card->mg_sent().begin()));
        // A wrong length never reaches the card.
        const Reply short_rsp = mg(false, 0x34, 0, {}, 35);
        EXPECT_EQ(short_rsp.scsi_status, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(short_rsp.key, SCSI_SENSE_ILLEGAL_REQUEST);
        EXPECT_EQ(short_rsp.asc, 0x24);
        // A wrong response fails authentication; the right one passes.
        const Reply wrong = mg(true, 0x35, 0, params({0, 0, 0, 0, 0, 0, 0, 0}), 12);
        EXPECT_EQ(wrong.scsi_status, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(wrong.asc, 0x6F);
        EXPECT_FALSE(card->mg_authenticated());
        // The card refuses an ICV before authentication: a write error.
        std::vector<UCHAR> icv(1028);
        for (size_t i = 4; i < icv.size(); i++)
            icv[i] = UCHAR(i * 7);
        const Reply refused = mg(true, 0x37, 5, icv, 1028);
        EXPECT_EQ(refused.scsi_status, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(refused.key, SCSI_SENSE_MEDIUM_ERROR);
        EXPECT_EQ(refused.asc, 0x0C);
        uint8_t response[8];
        card->mg_response_for(rsp.data.data() + 4, response);
        EXPECT_EQ(mg(true, 0x35, 0, params(std::vector<UCHAR>(response, response + 8)), 12).scsi_status,
                  SCSISTAT_GOOD);
        EXPECT_TRUE(card->mg_authenticated());
        // ICV written to entry 5 and read back; entry 0x20 is refused.
        EXPECT_EQ(mg(true, 0x37, 5, icv, 1028).scsi_status, SCSISTAT_GOOD);
        const Reply icv_back = mg(false, 0x36, 5, {}, 1028);
        ASSERT_EQ(icv_back.scsi_status, SCSISTAT_GOOD);
        EXPECT_TRUE(std::equal(icv.begin() + 4, icv.end(), icv_back.data.begin() + 4));
        EXPECT_EQ(mg(false, 0x36, 0x20, {}, 1028).scsi_status, SCSISTAT_CHECK_CONDITION);
        const Reply ekb = mg(false, 0x32, 0, {}, 1052);
        ASSERT_EQ(ekb.scsi_status, SCSISTAT_GOOD);
        EXPECT_EQ(ekb.data[0], 0x04);
        EXPECT_EQ(ekb.data[1], 0x1A);
        EXPECT_TRUE(std::equal(ekb.data.begin() + 4, ekb.data.end(), card->mg_sent().begin()));
        app.close();
    });
}

// A card error in the data phase fails the request with the card's sense (not
// success with a byte count); the card is initialised again and the next
// request succeeds.
class PqMsFailedTransfer : public PqMsCommands, public ::testing::WithParamInterface<bool> {};

TEST_P(PqMsFailedTransfer, IsReportedAndTheCardRecovers)
{
    const bool write = GetParam();
    with_stick(hwsim::pq::kPq20, "ms-pro-hg", [&](hwsim::cards::MsCard* card, ntsim_test::StandInDisk* disk) {
        Fault f;
        f.kind = FaultKind::CardError;
        f.command = write ? 0x0D : 0x02;
        f.occurrence = 3;
        card->faults().add(f);
        std::vector<UCHAR> d;
        const auto r = write ? disk->write(50, pattern(8, 3), 512) : disk->read(50, 8, 512, &d);
        EXPECT_EQ(r.status, STATUS_IO_DEVICE_ERROR);
        ASSERT_GE(r.sense.size(), 14u);
        EXPECT_EQ(r.sense[2] & 0x0F, SCSI_SENSE_NOT_READY);
        EXPECT_EQ(r.sense[12], 0xFF);
        EXPECT_EQ(pdx()->ms->scsi_io_err_cnt, 1u);
        // The card was initialised again: the medium change is reported once.
        EXPECT_EQ(test_unit_ready(disk).status, STATUS_IO_DEVICE_ERROR);
        EXPECT_EQ(disk->write(50, pattern(8, 4), 512).status, STATUS_SUCCESS);
        EXPECT_EQ(disk->read(50, 8, 512, &d).status, STATUS_SUCCESS);
        EXPECT_EQ(d, pattern(8, 4));
    });
}

INSTANTIATE_TEST_SUITE_P(ReadAndWrite, PqMsFailedTransfer, ::testing::Bool());

// A stick whose controller hangs in the middle of a request (INT never comes
// after the command, or the data request for the next page never comes): the
// chip gives up at the hardware time-out the driver set (250 counts, 500 ms),
// long before the driver's own 10-second time-out; the request fails, the
// card is initialised again and the next requests succeed.
struct HungStick {
    const char* what;
    bool write;
    UCHAR tpc;           // the TPC after which the card hangs
    unsigned occurrence; // counted from the request's start
};

class PqMsHungStick : public PqMsCommands, public ::testing::WithParamInterface<HungStick> {};

TEST_P(PqMsHungStick, EndsAtTheChipsTimeOutAndTheCardRecovers)
{
    const HungStick& c = GetParam();
    with_stick(hwsim::pq::kPq20, "ms-pro-hg", [&](hwsim::cards::MsCard* card, ntsim_test::StandInDisk* disk) {
        Fault f;
        f.kind = FaultKind::Busy;
        f.command = c.tpc;
        f.occurrence = c.occurrence;
        card->faults().add(f);
        std::vector<UCHAR> d;
        const LONGLONG started = KeQueryInterruptTime();
        const auto r = c.write ? disk->write(50, pattern(8, 3), 512) : disk->read(50, 8, 512, &d);
        const LONGLONG took_ms = (KeQueryInterruptTime() - started) / 10'000;
        EXPECT_EQ(r.status, STATUS_IO_DEVICE_ERROR);
        EXPECT_GE(took_ms, 500) << "the chip waited its time-out";
        EXPECT_LT(took_ms, 1000) << "the chip, not the driver's 10-second time-out, ended the wait";
        EXPECT_EQ(pdx()->ms->scsi_io_err_cnt, 1u);
        test_unit_ready(disk);
        EXPECT_EQ(disk->write(50, pattern(8, 4), 512).status, STATUS_SUCCESS);
        EXPECT_EQ(disk->read(50, 8, 512, &d).status, STATUS_SUCCESS);
        EXPECT_EQ(d, pattern(8, 4));
    });
}

const HungStick kHungSticks[] = {
    {"read_command_never_ends", false, 0x09, 1},
    {"read_page_never_requested", false, 0x02, 3},
    {"write_command_never_ends", true, 0x09, 1},
    {"write_page_never_requested", true, 0x0D, 3},
};

INSTANTIATE_TEST_SUITE_P(Hangs, PqMsHungStick, ::testing::ValuesIn(kHungSticks),
                         [](const auto& info) { return std::string(info.param.what); });

// Removal during a long transfer: the request fails, the LUN has no medium;
// a card inserted again is identified and works.
TEST_F(PqMsCommands, RemovalDuringTransferAndRecovery)
{
    with_stick(hwsim::pq::kPq50C8, "ms-pro", [&](hwsim::cards::MsCard* card, ntsim_test::StandInDisk* disk) {
        machine.scheduler().schedule_in(5'000'000, [&] { reader->remove_ms(); });
        const auto r = disk->write(0, pattern(4000, 9), 512);
        EXPECT_EQ(r.status, STATUS_IO_DEVICE_ERROR);
        wait_ms(100);
        EXPECT_EQ(pdx()->media_card.flags & MEDIA_CARD_PRESENT, 0u);
        std::vector<UCHAR> d;
        EXPECT_NE(disk->read(0, 8, 512, &d).status, STATUS_SUCCESS);
        reader->insert_ms(card);
        wait_ms(2000);
        test_unit_ready(disk);
        EXPECT_EQ(disk->write(0, pattern(8, 10), 512).status, STATUS_SUCCESS);
        EXPECT_EQ(stored(card, 0, 8), pattern(8, 10));
    });
}

// An SD card and a Memory Stick together: the LUN carries the card
// initialised last; when it leaves, the other slot's card is the medium again.
TEST_F(PqMsCommands, SdCardAndMemoryStickTogether)
{
    plug(hwsim::pq::kPq20);
    hwsim::cards::SdCard* sd = make_card("sdhc");
    hwsim::cards::MsCard* ms = make_ms("ms-pro-hg");
    reader->insert_sd(sd);
    run([&] {
        ntsim_test::StandInDisk* disk = start_disk();
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(disk->write(10, pattern(4, 1), 512).status, STATUS_SUCCESS);
        EXPECT_EQ(stored(sd, 10, 4), pattern(4, 1));
        reader->insert_ms(ms);
        wait_ms(2000);
        EXPECT_EQ(pdx()->media_card.card_type, MS_CARD_TYPE_PRO);
        test_unit_ready(disk);
        EXPECT_EQ(disk->write(10, pattern(4, 2), 512).status, STATUS_SUCCESS);
        EXPECT_EQ(stored(ms, 10, 4), pattern(4, 2));
        EXPECT_EQ(stored(sd, 10, 4), pattern(4, 1));
        reader->remove_ms();
        wait_ms(2000);
        EXPECT_EQ(pdx()->media_card.card_type & 0x0F, 0x01);
        test_unit_ready(disk);
        std::vector<UCHAR> d;
        EXPECT_EQ(disk->read(10, 4, 512, &d).status, STATUS_SUCCESS);
        EXPECT_EQ(d, pattern(4, 1));
        stop_disk();
    });
}

} // namespace
