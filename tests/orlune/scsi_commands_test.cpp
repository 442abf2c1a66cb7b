// The SCSI command table through the stand-in disk on a write-protected SD
// card: the answers of READ FORMAT CAPACITIES, MODE SENSE(6) and (10),
// VERIFY, PREVENT ALLOW and the vendor command, and the refusals of each
// (write protection, range, direction, signature); an SRB with the private
// no-operation tag completes without reaching the card.
#include <orlune/scsi/scsi_commands.h>

#include "pq_sd_fixture.h"

namespace {

using ntsim_test::SrbResult;

class PqScsiCommands : public pq_test::PqSdTest {};

// Most significant byte first, the order SCSI uses: 0x00012345 gives 00 01 23 45.
std::vector<UCHAR> be32(ULONG v) {
  return {UCHAR(v >> 24), UCHAR(v >> 16), UCHAR(v >> 8), UCHAR(v)};
}
// The block address fills bytes 2 to 5 and the block count bytes 7 and 8, both big-endian.
std::vector<UCHAR> cdb10(UCHAR op, ULONG lba, USHORT blocks) {
  return {op,         0, UCHAR(lba >> 24),   UCHAR(lba >> 16), UCHAR(lba >> 8),
          UCHAR(lba), 0, UCHAR(blocks >> 8), UCHAR(blocks),    0};
}

TEST_F(PqScsiCommands, AnswersAndRefusals) {
  hwsim::cards::SdCard *card = make_card("sdsc-v2");
  // The switch is set before `with_disk` gets the card, so the whole session sees it as protected.
  card->set_write_protect_switch(true);
  with_disk(hwsim::pq::kPq20, card, [&](ntsim_test::StandInDisk *disk) {
    const ULONG capacity = pdx()->media_card.capacity;
    // The four-byte list header ends in 0x10, the 16 bytes of two eight-byte descriptors; with the
    // header that makes the 20 bytes the command asks for.
    std::vector<UCHAR> formats = {0, 0, 0, 0x10};
    for (UCHAR descriptor : {0x02, 0x00}) {
      const std::vector<UCHAR> blocks = be32(capacity);
      formats.insert(formats.end(), blocks.begin(), blocks.end());
      // After the four-byte block count come the descriptor code and a three-byte block length,
      // 0x000200 for 512.
      formats.insert(formats.end(), {descriptor, 0x00, 0x02, 0x00});
    }
    // The clock in MHz goes low byte first, unlike the SCSI fields: 50 would be 0x32, 0x00.
    const std::vector<UCHAR> vendor = {pdx()->media_card.card_type,
                                       pdx()->ClockSelectShadow,
                                       pdx()->ClockDividerShadow,
                                       0,
                                       UCHAR(pdx()->ClockMhzShadow),
                                       UCHAR(pdx()->ClockMhzShadow >> 8),
                                       0,
                                       0};
    const UCHAR sig0 = SCSI_VENDOR_SIGNATURE[0],
                sig1 = SCSI_VENDOR_SIGNATURE[1];
    struct Case {
      const char *name;
      std::vector<UCHAR> cdb;
      ULONG direction;
      ULONG length;
      // Compared as a prefix of the data, so an empty answer checks the status alone.
      std::vector<UCHAR> answer; // the data of a success
      UCHAR key, asc;            // the sense of a failure (key 0: success)
    };
    // VERIFY from capacity - 8 for 8 blocks ends on the last block, capacity - 1; with 9 blocks it
    // runs one past and must give 0x21. The mode headers do not count their own length field: 3 of
    // 4 bytes, 6 of 8. Their 0x80 is the write-protect bit. The bad signature differs in a single
    // bit of its second byte.
    const Case cases[] = {
        {"READ FORMAT CAPACITIES",
         {0x23, 0, 0, 0, 0, 0, 0, 0, 20, 0},
         SRB_FLAGS_DATA_IN,
         20,
         formats,
         0,
         0},
        {"MODE SENSE(6), write-protected",
         {SCSIOP_MODE_SENSE, 0, 0x3F, 0, 4, 0},
         SRB_FLAGS_DATA_IN,
         4,
         {0x03, 0x00, 0x80, 0x00},
         0,
         0},
        {"MODE SENSE(10), write-protected",
         {SCSIOP_MODE_SENSE10, 0, 0x3F, 0, 0, 0, 0, 0, 8, 0},
         SRB_FLAGS_DATA_IN,
         8,
         {0x00, 0x06, 0x00, 0x80, 0, 0, 0, 0},
         0,
         0},
        {"VERIFY up to the end",
         cdb10(SCSIOP_VERIFY, capacity - 8, 8),
         SRB_FLAGS_NO_DATA_TRANSFER,
         0,
         {},
         0,
         0},
        {"VERIFY past the end",
         cdb10(SCSIOP_VERIFY, capacity - 8, 9),
         SRB_FLAGS_NO_DATA_TRANSFER,
         0,
         {},
         SCSI_SENSE_ILLEGAL_REQUEST,
         0x21},
        {"VERIFY with data",
         cdb10(SCSIOP_VERIFY, 0, 1),
         SRB_FLAGS_DATA_IN,
         512,
         {},
         SCSI_SENSE_ILLEGAL_REQUEST,
         0x26},
        {"ALLOW MEDIUM REMOVAL",
         {SCSIOP_MEDIUM_REMOVAL, 0, 0, 0, 0, 0},
         SRB_FLAGS_NO_DATA_TRANSFER,
         0,
         {},
         0,
         0},
        {"PREVENT MEDIUM REMOVAL",
         {SCSIOP_MEDIUM_REMOVAL, 0, 0, 0, 1, 0},
         SRB_FLAGS_NO_DATA_TRANSFER,
         0,
         {},
         SCSI_SENSE_ILLEGAL_REQUEST,
         0x26},
        {"vendor information",
         {0xFF, sig0, sig1, 0xA0, 0, 0},
         SRB_FLAGS_DATA_IN,
         8,
         vendor,
         0,
         0},
        {"vendor without the signature",
         {0xFF, sig0, UCHAR(sig1 ^ 1), 0xA0, 0, 0},
         SRB_FLAGS_DATA_IN,
         8,
         {},
         SCSI_SENSE_ILLEGAL_REQUEST,
         0x20},
        {"vendor subcommand unknown",
         {0xFF, sig0, sig1, 0xA1, 0, 0},
         SRB_FLAGS_DATA_IN,
         8,
         {},
         SCSI_SENSE_ILLEGAL_REQUEST,
         0x20},
        {"WRITE to a write-protected card",
         cdb10(SCSIOP_WRITE, 10, 1),
         SRB_FLAGS_DATA_OUT,
         512,
         {},
         SCSI_SENSE_DATA_PROTECT,
         0x27},
        {"READ without data-in",
         cdb10(SCSIOP_READ, 10, 1),
         SRB_FLAGS_DATA_OUT,
         512,
         {},
         SCSI_SENSE_ILLEGAL_REQUEST,
         0x26},
    };
    // Block 10 is the one the refused WRITE aims at.
    const std::vector<UCHAR> before = stored(card, 10, 1);
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The 0xEE filler is also what the WRITE case offers the card.
      std::vector<UCHAR> data(c.length, 0xEE);
      const SrbResult r = disk->execute(c.cdb, c.direction, &data, c.length);
      if (c.key == 0) {
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.scsi_status, SCSISTAT_GOOD);
        // Guards the iterator range below, which would run past the end of a short buffer.
        ASSERT_GE(data.size(), c.answer.size());
        EXPECT_EQ(std::vector<UCHAR>(data.begin(),
                                     data.begin() + long(c.answer.size())),
                  c.answer);
        continue;
      }
      EXPECT_EQ(r.status, STATUS_IO_DEVICE_ERROR);
      EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
      // Fixed-format sense holds the key in byte 2 and the additional code in byte 12, so 13 bytes
      // are needed.
      ASSERT_GE(r.sense.size(), 13u);
      EXPECT_EQ(r.sense[2], c.key);
      EXPECT_EQ(r.sense[12], c.asc);
    }
    EXPECT_EQ(stored(card, 10, 1), before)
        << "the protected card kept its data";
  });
}

// The private no-operation tag in both queue fields: success with the whole
// transfer length, and nothing reaches the card.
TEST_F(PqScsiCommands, NoOperationTagCompletesAtOnce) {
  with_disk(
      hwsim::pq::kPq20, make_card("sdhc"), [&](ntsim_test::StandInDisk *disk) {
        // Starting the card has already sent commands, so only the difference counts.
        const size_t commands = commands_seen().size();
        ntsim_test::SrbOptions nop;
        nop.queue_tag = SRB_TAG_NOP;
        nop.queue_action = SRB_TAG_NOP;
        std::vector<UCHAR> data;
        // An ordinary READ of 8 blocks, 8 * 512 = 4096 bytes; only the tag sets it apart from one
        // that would reach the card.
        const SrbResult r = disk->execute(cdb10(SCSIOP_READ, 0, 8),
                                          SRB_FLAGS_DATA_IN, &data, 4096, nop);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.transferred, 4096u);
        EXPECT_EQ(commands_seen().size(), commands) << "the card saw nothing";
      });
}

} // namespace
