// Data through the whole request road of a started reader, byte for byte against the card:
// SRBs of the child disk (internal-device-control queue, io thread, core, transport DMA,
// interrupt and DPC), reads and writes of the function device itself as READ(10)/WRITE(10).
// The SD card record runs the card-class double (e2e_io_card_double.h).
#include "e2e_io_card_double.h"
#include "reader_fixture.h"

namespace {

using reader_test::ReaderSetup;
using reader_test::ReaderTest;

class E2eIoData : public ReaderTest {
protected:
    kctest::StubCard stub;

    // A started reader with the double in its SD record and the stub card inserted.
    void run_with_card(const std::function<void()>& body, const std::string& parameters = "")
    {
        stub.store.resize(4 << 20);
        ReaderSetup setup;
        setup.card_inserted = false;
        setup.slot_card = &stub;
        setup.parameters = parameters;
        run_reader(setup, [&] {
            io_double::install(ext(), &stub);
            insert_card();
            ASSERT_TRUE(wait_ready());
            body();
        });
    }
    static std::vector<UCHAR> pattern(ULONG length, UCHAR seed)
    {
        std::vector<UCHAR> bytes(length);
        for (ULONG i = 0; i < length; i++)
            bytes[i] = UCHAR(i * 7 + seed + (i >> 9));
        return bytes;
    }
    std::vector<UCHAR> stored(ULONG lba, ULONG length)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return std::vector<UCHAR>(stub.store.begin() + lba * 512, stub.store.begin() + lba * 512 + length);
    }
};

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
