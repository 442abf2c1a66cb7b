// The stand-in disk class driver above a child disk of the test bus: SRBs with
// data, sense and status as a port driver returns them, reads and writes split
// as the adapter's limits ask, the claim, device-control
// requests from kernel mode, and pass-through from a user process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "disk_stand_in_fixture.h"
#include "support/user_caller.h"

namespace {

using ntsim_test::SrbOptions;
using ntsim_test::SrbResult;
using ntsim_test::StandInDisk;

using DiskStandIn = DiskStandInTest;

// The write is checked against the child's own storage and the read against the pattern, so a
// wrong place used by both the write and the read cannot pass unnoticed.
TEST_F(DiskStandIn, WritesAndReadsBlocksThroughSrbs)
{
    with_disk([](StandInDisk& d) {
        std::vector<UCHAR> pattern(2 * child_bus::kBlockSize);
        for (size_t i = 0; i < pattern.size(); i++)
            pattern[i] = UCHAR(i * 7 + 3);
        const SrbResult w = d.write(5, pattern, child_bus::kBlockSize);
        EXPECT_EQ(w.status, STATUS_SUCCESS);
        EXPECT_EQ(w.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(w.transferred, pattern.size());
        // Block 5 of 512-byte blocks begins at byte 2560 of the child's storage; the two blocks
        // written must fill bytes 2560 to 3583.
        EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), child_bus::slot(0).blocks.begin() + 5 * child_bus::kBlockSize));
        std::vector<UCHAR> back;
        const SrbResult r = d.read(5, 2, child_bus::kBlockSize, &back);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(back, pattern);
    });
}

// The adapter's limits as the class driver takes them (the descriptor given), and a
// write and a read split into SRBs of that size: each with its own LBA and count, all
// over the request's one MDL with DataBuffer at the piece's place; the data land where
// they belong.
struct SplitCase {
    // Becomes the suffix of the generated test's name, so it must be unique in the table and made
    // of letters, digits or underscores.
    const char* name;
    ULONG max_transfer, max_pages;  // the adapter descriptor (0 pages: none given)
    // The blocks in a full piece; the last piece of a request may be shorter.
    ULONG piece_blocks;
};

// The expected piece is the smaller of max_transfer and max_pages less one page, but at least a
// page of 8 blocks. 0x3000 bytes is under 16 pages, so 24 blocks; 3 pages leave 2, so 16 blocks;
// 0x200 bytes is raised to 8 blocks. A buffer that starts inside a page touches one page more than
// its length fills, hence the page held back.
const SplitCase kSplitCases[] = {
    {"TransferLengthRules", 0x3000, 17, 24},
    {"PagesLessTheOneAnUnalignedBufferAdds", 0x10000, 3, 16},
    {"NeverBelowAPage", 0x200, 17, 8},
    {"NoDescriptorGivesAPage", 0, 0, 8},
};

class DiskStandInSplit : public DiskStandIn, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(DiskStandInSplit, PiecesOverOneMdlLandInPlace)
{
    const SplitCase& c = GetParam();
    child_bus::Slot& slot = child_bus::slot(0);
    // The limits are set before with_disk brings the disk up, because the first check inside it
    // already expects max_transfer() to follow them.
    slot.max_transfer = c.max_transfer;
    slot.max_pages = c.max_pages;
    with_disk([&](StandInDisk& d) {
        EXPECT_EQ(d.max_transfer(), c.piece_blocks * child_bus::kBlockSize);
        constexpr ULONG kLba = 10, kBlocks = 40;
        std::vector<UCHAR> pattern(kBlocks * child_bus::kBlockSize);
        // i * 7 alone repeats every 256 bytes and would make all blocks alike. Adding the block
        // number i / 512 makes each of the 40 blocks differ, so a piece that lands in the wrong
        // block shows: block 0 starts with 0, block 1 with 1.
        for (size_t i = 0; i < pattern.size(); i++)
            pattern[i] = UCHAR(i * 7 + i / 512);
        // Drops what the child recorded before this point, so the count and the indexes below
        // belong to the write alone.
        slot.pieces.clear();
        const SrbResult w = d.write(kLba, pattern, child_bus::kBlockSize);
        EXPECT_EQ(w.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(w.transferred, pattern.size());
        // Rounded up, so a remainder gets a piece of its own: 40 blocks make 2 pieces of up to 24,
        // 3 of up to 16, or 5 of 8.
        const ULONG pieces = (kBlocks + c.piece_blocks - 1) / c.piece_blocks;
        EXPECT_EQ(w.pieces, pieces);
        ASSERT_EQ(slot.pieces.size(), pieces);
        for (ULONG i = 0; i < pieces; i++) {
            const child_bus::Slot::Piece& p = slot.pieces[i];
            // The last piece takes what is left: with 16-block pieces, piece 2 has 40 - 32 = 8
            // blocks. The subtraction cannot wrap, since i stays below the rounded-up count.
            const ULONG blocks = std::min(c.piece_blocks, kBlocks - i * c.piece_blocks);
            const ULONG lba = kLba + i * c.piece_blocks;
            // A ten-byte WRITE holds its LBA in bytes 2 to 5 and its count in bytes 7 and 8, high
            // byte first. The low bytes are enough here: the highest LBA is 10 + 32 = 42 and the
            // largest count 24.
            EXPECT_EQ(p.cdb, (std::vector<UCHAR>{SCSIOP_WRITE, 0, 0, 0, 0, UCHAR(lba), 0, 0, UCHAR(blocks), 0}));
            EXPECT_EQ(p.offset, i * c.piece_blocks * child_bus::kBlockSize);
            EXPECT_EQ(p.length, blocks * child_bus::kBlockSize);
            EXPECT_EQ(p.mdl, slot.pieces[0].mdl) << "one MDL for the whole request";
        }
        EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), slot.blocks.begin() + kLba * child_bus::kBlockSize));
        std::vector<UCHAR> back;
        const SrbResult r = d.read(kLba, kBlocks, child_bus::kBlockSize, &back);
        // The count comes from the read's own result; slot.pieces now holds the write's pieces and
        // the read's together.
        EXPECT_EQ(r.pieces, pieces);
        EXPECT_EQ(back, pattern);
        // Consecutive requests' buffers start at different places in their page.
        EXPECT_NE(BYTE_OFFSET(w.data_buffer), BYTE_OFFSET(r.data_buffer));
    });
}

INSTANTIATE_TEST_SUITE_P(Limits, DiskStandInSplit, ::testing::ValuesIn(kSplitCases),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// A piece that fails fails the request: its status and sense, the bytes moved before it.
TEST_F(DiskStandIn, AFailingPieceFailsTheRequest)
{
    // Page-sized pieces of 8 blocks make the 12-block read below split exactly where the disk
    // ends.
    child_bus::slot(0).max_transfer = PAGE_SIZE;
    with_disk([](StandInDisk& d) {
        std::vector<UCHAR> data;
        child_bus::slot(0).pieces.clear();
        // The first piece reads the disk's last 8 blocks and succeeds; the second asks for 4
        // blocks from LBA kBlocks, one past the last, and fails. The request therefore reports
        // 4096 bytes moved together with the second piece's error.
        const SrbResult r = d.read(child_bus::kBlocks - 8, 12, child_bus::kBlockSize, &data);
        EXPECT_EQ(r.pieces, 2u);
        EXPECT_EQ(r.status, STATUS_IO_DEVICE_ERROR);
        EXPECT_EQ(r.srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_EQ(r.transferred, PAGE_SIZE);
        // Byte 12, the additional sense code, exists only in sense data of 13 bytes or more, so
        // the size is asserted before it is read.
        ASSERT_GE(r.sense.size(), 13u);
        EXPECT_EQ(r.sense[12], SCSI_ADSENSE_ILLEGAL_BLOCK);
        EXPECT_EQ(child_bus::slot(0).pieces.size(), 2u);
    });
}

TEST_F(DiskStandIn, StatusSenseAndTransferLengthComeBackAsThePortDriverLeftThem)
{
    struct Case {
        const char* name;
        std::vector<UCHAR> cdb;
        // Zero means a command without data; the loop below derives the SRB's direction flag from
        // it.
        ULONG length;
        SrbOptions options;
        NTSTATUS status;
        UCHAR srb_status, scsi_status;
        ULONG transferred;
        size_t sense_bytes;  // autosense returned
        UCHAR sense_key, asc;
    };
    // The inquiry asks for more than the child has, and a port driver reports that shortfall as
    // DATA_OVERRUN too, with the true length in transferred. The 14-byte sense buffer still
    // reaches byte 12, so its code can be checked. The last row reads LBA kBlocks, the first block
    // past the end.
    const Case cases[] = {
        {"inquiry underrun", {SCSIOP_INQUIRY, 0, 0, 0, 96, 0}, 96, {}, STATUS_SUCCESS, SRB_STATUS_DATA_OVERRUN,
         SCSISTAT_GOOD, INQUIRYDATABUFFERSIZE, 0, 0, 0},
        {"read capacity", {SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, {}, STATUS_SUCCESS, SRB_STATUS_SUCCESS,
         SCSISTAT_GOOD, 8, 0, 0, 0},
        {"unknown opcode, autosense", {0xFF, 0, 0, 0, 0, 0}, 0, {}, STATUS_IO_DEVICE_ERROR,
         SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, SCSISTAT_CHECK_CONDITION, 0, sizeof(SENSE_DATA),
         SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_COMMAND},
        {"short sense buffer", {0xFF, 0, 0, 0, 0, 0}, 0, {.sense_length = 14}, STATUS_IO_DEVICE_ERROR,
         SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, SCSISTAT_CHECK_CONDITION, 0, 14, SCSI_SENSE_ILLEGAL_REQUEST,
         SCSI_ADSENSE_ILLEGAL_COMMAND},
        {"autosense disabled", {0xFF, 0, 0, 0, 0, 0}, 0, {.flags = SRB_FLAGS_DISABLE_AUTOSENSE}, STATUS_IO_DEVICE_ERROR,
         SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION, 0, 0, 0, 0},
        {"read past the end", {SCSIOP_READ, 0, 0, 0, 0, child_bus::kBlocks, 0, 0, 1, 0}, child_bus::kBlockSize, {},
         STATUS_IO_DEVICE_ERROR, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, SCSISTAT_CHECK_CONDITION, 0,
         sizeof(SENSE_DATA), SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_BLOCK},
    };
    with_disk([&](StandInDisk& d) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<UCHAR> data;
            const SrbResult r = d.execute(c.cdb, c.length ? SRB_FLAGS_DATA_IN : SRB_FLAGS_NO_DATA_TRANSFER, &data,
                                          c.length, c.options);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.srb_status, c.srb_status);
            EXPECT_EQ(r.scsi_status, c.scsi_status);
            EXPECT_EQ(r.transferred, c.transferred);
            // An assertion, since the bytes indexed below exist only if the size is right; rows
            // that expect no sense skip those checks.
            ASSERT_EQ(r.sense.size(), c.sense_bytes);
            if (c.sense_bytes) {
                // Bit 7 is the valid flag and is masked off; 0x70 is the response code for a
                // current error in fixed format, the layout that puts the key in byte 2 and the
                // code in byte 12.
                EXPECT_EQ(r.sense[0] & 0x7F, 0x70);
                EXPECT_EQ(r.sense[2] & 0x0F, c.sense_key);
                EXPECT_EQ(r.sense[12], c.asc);
            }
        }
    });
}

TEST_F(DiskStandIn, TheChildIsClaimedOnceByTheDiskAndReleasedAtRemoval)
{
    with_disk([](StandInDisk& d) {
        EXPECT_TRUE(child_bus::slot(0).claimed);
        // The disk took the claim when it started, so another one is refused even though it comes
        // through the same disk.
        const SrbResult again = d.function(SRB_FUNCTION_CLAIM_DEVICE);
        EXPECT_EQ(again.status, STATUS_DEVICE_BUSY);
        EXPECT_EQ(again.srb_status, SRB_STATUS_BUSY);
        EXPECT_EQ(ntsim::pnp::remove(d.lower()), STATUS_SUCCESS);  // `d` is gone from here on
        // Read from the child's slot, which outlives the disk; the removal must have given the
        // claim back.
        EXPECT_FALSE(child_bus::slot(0).claimed);
    });
}

TEST_F(DiskStandIn, DeviceControlFromKernelModeReachesTheChild)
{
    with_disk([](StandInDisk& d) {
        STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
        STORAGE_DESCRIPTOR_HEADER header{};
        ULONG_PTR got = 0;
        // A buffer that holds just the header is enough for success: the descriptor is cut to fit,
        // and header.Size tells how large a buffer the second query needs.
        ASSERT_EQ(d.device_control(IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &header, sizeof header, &got),
                  STATUS_SUCCESS);
        EXPECT_EQ(got, sizeof header);
        std::vector<UCHAR> full(header.Size);
        ASSERT_EQ(d.device_control(IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, full.data(), header.Size, &got),
                  STATUS_SUCCESS);
        const auto* descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(full.data());
        // The descriptor gives its strings as byte offsets from its own start, so the vendor text
        // is found from full.data(), and it ends with a null.
        EXPECT_STREQ(reinterpret_cast<const char*>(full.data() + descriptor->VendorIdOffset), "STANDIN");
        EXPECT_TRUE(descriptor->RemovableMedia);
        // A request no driver in the stack takes comes back with the refusal as its status.
        EXPECT_EQ(d.device_control(IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, nullptr, 0), STATUS_INVALID_DEVICE_REQUEST);
    });
}

// A user process opens the disk by its link and sends a pass-through; the disk
// passes it down to the child unchanged.
TEST_F(DiskStandIn, PassThroughFromAUserProcessGoesThroughTheDisk)
{
    with_disk([](StandInDisk& d) {
        // One buffer carries the request down and the answer back: the header, then room for sense
        // and data, which the header names by offsets from the buffer's start rather than by
        // pointers.
        struct Request {
            SCSI_PASS_THROUGH spt;
            UCHAR sense[sizeof(SENSE_DATA)];
            UCHAR data[8];
        };
        ntsim_test::UserCaller app({.administrator = true});
        ASSERT_EQ(app.open(d.link()), STATUS_SUCCESS);
        ntsim_test::UserBuffer buffer(sizeof(Request));
        Request req{};
        // The size of the pass-through header alone, without the sense and data areas that follow
        // it.
        req.spt.Length = sizeof(SCSI_PASS_THROUGH);
        req.spt.CdbLength = 10;
        req.spt.DataIn = SCSI_IOCTL_DATA_IN;
        req.spt.DataTransferLength = sizeof req.data;
        req.spt.DataBufferOffset = offsetof(Request, data);
        req.spt.SenseInfoLength = sizeof req.sense;
        req.spt.SenseInfoOffset = offsetof(Request, sense);
        req.spt.Cdb[0] = SCSIOP_READ_CAPACITY;
        std::memcpy(buffer.data(), &req, sizeof req);
        ULONG_PTR got = 0;
        ASSERT_EQ(app.ioctl(IOCTL_SCSI_PASS_THROUGH, buffer, buffer, &got), STATUS_SUCCESS);
        Request answer;
        std::memcpy(&answer, buffer.data(), sizeof answer);
        EXPECT_EQ(got, offsetof(Request, data) + sizeof answer.data);  // through the last data byte
        EXPECT_EQ(answer.spt.ScsiStatus, SCSISTAT_GOOD);
        EXPECT_EQ(answer.spt.DataTransferLength, 8u);
        // READ CAPACITY answers with the last LBA in bytes 0 to 3 and the block length in bytes 4
        // to 7, high byte first. So byte 3 is one less than the block count, and byte 6 is 2 for
        // 512-byte blocks.
        EXPECT_EQ(answer.data[3], child_bus::kBlocks - 1);
        EXPECT_EQ(answer.data[6], child_bus::kBlockSize >> 8);
        app.close();
    });
}

} // namespace
