// Block commands through SCSI pass-through whose request contradicts the opcode or moves
// nothing, from a user tool down to the card model: the opcode decides the direction (a
// READ that says data-out never writes the caller's buffer to the card, a WRITE that says
// data-in never answers GOOD), and a transfer length of 0 reports 0 bytes moved.
#include "e2e_sd_pass_through.h"

namespace e2e_sd {
namespace {

constexpr ULONG LBA = 40;

struct DirectionCase {
    const char* name;
    Bytes cdb;
    UCHAR data_in;
    bool good; // else ILLEGAL REQUEST, INVALID FIELD IN CDB
};

Bytes rw10(UCHAR op, UCHAR blocks) { return {op, 0, 0, 0, 0, UCHAR(LBA), 0, 0, blocks, 0}; }
Bytes rw16(UCHAR op, UCHAR blocks) { return {op, 0, 0, 0, 0, 0, 0, 0, 0, UCHAR(LBA), 0, 0, 0, blocks, 0, 0}; }

const DirectionCase direction_cases[] = {
    {"Read10WithDataOut", rw10(0x28, 1), SCSI_IOCTL_DATA_OUT, false},
    {"Read16WithDataOut", rw16(0x88, 1), SCSI_IOCTL_DATA_OUT, false},
    {"Write10WithDataIn", rw10(0x2A, 1), SCSI_IOCTL_DATA_IN, false},
    {"Write16WithDataIn", rw16(0x8A, 1), SCSI_IOCTL_DATA_IN, false},
    {"Read10OfNoBlocks", rw10(0x28, 0), SCSI_IOCTL_DATA_IN, true},
    {"Write10OfNoBlocks", rw10(0x2A, 0), SCSI_IOCTL_DATA_OUT, true},
    {"Read16OfNoBlocks", rw16(0x88, 0), SCSI_IOCTL_DATA_IN, true},
};

class E2eSdPassThroughDirection : public SdReaderTest, public ::testing::WithParamInterface<DirectionCase> {};

TEST_P(E2eSdPassThroughDirection, OpcodeDecidesAndNothingMovesWrongly)
{
    const DirectionCase& c = GetParam();
    run_sd({}, [&] {
        ntsim_test::UserCaller app({.administrator = true});
        ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);
        const Bytes before = pattern(512, 3);
        fill_card(LBA, before);
        const Spt r = pass_through(app, c.cdb, c.data_in, 512, Bytes(512, 0xA5));
        if (c.good) {
            EXPECT_TRUE(r.good());
        } else {
            EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
            EXPECT_EQ(r.key(), 0x05);
            EXPECT_EQ(r.asc(), 0x24);
        }
        EXPECT_TRUE(r.data.empty()) << "no bytes moved";
        EXPECT_EQ(card_bytes(LBA, 512), before) << "the caller's buffer never reaches the card";
    });
}

INSTANTIATE_TEST_SUITE_P(PassThrough, E2eSdPassThroughDirection, ::testing::ValuesIn(direction_cases),
                         [](const auto& i) { return std::string(i.param.name); });

} // namespace
} // namespace e2e_sd
