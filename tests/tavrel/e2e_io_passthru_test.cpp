// SCSI pass-through with data from a user tool through the child disk, buffered and
// direct, from native and 32-bit callers: a block command larger than 2048 blocks runs in
// 2048-block pieces through the transport's bounce buffer, and every byte arrives, in both
// directions. A 32-bit caller's direct buffer lies below 4 GiB, as its process's memory
// does, so its header's 32-bit pointer reaches it.
#include <cstring>

#include <support/user_caller.h>

#include "e2e_io_fixture.h"

namespace {

constexpr ULONG SENSE_LENGTH = 18;
constexpr ULONG BLOCKS = 5000; // pieces of 2048, 2048 and 904 blocks
constexpr ULONG LBA = 100;

struct PtCase {
    PCSTR name;
    bool direct;
    bool is_32bit;
};

const PtCase pt_cases[] = {
    {"buffered", false, false},
    {"buffered_32bit", false, true},
    {"direct", true, false},
    {"direct_32bit", true, true},
};

// The caller's request: its header (in its own layout), the sense area behind it, and for
// a buffered request the data behind that. `where` says where the data are.
template <typename H, typename Where>
std::vector<UCHAR> request(const PtCase& c, UCHAR opcode, UCHAR data_in, Where where)
{
    H h = {};
    h.Length = sizeof(H);
    h.CdbLength = 10;
    h.SenseInfoLength = SENSE_LENGTH;
    h.DataIn = data_in;
    h.DataTransferLength = BLOCKS * 512;
    h.SenseInfoOffset = sizeof(H);
    const UCHAR cdb[10] = {opcode, 0, 0, 0, 0, UCHAR(LBA), 0, UCHAR(BLOCKS >> 8), UCHAR(BLOCKS), 0};
    std::memcpy(h.Cdb, cdb, sizeof(cdb));
    const ULONG data_at = sizeof(H) + SENSE_LENGTH;
    where(&h, data_at);
    std::vector<UCHAR> bytes(data_at + (c.direct ? 0 : BLOCKS * 512), 0);
    std::memcpy(bytes.data(), &h, sizeof(h));
    return bytes;
}

class E2eIoPassThrough : public io_test::IoReaderTest, public ::testing::WithParamInterface<PtCase> {
protected:
    // Sends one block command of BLOCKS blocks; `data` is what goes to the card (write) or
    // receives what comes back (read). Returns the request's status; `moved` the bytes the
    // header reports.
    NTSTATUS send(ntsim_test::UserCaller& app, bool write, std::vector<UCHAR>* data, ULONG* moved)
    {
        const PtCase& c = GetParam();
        ntsim_test::UserBuffer user_data(BLOCKS * 512, app.process());
        if (write)
            user_data.fill(*data);
        const UCHAR opcode = write ? 0x2A : 0x28;
        const UCHAR data_in = write ? SCSI_IOCTL_DATA_OUT : SCSI_IOCTL_DATA_IN;
        std::vector<UCHAR> bytes;
        ULONG header;
        const auto in_user_memory = [&](auto* h, ULONG) {
            h->DataBuffer = decltype(h->DataBuffer)(reinterpret_cast<ULONG_PTR>(user_data.data()));
        };
        const auto behind_the_sense = [](auto* h, ULONG at) { h->DataBufferOffset = at; };
        if (c.direct) {
            header = c.is_32bit ? sizeof(SCSI_PASS_THROUGH_DIRECT32) : sizeof(SCSI_PASS_THROUGH_DIRECT);
            bytes = c.is_32bit ? request<SCSI_PASS_THROUGH_DIRECT32>(c, opcode, data_in, in_user_memory)
                               : request<SCSI_PASS_THROUGH_DIRECT>(c, opcode, data_in, in_user_memory);
        } else {
            header = c.is_32bit ? sizeof(SCSI_PASS_THROUGH32) : sizeof(SCSI_PASS_THROUGH);
            bytes = c.is_32bit ? request<SCSI_PASS_THROUGH32>(c, opcode, data_in, behind_the_sense)
                               : request<SCSI_PASS_THROUGH>(c, opcode, data_in, behind_the_sense);
            if (write)
                std::memcpy(bytes.data() + header + SENSE_LENGTH, data->data(), data->size());
        }
        ntsim_test::UserBuffer in(bytes.size(), app.process()), out(bytes.size(), app.process());
        in.fill(bytes);
        const ULONG code = c.direct ? IOCTL_SCSI_PASS_THROUGH_DIRECT : IOCTL_SCSI_PASS_THROUGH;
        const NTSTATUS status = app.ioctl(code, in, out, nullptr);
        std::vector<UCHAR> back = out.bytes(bytes.size());
        std::memcpy(moved, back.data() + 12, sizeof(*moved)); // DataTransferLength, both layouts
        EXPECT_EQ(back[2], SCSISTAT_GOOD);
        if (!write)
            *data = c.direct ? user_data.bytes(BLOCKS * 512)
                             : std::vector<UCHAR>(back.begin() + header + SENSE_LENGTH, back.end());
        return status;
    }
};

INSTANTIATE_TEST_SUITE_P(Cases, E2eIoPassThrough, ::testing::ValuesIn(pt_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(E2eIoPassThrough, BlockCommandsMoveInPiecesEveryByte)
{
    run_with_card([&] {
        ntsim_test::UserCaller app({.is_32bit = GetParam().is_32bit, .administrator = false});
        ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);
        std::vector<UCHAR> data = pattern(BLOCKS * 512, 11);
        ULONG moved = 0;
        int transfers = io_double::state().counts.transfers;
        EXPECT_EQ(send(app, true, &data, &moved), STATUS_SUCCESS);
        EXPECT_EQ(moved, BLOCKS * 512);
        EXPECT_EQ(io_double::state().counts.transfers - transfers, 3);
        EXPECT_EQ(stored(LBA, BLOCKS * 512), data);

        store(LBA, pattern(BLOCKS * 512, 12));
        std::vector<UCHAR> back;
        transfers = io_double::state().counts.transfers;
        EXPECT_EQ(send(app, false, &back, &moved), STATUS_SUCCESS);
        EXPECT_EQ(moved, BLOCKS * 512);
        EXPECT_EQ(io_double::state().counts.transfers - transfers, 3);
        EXPECT_EQ(back, pattern(BLOCKS * 512, 12));
        EXPECT_TRUE(adapter_idle());
        app.close();
    });
}

} // namespace
