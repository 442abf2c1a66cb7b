// The SCSI layer byte by byte: sense types, INQUIRY and its pages, MODE SENSE, capacity
// replies, REQUEST SENSE clearing, range checks at the last LBA, the selective-suspend
// gate and the vendor commands that need a privileged caller.
#include <cstring>

#include "scsi_fixture.h"

namespace {

using scsi_test::Bytes;
using scsi_test::fixed_sense;
using scsi_test::Reader;

class ScsiCommands : public ntsim_test::SimTest {};

TEST_F(ScsiCommands, EverySenseTypeMapsToItsKeyAndCodes)
{
    // Of all the types, 6 alone fills the sense-key-specific bytes: fixed_sense puts 0xC0 at byte
    // 15 and 1 at byte 17, and the other rows expect zeros there. Types 0 and 17 both expect a
    // record with no sense in it.
    struct Row {
        int type;
        Bytes expected;
    } rows[] = {
        {0, fixed_sense(0, 0, 0)},          {1, fixed_sense(6, 0x28, 0)},    {2, fixed_sense(2, 0x3A, 0)},
        {3, fixed_sense(5, 0x21, 0)},       {4, fixed_sense(5, 0x25, 0)},    {5, fixed_sense(7, 0x27, 0)},
        {6, fixed_sense(5, 0x24, 0, 0xC0, 1)}, {7, fixed_sense(3, 0x11, 0)}, {8, fixed_sense(3, 0x0C, 2)},
        {9, fixed_sense(2, 0x04, 4)},       {10, fixed_sense(3, 0x31, 1)},   {11, fixed_sense(5, 0x6F, 2)},
        {12, fixed_sense(5, 0x6F, 0)},      {13, fixed_sense(2, 0x30, 0)},   {14, fixed_sense(3, 0x0C, 0)},
        {15, fixed_sense(0x0B, 0x4E, 0)},   {16, fixed_sense(7, 0x11, 0x13)}, {17, fixed_sense(0, 0, 0)},
    };
    run([&] {
        Reader r;
        for (const Row& row : rows) {
            set_sense_type(&r.chip, 0, SENSE_INVALID_FIELD); // the specific bytes must not linger
            set_sense_type(&r.chip, 0, row.type);
            EXPECT_EQ(r.sense(), row.expected) << "sense type " << row.type;
        }
        // Type 2 gives LUN 0 a known record that differs from type 6, so a write that landed on
        // LUN 0 by mistake would show up as 5/0x24.
        set_sense_type(&r.chip, 0, 2);
        set_sense_type(&r.chip, SCSI_MAX_LUNS, 6); // a LUN beyond the records changes nothing
        EXPECT_EQ(r.sense(), fixed_sense(2, 0x3A, 0));
    });
}

TEST_F(ScsiCommands, InquiryStandardDataAndPages)
{
    run([&] {
        Reader r;
        Bytes reply;
        // run() pads the CDB to 16 bytes and cuts the reply to length minus resid, so the size of
        // reply is what the handler reports as transferred.
        EXPECT_EQ(r.run({0x12, 0, 0, 0, 96}, 96, &reply), 0);
        ASSERT_EQ(reply.size(), 96u);
        // Byte 4 counts the bytes that follow it: 0x5B is 91, and with the 5 bytes up to and
        // including it makes the 96 bytes of standard data.
        const Bytes head = {0x00, 0x8D, 0x06, 0x02, 0x5B, 0x02, 0x00, 0x00};
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), head);
        // Three space-padded fields run together here: 8 bytes of vendor, 16 of product and 4 of
        // revision, hence the two spaces before 1.00.
        EXPECT_EQ(std::string(reply.begin() + 8, reply.begin() + 36), "Generic-SD/MemoryStick  1.00");
        EXPECT_EQ(Bytes(reply.begin() + 58, reply.begin() + 62), (Bytes{0x04, 0x60, 0x04, 0xC0}));

        EXPECT_EQ(r.run({0x12, 0, 0, 0, 5}, 5, &reply), 0);
        EXPECT_EQ(reply.size(), 5u);
        // A buffer shorter than the data is simply filled, so nothing is left over; resid counts
        // unused buffer, not data that was cut off.
        EXPECT_EQ(r.request.resid, 0);
        EXPECT_EQ(r.run({0x12, 0, 0, 0, 255}, 255, &reply), 0);
        EXPECT_EQ(r.request.resid, 255 - 96); // bytes beyond the data are not reported as data

        // The CDB carries an allocation length of 0, yet 7 bytes are expected: the buffer length
        // bounds the reply. Byte 3 holds the 3 page codes that follow the 4-byte header.
        EXPECT_EQ(r.run({0x12, 1, 0x00}, 32, &reply), 0);
        EXPECT_EQ(reply, (Bytes{0x00, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83}));
        EXPECT_EQ(r.run({0x12, 1, 0x80}, 255, &reply), 0);
        ASSERT_EQ(reply.size(), 255u);
        EXPECT_EQ(std::string(reply.begin() + 4, reply.begin() + 20), "2012062914345300");
        // The 16-character serial number does not end the page: it is padded with spaces up to the
        // 255th byte.
        EXPECT_EQ(reply[254], 0x20);
        EXPECT_EQ(r.run({0x12, 1, 0x83}, 255, &reply), 0);
        // The page length 0x34 is 52, plus the 4-byte header gives 56. The first descriptor
        // announces 0x18, or 24, bytes of identifier.
        EXPECT_EQ(reply.size(), 56u);
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), (Bytes{0x00, 0x83, 0x00, 0x34, 0x02, 0x01, 0x00, 0x18}));
        r.block.ge_present = 1;
        EXPECT_EQ(r.run({0x12, 1, 0x83}, 255, &reply), 0);
        EXPECT_EQ(reply.size(), 69u);
        // With ge_present set the page grows by 13 bytes, and the identifier text starts at byte
        // 8, after the page header and the descriptor's own 4-byte header.
        EXPECT_EQ(std::string(reply.begin() + 8, reply.begin() + 17), "GAMMA-CPS");

        // A page code without the EVPD bit in byte 1 is an invalid field, even though page 0x80
        // itself exists.
        EXPECT_EQ(r.run({0x12, 0, 0x80}, 96), 1);
        EXPECT_EQ(r.sense(), fixed_sense(5, 0x24, 0, 0xC0, 1));
        EXPECT_EQ(r.run({0x12, 1, 0x81}, 96), 1);
    });
}

TEST_F(ScsiCommands, ModeSensePagesWithWriteProtection)
{
    // 0x1A answers with a 4-byte header and 0x5A with an 8-byte one; the length field leaves
    // itself out. So 48 bytes give 0x2F (47) in one byte, and 52 give 0x32 (50) in two. Pages 0x3F
    // and 0x00 both carry the same 44 bytes after the header. Write protection is bit 0x80, in
    // byte 2 or byte 3 respectively.
    struct Row {
        UCHAR op, page;
        bool wp;
        Bytes head;
        size_t size;
    } rows[] = {
        {0x1A, 0x3F, false, {0x2F, 0, 0x00, 0}, 48},
        {0x1A, 0x08, true, {0x17, 0, 0x80, 0}, 24},
        {0x1A, 0x0A, false, {0x0F, 0, 0x00, 0}, 16},
        {0x5A, 0x00, true, {0x00, 0x32, 0, 0x80, 0, 0, 0, 0}, 52},
        {0x5A, 0x08, false, {0x00, 0x1A, 0, 0x00, 0, 0, 0, 0}, 28},
        {0x5A, 0x1C, false, {0x00, 0x12, 0, 0x00, 0, 0, 0, 0}, 20},
    };
    run([&] {
        Reader r;
        for (const Row& row : rows) {
            r.sd.flags = row.wp ? (CARD_READY | CARD_WP) : CARD_READY;
            Bytes reply;
            EXPECT_EQ(r.run({row.op, 0, row.page}, 255, &reply), 0);
            ASSERT_EQ(reply.size(), row.size) << int(row.op) << " page " << int(row.page);
            EXPECT_EQ(Bytes(reply.begin(), reply.begin() + row.head.size()), row.head);
            // The byte after the header is the first page's code. Requests for 0x3F and 0x00
            // return several pages, beginning with 0x08.
            EXPECT_EQ(reply[row.head.size()], row.page == 0x3F || row.page == 0 ? 0x08 : row.page);
        }
        EXPECT_EQ(r.run({0x1A, 0, 0x20}, 255), 1); // the formatter page needs a Memory Stick card
        EXPECT_EQ(r.sense(), fixed_sense(5, 0x24, 0, 0xC0, 1));
        r.sd.flags = 0;
        EXPECT_EQ(r.run({0x1A, 0, 0x3F}, 255), 1);
        EXPECT_EQ(r.sense(), fixed_sense(2, 0x3A, 0));
    });
}

TEST_F(ScsiCommands, CapacityReplies)
{
    run([&] {
        Reader r;
        Bytes reply;
        EXPECT_EQ(r.run({0x25}, 8, &reply), 0);
        // The fixture's card has 0x1000 blocks; this reply gives the last address, 0x0FFF,
        // followed by the block size 0x200.
        EXPECT_EQ(reply, (Bytes{0, 0, 0x0F, 0xFF, 0, 0, 2, 0}));
        EXPECT_EQ(r.run({0x9E, 0x10}, 64, &reply), 0);
        ASSERT_EQ(reply.size(), 32u);
        // The same last address and block size, with the address widened to 8 bytes; the 32-byte
        // reply leaves half of the 64-byte buffer unused.
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 12), (Bytes{0, 0, 0, 0, 0, 0, 0x0F, 0xFF, 0, 0, 2, 0}));
        EXPECT_EQ(r.run({0x23}, 12, &reply), 0);
        // Unlike the two replies above, this one holds the block count, 0x1000, not the last
        // address. The 8 in byte 3 is the length of the descriptor after the 4-byte header.
        EXPECT_EQ(reply, (Bytes{0, 0, 0, 8, 0, 0, 0x10, 0x00, 0, 0, 2, 0}));
        // The capacity stays at 0x1000, so the card type alone brings the 0xFFFFFFFF answer, which
        // tells a host to use the 16-byte capacity command.
        r.block.capacity_type = SD_CAP_UC;
        EXPECT_EQ(r.run({0x25}, 8, &reply), 0);
        EXPECT_EQ(reply, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 2, 0}));
        r.sd.flags = 0;
        EXPECT_EQ(r.run({0x25}, 8), 1);
        EXPECT_EQ(r.sense(), fixed_sense(2, 0x3A, 0));
    });
}

TEST_F(ScsiCommands, RequestSenseAnswersOnceThenNoSense)
{
    run([&] {
        Reader r;
        EXPECT_EQ(r.run({0x1E, 0, 0, 0, 1}, 0), 1); // prevent: invalid field
        Bytes reply;
        EXPECT_EQ(r.run({0x03, 0, 0, 0, 96}, 96, &reply), 0);
        EXPECT_EQ(reply, fixed_sense(5, 0x24, 0, 0xC0, 1));
        // The first REQUEST SENSE cleared the record while answering, so the second finds nothing
        // to report.
        EXPECT_EQ(r.run({0x03, 0, 0, 0, 96}, 96, &reply), 0);
        EXPECT_EQ(reply, fixed_sense(0, 0, 0));
        EXPECT_EQ(r.run({0x1E, 0, 0, 0, 0}, 0), 0); // allow
    });
}

TEST_F(ScsiCommands, ReadWriteRangeAndCountChecksFailBeforeTheCard)
{
    // The card ends at block 0x0FFF. A count of 0 means no blocks in the 10-byte commands but 256
    // in the 6-byte ones, which need 131072 bytes and fail on the buffer. The 0x10001-block read
    // would look like 1 block if its count were cut to 16 bits; it also shows the range check
    // coming before the buffer check. VERIFY past the end expects invalid field where READ expects
    // address out of range.
    struct Row {
        Bytes cdb;
        ULONG length;
        int result;
        Bytes sense;
    } rows[] = {
        {{0x28, 0, 0, 0, 0x10, 0x00, 0, 0, 1}, 512, 1, fixed_sense(5, 0x21, 0)},    // one past the last block
        {{0x28, 0, 0, 0, 0x0F, 0xFF, 0, 0, 2}, 1024, 1, fixed_sense(5, 0x21, 0)},   // runs past the end
        {{0x28, 0, 0, 0, 0x00, 0x00, 0, 0, 0}, 0, 0, fixed_sense(0, 0, 0)},         // no blocks
        {{0x08, 0, 0, 0, 0}, 512, 1, fixed_sense(5, 0x24, 0, 0xC0, 1)},       // 256 blocks, small buffer
        {{0x2A, 0, 0, 0, 0, 0, 0, 0, 2}, 512, 1, fixed_sense(5, 0x24, 0, 0xC0, 1)}, // buffer too small
        {{0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}, 512, 1, fixed_sense(5, 0x21, 0)}, // 0x10001 blocks
        {{0x2F, 0, 0, 0, 0x0F, 0xFF, 0, 0, 2}, 0, 1, fixed_sense(5, 0x24, 0, 0xC0, 1)},   // VERIFY past the end
        {{0x2F, 0, 0, 0, 0x0F, 0xFF, 0, 0, 1}, 0, 0, fixed_sense(0, 0, 0)},
        {{0xD5}, 0, 1, fixed_sense(5, 0x24, 0, 0xC0, 1)},
    };
    run([&] {
        Reader r;
        for (const Row& row : rows) {
            // Each row starts from an empty record, so a row that succeeds is not judged by the
            // sense its predecessor left.
            set_sense_type(&r.chip, 0, 0);
            EXPECT_EQ(r.run(row.cdb, row.length), row.result) << int(row.cdb[0]);
            EXPECT_EQ(r.sense(), row.sense) << int(row.cdb[0]);
        }
        srb s{};
        UCHAR six[6] = {0x0A, 0, 0, 5, 0};
        s.cmnd = six;
        ULONGLONG lba = 0;
        ULONG count = 0;
        // Decoding alone is tested here, without the handler: the length byte 0 of a 6-byte write
        // has to come out as 256 blocks.
        ASSERT_EQ(scsi_get_lba_and_len(&s, &lba, &count), 0);
        EXPECT_EQ(count, 256u);
        EXPECT_EQ(lba, 5u);
    });
}

TEST_F(ScsiCommands, SelectiveSuspendAnswersWithoutTheChipAndBlocksAtaPassThrough)
{
    run([&] {
        Reader r;
        r.chip.tavx_stat = TAVX_STAT_SS;
        UCHAR tur[6] = {0x00};
        srb s{};
        s.cmnd = tur;
        // scsi_pm returning 0 means the command has been answered here; whether it succeeded is
        // told by the status in the srb.
        EXPECT_EQ(scsi_pm(&s, &r.chip), 0);
        EXPECT_EQ(s.status, 0);
        r.sd.flags = 0;
        // Without a card the command still counts as answered, but with status 2 (CHECK CONDITION)
        // and the sense copied into the srb itself.
        EXPECT_EQ(scsi_pm(&s, &r.chip), 0);
        EXPECT_EQ(s.status, 2);
        EXPECT_EQ(Bytes(s.sense_data, s.sense_data + 18), fixed_sense(2, 0x3A, 0));
        UCHAR ata[16] = {0x85};
        s.cmnd = ata;
        EXPECT_EQ(scsi_pm(&s, &r.chip), -1);
        UCHAR prevent[6] = {0x1E, 0, 0, 0, 1};
        s.cmnd = prevent;
        EXPECT_EQ(scsi_pm(&s, &r.chip), 0);
        EXPECT_EQ(s.status, 2);
    });
}

TEST_F(ScsiCommands, ChipAccessNeedsAPrivilegedCallerAndNeverTouchesTheDmaRegisters)
{
    run([&] {
        Reader r;
        // Reading chip registers, writing a host register: refused to a plain caller
        // before anything reaches the chip.
        EXPECT_EQ(r.run({0xF0, 0x0D, 0xC0, 0x00, 0, 16}, 16), 1);
        // The refusal looks like an ordinary invalid field, with no separate code for a missing
        // privilege.
        EXPECT_EQ(r.sense(), fixed_sense(5, 0x24, 0, 0xC0, 1));
        EXPECT_EQ(r.run({0xF0, 0x10, 0x0D, 0, 0x08}, 4, nullptr, DATA_TO_DEVICE), 1);
        EXPECT_EQ(r.run({0xF0, 0x10, 0xE0, 0x41}, 0), 1);
        // Even a privileged caller cannot point the DMA or command engine anywhere.
        for (UCHAR offset : {0x00, 0x04, 0x08, 0x0C, 0x20, 0x24, 0x28}) {
            // The final argument marks the caller as privileged, so it is the register offset in
            // byte 4 that causes the refusal.
            EXPECT_EQ(r.run({0xF0, 0x10, 0x0D, 0, offset}, 4, nullptr, DATA_TO_DEVICE, 1), 1) << int(offset);
            EXPECT_EQ(r.sense(), fixed_sense(5, 0x24, 0, 0xC0, 1));
        }
        // The chip's registers end at 0xFFFF.
        EXPECT_EQ(r.run({0xF0, 0x0D, 0xFF, 0xF0, 0, 0x20}, 32, nullptr, DATA_FROM_DEVICE, 1), 1);
        // The lower bound: 0xBFFF lies one below 0xC000, and even a single byte there is refused
        // to a privileged caller.
        EXPECT_EQ(r.run({0xF0, 0x0D, 0xBF, 0xFF, 0, 1}, 1, nullptr, DATA_FROM_DEVICE, 1), 1);
        EXPECT_EQ(r.run({0xF0, 0x10, 0x27}, 0, nullptr, DATA_NONE, 1), 1);
    });
}

TEST_F(ScsiCommands, DeviceInformationAndLed)
{
    run([&] {
        Reader r;
        r.chip.vendor_id = 0x1F7A;
        r.chip.device_id = 0x5100;
        r.chip.ic_version = 3;
        r.block.sd_type = 0x100;
        r.block.capacity_type = SD_CAP_HC;
        Bytes reply;
        EXPECT_EQ(r.run({0xF0, 0x09}, 16, &reply), 0);
        // The ids set above come back high byte first in bytes 0 to 3, and ic_version in byte 8.
        // Bytes 5 and 13 depend on the card and change below once LUN 0 has none.
        EXPECT_EQ(reply, (Bytes{0x1F, 0x7A, 0x51, 0x00, 0, 2, 1, 0x00, 3, 1, 0x01, 0x0C, 1, 0x26, 0x78, 0x82}));
        r.sd.lun = 1; // no card on LUN 0 any more
        EXPECT_EQ(r.run({0xF0, 0x09}, 16, &reply), 0);
        EXPECT_EQ(reply[5], 7);
        EXPECT_EQ(reply[13], 0x70);
        EXPECT_EQ(r.run({0xF0, 0x10, 0x33}, 0), 1); // no card to reset: nothing is touched
        EXPECT_EQ(r.chip.need_reset, 0);

        // The LED command hands the LED to the caller: on or off as asked, and the
        // automatic blink of reads stays off until the caller gives it back (mode 0).
        r.chip.tavx_stat = TAVX_STAT_RUN;
        constexpr USHORT LED = 0xFC1F, BLINK = 0xFC1E;
        constexpr UCHAR LED_ON = 0x02, BLINK_ON = 0x08;
        UCHAR read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1};
        srb read{};
        read.cmnd = read10;
        // Clears the blink register before each read, so a set bit can only come from that read
        // and not from an earlier one. The register file keeps whatever was last written.
        const auto reads = [&] {
            r.regs.bytes[BLINK] = 0;
            EXPECT_EQ(scsi_pm(&read, &r.chip), 0);
            return (r.regs.bytes[BLINK] & BLINK_ON) != 0;
        };
        EXPECT_TRUE(reads()); // the reader's own blink while nobody holds the LED
        // The blink bit is set by hand so that the check below shows the LED command itself
        // switching it off.
        r.regs.bytes[BLINK] = BLINK_ON;
        // Byte 4 is the mode, 1 to take the LED, and byte 5 is the state wanted.
        EXPECT_EQ(r.run({0xF0, 0x0A, 0, 0, 1, 1}, 2, &reply), 0);
        EXPECT_EQ(reply, (Bytes{0x55, 0x55}));
        EXPECT_EQ(r.regs.bytes[LED] & LED_ON, LED_ON);
        EXPECT_EQ(r.regs.bytes[BLINK] & BLINK_ON, 0);
        EXPECT_FALSE(reads());
        EXPECT_EQ(r.run({0xF0, 0x0A, 0, 0, 1, 0}, 2), 0);
        EXPECT_EQ(r.regs.bytes[LED] & LED_ON, 0);
        // Switching the LED off does not give it up: mode is still 1, so reads must not start
        // blinking again.
        EXPECT_FALSE(reads());
        EXPECT_EQ(r.run({0xF0, 0x0A, 0, 0, 0, 0}, 2), 0); // given back
        EXPECT_TRUE(reads());
    });
}

} // namespace
