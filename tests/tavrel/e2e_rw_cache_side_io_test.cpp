// Writes that reach the card beside the cache while a read run is cached: the sets read
// ahead hold the blocks as they were, so the write must drop them, and the next READ of
// the run returns what the write put on the card.
#include "e2e_rw_cache_fixture.h"

#include <cstring>

#include <support/user_caller.h>

namespace {

using namespace rw_cache_test;

// Picks the route by which the overwriting write arrives. The first two values send a SCSI command
// to the disk's own link, differing only in how the data travel. The third sends the command to
// the reader's interface, and the last is a plain write at a byte offset on that same interface,
// with no command block built here.
enum class Side { child_pass_through, child_pass_through_direct, reader_pass_through, reader_write };
struct side_case {
    const char* name;
    Side how;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// side_case.
void PrintTo(const side_case& c, std::ostream* os) { *os << c.name; }
const side_case side_cases[] = {
    {"ChildPassThrough", Side::child_pass_through},
    {"ChildPassThroughDirect", Side::child_pass_through_direct},
    {"ReaderPassThrough", Side::reader_pass_through},
    {"ReaderWrite", Side::reader_write},
};

class E2eRwCacheSideWrite : public E2eRwCache, public ::testing::WithParamInterface<side_case> {
protected:
    // WRITE(10) of `data` (whole blocks) at `lba` by a pass-through request sent to `link`.
    NTSTATUS pass_through_write(const std::u16string& link, bool direct, ULONG lba, const std::vector<UCHAR>& data)
    {
        // The command has two bytes for the block count, so `data` may hold at most 65535 blocks.
        const ULONG n = ULONG(data.size() / BLK);
        ntsim_test::UserCaller app;
        // An ASSERT cannot be used here, because it returns void and this method returns a status.
        EXPECT_EQ(app.open(link), STATUS_SUCCESS);
        ntsim_test::UserBuffer user_data(data.size(), app.process());
        user_data.fill(data);
        // Address and count go in high byte first: lba 8960 (0x2300) gives 0, 0, 0x23, 0, and 256
        // blocks give 1, 0.
        const UCHAR cdb[10] = {0x2A, 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 0,
                               UCHAR(n >> 8), UCHAR(n), 0};
        std::vector<UCHAR> bytes;
        if (direct) {
            SCSI_PASS_THROUGH_DIRECT h = {};
            h.Length = sizeof(h);
            h.CdbLength = sizeof(cdb);
            h.DataIn = SCSI_IOCTL_DATA_OUT;
            h.DataTransferLength = ULONG(data.size());
            // Only the pointer travels in the request; the data stay in `user_data`, which was
            // made for the calling process and lives until the ioctl returns.
            h.DataBuffer = user_data.data();
            h.TimeOutValue = 10;
            std::memcpy(h.Cdb, cdb, sizeof(cdb));
            bytes.assign(reinterpret_cast<const UCHAR*>(&h), reinterpret_cast<const UCHAR*>(&h + 1));
        } else {
            SCSI_PASS_THROUGH h = {};
            h.Length = sizeof(h);
            h.CdbLength = sizeof(cdb);
            h.DataIn = SCSI_IOCTL_DATA_OUT;
            h.DataTransferLength = ULONG(data.size());
            // The data start right behind the header, which holds only as long as they are
            // appended to `bytes` directly after it.
            h.DataBufferOffset = sizeof(h);
            h.TimeOutValue = 10;
            std::memcpy(h.Cdb, cdb, sizeof(cdb));
            bytes.assign(reinterpret_cast<const UCHAR*>(&h), reinterpret_cast<const UCHAR*>(&h + 1));
            bytes.insert(bytes.end(), data.begin(), data.end());
        }
        ntsim_test::UserBuffer in(bytes.size(), app.process()), out(bytes.size(), app.process());
        in.fill(bytes);
        return app.ioctl(direct ? IOCTL_SCSI_PASS_THROUGH_DIRECT : IOCTL_SCSI_PASS_THROUGH, in, out);
    }
    std::u16string reader_link()
    {
        // Calling front() on an empty list is undefined, hence the check.
        const std::vector<std::u16string> links = ntsim::io::device_interfaces(pdo(), true);
        return links.empty() ? std::u16string() : links.front();
    }
};

INSTANTIATE_TEST_SUITE_P(Cases, E2eRwCacheSideWrite, ::testing::ValuesIn(side_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(E2eRwCacheSideWrite, DropsTheSetsReadAhead)
{
    run_cache(ChipId::kc42, [&] {
        const ULONG base = 8192, requests = 8;
        const std::vector<UCHAR> data = pattern(requests * S * BLK, 6);
        fill_card(base, data);
        std::vector<UCHAR> got;
        // Stops after request 5, so that requests 6 and 7 are not yet asked for when the write
        // comes.
        for (ULONG i = 0; i < 6; i++)
            ASSERT_EQ(read(base + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS) << i;
        // This and the wait below keep the test from passing for nothing: without a finished set
        // holding the old blocks, the final READs would fetch the new data from the card anyway.
        ASSERT_EQ(cache().curCacheMode, TAV_CACHE_MODE_READ);
        // The set of requests 6 and 7 is read ahead and in.
        ASSERT_TRUE(wait_read_ahead_in(base + 6 * S));
        const ULONG lba = base + 6 * S;
        // Both requests of the set, long enough for the reader's own write too.
        const std::vector<UCHAR> fresh = pattern(2 * S * BLK, 77);
        switch (GetParam().how) {
        case Side::child_pass_through:
        case Side::child_pass_through_direct:
            ASSERT_EQ(pass_through_write(disk()->link(), GetParam().how == Side::child_pass_through_direct, lba, fresh),
                      STATUS_SUCCESS);
            break;
        case Side::reader_pass_through:
            ASSERT_EQ(pass_through_write(reader_link(), false, lba, fresh), STATUS_SUCCESS);
            break;
        case Side::reader_write: {
            ntsim_test::UserCaller app;
            ASSERT_EQ(app.open(reader_link()), STATUS_SUCCESS);
            ntsim_test::UserBuffer buffer(fresh.size(), app.process());
            buffer.fill(fresh);
            // The offset is in bytes; widening `lba` first keeps the product from wrapping at 4
            // GiB.
            ASSERT_EQ(app.write(buffer, nullptr, LONGLONG(lba) * BLK), STATUS_SUCCESS);
            break;
        }
        }
        // Checked before the READs, so that old data returned there can only be blamed on a stale
        // set and not on a lost write.
        ASSERT_EQ(card_bytes(lba, 2 * S * BLK), fresh) << "the write did not reach the card";
        // These READs continue the run exactly where it stopped, at request 6, with the same full
        // size. The two patterns use different seeds (6 and 77), so old blocks would show.
        for (ULONG i = 0; i < 2; i++) {
            ASSERT_EQ(read(lba + i * S, S, &got).srb_status, SRB_STATUS_SUCCESS) << i;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), fresh.begin() + i * S * BLK))
                << i << ": served from a set read before the write";
        }
    });
}

} // namespace
