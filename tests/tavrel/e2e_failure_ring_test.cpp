// The failure-location ring as a diagnostic tool reads it through the child disk (vendor
// command F0 18): real failure points of the vendor commands fill it, the dump comes back
// newest first, wraps after 64 records, cuts long names, clears on request, and refuses a
// buffer smaller than the whole dump.
#include <cstring>
#include <string>

#include "e2e_sd_pass_through.h"
#include "tavrel/core/failure_ring.h"

namespace e2e_sd {
namespace {

constexpr UCHAR UNKNOWN_VENDOR = 0x77; // no vendor command of this number
constexpr UCHAR SD_REG_NONE = 9;       // no SD register of this type

struct Entry {
    USHORT line;
    std::string function, file;
    Bytes reserved;
};

struct Dump {
    ULONG count = 0;
    std::vector<Entry> entries;
};

Dump parse(const Bytes& d)
{
    Dump r;
    if (d.size() < 4)
        return r;
    r.count = ULONG(d[0]) << 24 | ULONG(d[1]) << 16 | ULONG(d[2]) << 8 | d[3];
    for (ULONG k = 0; k < r.count && 4 + (k + 1) * TRACE_MSG_DUMP_ENTRY <= d.size(); k++) {
        const UCHAR* e = d.data() + 4 + k * TRACE_MSG_DUMP_ENTRY;
        Entry x;
        x.line = USHORT(e[0] << 8 | e[1]);
        x.function.assign(reinterpret_cast<const char*>(e + 2), strnlen(reinterpret_cast<const char*>(e + 2), 64));
        x.file.assign(reinterpret_cast<const char*>(e + 66), strnlen(reinterpret_cast<const char*>(e + 66), 32));
        x.reserved.assign(e + 98, e + 114);
        r.entries.push_back(x);
    }
    return r;
}

class E2eFailureRing : public SdReaderTest {
protected:
    std::unique_ptr<ntsim_test::UserCaller> admin;

    // Runs `body` on a started reader with an administrator's tool holding the child disk
    // open; the tool closes it before the reader goes.
    void run_tool(const std::function<void()>& body)
    {
        reader_test::ReaderSetup setup;
        run_sd(setup, [&] {
            admin = std::make_unique<ntsim_test::UserCaller>(ntsim::io::UserProcess{false, true});
            ASSERT_EQ(admin->open(disk()->link()), STATUS_SUCCESS);
            body();
            admin.reset();
        });
    }
    Spt dump(bool clear, ULONG length = TRACE_MSG_DUMP_SIZE)
    {
        return pass_through(*admin, {0xF0, 0x18, UCHAR(clear), 0, 0, 0, 0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_IN,
                            length);
    }
    // A vendor command that fails at one of the vendor layer's failure points.
    void fail_unknown_command()
    {
        EXPECT_EQ(pass_through(*admin, {0xF0, UNKNOWN_VENDOR, 0, 0, 0, 0}, SCSI_IOCTL_DATA_IN, 16).key(),
                  SCSI_SENSE_ILLEGAL_REQUEST);
    }
    void fail_sd_register()
    {
        EXPECT_NE(pass_through(*admin, {0xF0, 0x14, SD_REG_NONE, 0, 0, 0}, SCSI_IOCTL_DATA_IN, 16).key(), 0);
    }
};

// 69 failures of one command and a 70th of another: the dump holds the last 64, the 70th
// first; the two failure points name their own function and file.
TEST_F(E2eFailureRing, WrapsAfterSixtyFourAndDumpsNewestFirst)
{
    run_tool([&] {
        ASSERT_TRUE(dump(true).good());
        Spt empty = dump(false);
        ASSERT_TRUE(empty.good());
        ASSERT_EQ(empty.data.size(), TRACE_MSG_DUMP_SIZE);
        EXPECT_EQ(Bytes(empty.data.begin(), empty.data.begin() + 4), Bytes(4, 0)) << "no failure yet";

        for (int i = 0; i < 69; i++)
            fail_unknown_command();
        fail_sd_register();
        const Dump d = parse(dump(false).data);
        ASSERT_EQ(d.count, 64u);
        ASSERT_EQ(d.entries.size(), 64u);
        EXPECT_EQ(d.entries[0].function, "get_sd_reg");
        EXPECT_EQ(d.entries[0].file, "vendor_card_info.cpp");
        for (ULONG k = 1; k < 64; k++) {
            EXPECT_EQ(d.entries[k].function, "vendor_cmnd") << k;
            EXPECT_EQ(d.entries[k].file, "vendor_dispatch.cpp") << k;
            EXPECT_EQ(d.entries[k].line, d.entries[1].line) << k;
        }
        EXPECT_NE(d.entries[0].line, 0);
        for (const Entry& e : d.entries)
            EXPECT_EQ(e.reserved, Bytes(16, 0));
    });
}

// A dump with the clear flag leaves the ring empty; the next one reports only what failed
// after it. A name longer than the entry keeps its first 63 characters.
TEST_F(E2eFailureRing, ClearedRingCountsAgainAndLongNamesAreCut)
{
    run_tool([&] {
        fail_unknown_command();
        fail_unknown_command();
        ASSERT_GE(parse(dump(true).data).count, 2u);
        EXPECT_EQ(parse(dump(false).data).count, 0u) << "the clear flag emptied the ring";

        const std::string long_name(80, 'n');
        cr_record_failure(core(), 4321, long_name.c_str(), "C:\\src\\deep\\path/failure_source_with_a_long_name.cpp");
        fail_unknown_command();
        const Dump d = parse(dump(false).data);
        ASSERT_EQ(d.count, 2u);
        EXPECT_EQ(d.entries[0].function, "vendor_cmnd");
        EXPECT_EQ(d.entries[1].function, std::string(63, 'n'));
        EXPECT_EQ(d.entries[1].file, std::string("failure_source_with_a_long_name.cpp").substr(0, 31));
        EXPECT_EQ(d.entries[1].line, 4321);
    });
}

// The buffer must hold the whole dump: one byte short is refused with a read-error sense
// (and is itself a failure point); a larger one gets the 7300 bytes of the dump.
TEST_F(E2eFailureRing, BufferMustHoldTheWholeDump)
{
    run_tool([&] {
        ASSERT_TRUE(dump(true).good());
        Spt short_one = dump(false, TRACE_MSG_DUMP_SIZE - 1);
        EXPECT_FALSE(short_one.good());
        EXPECT_EQ(short_one.key(), SCSI_SENSE_MEDIUM_ERROR);
        Spt larger = dump(false, TRACE_MSG_DUMP_SIZE + 700);
        ASSERT_TRUE(larger.good());
        EXPECT_EQ(larger.data.size(), TRACE_MSG_DUMP_SIZE);
        const Dump d = parse(larger.data);
        ASSERT_EQ(d.count, 1u);
        EXPECT_EQ(d.entries[0].function, "trace_msg_cmd");
    });
}

} // namespace
} // namespace e2e_sd
