// An xD write left pending (reported done, its new block open, the old block still holding
// the rest) is finished on the card before the reader lets the card go on each road down:
// a stop, an orderly removal, a system sleep. The card then holds one block of the
// logical block, complete, with the write in it, as any reader of the card expects; an
// open pair of blocks is left only where the card went before the driver could finish.
#include <ntsim/power_host.h>

#include "e2e_xd_fixture.h"

namespace {

using hwsim::cards::XdCard;

constexpr ULONG BLOCK_SECTORS = 32;
constexpr USHORT LOGICAL = 1;

enum class Road { stop, removal, sleep };
struct RoadCase {
    const char* name;
    Road road;
};

class XdPendingDown : public e2e_xd::XdReaderTest, public ::testing::WithParamInterface<RoadCase> {
public:
    // The valid blocks on the card whose first page carries `logical` (the test chip's spare
    // layout: byte 0 data status, byte 1 block status, bytes 2-3 the logical block).
    std::vector<uint32_t> blocks_of(USHORT logical)
    {
        return with_card([&](XdCard& c) {
            std::vector<uint32_t> found;
            for (uint32_t b = 0; b < c.blocks(); b++) {
                uint8_t spare[XdCard::kSpare];
                if (c.read_spare(b * c.pages_per_block(), spare) && spare[0] == 0xFF && spare[1] == 0xFF &&
                    USHORT(spare[2] << 8 | spare[3]) == logical)
                    found.push_back(b);
            }
            return found;
        });
    }
    std::vector<UCHAR> block_data(uint32_t block)
    {
        return with_card([&](XdCard& c) {
            std::vector<UCHAR> data(size_t(c.pages_per_block()) * XdCard::kPage);
            uint8_t spare[XdCard::kSpare];
            for (uint32_t p = 0; p < c.pages_per_block(); p++)
                c.read_page(block * c.pages_per_block() + p, data.data() + p * XdCard::kPage, spare);
            return data;
        });
    }
};

TEST_P(XdPendingDown, PendingWriteIsFinishedBeforeTheCardGoes)
{
    const Road road = GetParam().road;
    run_xd(0x73, [&] {
        std::vector<UCHAR> expected = pattern(BLOCK_SECTORS * 512, 1);
        ASSERT_EQ(write(LOGICAL * BLOCK_SECTORS, expected).srb_status, SRB_STATUS_SUCCESS) << failures();
        const std::vector<UCHAR> inside = pattern(10 * 512, 2); // pages 4-13: left pending
        ASSERT_EQ(write(LOGICAL * BLOCK_SECTORS + 4, inside).srb_status, SRB_STATUS_SUCCESS) << failures();
        ASSERT_TRUE(xd_block_of()->delay_pending);
        std::copy(inside.begin(), inside.end(), expected.begin() + 4 * 512);
        switch (road) {
        case Road::stop: ASSERT_EQ(ntsim::pnp::stop(pdo()), STATUS_SUCCESS); break;
        case Road::removal: ASSERT_EQ(ntsim::pnp::remove(pdo()), STATUS_SUCCESS); break;
        case Road::sleep: ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS); break;
        }
        const std::vector<uint32_t> blocks = blocks_of(LOGICAL);
        ASSERT_EQ(blocks.size(), 1u) << "the pending write was left open on the card";
        EXPECT_EQ(block_data(blocks[0]), expected);
        if (road == Road::stop) {
            ASSERT_EQ(ntsim::pnp::start(pdo()), STATUS_SUCCESS);
        } else if (road == Road::sleep) {
            ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        }
    });
}

const RoadCase kRoads[] = {{"stop", Road::stop}, {"removal", Road::removal}, {"sleep", Road::sleep}};

INSTANTIATE_TEST_SUITE_P(Roads, XdPendingDown, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

} // namespace
