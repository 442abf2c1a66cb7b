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

#include <support/user_caller.h>

namespace {

// What an SRB gets back: status, the bytes moved (residue on a short answer) and
// autosense as the SRB asks for it.
struct SrbCase {
    PCSTR name;
    std::vector<UCHAR> cdb;
    ULONG direction;
    ULONG length;
    ntsim_test::SrbOptions options;
    NTSTATUS status;
    UCHAR srb_status;
    ULONG transferred;
    size_t sense; // sense bytes returned
};

ntsim_test::SrbOptions with(ULONG flags, UCHAR sense_length)
{
    ntsim_test::SrbOptions o;
    o.flags = flags;
    o.sense_length = sense_length;
    return o;
}

const UCHAR ERROR_WITH_SENSE = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
const SrbCase srb_cases[] = {
    {"no_medium_with_autosense", {0, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, 0, with(0, 18), STATUS_SUCCESS,
     ERROR_WITH_SENSE, 0, 18},
    {"sense_cut_to_its_buffer", {0, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, 0, with(0, 14), STATUS_SUCCESS,
     ERROR_WITH_SENSE, 0, 14},
    {"autosense_disabled", {0, 0, 0, 0, 0, 0}, SRB_FLAGS_NO_DATA_TRANSFER, 0,
     with(SRB_FLAGS_DISABLE_AUTOSENSE, 18), STATUS_UNSUCCESSFUL, SRB_STATUS_ERROR, 0, 0},
    // The standard INQUIRY data are 96 bytes: the SRB reports those, not its buffer's 128.
    {"short_answer_reports_its_length", {0x12, 0, 0, 0, 128, 0}, SRB_FLAGS_DATA_IN, 128, with(0, 18),
     STATUS_SUCCESS, SRB_STATUS_SUCCESS, 96, 0},
};

class E2eIoSrbResult : public io_test::IoReaderTest, public ::testing::WithParamInterface<SrbCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, E2eIoSrbResult, ::testing::ValuesIn(srb_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(E2eIoSrbResult, AsTabled)
{
    const SrbCase& c = GetParam();
    run_with_card(
        [&] {
            std::vector<UCHAR> data;
            const ntsim_test::SrbResult r = disk()->execute(c.cdb, c.direction, &data, c.length, c.options);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.srb_status, c.srb_status);
            EXPECT_EQ(r.transferred, c.transferred);
            EXPECT_EQ(r.sense.size(), c.sense);
            if (c.sense != 0) {
                EXPECT_EQ(r.scsi_status, SCSISTAT_CHECK_CONDITION);
                EXPECT_EQ(r.sense[2] & 0x0F, 0x02);
                EXPECT_EQ(r.sense[12], 0x3A);
            }
        },
        "", false);
}

// Reads and writes of the function device itself: whole sectors of LUN 0 as READ(10) and
// WRITE(10); what does not fit that command is refused, never cut down.
struct RawCase {
    PCSTR name;
    bool write;
    LONGLONG offset;
    ULONG length;
    NTSTATUS status;
};

const RawCase raw_cases[] = {
    {"read", false, 1024, 136 * 512, STATUS_SUCCESS},
    {"write", true, 4096, 136 * 512, STATUS_SUCCESS},
    {"offset_not_a_sector", false, 1000, 136 * 512, STATUS_INVALID_PARAMETER},
    {"length_not_sectors", false, 1024, 70000, STATUS_INVALID_PARAMETER},
    {"lba_beyond_the_command", false, LONGLONG(1) << 41, 136 * 512, STATUS_INVALID_PARAMETER},
};

class E2eIoRaw : public io_test::IoReaderTest, public ::testing::WithParamInterface<RawCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, E2eIoRaw, ::testing::ValuesIn(raw_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(E2eIoRaw, WholeSectorsOfLunZero)
{
    const RawCase& c = GetParam();
    run_with_card([&] {
        const std::vector<std::u16string> links = ntsim::io::device_interfaces(pdo(), true);
        ASSERT_FALSE(links.empty());
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(links.front()), STATUS_SUCCESS);
        const ULONG lba = ULONG(c.offset / 512);
        const std::vector<UCHAR> before = pattern(140 * 512, 21);
        if (c.status == STATUS_SUCCESS)
            store(lba, before);
        ntsim_test::UserBuffer buffer(c.length);
        const std::vector<UCHAR> data = pattern(c.length, 22);
        buffer.fill(data);
        ULONG_PTR information = 99;
        const NTSTATUS status = c.write ? app.write(buffer.data(), c.length, c.offset, &information)
                                        : app.read(buffer.data(), c.length, c.offset, &information);
        EXPECT_EQ(status, c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(information, c.length);
            if (c.write) {
                EXPECT_EQ(stored(lba, c.length), data);
            } else {
                EXPECT_EQ(buffer.bytes(c.length), std::vector<UCHAR>(before.begin(), before.begin() + c.length));
            }
        } else {
            EXPECT_EQ(information, 0u);
        }
        app.close();
    });
}

} // namespace
