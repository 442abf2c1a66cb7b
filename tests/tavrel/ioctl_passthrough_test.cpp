// SCSI pass-through as the dispatch routines take it, from the stand-in user caller: the
// function device queues every request for the io thread, a child forces its own LUN and
// runs the security-protocol commands at once, the caller's rights travel with the
// request, and a direct request is checked, mapped, and never handed a kernel address.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include <hwsim/kc/kc_function.h>

#include "ioctl_fixture.h"
#include "tavrel/frame/kernel_helpers.h"

namespace {

using ioctl_test::dword;
using ioctl_test::kAdmin;
using ioctl_test::kAdmin32;
using ioctl_test::kUser;
using ioctl_test::kUser32;
using ntsim_test::UserBuffer;
using ntsim_test::UserCaller;

constexpr UCHAR kSecurityProtocolIn = 0xA2;
constexpr ULONG kSenseLength = 18;

// A header of type H (native or 32-bit, buffered or direct) with its sense area behind
// it; `place_data` fills in where the data is.
template <typename H, typename PlaceData>
std::vector<UCHAR> request_of(UCHAR lun, const std::vector<UCHAR>& cdb, UCHAR data_in, ULONG data_length,
                              ULONG trailing, PlaceData place_data)
{
    H h = {};
    h.Length = sizeof(H);
    h.Lun = lun;
    h.CdbLength = UCHAR(cdb.size());
    h.SenseInfoLength = kSenseLength;
    h.DataIn = data_in;
    h.DataTransferLength = data_length;
    h.TimeOutValue = 10;
    h.SenseInfoOffset = sizeof(H);
    std::memcpy(h.Cdb, cdb.data(), cdb.size());
    place_data(&h);
    std::vector<UCHAR> request(sizeof(H) + kSenseLength + trailing, 0);
    std::memcpy(request.data(), &h, sizeof h);
    return request;
}

// A buffered request: the header in the caller's layout, its sense area, then the data.
std::vector<UCHAR> buffered(bool is32, UCHAR lun, const std::vector<UCHAR>& cdb, UCHAR data_in, ULONG data_length)
{
    auto after_sense = [](auto* h) { h->DataBufferOffset = sizeof(*h) + kSenseLength; };
    return is32 ? request_of<SCSI_PASS_THROUGH32>(lun, cdb, data_in, data_length, data_length, after_sense)
                : request_of<SCSI_PASS_THROUGH>(lun, cdb, data_in, data_length, data_length, after_sense);
}

// A direct request: the header in the caller's layout and its sense area; the data is at
// `data` in the caller's memory.
std::vector<UCHAR> direct(bool is32, const std::vector<UCHAR>& cdb, UCHAR data_in, ULONG data_length, void* data)
{
    if (is32) {
        return request_of<SCSI_PASS_THROUGH_DIRECT32>(0, cdb, data_in, data_length, 0, [&](auto* h) {
            h->DataBuffer = ULONG32(reinterpret_cast<ULONG_PTR>(data));
        });
    }
    return request_of<SCSI_PASS_THROUGH_DIRECT>(0, cdb, data_in, data_length, 0,
                                                [&](auto* h) { h->DataBuffer = data; });
}

class IoctlPassThrough : public ioctl_test::ReaderIoctl {
protected:
    // The header of the request waiting at the head of IoQueue.
    std::vector<UCHAR> queued_header()
    {
        PIRP irp = CONTAINING_RECORD(ext()->IoQueueHead.Flink, IRP, Tail.Overlay.ListEntry);
        const auto* bytes = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        return std::vector<UCHAR>(bytes, bytes + sizeof(SCSI_PASS_THROUGH32));
    }

    hwsim::kc::KcFunction& chip_function() { return static_cast<hwsim::kc::KcFunction&>(*machine.function(1, 0, 0)); }

    // Three chip registers given distinct values (under the machine's lock, as a test
    // thread must touch the model); their values.
    std::vector<UCHAR> mark_registers()
    {
        std::lock_guard<std::recursive_mutex> guard(chip_function().lock());
        for (UCHAR i = 0; i < 3; ++i)
            chip_function().chip().regs().poke(USHORT(0xFA10 + i), UCHAR(0x5A + i));
        return {0x5A, 0x5B, 0x5C};
    }
};

// Every pass-through of the function device waits in IoQueue for the io thread, which
// completes it; the LUN the caller names is left as it is.
TEST_F(IoctlPassThrough, FunctionDeviceQueuesEveryRequest)
{
    run([&] {
        start();
        for (bool is32 : {false, true}) {
            SCOPED_TRACE(is32);
            tav_lock_device(ext());
            Pending p;
            send_async(&p, fdo_link(), is32 ? kUser32 : kUser, IOCTL_SCSI_PASS_THROUGH,
                       buffered(is32, 0, {kSecurityProtocolIn, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_IN, 0));
            EXPECT_TRUE(wait_until([&] { return io_queued() == 1; }));
            tav_unlock_device(ext());
            join(&p);
            EXPECT_NE(p.status, STATUS_PENDING);
            EXPECT_EQ(io_queued(), 0u);
        }
        finish();
    });
}

// A child's request runs on the child's LUN, whatever LUN its header names.
TEST_F(IoctlPassThrough, ChildForcesItsLunIntoTheHeader)
{
    run([&] {
        start(dword("MAC", 0));
        for (bool is32 : {false, true}) {
            SCOPED_TRACE(is32);
            tav_lock_device(ext());
            Pending p;
            send_async(&p, name_of(child()), is32 ? kUser32 : kUser, IOCTL_SCSI_PASS_THROUGH,
                       buffered(is32, 3, {0x00, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_UNSPECIFIED, 0));
            ASSERT_TRUE(wait_until([&] { return io_queued() == 1; }));
            EXPECT_EQ(queued_header()[offsetof(SCSI_PASS_THROUGH, Lun)], 0);
            tav_unlock_device(ext());
            join(&p);
        }
        finish();
    });
}

// SECURITY PROTOCOL IN on a child runs at once in the caller's thread, waiting for the
// I/O token itself; with SeeQVaultInsertCSQEnable it goes through IoQueue like the rest.
class IoctlPassThroughAtOnce : public IoctlPassThrough, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Queueing, IoctlPassThroughAtOnce, ::testing::Bool());

TEST_P(IoctlPassThroughAtOnce, SecurityProtocolOnAChild)
{
    const bool through_queue = GetParam();
    run([&] {
        start(dword("MAC", 0) + dword("SeeQVaultInsertCSQEnable", through_queue ? 1 : 0));
        tav_lock_device(ext());
        Pending p;
        send_async(&p, name_of(child()), kUser, IOCTL_SCSI_PASS_THROUGH,
                   buffered(false, 0, {kSecurityProtocolIn, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_IN, 0));
        EXPECT_EQ(wait_until([&] { return io_queued() == 1; }), through_queue);
        EXPECT_EQ(p.status, STATUS_PENDING); // it waits for the token either way
        tav_unlock_device(ext());
        join(&p);
        EXPECT_NE(p.status, STATUS_PENDING);
        finish();
    });
}

// The LUNs a pass-through of the function device may name. Without `pattern` they are the
// children's; with it the reader has no LUN layout (LunCount 0) and every LUN the driver
// keeps a record for may be named: the core answers one without a card (check condition),
// and a LUN beyond the records is refused before anything runs.
struct LunCase {
    UCHAR lun;
    NTSTATUS status;
    bool no_card; // the TEST UNIT READY ends in check condition
};
struct LunLayout {
    PCSTR name;
    ULONG pattern;
    std::vector<LunCase> cases;
};
const LunLayout lun_layouts[] = {
    {"children", 0, {{0, STATUS_SUCCESS, false}, {1, STATUS_INVALID_PARAMETER, false}, {8, STATUS_INVALID_PARAMETER, false}}},
    {"pattern",
     1,
     {{0, STATUS_SUCCESS, false},
      {7, STATUS_SUCCESS, true},
      {8, STATUS_INVALID_PARAMETER, false},
      {255, STATUS_INVALID_PARAMETER, false}}},
};

class IoctlPassThroughLuns : public IoctlPassThrough, public ::testing::WithParamInterface<LunLayout> {};

INSTANTIATE_TEST_SUITE_P(Layouts, IoctlPassThroughLuns, ::testing::ValuesIn(lun_layouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(IoctlPassThroughLuns, FunctionDeviceNamesOnlyLunsWithRecords)
{
    const LunLayout& layout = GetParam();
    run([&] {
        start(dword("Pattern", layout.pattern));
        ASSERT_EQ(ext()->LunCount, layout.pattern != 0 ? 0 : 1);
        for (const LunCase& c : layout.cases) {
            SCOPED_TRACE(int(c.lun));
            const std::vector<UCHAR> request = buffered(false, c.lun, {0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_UNSPECIFIED, 0);
            ULONG_PTR information;
            std::vector<UCHAR> reply;
            EXPECT_EQ(ask(fdo_link(), kUser, IOCTL_SCSI_PASS_THROUGH, request, ULONG(request.size()), &information,
                          &reply),
                      c.status);
            if (c.no_card) {
                EXPECT_EQ(reply[offsetof(SCSI_PASS_THROUGH, ScsiStatus)], SCSISTAT_CHECK_CONDITION);
            }
        }
        finish();
    });
}

// The chip's registers are an administrator's: the caller's rights, noted when the request
// arrives, decide in the io thread whether the vendor register read runs.
TEST_F(IoctlPassThrough, VendorRegisterReadNeedsAnAdministrator)
{
    run([&] {
        start();
        const std::vector<UCHAR> read_registers = {0xF0, 0x0D, 0xFA, 0x10, 0x00, 0x03, 0, 0, 0, 0, 0, 0};
        const std::vector<UCHAR> expected = mark_registers();
        for (bool is32 : {false, true}) {
            SCOPED_TRACE(is32);
            const ULONG header = is32 ? sizeof(SCSI_PASS_THROUGH32) : sizeof(SCSI_PASS_THROUGH);
            std::vector<UCHAR> request = buffered(is32, 0, read_registers, SCSI_IOCTL_DATA_IN, 3);
            std::memset(request.data() + header + kSenseLength, 0xEE, 3);
            ULONG_PTR information;
            std::vector<UCHAR> reply;
            EXPECT_EQ(ask(fdo_link(), is32 ? kAdmin32 : kAdmin, IOCTL_SCSI_PASS_THROUGH, request, ULONG(request.size()),
                          &information, &reply),
                      STATUS_SUCCESS);
            EXPECT_EQ(reply[offsetof(SCSI_PASS_THROUGH, ScsiStatus)], 0);
            EXPECT_EQ(std::vector<UCHAR>(reply.begin() + header + kSenseLength, reply.begin() + header + kSenseLength + 3),
                      expected);

            ask(fdo_link(), is32 ? kUser32 : kUser, IOCTL_SCSI_PASS_THROUGH, request, ULONG(request.size()),
                &information, &reply);
            EXPECT_NE(reply[offsetof(SCSI_PASS_THROUGH, ScsiStatus)], 0); // CHECK CONDITION
            EXPECT_EQ(reply[header + 2] & 0x0F, 0x05);                    // ILLEGAL REQUEST
        }
        finish();
    });
}

// A direct request's header goes back to the caller as it came: the data buffer named
// there is the caller's own, never the system address the driver maps it at.
TEST_F(IoctlPassThrough, DirectRequestKeepsTheCallersBufferAddress)
{
    run([&] {
        start(dword("MAC", 0));
        const std::vector<UCHAR> read_registers = {0xF0, 0x0D, 0xFA, 0x10, 0x00, 0x03, 0, 0, 0, 0, 0, 0};
        const std::vector<UCHAR> expected = mark_registers();
        for (const std::u16string& device : {fdo_link(), name_of(child())}) {
            UserBuffer data(512);
            std::memset(data.data(), 0xEE, 512);
            const std::vector<UCHAR> request = direct(false, read_registers, SCSI_IOCTL_DATA_IN, 3, data.data());
            ULONG_PTR information;
            std::vector<UCHAR> reply;
            EXPECT_EQ(ask(device, kAdmin, IOCTL_SCSI_PASS_THROUGH_DIRECT, request, ULONG(request.size()), &information,
                          &reply),
                      STATUS_SUCCESS);
            ASSERT_GE(information, sizeof(SCSI_PASS_THROUGH_DIRECT));
            PVOID returned;
            std::memcpy(&returned, reply.data() + offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer), sizeof returned);
            EXPECT_EQ(returned, data.data());
            EXPECT_EQ(data.bytes(3), expected);
            EXPECT_EQ(data.data()[3], 0xEE);
        }
        finish();
    });
}

// What the dispatch routine refuses before anything is queued or mapped.
TEST_F(IoctlPassThrough, DirectRequestsWithoutUsableDataAreRefused)
{
    run([&] {
        start(dword("MAC", 0));
        UserBuffer faulting(2 * PAGE_SIZE, PAGE_SIZE); // the second page faults
        const std::vector<UCHAR> read10 = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
        struct Case {
            const char* what;
            std::vector<UCHAR> request;
            ntsim::io::UserProcess process;
            NTSTATUS status;
        };
        std::vector<UCHAR> short_native = direct(false, read10, SCSI_IOCTL_DATA_IN, 0, nullptr);
        short_native.resize(sizeof(SCSI_PASS_THROUGH_DIRECT) - 1);
        std::vector<UCHAR> short_32 = direct(true, read10, SCSI_IOCTL_DATA_IN, 0, nullptr);
        short_32.resize(sizeof(SCSI_PASS_THROUGH_DIRECT32) - 1);
        const Case cases[] = {
            {"no buffer for the data", direct(false, read10, SCSI_IOCTL_DATA_IN, 4096, nullptr), kAdmin,
             STATUS_INVALID_PARAMETER},
            {"no buffer, 32-bit caller", direct(true, read10, SCSI_IOCTL_DATA_IN, 4096, nullptr), kAdmin32,
             STATUS_INVALID_PARAMETER},
            {"a buffer that faults", direct(false, read10, SCSI_IOCTL_DATA_IN, 2 * PAGE_SIZE, faulting.data()), kAdmin,
             STATUS_ACCESS_VIOLATION},
            {"a short header", short_native, kAdmin, STATUS_INVALID_PARAMETER},
            {"a short 32-bit header", short_32, kAdmin32, STATUS_INVALID_PARAMETER},
        };
        for (const std::u16string& device : {fdo_link(), name_of(child())}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(c.what);
                ULONG_PTR information;
                EXPECT_EQ(ask(device, c.process, IOCTL_SCSI_PASS_THROUGH_DIRECT, c.request, ULONG(c.request.size()),
                              &information),
                          c.status);
                EXPECT_EQ(information, 0u);
            }
        }
        EXPECT_EQ(io_queued(), 0u);
        finish();
    });
}

} // namespace
