// The xD class on a started kc41 whose xD slot a test chip module turns on (no shipped chip
// does): identification and timing search, zone tables, copy-on-write with the delayed
// write, byte for byte across a zone boundary, and the tables rebuilt from the spare bytes.
#include <memory>

#include "reader_fixture.h"
#include "tavrel/core/cards/zone_entry.h"
#include "tavrel/core/scsi.h"
#include "xd_test_chip.h"

namespace {

using hwsim::kc::ChipId;

class XdCardClass : public reader_test::ReaderTest {
protected:
    // Runs `body` on a started reader with the xD slot turned on and a fresh xD record.
    void run_xd(uint8_t dev_code, const std::function<void(hwsim::cards::XdCard&)>& body,
                const std::function<void(hwsim::cards::XdCard&)>& craft = nullptr)
    {
        nand_ = std::make_unique<hwsim::cards::XdCard>(dev_code);
        if (craft)
            craft(*nand_);
        reader_test::ReaderSetup setup;
        setup.chip = ChipId::kc41;
        setup.card_inserted = false;
        setup.xd_slot = true;
        run_reader(setup, [&] {
            cr* cr = ext()->cr;
            {
                std::lock_guard<std::recursive_mutex> guard(function().lock());
                chip().insert_xd(nand_.get());
                xd_test_chip::install(cr, chip(), function().lock());
            }
            record_.class_id = CARD_CLASS_XD;
            record_.name = "xd";
            record_.cm = cr->cm;
            record_.extra = &xd_;
            body(*nand_);
            cr_xd_release(&record_);
            cr->xd_ops_prot = nullptr;
        });
    }

    int reset() { return cr_xd_reset(&record_); }
    int rw(bool write, ULONG lba, std::vector<UCHAR>* data)
    {
        const USHORT n = USHORT(data->size() / 512);
        UCHAR cdb[10] = {UCHAR(write ? 0x2A : 0x28), 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8),
                         UCHAR(lba), 0, UCHAR(n >> 8), UCHAR(n), 0};
        srb s{};
        s.cmnd = cdb;
        s.cdb_len = 10;
        s.request_buffer = data->data();
        s.request_bufflen = ULONG(data->size());
        s.data_dir = write ? DATA_TO_DEVICE : DATA_FROM_DEVICE;
        return cr_xd_rw(&s, &record_);
    }
    static std::vector<UCHAR> pattern(size_t n, int seed)
    {
        std::vector<UCHAR> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = UCHAR(i * 11 + seed * 7 + (i >> 9));
        return v;
    }

    ::card record_{};
    xd_card xd_{};
    std::unique_ptr<hwsim::cards::XdCard> nand_;
};

TEST_F(XdCardClass, WithoutAChipTableEveryOperationRefuses)
{
    reader_test::ReaderSetup setup;
    setup.chip = ChipId::kc41;
    setup.card_inserted = false;
    run_reader(setup, [&] {
        ::card c{};
        xd_card x{};
        c.cm = ext()->cr->cm;
        c.extra = &x;
        std::vector<UCHAR> data(512);
        UCHAR cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        srb s{};
        s.cmnd = cdb;
        s.request_buffer = data.data();
        s.request_bufflen = 512;
        EXPECT_EQ(cr_xd_reset(&c), -1);
        EXPECT_EQ(cr_xd_disable(&c), -1);
        EXPECT_EQ(cr_xd_cleanup(&c), -1);
        EXPECT_EQ(cr_xd_release(&c), -1);
        EXPECT_EQ(cr_xd_rw(&s, &c), -1);
    });
}

struct IdCase {
    uint8_t dev_code;
    unsigned unstable_timings; // timings 0 .. n-1 answer unstable codes
    int result;
    ULONG zones, capacity;
    UCHAR page_shift, addr_cycles, flags;
};

class XdIdentify : public XdCardClass, public ::testing::WithParamInterface<IdCase> {};

TEST_P(XdIdentify, GeometryFromTheStableDeviceCode)
{
    const IdCase c = GetParam();
    run_xd(
        c.dev_code,
        [&](hwsim::cards::XdCard&) {
            EXPECT_EQ(reset() == 0, c.result == 0);
            if (c.result != 0)
                return;
            EXPECT_EQ(xd_.zone_cnt, c.zones);
            EXPECT_EQ(xd_.capacity, c.capacity);
            EXPECT_EQ(record_.capacity, c.capacity);
            EXPECT_EQ(xd_.page_shift, c.page_shift);
            EXPECT_EQ(xd_.addr_cycles, c.addr_cycles);
            EXPECT_EQ(xd_.xd_flags & XD_FLAG_SMALL, c.flags);
            EXPECT_NE(xd_.zone_tbl, nullptr);
        },
        [&](hwsim::cards::XdCard& n) {
            for (unsigned t = 0; t < c.unstable_timings; t++)
                n.make_unstable(t);
        });
}

INSTANTIATE_TEST_SUITE_P(Codes, XdIdentify,
                         ::testing::Values(IdCase{0x75, 0, 0, 2, 64000, 5, 3, 0}, IdCase{0x75, 2, 0, 2, 64000, 5, 3, 0},
                                           IdCase{0xE3, 0, 0, 1, 8000, 4, 3, XD_FLAG_SMALL},
                                           IdCase{0x76, 0, 0, 4, 128000, 5, 4, 0}, IdCase{0x75, 4, 1, 0, 0, 0, 0, 0},
                                           IdCase{0x42, 0, 1, 0, 0, 0, 0, 0}));

// Writes across the zone boundary and a delayed write continued in place, read back byte
// for byte, then again after the tables were dropped and rebuilt from the spare bytes.
TEST_F(XdCardClass, DataAcrossZonesWithTheDelayedWrite)
{
    run_xd(0x75, [&](hwsim::cards::XdCard& nand) {
        ASSERT_EQ(reset(), 0);
        // A logical block without a block is given one whose pages are erased bytes carrying
        // its logical number, and reads as erased bytes.
        std::vector<UCHAR> blank(4 * 512);
        EXPECT_EQ(rw(false, 5000, &blank), 0);
        EXPECT_EQ(blank, std::vector<UCHAR>(4 * 512, 0xFF));
        const ULONG fresh = xd_.zone_tbl[0].l2p_table[5000 / 32];
        ASSERT_NE(fresh, ULONG(ZONE_NO_BLOCK));
        EXPECT_EQ(nand.stats().programs, 32u);
        for (unsigned p = 0; p < 32; p++) {
            UCHAR spare[hwsim::cards::XdCard::kSpare];
            ASSERT_TRUE(nand.read_spare(fresh * 32 + p, spare));
            EXPECT_EQ(xd_test_chip::spare_log_blk(spare), 5000 / 32) << "page " << p;
        }

        struct run {
            ULONG lba, count;
        };
        const run runs[] = {{999 * 32 - 7, 40}, {3 * 32, 10}, {3 * 32 + 10, 10}, {3 * 32 + 25, 3}, {63990, 10}};
        std::vector<std::vector<UCHAR>> written;
        int seed = 1;
        for (const run& r : runs) {
            written.push_back(pattern(r.count * 512, seed++));
            std::vector<UCHAR> data = written.back();
            const unsigned moves = xd_test_chip::g_moves;
            ASSERT_EQ(rw(true, r.lba, &data), 0) << r.lba;
            if (r.lba == 3 * 32 + 10) {
                EXPECT_EQ(xd_test_chip::g_moves, moves) << "a continued write copies nothing";
            }
        }
        auto check = [&](const char* when) {
            std::vector<UCHAR> disk(64000 * 512, 0xFF);
            for (size_t i = 0; i < std::size(runs); i++)
                std::copy(written[i].begin(), written[i].end(), disk.begin() + ptrdiff_t(runs[i].lba * 512));
            for (const run& r : runs) {
                std::vector<UCHAR> back(r.count * 512);
                ASSERT_EQ(rw(false, r.lba, &back), 0) << when;
                EXPECT_TRUE(std::equal(back.begin(), back.end(), disk.begin() + ptrdiff_t(r.lba * 512)))
                    << when << " lba " << r.lba;
            }
        };
        check("before");
        ASSERT_EQ(cr_xd_cleanup(&record_), 0);
        ASSERT_EQ(cr_xd_release(&record_), 0);
        ASSERT_EQ(reset(), 0);
        check("after the rebuild");
        EXPECT_EQ(nand.stats().double_programs, 0u);
    });
}

} // namespace

namespace {

// A copy-on-write block left unfinished beside the complete block of the same logical
// block, on either side of it in block order: the rebuild keeps the unfinished block's
// pages and takes the rest from the complete one, and neither stays mapped.
struct UnfinishedCase {
    const char* what;
    ULONG complete, unfinished;
    unsigned torn_after; // programs of the unfinished block before a power loss tears one (0: none)
};

class XdUnfinished : public XdCardClass, public ::testing::WithParamInterface<UnfinishedCase> {};

TEST_P(XdUnfinished, MergedAtTheRebuild)
{
    const UnfinishedCase c = GetParam();
    const std::vector<UCHAR> old_data = pattern(32 * 512, 1), new_data = pattern(4 * 512, 2);
    auto spare_of = [](USHORT index) {
        std::array<UCHAR, 16> s;
        xd_test_chip::spare_for(index, s.data());
        return s;
    };
    run_xd(
        0x73,
        [&](hwsim::cards::XdCard& nand) {
            ASSERT_EQ(reset(), 0);
            std::vector<UCHAR> back(32 * 512);
            ASSERT_EQ(rw(false, 7 * 32, &back), 0);
            // Pages the unfinished block holds (a torn one excepted) are new, the rest old.
            const unsigned new_pages = c.torn_after != 0 ? c.torn_after - 1 : 4;
            for (unsigned p = 0; p < 32; p++) {
                const auto& want = p < new_pages ? new_data : old_data;
                EXPECT_TRUE(std::equal(back.begin() + ptrdiff_t(p * 512), back.begin() + ptrdiff_t(p * 512 + 512),
                                       want.begin() + ptrdiff_t(p * 512)))
                    << c.what << " page " << p;
            }
            const ULONG mapped = xd_.zone_tbl[0].l2p_table[7];
            EXPECT_NE(mapped, c.complete) << c.what;
            EXPECT_NE(mapped, c.unfinished) << c.what;
            EXPECT_EQ(nand.stats().double_programs, 0u) << c.what;
        },
        [&](hwsim::cards::XdCard& nand) {
            const auto spare = spare_of(7);
            for (unsigned p = 0; p < 32; p++)
                nand.program(c.complete * 32 + p, old_data.data() + p * 512, spare.data());
            if (c.torn_after != 0)
                nand.lose_power_after(c.torn_after);
            for (unsigned p = 0; p < 4 && !nand.lost_power(); p++)
                nand.program(c.unfinished * 32 + p, new_data.data() + p * 512, spare.data());
            nand.lose_power_after(0);
            nand.power_cycle();
        });
}

INSTANTIATE_TEST_SUITE_P(Cases, XdUnfinished,
                         ::testing::Values(UnfinishedCase{"unfinished after", 10, 20, 0},
                                           UnfinishedCase{"unfinished before", 20, 10, 0},
                                           UnfinishedCase{"a torn page", 10, 20, 3}),
                         [](const ::testing::TestParamInfo<UnfinishedCase>& info) {
                             return reader_test::case_name(info.param.what);
                         });

} // namespace

namespace {

// The build protects the card when the zone's unused blocks are exactly as many as its
// empty entries: `spare` is the unused blocks beyond the empty entries, made by marking
// blocks of zone 0 bad.
struct ProtectCase {
    const char* what;
    int spare;
    bool protected_;
};

class XdWriteProtect : public XdCardClass, public ::testing::WithParamInterface<ProtectCase> {};

TEST_P(XdWriteProtect, UnusedAsManyAsEmptyEntries)
{
    constexpr int BLOCKS = 1024, ENTRIES = 1000; // a 16 MiB card: one zone
    const ProtectCase c = GetParam();
    run_xd(
        0x73,
        [&](hwsim::cards::XdCard&) {
            ASSERT_EQ(reset(), 0);
            std::vector<UCHAR> back(512);
            ASSERT_EQ(rw(false, 0, &back), 0); // builds the zone, and gives logical block 0 a block
            EXPECT_EQ(xd_.zone_tbl[0].unused_cnt, ENTRIES + c.spare - 1) << c.what;
            EXPECT_EQ((record_.flags & CARD_WP) != 0, c.protected_) << c.what;
        },
        [&](hwsim::cards::XdCard& nand) {
            for (int b = BLOCKS - 1; b >= ENTRIES + c.spare; b--)
                nand.mark_bad(uint32_t(b));
        });
}

INSTANTIATE_TEST_SUITE_P(Cases, XdWriteProtect,
                         ::testing::Values(ProtectCase{"one_to_spare", 1, false}, ProtectCase{"as_many", 0, true},
                                           ProtectCase{"fewer", -1, false}),
                         [](const ::testing::TestParamInfo<ProtectCase>& info) { return std::string(info.param.what); });

} // namespace
