// Data through the whole request road of a started reader, byte for byte against the card:
// SRBs of the child disk (internal-device-control queue, io thread, core, transport DMA,
// interrupt and DPC), reads and writes of the function device itself as READ(10)/WRITE(10).
// The SD card record runs the card-class double (e2e_io_card_double.h).
#include "e2e_io_fixture.h"

namespace {

class E2eIoData : public io_test::IoReaderTest {};

TEST_F(E2eIoData, SrbWriteThenReadMoveEveryByte)
{
    run_with_card([&] {
        const std::vector<UCHAR> data = pattern(64 * 512, 3);
        const ntsim_test::SrbResult w = write(100, data);
        EXPECT_EQ(w.status, STATUS_SUCCESS);
        EXPECT_EQ(w.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(w.transferred, data.size());
        EXPECT_EQ(stored(100, data.size()), data);
        std::vector<UCHAR> back;
        const ntsim_test::SrbResult r = read(100, 64, &back);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    });
}

} // namespace
