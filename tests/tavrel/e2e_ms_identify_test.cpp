// Memory Stick PRO, PRO-HG and XC cards on the chips with a Memory Stick slot: the
// identification through the whole stack, then data byte for byte through the child disk.
#include "e2e_ms_fixture.h"

namespace {

using e2e_ms::MsReaderTest;
using hwsim::kc::ChipId;

struct IdentifyCase {
    ChipId chip;
    const char* card;
    USHORT ms_type;     // expected type bits
    UCHAR interface;    // 0x18 8-bit, 0x10 4-bit
    ULONG clock;        // MHz
};

class MsIdentify : public MsReaderTest, public ::testing::WithParamInterface<IdentifyCase> {};

TEST_P(MsIdentify, CardComesUpWithItsBusClockAndCapacity)
{
    const IdentifyCase c = GetParam();
    const hwsim::cards::MsProfile p = profile(c.card);
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    run_ms(setup, p, [&] {
        ::card* rec = ms_record();
        EXPECT_EQ(ms_block_of()->ms_type, c.ms_type);
        EXPECT_EQ(rec->interface_byte, c.interface);
        EXPECT_EQ(ms_block_of()->ms_clock, c.clock);
        EXPECT_EQ(rec->capacity, p.capacity_sectors());
        EXPECT_FALSE(rec->flags & CARD_WP);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ms_block_of()->model_name), p.model_name.size()),
                  p.model_name);
        const std::vector<UCHAR> data = pattern(64 * 512, 3);
        EXPECT_EQ(write(1000, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(ms_bytes(1000, ULONG(data.size())), data);
        std::vector<UCHAR> back;
        EXPECT_EQ(read(1000, 64, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Chips, MsIdentify,
    ::testing::Values(IdentifyCase{ChipId::kc31, "ms-pro", 0x0001, 0x10, 78},
                      IdentifyCase{ChipId::kc31, "ms-pro-hg", 0x0601, 0x18, 117},
                      IdentifyCase{ChipId::kc31a, "ms-xc", 0x0E01, 0x18, 117},
                      IdentifyCase{ChipId::kc41, "ms-pro-hg", 0x0601, 0x18, 117},
                      IdentifyCase{ChipId::kc41a, "ms-pro", 0x0001, 0x10, 78},
                      IdentifyCase{ChipId::kc42, "ms-xc", 0x0E01, 0x18, 117},
                      IdentifyCase{ChipId::kc42a, "ms-pro-hg", 0x0601, 0x18, 117}));

} // namespace
