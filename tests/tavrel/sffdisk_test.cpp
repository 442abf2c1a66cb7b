// The secure-digital device command from a user tool through the child disk: malformed
// requests are refused before any command reaches the card, commands other than SEND_CSD
// and SD_STATUS are refused rather than reported done, and a command the card does not
// answer fails with a device error and returns nothing.
#include <cstring>

#include <support/user_caller.h>

#include "reader_fixture.h"

namespace {

using reader_test::ReaderSetup;
using reader_test::ReaderTest;

constexpr ULONG NATIVE_HEADER = sizeof(SFFDISK_DEVICE_COMMAND_DATA); // 24
constexpr ULONG HEADER_32 = 20;

struct SffCase {
    PCSTR name;
    bool is_32bit;
    ULONG in_length;    // bytes the caller sends
    ULONG out_length;   // bytes it receives
    UCHAR index;        // first byte of the protocol arguments
    USHORT argument_size;
    ULONG data_size;    // DeviceDataBufferSize
    NTSTATUS expected;
};

const SffCase sff_cases[] = {
    // The header without the command index.
    {"no command index", false, NATIVE_HEADER, 64, 9, 20, 16, STATUS_INVALID_PARAMETER},
    {"no command index, 32-bit", true, HEADER_32, 64, 9, 20, 16, STATUS_INVALID_PARAMETER},
    // The CSD would land past the end of the output buffer.
    {"reply past the output", false, 64, NATIVE_HEADER + 20 + 15, 9, 20, 16, STATUS_INVALID_PARAMETER},
    {"arguments past the output", false, 64, 64, 9, 0xFFFF, 16, STATUS_INVALID_PARAMETER},
    // Commands the driver does not carry.
    {"another command", false, 64, 64, 17, 20, 16, STATUS_NOT_SUPPORTED},
    {"another command, 32-bit", true, 64, 64, 17, 20, 16, STATUS_NOT_SUPPORTED},
    // The card does not answer the relay: a device error, nothing returned.
    {"SEND_CSD unanswered", false, 64, NATIVE_HEADER + 20 + 16, 9, 20, 16, STATUS_IO_DEVICE_ERROR},
    {"SEND_CSD unanswered, 32-bit", true, 64, HEADER_32 + 20 + 16, 9, 20, 16, STATUS_IO_DEVICE_ERROR},
    {"SD_STATUS unanswered", false, 128, 128, 13, 20, 64, STATUS_IO_DEVICE_ERROR},
};

class SffdiskCommand : public ReaderTest, public ::testing::WithParamInterface<SffCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, SffdiskCommand, ::testing::ValuesIn(sff_cases),
                         [](const auto& info) { return reader_test::case_name(info.param.name); });

TEST_P(SffdiskCommand, AnswersAsTabled)
{
    const SffCase& c = GetParam();
    ReaderSetup setup;
    setup.card_inserted = false;
    run_reader(setup, [&] {
        ASSERT_NE(disk(), nullptr);
        ntsim_test::UserCaller app({.is_32bit = c.is_32bit, .administrator = false});
        ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);
        const ULONG header = c.is_32bit ? HEADER_32 : NATIVE_HEADER;
        ntsim_test::UserBuffer in(c.in_length), out(c.out_length);
        std::vector<UCHAR> request(c.in_length, 0xEE);
        if (c.in_length >= 16) {
            SFFDISK_DEVICE_COMMAND_DATA h{};
            h.HeaderSize = USHORT(header);
            h.Command = SFFDISK_DC_DEVICE_COMMAND;
            h.ProtocolArgumentSize = c.argument_size;
            h.DeviceDataBufferSize = c.data_size;
            std::memcpy(request.data(), &h, 16);
        }
        if (c.in_length > header)
            request[header] = c.index;
        in.fill(request);
        std::memset(out.data(), 0xCC, c.out_length);
        ULONG_PTR information = 0xDEAD;
        EXPECT_EQ(app.ioctl(IOCTL_SFFDISK_DEVICE_COMMAND, in, out, &information), c.expected);
        EXPECT_EQ(information, 0u);
        app.close();
    });
}

} // namespace
