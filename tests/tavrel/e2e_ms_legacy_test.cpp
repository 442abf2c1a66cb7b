// Legacy Memory Sticks through the whole stack: identification, the segment tables built
// from the NAND model's extra data, and data byte for byte through the child disk.
#include "e2e_ms_legacy_fixture.h"

namespace {

using e2e_ms_legacy::LogicalDisk;
using e2e_ms_legacy::MsLegacyReaderTest;
using hwsim::kc::ChipId;

class MsLegacy : public MsLegacyReaderTest {};

TEST_F(MsLegacy, SmallCardIdentifiesAndKeepsData)
{
    const hwsim::cards::MsLegacyProfile p = profile("ms-legacy-small");
    run_legacy({}, p, [&] {
        EXPECT_EQ(ms_record()->capacity, 7904u);
        EXPECT_EQ(ms_block_of()->page_shift, 4);
        EXPECT_EQ(ms_record()->interface_byte, 0x10);
        const std::vector<UCHAR> data = pattern(40 * 512, 1);
        EXPECT_EQ(write(10, data).srb_status, SRB_STATUS_SUCCESS) << failures();
        std::vector<UCHAR> back;
        EXPECT_EQ(read(10, 40, &back).srb_status, SRB_STATUS_SUCCESS) << failures();
        EXPECT_EQ(back, data);
    });
}

} // namespace
