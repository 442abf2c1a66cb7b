// The SD relays as a host application drives them, for the relay tests: buffered SCSI
// pass-through of relay CDBs from a user tool through the child disk, and a card with a
// protected area for the content-protection exchange.
#pragma once

#include "e2e_sd_fixture.h"
#include "e2e_sd_pass_through.h"
#include "hwsim/cards/cprm.h"

namespace e2e_sd {
namespace relay {

namespace toy = hwsim::cards::cprm_toy;

constexpr ULONG AREA_BYTES = 64 * 1024;
constexpr UCHAR R1 = 4, R1B = 5, R2 = 6;
constexpr UCHAR APP = 0x01;

inline CardProfile cprm_card(const char* base = "sdhc")
{
    CardProfile p;
    EXPECT_TRUE(hwsim::cards::builtin_profile(base, &p));
    p.sd_status[4] = UCHAR(AREA_BYTES >> 24);
    p.sd_status[5] = UCHAR(AREA_BYTES >> 16);
    p.sd_status[6] = UCHAR(AREA_BYTES >> 8);
    p.sd_status[7] = UCHAR(AREA_BYTES);
    return p;
}

class E2eSdRelay : public SdReaderTest {
protected:
    Spt spt(ntsim_test::UserCaller& app, const Bytes& cdb, UCHAR data_in, ULONG length, const Bytes& out = {})
    {
        return pass_through(app, cdb, data_in, length, out);
    }
    Spt mode(ntsim_test::UserCaller& app, bool on)
    {
        return spt(app, {0xD0, UCHAR(on), 'S', 'D', ' ', 'C', 'a', 'r', 'd', 0}, SCSI_IOCTL_DATA_IN, 18);
    }
    static Bytes relay_cdb(UCHAR op, UCHAR flags, UCHAR index, ULONG arg, ULONG length, UCHAR code)
    {
        return {op, flags, index, UCHAR(arg >> 24), UCHAR(arg >> 16), UCHAR(arg >> 8), UCHAR(arg),
                UCHAR(length >> 16), UCHAR(length >> 8), UCHAR(length), code, 0};
    }
    Spt no_data(ntsim_test::UserCaller& app, UCHAR flags, UCHAR index, ULONG arg, UCHAR code)
    {
        return spt(app, relay_cdb(0xD1, flags, index, arg, 0, code), SCSI_IOCTL_DATA_UNSPECIFIED, 0);
    }
    Spt read_relay(ntsim_test::UserCaller& app, UCHAR flags, UCHAR index, ULONG arg, ULONG length, ULONG buffer = 0)
    {
        return spt(app, relay_cdb(0xD2, flags, index, arg, length, R1), SCSI_IOCTL_DATA_IN, buffer ? buffer : length);
    }
    Spt write_relay(ntsim_test::UserCaller& app, UCHAR flags, UCHAR index, ULONG arg, const Bytes& data,
                    ULONG length = 0)
    {
        const ULONG l = length ? length : ULONG(data.size());
        return spt(app, relay_cdb(0xD3, flags, index, arg, l, R1), SCSI_IOCTL_DATA_OUT, ULONG(data.size()), data);
    }
    // CMD42's data block: flags, password length, password.
    static Bytes lock_block(UCHAR flags, const Bytes& password)
    {
        Bytes b{flags, UCHAR(password.size())};
        b.insert(b.end(), password.begin(), password.end());
        return b;
    }
    hwsim::cards::CprmState::Step cprm_step()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return card().cprm().step;
    }
    // `length` bytes of the card's protected area from byte `at`.
    Bytes area(size_t at, size_t length)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        const std::vector<uint8_t>& a = card().cprm().area;
        return a.size() >= at + length ? Bytes(a.begin() + long(at), a.begin() + long(at + length)) : Bytes{};
    }
    static ULONG units(ULONG first, ULONG count) { return first << 16 | count; }
    // The toy key exchange with the card of media id `mid`, from the host's challenge
    // `rn1`: the session ends authenticated.
    void authenticate(ntsim_test::UserCaller& app, uint64_t mid, uint64_t rn1)
    {
        ASSERT_TRUE(write_relay(app, APP, 45, 0, toy::to_bytes(rn1)).good());
        Spt got = read_relay(app, APP, 46, 0, 8);
        ASSERT_TRUE(got.good());
        const uint64_t rn2 = toy::from_bytes(got.data.data());
        EXPECT_EQ(rn2, toy::card_challenge(rn1, mid));
        got = read_relay(app, APP, 48, 0, 8);
        ASSERT_TRUE(got.good());
        EXPECT_EQ(toy::from_bytes(got.data.data()), toy::answer(rn1));
        ASSERT_TRUE(write_relay(app, APP, 47, 0, toy::to_bytes(toy::answer(rn2))).good());
        EXPECT_EQ(cprm_step(), hwsim::cards::CprmState::Step::Authenticated);
    }
    // Eight units of the protected area written and read back at once (4 KiB from unit 2),
    // then one of them alone.
    void area_round_trip(ntsim_test::UserCaller& app, const Bytes& data)
    {
        ASSERT_TRUE(write_relay(app, APP, 25, units(2, 8), data).good());
        EXPECT_EQ(area(1024, 4096), data);
        Spt got = read_relay(app, APP, 18, units(2, 8), 4096);
        ASSERT_TRUE(got.good());
        EXPECT_EQ(got.data, data);
        got = read_relay(app, APP, 18, units(5, 1), 512);
        ASSERT_TRUE(got.good());
        EXPECT_EQ(got.data, Bytes(data.begin() + 1536, data.begin() + 2048));
    }
    // The media key block read, the round trip's units erased, and the response of that
    // last command (0xD4) into *response.
    void key_block_and_erase(ntsim_test::UserCaller& app, Bytes* response)
    {
        Spt got = read_relay(app, APP, 43, units(0, 4), 2048);
        ASSERT_TRUE(got.good());
        EXPECT_EQ(got.data, toy::initial_media_key_block());
        ASSERT_TRUE(no_data(app, APP, 38, units(2, 8), R1B).good());
        EXPECT_EQ(area(1024, 4096), Bytes(4096, card().profile().erased_byte()));
        got = spt(app, {0xD4, 0, 0, 0, 0, 0, 0, 0, 6, 0}, SCSI_IOCTL_DATA_IN, 6);
        ASSERT_TRUE(got.good());
        ASSERT_EQ(got.data.size(), 6u);
        EXPECT_EQ(got.data[0], 38);
        *response = got.data;
    }
};

} // namespace relay
} // namespace e2e_sd
