// The vendor commands that report on the reader and its card, byte by byte: device status,
// card information per card kind, bus width, the SD registers, the card variables and the
// SD speed priority.
#include "scsi_fixture.h"

#include "tavrel/core/cards/ms.h"

namespace {

using scsi_test::Bytes;
using scsi_test::fixed_sense;
using scsi_test::Reader;

// Builds a simulated reader inside each test body, plants known values in its chip, card and SD or
// Memory Stick records, and sends raw vendor CDBs through the fixture's `run`. What comes back is
// compared with the bytes those values must produce, so a moved or reinterpreted reply field shows
// up as a mismatch. A result of 0 is success, 1 goes with a sense record the test can read, and 3
// is a failure that leaves the previous sense record in place. Commands act on the card whose
// `lun` matches, so tests change the target by moving cards between LUNs. Setting commands carry
// their value in the CDB and run with `DATA_NONE`.
class VendorInfo : public ntsim_test::SimTest {};

// A Memory Stick card on LUN 0, the SD card moved to LUN 1.
struct MsReader : Reader {
    // The manager's list and `ms.extra` point into this object, so a reader must stay where it was
    // built and must not be copied.
    card ms{};
    ms_card ms_block{};
    MsReader()
    {
        // The SD card gives up LUN 0 first, so that a lookup there can only find the Memory Stick.
        sd.lun = 1;
        ms.name = "ms";
        ms.class_id = CARD_CLASS_MS;
        ms.cm = &manager;
        ms.extra = &ms_block;
        ms.flags = CARD_INSERTED | CARD_READY | CARD_WP;
        InsertTailList(&manager.cards, &ms.link);
    }
};

TEST_F(VendorInfo, DeviceStatus)
{
    run([&] {
        Reader r;
        r.chip.ic_version = 3;
        r.chip.hw_option = 1;
        r.chip.option.ocp_en = 1;
        r.chip.ocp_stat = 0x04;
        r.sd.flags = CARD_INSERTED | CARD_READY | CARD_WP;
        r.block.sd_lock_status = SD_LOCK_LOCKED | SD_LOCK_PWD_SET;
        Bytes reply;
        EXPECT_EQ(r.run({0xF0, 0x10, 0x10}, 32, &reply), 0);
        // Bytes not assigned below must be 0: the whole reply is compared, so a stray value in an
        // unlisted byte fails too.
        Bytes expected(32);
        expected[0] = 0x33;
        expected[2] = 0x10;
        expected[3] = 0x14, expected[4] = 0x0A, expected[5] = 0x05, expected[6] = 0x15;
        expected[7] = 0x60;
        expected[8] = 0x02;
        // The 0x06 part comes from the two lock flags set above; with `sd_lock_status` 0 the same
        // byte is 0x80 further down.
        expected[23] = 0x86;
        expected[24] = 0x8A, expected[26] = 0x28, expected[31] = 0x01;
        EXPECT_EQ(reply, expected);

        // Without `ocp_en` the over-current byte stays 0; an unlocked card has 0x80 alone.
        r.chip.option.ocp_en = 0;
        r.block.sd_lock_status = 0;
        // The buffer is deliberately larger than the 32-byte reply, to show that the length is
        // capped by the reply and not by the caller.
        EXPECT_EQ(r.run({0xF0, 0x10, 0x10}, 40, &reply), 0);
        ASSERT_EQ(reply.size(), 32u) << "never more than the reply";
        EXPECT_EQ(reply[7], 0x20);
        EXPECT_EQ(reply[8], 0x00);
        EXPECT_EQ(reply[23], 0x80);

        // No card record on the LUN: failure without a new sense record.
        r.sd.lun = 1;
        // A known sense record is planted first. Finding write protect (7, 0x27) unchanged after
        // the command proves that the failure wrote no sense of its own.
        set_sense_type(&r.chip, 0, SENSE_WRITE_PROTECTED);
        EXPECT_EQ(r.run({0xF0, 0x10, 0x10}, 32), 3);
        EXPECT_EQ(r.sense(), fixed_sense(7, 0x27, 0));
    });
}

TEST_F(VendorInfo, DeviceStatusOfAMemoryStickHasNoSdBits)
{
    run([&] {
        MsReader r;
        // Set on the SD card's record, which is now on LUN 1: a handler that read it without
        // checking the card on LUN 0 would show lock bits in byte 23.
        r.block.sd_lock_status = SD_LOCK_LOCKED;
        Bytes reply;
        EXPECT_EQ(r.run({0xF0, 0x10, 0x10}, 32, &reply), 0);
        EXPECT_EQ(reply[7], 0x20);
        EXPECT_EQ(reply[23], 0x00);
    });
}

struct card_info_case {
    PCSTR name;
    ULONG sd_type, capacity_type;
    ULONGLONG capacity;
    // Support bits land in byte 3 (0x80 queue, 0x40 cache) and enabled features in byte 19 with
    // the same two bits. For the queue bit of byte 19, an SD row relies on `cq_seq` and an MMC row
    // on `cq_rand`.
    UCHAR cq_support, cache_support, cq_rand, cq_seq, cq_cache;
    USHORT func_group2;
    // Byte 23 of an SD reply is one bit at this position: 3 gives 1 << 3 = 8. The value 4 gives 0,
    // as the DDR200 row shows.
    UCHAR current_limit;
    int result;
    // Expected bytes 0, 3, 4, 5, 16, 19, 20, 23 (the others are 0).
    UCHAR b0, b3, b4, b5, b16, b19, b20, b23;
};
// Bytes 0 and 16 both hold the capacity code: 1, 2, 4 and 8 for standard, HC, XC and UC cards.
// Byte 20 has a single bit even when `sd_type` holds two modes, so SDR104 with SDR50 gives just
// 0x08. In the SDR104 row `func_group2` is 0x4003: its low byte 0x03 goes to byte 5, and byte 4
// reads 0x83 where the group 1 mask alone would give 0x03. The last row supports queueing (byte 3
// is 0x80) but has only the sequential option on, so byte 19 stays 0.
const card_info_case card_info_cases[] = {
    {"SdscDefaultSpeed", 0, 0, 0x3B000, 0, 0, 0, 0, 0, 0x0001, 0, 0, 1, 0, 0x03, 0x01, 1, 0, 0x01, 1},
    {"SdhcHighSpeed", SD_TYPE_HS, SD_CAP_HC, 0x3B00000, 0, 0, 0, 0, 0, 0x0003, 1, 0, 2, 0, 0x03, 0x03, 2, 0, 0x02, 2},
    {"SdxcSdr104WithQueueAndCache", SD_TYPE_SDR104 | SD_TYPE_SDR50, SD_CAP_XC, 0x7A00000, 1, 1, 0, 1, 1, 0x4003, 3, 0,
     4, 0xC0, 0x83, 0x03, 4, 0xC0, 0x08, 8},
    {"SducDdr200QueueOff", SD_TYPE_DDR200 | SD_TYPE_DDR50, SD_CAP_UC, 0x100000000ull, 1, 1, 0, 0, 0, 0x0003, 4, 0, 8,
     0xC0, 0x03, 0x03, 8, 0x00, 0x80, 0},
    {"MmcSectorAddressedRandomQueue", SD_TYPE_MMC | SD_TYPE_MMC_SECTOR, 0, 0x3B00000, 1, 1, 1, 0, 1, 0x0003, 0, 0, 1,
     0xC0, 0, 0, 1, 0xC0, 0, 0},
    {"MmcQueueOnlyInRandomMode", SD_TYPE_MMC, 0, 0x3B000, 1, 0, 0, 1, 0, 0x0003, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0},
};

class VendorCardInfo : public VendorInfo, public ::testing::WithParamInterface<card_info_case> {};

TEST_P(VendorCardInfo, ReplyOfTheCardKind)
{
    const card_info_case& k = GetParam();
    run([&] {
        Reader r;
        r.block.sd_type = k.sd_type;
        r.block.capacity_type = k.capacity_type;
        r.sd.capacity = k.capacity;
        r.block.cq_support = k.cq_support;
        r.block.cache_support = k.cache_support;
        r.chip.option.cq_rand_enable = k.cq_rand;
        r.chip.option.cq_seq_enable = k.cq_seq;
        r.chip.option.cq_cache_enable = k.cq_cache;
        // The masks are filled in for every kind, MMC included, so the zeros expected from an MMC
        // card show that the handler leaves them out and not that there was nothing to report.
        r.block.func_group1_mask = 0x03;
        r.block.func_group2_mask = k.func_group2;
        r.block.func_group3_mask = 0x07;
        r.block.func_group4_mask = 0x0F;
        r.block.sd_current_limit = k.current_limit;
        Bytes reply;
        ASSERT_EQ(r.run({0xF0, 0x10, 0x12}, 32, &reply), k.result);
        if (k.result != 0)
            return;
        Bytes expected(32);
        expected[0] = k.b0, expected[3] = k.b3, expected[4] = k.b4, expected[5] = k.b5;
        expected[16] = k.b16, expected[19] = k.b19, expected[20] = k.b20, expected[23] = k.b23;
        // Function groups 3 and 4 are the same for all SD rows, so they are expected here instead
        // of taking up table columns; for MMC both bytes stay 0.
        if ((k.sd_type & SD_TYPE_MMC) == 0)
            expected[6] = 0x07, expected[7] = 0x0F;
        EXPECT_EQ(reply, expected);
    });
}

// The row name becomes part of the test name, so it must be unique and use only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Kinds, VendorCardInfo, ::testing::ValuesIn(card_info_cases),
                         [](const ::testing::TestParamInfo<card_info_case>& info) { return info.param.name; });

// A UHS-II card answers with the capability and setting images of its link, and the
// duplex it runs.
TEST_F(VendorInfo, UhsIiCardInformationFromTheLinkImages)
{
    run([&] {
        Reader r;
        r.block.sd_type = SD_TYPE_SD40 | SD_TYPE_SD40_LINK;
        r.block.capacity_type = SD_CAP_HC;
        r.sd.capacity = 0x3B00000;
        r.block.sd40_duplex = 0x40;
        sd40_state& s = r.block.sd40;
        // The high digit names the image and the low digit the byte within it, so each copied byte
        // can be traced: 0x35 is `dev_link_caps[5]` and 0x63 is `link_settings[3]`.
        for (UCHAR i = 0; i < 8; i++) {
            s.dev_gen_caps[i] = UCHAR(0x10 + i);
            s.dev_phy_caps[i] = UCHAR(0x20 + i);
            s.dev_link_caps[i] = UCHAR(0x30 + i);
            s.gen_settings[i] = UCHAR(0x40 + i);
            s.phy_settings[i] = UCHAR(0x50 + i);
            s.link_settings[i] = UCHAR(0x60 + i);
        }
        Bytes reply;
        ASSERT_EQ(r.run({0xF0, 0x10, 0x12}, 32, &reply), 0);
        // Capabilities fill the first 16 bytes and settings the second 16. Each half starts with
        // 2, the code of a high-capacity card, as in the SDHC row of the table above.
        const Bytes expected = {2,    0x15, 0x16, 0,    0x20, 0x23, 0x26, 0x27, 0,    0x33, 0x34,
                                0x35, 0x36, 0x37, 0,    0,    2,    0x40, 0x46, 0x47, 0x40, 0x53,
                                0,    0x57, 0,    0x63, 0x64, 0x65, 0x66, 0,    0,    0};
        EXPECT_EQ(reply, expected);
    });
}

TEST_F(VendorInfo, CardInformationOfAMemoryStickIsZero)
{
    run([&] {
        MsReader r;
        Bytes reply;
        EXPECT_EQ(r.run({0xF0, 0x10, 0x12}, 32, &reply), 0);
        EXPECT_EQ(reply, Bytes(32));
        // With the SD card on LUN 1 and this one on LUN 2, LUN 0 is empty.
        r.ms.lun = 2;
        EXPECT_EQ(r.run({0xF0, 0x10, 0x12}, 32), 3) << "no card record on the LUN";
    });
}

// The bus width and the SD registers need a ready card of the SD class; replies are cut
// to their own size and the caller's bytes beyond them are left alone.
TEST_F(VendorInfo, BusWidthAndSdRegisters)
{
    run([&] {
        Reader r;
        r.block.bus_width = 1;
        for (UCHAR i = 0; i < 16; i++) {
            r.block.raw_csd[i] = UCHAR(0x10 + i);
            r.block.raw_cid[i] = UCHAR(0x40 + i);
        }
        for (UCHAR i = 0; i < 8; i++)
            r.block.raw_scr[i] = UCHAR(0x80 + i);
        r.block.rca = 0x12340000;
        Bytes reply;
        EXPECT_EQ(r.run({0xF0, 0x13}, 64, &reply), 0);
        Bytes width(32);
        width[0] = 1;
        EXPECT_EQ(reply, width);

        EXPECT_EQ(r.run({0xF0, 0x14, 4}, 64, &reply), 0);
        EXPECT_EQ(reply, Bytes({0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87}));
        // 0xEE is the buffer's filler, still in place right after the 8 bytes of the SCR although
        // 64 were offered.
        EXPECT_EQ(r.buffer[8], 0xEE) << "nothing beyond the register";
        EXPECT_EQ(r.run({0xF0, 0x14, 0}, 4, &reply), 0);
        EXPECT_EQ(reply, Bytes({0x10, 0x11, 0x12, 0x13}));
        EXPECT_EQ(r.run({0xF0, 0x14, 1}, 16, &reply), 0);
        EXPECT_EQ(reply.size(), 16u);
        EXPECT_EQ(reply[15], 0x4F);
        // The RCA goes out least significant byte first, so 0x12340000 reads 00 00 34 12.
        EXPECT_EQ(r.run({0xF0, 0x14, 3}, 16, &reply), 0);
        EXPECT_EQ(reply, Bytes({0x00, 0x00, 0x34, 0x12}));

        // Register numbers outside the four read above (0, 1, 3 and 4) fail with a sense record,
        // whether they fall in the gap or past the end.
        for (UCHAR type : {2, 5, 9}) {
            EXPECT_EQ(r.run({0xF0, 0x14, type}, 16), 1) << int(type);
            EXPECT_EQ(r.sense(), fixed_sense(3, 0x31, 1)) << int(type);
        }
    });
}

// The SD registers of a ready Memory Stick card on the LUN are a read error, its bus width
// the code of the bus its reset chose; an SD card that is not ready, no medium.
TEST_F(VendorInfo, BusWidthAndRegistersNeedAReadySdCard)
{
    run([&] {
        MsReader r;
        // Inserted but without `CARD_READY`, so the second pass meets a card that is present and
        // still counts as no medium.
        r.sd.flags = CARD_INSERTED;
        for (const bool ms_on_lun : {true, false}) {
            r.ms.lun = ms_on_lun ? 0 : 2;
            r.sd.lun = ms_on_lun ? 1 : 0;
            // The LUNs have just been reassigned, so the manager must not carry a current card
            // over from the previous arrangement.
            r.manager.cur_card = nullptr;
            EXPECT_EQ(r.run({0xF0, 0x14, 0}, 32), 1);
            EXPECT_EQ(r.sense(), ms_on_lun ? fixed_sense(3, 0x11, 0) : fixed_sense(2, 0x3A, 0));
            if (!ms_on_lun) {
                EXPECT_EQ(r.run({0xF0, 0x13, 0}, 32), 1);
                EXPECT_EQ(r.sense(), fixed_sense(2, 0x3A, 0));
            }
        }
        // The loop ends with the SD card on LUN 0; the Memory Stick goes back there for the width
        // checks.
        r.ms.lun = 0;
        r.sd.lun = 1;
        const struct {
            UCHAR interface_byte, code;
        } widths[] = {{MS_INTERFACE_8BIT, 2}, {MS_INTERFACE_4BIT, 1}, {0, 0}};
        for (const auto& w : widths) {
            r.ms.interface_byte = w.interface_byte;
            Bytes reply;
            EXPECT_EQ(r.run({0xF0, 0x13}, 64, &reply), 0);
            Bytes want(32);
            want[0] = w.code;
            EXPECT_EQ(reply, want) << int(w.interface_byte);
        }
    });
}

// The Memory Stick's bus clock is the card variable of class 8: read by anyone, set by a
// privileged caller only, in effect from the card's next transfer.
TEST_F(VendorInfo, MemoryStickClockVariable)
{
    run([&] {
        MsReader r;
        r.ms_block.ms_clock = 117;
        Bytes reply;
        EXPECT_EQ(r.run({0xF0, 0x10, 0x15, 1, 8}, 8, &reply), 0);
        EXPECT_EQ(reply, Bytes({117}));
        // The same CDB is sent twice, differing only in the privileged flag, so the refusal can
        // only come from the caller's rights.
        EXPECT_EQ(r.run({0xF0, 0x10, 0x05, 1, 8, 60}, 0, nullptr, DATA_NONE), 1);
        EXPECT_EQ(r.ms_block.ms_clock, 117u) << "refused to a plain caller";
        EXPECT_EQ(r.run({0xF0, 0x10, 0x05, 1, 8, 60}, 0, nullptr, DATA_NONE, 1), 0);
        EXPECT_EQ(r.ms_block.ms_clock, 60u);
        EXPECT_EQ(r.run({0xF0, 0x10, 0x15, 1, 8}, 8, &reply), 0);
        EXPECT_EQ(reply, Bytes({60}));
    });
}

// The SD card's clock and reset decisions: read by anyone, set by a privileged caller
// only; any other variable is an invalid field.
TEST_F(VendorInfo, CardVariables)
{
    run([&] {
        Reader r;
        // Wider than one byte on purpose: the reply carries only the low byte, 0x32.
        r.block.sd_clock = 0x132;
        r.sd.fallback_flags = 0x00018010;
        Bytes reply;
        EXPECT_EQ(r.run({0xF0, 0x10, 0x15, 1, 4}, 8, &reply), 0);
        EXPECT_EQ(reply, Bytes({0x32}));
        EXPECT_EQ(r.run({0xF0, 0x10, 0x15, 2}, 8, &reply), 0);
        EXPECT_EQ(reply, Bytes({0x10, 0x80, 0x01, 0x00}));

        EXPECT_EQ(r.run({0xF0, 0x10, 0x05, 1, 4, 50}, 0, nullptr, DATA_NONE), 1);
        EXPECT_EQ(r.sense(), fixed_sense(5, 0x24, 0, 0xC0, 1));
        EXPECT_EQ(r.block.sd_clock, 0x132u) << "refused to a plain caller";
        EXPECT_EQ(r.run({0xF0, 0x10, 0x05, 1, 4, 50}, 0, nullptr, DATA_NONE, 1), 0);
        EXPECT_EQ(r.block.sd_clock, 50u);
        // The four value bytes are taken least significant first, matching the read above: 02 04
        // 00 80 becomes 0x80000402.
        EXPECT_EQ(r.run({0xF0, 0x10, 0x05, 2, 0x02, 0x04, 0x00, 0x80}, 0, nullptr, DATA_NONE, 1), 0);
        EXPECT_EQ(r.sd.fallback_flags, 0x80000402u);

        // Class 8 is refused here although the Memory Stick test reads it, because the card on
        // this LUN is an SD card.
        for (const Bytes& cdb : {Bytes{0xF0, 0x10, 0x15, 3}, Bytes{0xF0, 0x10, 0x15, 1, 8}, Bytes{0xF0, 0x10, 0x15, 1, 2}}) {
            EXPECT_EQ(r.run(cdb, 8), 1);
            EXPECT_EQ(r.sense(), fixed_sense(5, 0x24, 0, 0xC0, 1));
        }
    });
}

TEST_F(VendorInfo, SdSpeedPriority)
{
    run([&] {
        Reader r;
        // Four different bytes, so a command that changed only part of the value would be noticed.
        const ULONG before = r.chip.option.SdSpeedPrior = 0x04030201;
        // A plain caller may set this. The last CDB byte selects by bit position: 0x08 is bit 3,
        // and all four bytes become 3; 0x02 below gives 1.
        EXPECT_EQ(r.run({0xF0, 0x10, 0x62, 0x02, 0x08}, 0, nullptr, DATA_NONE), 0);
        EXPECT_EQ(r.chip.option.SdSpeedPrior, 0x03030303u);
        EXPECT_EQ(r.run({0xF0, 0x10, 0x62, 0x10, 0x02}, 0, nullptr, DATA_NONE), 0);
        EXPECT_EQ(r.chip.option.SdSpeedPrior, 0x01010101u);
        r.chip.option.SdSpeedPrior = before;
        // Each CDB has one bad byte beside one accepted above: 0x03 in the last position, then
        // 0x05 in the one before it. Both must be checked before anything is stored.
        for (const Bytes& cdb : {Bytes{0xF0, 0x10, 0x62, 0x02, 0x03}, Bytes{0xF0, 0x10, 0x62, 0x05, 0x08}}) {
            EXPECT_EQ(r.run(cdb, 0, nullptr, DATA_NONE), 1);
            EXPECT_EQ(r.sense(), fixed_sense(5, 0x24, 0, 0xC0, 1));
            EXPECT_EQ(r.chip.option.SdSpeedPrior, before);
        }
    });
}

} // namespace
