// The SD extension commands as a host tool sends them through the child disk: SECURITY
// PROTOCOL OUT and IN relaying messages of the card's vendor security function byte for
// byte (no payload, one block, many blocks, more than one command's worth), the protocol
// list, the media-type query, the card information and the bus-interface mode, and the
// refusals and failures, each with its sense and, where refused, nothing sent to the card.
#include <numeric>

#include "e2e_sd_pass_through.h"

namespace e2e_sd {
namespace {

constexpr ULONG PAGE = 512;
constexpr UCHAR PROTOCOL_VENDOR = 0xFE;
constexpr UCHAR INC_512 = 0x80;

CardProfile secure_card(bool security = true)
{
    CardProfile p;
    EXPECT_TRUE(hwsim::cards::builtin_profile("a2-sdr104", &p));
    p.vendor_security = security;
    return p;
}

Bytes security_cdb(bool in, UCHAR protocol, USHORT specific, ULONG units, UCHAR inc = INC_512)
{
    return {UCHAR(in ? 0xA2 : 0xB5), protocol, UCHAR(specific >> 8), UCHAR(specific), inc, 0, 0,
            UCHAR(units >> 16), UCHAR(units >> 8), UCHAR(units), 0, 0};
}

// A message: the header page announcing `payload` bytes, then the payload.
Bytes message(ULONG payload, UCHAR tag)
{
    Bytes m(PAGE + payload);
    for (size_t i = 0; i < m.size(); i++)
        m[i] = UCHAR(i * 13 + tag + (i >> 9));
    for (int i = 0; i < 4; i++)
        m[size_t(i)] = UCHAR(payload >> (24 - 8 * i));
    return m;
}

// A UHS-II card (range B) with the A2 card's registers and the function.
CardProfile secure_uhs2_card()
{
    CardProfile p, a2 = secure_card();
    EXPECT_TRUE(hwsim::cards::builtin_profile("uhs2-b", &p));
    p.csd = a2.csd;
    p.scr = a2.scr;
    p.sd_status = a2.sd_status;
    p.vendor_security = true;
    return p;
}

class E2eSdSecurity : public SdReaderTest {
protected:
    void run_secure(const std::function<void(ntsim_test::UserCaller&)>& body, bool security = true,
                    bool uhs2 = false)
    {
        reader_test::ReaderSetup setup;
        setup.chip = uhs2 ? hwsim::kc::ChipId::kc42 : hwsim::kc::ChipId::kc32;
        setup.card_profile = uhs2 ? secure_uhs2_card() : secure_card(security);
        run_sd(setup, [&] {
            ntsim_test::UserCaller app;
            ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);
            body(app);
        });
    }
    Spt out(ntsim_test::UserCaller& app, const Bytes& m)
    {
        return pass_through(app, security_cdb(false, PROTOCOL_VENDOR, 0, ULONG(m.size() / PAGE)),
                            SCSI_IOCTL_DATA_OUT, ULONG(m.size()), m);
    }
    Spt in(ntsim_test::UserCaller& app, ULONG bytes)
    {
        return pass_through(app, security_cdb(true, PROTOCOL_VENDOR, 0, bytes / PAGE), SCSI_IOCTL_DATA_IN, bytes);
    }
    uint8_t card_state()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return card().security_state();
    }
    Bytes card_message()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return card().security_message();
    }
};

// Each payload size goes out and comes back answered: the card received every byte of
// the message, and the host every byte of the answer (the payload inverted, then the
// page with the payload's sum).
TEST_F(E2eSdSecurity, MessagesAndAnswersMoveEveryByte)
{
    run_secure([&](ntsim_test::UserCaller& app) {
        for (ULONG blocks : {0u, 1u, 9u, 600u}) {
            SCOPED_TRACE(std::to_string(blocks) + " payload blocks");
            const Bytes m = message(blocks * PAGE, UCHAR(blocks));
            const size_t from = mark();
            ASSERT_TRUE(out(app, m).good());
            EXPECT_EQ(card_message(), m);
            const Spt r = in(app, ULONG(m.size()));
            ASSERT_TRUE(r.good());
            ASSERT_EQ(r.data.size(), m.size());
            uint32_t sum = 0;
            bool inverted = true;
            for (size_t i = PAGE; i < m.size(); i++) {
                sum += m[i];
                inverted &= r.data[i - PAGE] == UCHAR(~m[i]);
            }
            EXPECT_TRUE(inverted);
            const UCHAR* page = r.data.data() + blocks * PAGE;
            EXPECT_EQ(page[4], 0x80);
            EXPECT_EQ(uint32_t(page[8]) << 24 | page[9] << 16 | page[10] << 8 | page[11], sum);
            EXPECT_EQ(card_state(), 0);
            const size_t commands = (blocks + 511) / 512; // at most 512 blocks a command
            EXPECT_EQ(commands_since(from, {59}).size(), commands);
            EXPECT_EQ(commands_since(from, {58}).size(), commands);
        }
    });
}

// Over UHS-II lanes the identification finds the function too, and the payloads go as
// SD-TRAN data commands that carry their length; the information reports the range.
TEST_F(E2eSdSecurity, OverUhs2Lanes)
{
    run_secure(
        [&](ntsim_test::UserCaller& app) {
            ASSERT_EQ(sd()->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC), SD_TYPE_SD40);
            for (ULONG blocks : {3u, 520u}) {
                SCOPED_TRACE(std::to_string(blocks) + " payload blocks");
                const Bytes m = message(blocks * PAGE, UCHAR(blocks));
                ASSERT_TRUE(out(app, m).good());
                EXPECT_EQ(card_message(), m);
                const Spt r = in(app, ULONG(m.size()));
                ASSERT_TRUE(r.good());
                EXPECT_EQ(r.data[0], UCHAR(~m[PAGE]));
                EXPECT_EQ(r.data[blocks * PAGE - 1], UCHAR(~m[m.size() - 1]));
                EXPECT_EQ(r.data[blocks * PAGE + 4], 0x80);
            }
            const Spt r = pass_through(app, {0xED, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 128}, SCSI_IOCTL_DATA_IN, 128);
            ASSERT_TRUE(r.good());
            EXPECT_EQ(r.data[93], 0x13) << "range B, UHS-II";
            EXPECT_EQ(r.data[94], 52);
            EXPECT_EQ(r.data[95], sd()->sd40.n_fcu_set[0]);
        },
        true, true);
}

// Protocol 0x00 answers from the driver alone: the list of the two protocols, an empty
// certificate, and a refusal of any other specific value.
TEST_F(E2eSdSecurity, ProtocolInformation)
{
    run_secure([&](ntsim_test::UserCaller& app) {
        const size_t from = mark();
        Spt r = pass_through(app, security_cdb(true, 0, 0, 1), SCSI_IOCTL_DATA_IN, PAGE);
        ASSERT_TRUE(r.good());
        EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 10), (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0, 0xFE}));
        r = pass_through(app, security_cdb(true, 0, 1, 1), SCSI_IOCTL_DATA_IN, PAGE);
        ASSERT_TRUE(r.good());
        EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 5), Bytes(5, 0));
        EXPECT_EQ(pass_through(app, security_cdb(true, 0, 2, 1), SCSI_IOCTL_DATA_IN, PAGE).asc(), 0x24);
        EXPECT_TRUE(commands_since(from).empty());
    });
}

struct Refusal {
    const char* name;
    Bytes cdb;
    ULONG buffer;
    bool security = true;
};

const Refusal refusals[] = {
    {"Inc512Clear", security_cdb(true, PROTOCOL_VENDOR, 0, 1, 0), PAGE},
    {"OtherProtocol", security_cdb(true, 0x01, 0, 1), PAGE},
    {"LengthZero", security_cdb(true, PROTOCOL_VENDOR, 0, 0), PAGE},
    {"LongerThanTheBuffer", security_cdb(true, PROTOCOL_VENDOR, 0, 3), 2 * PAGE},
    {"LengthBeyond32Bits", security_cdb(false, PROTOCOL_VENDOR, 0, 0xFFFFFF), PAGE},
    {"CardWithoutTheFunction", security_cdb(true, PROTOCOL_VENDOR, 0, 1), PAGE, false},
    {"MediaTypeLengthTwo", {0xEC, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}, 1},
    {"InformationOf64Bytes", {0xED, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64}, 128},
    {"BusInterfaceOfTwoBytes", {0xED, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 2},
};

class E2eSdSecurityRefusal : public E2eSdSecurity, public ::testing::WithParamInterface<Refusal> {};

TEST_P(E2eSdSecurityRefusal, InvalidFieldAndNothingSent)
{
    const Refusal& k = GetParam();
    run_secure(
        [&](ntsim_test::UserCaller& app) {
            const size_t from = mark();
            const Spt r = pass_through(app, k.cdb, SCSI_IOCTL_DATA_IN, k.buffer);
            EXPECT_FALSE(r.good());
            EXPECT_EQ(r.key(), 5);
            EXPECT_EQ(r.asc(), 0x24);
            EXPECT_TRUE(commands_since(from).empty());
        },
        k.security);
}

INSTANTIATE_TEST_SUITE_P(Security, E2eSdSecurityRefusal, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

// A security IN whose payload the card does not hold (its answer has none) fails with
// aborted command after the function's reset, instead of answering zeros as the payload;
// the next exchange works.
TEST_F(E2eSdSecurity, InWithoutThePayloadReadyFails)
{
    run_secure([&](ntsim_test::UserCaller& app) {
        ASSERT_TRUE(out(app, message(0, 1)).good());
        EXPECT_EQ(card_state(), 3);
        const Spt r = in(app, 2 * PAGE);
        EXPECT_FALSE(r.good());
        EXPECT_EQ(r.key(), 0x0B);
        EXPECT_EQ(r.asc(), 0x4E);
        EXPECT_EQ(card_state(), 0) << "the function was reset";
        const Bytes m = message(PAGE, 2);
        ASSERT_TRUE(out(app, m).good());
        EXPECT_TRUE(in(app, 2 * PAGE).good());
    });
}

// A payload block the card takes with a CRC error (out) or sends with one (in): the
// request fails with no data taken for good, the function is reset, and the next
// exchange goes through.
TEST_F(E2eSdSecurity, FailedPayloadResetsTheExchange)
{
    run_secure([&](ntsim_test::UserCaller& app) {
        for (uint8_t command : {59, 58}) {
            SCOPED_TRACE("CMD" + std::to_string(command));
            const Bytes m = message(4 * PAGE, command);
            if (command == 58) {
                ASSERT_TRUE(out(app, m).good());
            }
            hwsim::cards::Fault f;
            f.kind = hwsim::cards::FaultKind::DataCrc;
            f.command = command;
            f.phase = hwsim::cards::FaultPhase::Data;
            f.block = 2;
            {
                std::lock_guard<std::recursive_mutex> guard(function().lock());
                card().faults().add(f);
            }
            const Spt r = command == 59 ? out(app, m) : in(app, ULONG(m.size()));
            EXPECT_FALSE(r.good());
            EXPECT_EQ(card_state(), 0) << "the function was reset";
            ASSERT_TRUE(out(app, m).good());
            EXPECT_EQ(card_message(), m);
            EXPECT_TRUE(in(app, ULONG(m.size())).good());
        }
    });
}

// 0xEC tells a card with the function (3) from one without (2), and with no buffer
// succeeds without data; 0xED / 1 reports the card's registers, its SD status read now
// and its bus; 0xED / 3 answers 1 without a command to the card.
class E2eSdSecurityCards : public E2eSdSecurity, public ::testing::WithParamInterface<bool> {};

TEST_P(E2eSdSecurityCards, MediaTypeInformationAndBusInterface)
{
    const bool security = GetParam();
    run_secure(
        [&](ntsim_test::UserCaller& app) {
            const Bytes media_type = {0xEC, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
            Spt r = pass_through(app, media_type, SCSI_IOCTL_DATA_IN, 1);
            ASSERT_TRUE(r.good());
            EXPECT_EQ(r.data, Bytes{UCHAR(security ? 3 : 2)});
            EXPECT_TRUE(pass_through(app, media_type, SCSI_IOCTL_DATA_UNSPECIFIED, 0).good());

            r = pass_through(app, {0xED, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 128}, SCSI_IOCTL_DATA_IN, 128);
            ASSERT_TRUE(r.good());
            ASSERT_EQ(r.data.size(), 128u);
            const CardProfile& p = card().profile();
            EXPECT_EQ(Bytes(r.data.begin() + 4, r.data.begin() + 19), Bytes(p.csd.begin(), p.csd.begin() + 15));
            EXPECT_EQ(Bytes(r.data.begin() + 20, r.data.begin() + 28), Bytes(p.scr.begin(), p.scr.end()));
            EXPECT_EQ(r.data[28], 0x80) << "SD status read now: a 4-bit bus";
            EXPECT_EQ(Bytes(r.data.begin() + 29, r.data.begin() + 92), Bytes(p.sd_status.begin() + 1, p.sd_status.end()));
            EXPECT_EQ(r.data[92], security ? 1 : 0);
            EXPECT_EQ(r.data[93], security ? 0xF2 : 0xFF) << "SDR104, not on UHS-II lanes";
            EXPECT_EQ(r.data[94], UCHAR(sd()->sd_clock));
            EXPECT_EQ(r.data[95], 0);

            const size_t from = mark();
            r = pass_through(app, {0xED, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, SCSI_IOCTL_DATA_IN, 1);
            ASSERT_TRUE(r.good());
            EXPECT_EQ(r.data, Bytes{1});
            EXPECT_TRUE(commands_since(from).empty());
        },
        security);
}

INSTANTIATE_TEST_SUITE_P(Cards, E2eSdSecurityCards, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "WithTheFunction" : "Without");
                         });

} // namespace
} // namespace e2e_sd
