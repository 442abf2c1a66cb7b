// kc32 and kc53 readers moving data through the whole driver, on each of their three
// roads: ADMA3 chains (the default), register batches with scatter/gather DMA ("ADMA3Enable"
// 0), and single-buffer DMA through map registers ("UsingADMA" 0, which leaves ADMA3 no
// scatter/gather list to append and so turns it off as well). Short, long and
// multi-megabyte requests, and requests beyond a handful of map registers, are compared
// with the card's store byte for byte; the commands in front of a short fast read show
// which road carried it, and a legacy-speed card on the register road gets a status poll
// before its read.
#include <string>

#include "e2e_sd_fixture.h"

namespace {

using hwsim::kc::ChipId;

enum class Road { adma3, register_batch, single_buffer };

struct road_case {
    const char* name;
    ChipId chip;
    const char* card;
    Road road;
};

const road_case cases[] = {
    {"Kc32Adma3Sdr104", ChipId::kc32, "uhs-sdr104", Road::adma3},
    {"Kc32Adma3Sdhc", ChipId::kc32, "sdhc", Road::adma3},
    {"Kc32Adma3SdscByteAddressed", ChipId::kc32, "sdsc-v1", Road::adma3},
    {"Kc32RegisterSdr104", ChipId::kc32, "uhs-sdr104", Road::register_batch},
    {"Kc32RegisterSdhc", ChipId::kc32, "sdhc", Road::register_batch},
    {"Kc32RegisterSdscLegacy", ChipId::kc32, "sdsc-v1", Road::register_batch},
    {"Kc53RegisterSdscLegacy", ChipId::kc53, "sdsc-v1", Road::register_batch},
    {"Kc32SingleBufferSdr104", ChipId::kc32, "uhs-sdr104", Road::single_buffer},
    {"Kc53Adma3Sdr104", ChipId::kc53, "uhs-sdr104", Road::adma3},
    {"Kc53RegisterSdr104", ChipId::kc53, "uhs-sdr104", Road::register_batch},
    {"Kc53SingleBufferSdxc", ChipId::kc53, "sdxc", Road::single_buffer},
};

void PrintTo(const road_case& c, std::ostream* os) { *os << c.name; }

class E2eKc32Transfers : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<road_case> {
protected:
    void write_and_check(ULONG lba, ULONG sectors, int seed)
    {
        const std::vector<UCHAR> data = pattern(sectors * reader_test::BLOCK, seed);
        ASSERT_EQ(write(lba, data).srb_status, SRB_STATUS_SUCCESS) << sectors << " sectors at " << lba;
        EXPECT_TRUE(card_bytes(lba, ULONG(data.size())) == data) << sectors << " sectors written at " << lba;
    }
    void read_and_check(ULONG lba, ULONG sectors, int seed)
    {
        fill_card(lba, pattern(sectors * reader_test::BLOCK, seed));
        std::vector<UCHAR> data;
        ASSERT_EQ(read(lba, USHORT(sectors), &data).srb_status, SRB_STATUS_SUCCESS) << sectors << " sectors at " << lba;
        EXPECT_TRUE(data == card_bytes(lba, sectors * reader_test::BLOCK)) << sectors << " sectors read at " << lba;
    }
    // A write and a read of `sectors` at `lba` that the disk class splits into `pieces`
    // SRBs; at least one of the two buffers does not start on a page (the stand-in
    // moves each request's buffer one step further into its page).
    void split_round_trip(ULONG lba, ULONG sectors, ULONG pieces, int seed)
    {
        const std::vector<UCHAR> data = pattern(sectors * reader_test::BLOCK, seed);
        const ntsim_test::SrbResult w = write(lba, data);
        ASSERT_EQ(w.srb_status, SRB_STATUS_SUCCESS) << sectors << " sectors at " << lba;
        EXPECT_EQ(w.pieces, pieces) << sectors << " sectors at " << lba;
        EXPECT_TRUE(card_bytes(lba, ULONG(data.size())) == data) << sectors << " sectors written at " << lba;
        fill_card(lba, pattern(sectors * reader_test::BLOCK, seed + 1));
        std::vector<UCHAR> back;
        const ntsim_test::SrbResult r = read(lba, USHORT(sectors), &back);
        ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS) << sectors << " sectors at " << lba;
        EXPECT_EQ(r.pieces, pieces) << sectors << " sectors at " << lba;
        EXPECT_TRUE(back == card_bytes(lba, sectors * reader_test::BLOCK)) << sectors << " sectors read at " << lba;
        EXPECT_TRUE(BYTE_OFFSET(w.data_buffer) != 0 || BYTE_OFFSET(r.data_buffer) != 0);
    }
    // The card's last sector, as READ CAPACITY(10) gives it.
    ULONG last_sector()
    {
        std::vector<UCHAR> answer;
        EXPECT_EQ(disk()->execute({SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_DATA_IN, &answer, 8)
                      .srb_status,
                  SRB_STATUS_SUCCESS);
        return ULONG(answer[0]) << 24 | ULONG(answer[1]) << 16 | ULONG(answer[2]) << 8 | answer[3];
    }
    reader_test::ReaderSetup setup_of(const road_case& c)
    {
        reader_test::ReaderSetup setup;
        setup.chip = c.chip;
        setup.card = c.card;
        if (c.road == Road::register_batch)
            setup.parameters = "\"ADMA3Enable\"=dword:00000000\n";
        if (c.road == Road::single_buffer)
            setup.parameters = "\"UsingADMA\"=dword:00000000\n";
        return setup;
    }
};

TEST_P(E2eKc32Transfers, ByteForByte)
{
    const road_case& c = GetParam();
    run_sd(setup_of(c), [&] {
        EXPECT_EQ(core()->adma3_allowed, c.road == Road::adma3 ? 1 : 0);

        // A short read of a fast card: under ADMA3 its chain polls the card's status first.
        const bool fast = sd()->sd_type & (SD_TYPE_HS | SD_TYPE_SDR50 | SD_TYPE_SDR104);
        size_t from = mark();
        read_and_check(1000, 8, 1);
        std::vector<uint32_t> seen;
        for (const e2e_sd::SdCommand& s : commands_since(from, {13, 18}))
            seen.push_back(s.first);
        if (fast) {
            EXPECT_EQ(seen, (c.road == Road::adma3 ? std::vector<uint32_t>{13, 18} : std::vector<uint32_t>{18}));
        } else if (c.road == Road::register_batch) {
            // A legacy-speed card is asked for its status (until ready) before the read on the
            // register road.
            ASSERT_GE(seen.size(), 2u);
            EXPECT_EQ(seen.front(), 13u);
            EXPECT_EQ(seen.back(), 18u);
        }

        write_and_check(2000, 8, 2);
        read_and_check(2000, 8, 3);
        write_and_check(2008, 64, 4);  // the longest chain that closes itself
        write_and_check(2072, 65, 5);  // one more: an open transfer
        write_and_check(2137, 200, 6); // continued
        read_and_check(2137, 200, 7);
        write_and_check(8192, 2048, 8); // 1 MiB: the disk class sends 2040 sectors (255 pages), then 8
        read_and_check(8192, 2048, 9);

        // Two map registers: every request runs in 8 KiB pieces on the single-buffer road;
        // the scatter/gather roads take whole lists whatever the count.
        tav_lock_device(ext());
        ext()->Xfer.NumberOfMapRegisters = 2;
        tav_unlock_device(ext());
        write_and_check(30000, 100, 10);
        read_and_check(30000, 100, 11);
        read_and_check(31000, 3, 12);
    });
}

// Requests larger than the adapter takes, split by the disk class into SRBs over the
// request's one MDL, each with its data buffer at its place inside it: the driver moves
// every piece from and to its own place (a piece's data at the MDL's start would show),
// also for a request that ends on the card's last sector.
TEST_P(E2eKc32Transfers, SplitRequestsLandInPlace)
{
    run_sd(setup_of(GetParam()), [&] {
        const ULONG piece = disk()->max_transfer() / reader_test::BLOCK;
        ASSERT_EQ(piece, 2040u) << "255 pages: MaximumPhysicalPages 256 less the page an unaligned buffer adds";
        split_round_trip(4000, piece + 8, 2, 1);
        split_round_trip(12000, 2 * piece + 100, 3, 3);
        const ULONG last = last_sector();
        split_round_trip(last + 1 - (piece + 3), piece + 3, 2, 5);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eKc32Transfers, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<road_case>& info) { return info.param.name; });

} // namespace
