// The SD relays with a card on the UHS-II lanes of the kc41 family and kc51: every relayed
// command travels in an SD-TRAN packet and every data phase in one data packet of the
// whole length (8-byte messages, single units, eight units at once, the media key block,
// the lock command's short block), with no CMD16 around a short block; the card stays on
// the lanes throughout, and the responses have the legacy layout. (A UHS-II card found
// locked is in the relay tests' table of buses.)
#include "e2e_sd_relay_fixture.h"

namespace e2e_sd {
namespace {

using namespace relay;
using reader_test::ChipId;

constexpr ULONG SET_BLOCKLEN = 16;

class E2eSdRelayUhs2 : public E2eSdRelay, public ::testing::WithParamInterface<ChipId> {
protected:
    bool on_lanes() { return (sd()->sd_type & (SD_TYPE_SD40 | SD_TYPE_MMC)) == SD_TYPE_SD40; }
    unsigned packets()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return card().uhs2_link()->packets();
    }
};

std::string chip_name(const ::testing::TestParamInfo<ChipId>& info)
{
    switch (info.param) {
    case ChipId::kc41: return "kc41";
    case ChipId::kc41a: return "kc41a";
    case ChipId::kc42: return "kc42";
    case ChipId::kc51: return "kc51";
    default: return "kc42a";
    }
}

// The content-protection session, both directions, byte for byte.
TEST_P(E2eSdRelayUhs2, ContentProtectionSessionInPackets)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam();
    setup.card_profile = cprm_card("uhs2-b");
    run_sd(setup, [&] {
        ASSERT_TRUE(on_lanes());
        ntsim_test::UserCaller app;
        ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);
        ASSERT_TRUE(mode(app, true).good());
        const size_t from = mark();
        const unsigned packets_before = packets();
        const uint64_t mid = toy::from_bytes(card().profile().cid.data() + 1);
        Spt got = read_relay(app, APP, 44, 0, 8);
        ASSERT_TRUE(got.good());
        EXPECT_EQ(got.data, toy::to_bytes(mid));

        // The protected area before the exchange: the card sends no data, the relay
        // resets the card (back on the lanes) and the next relay command reports it.
        EXPECT_FALSE(read_relay(app, APP, 18, units(0, 1), 512).good());
        EXPECT_EQ(read_relay(app, APP, 44, 0, 8).key(), 6);
        ASSERT_TRUE(wait_ready());
        ASSERT_TRUE(on_lanes());
        ASSERT_TRUE(mode(app, true).good());

        ASSERT_NO_FATAL_FAILURE(authenticate(app, mid, 0x1122334455667788ull));
        ASSERT_NO_FATAL_FAILURE(area_round_trip(app, pattern(8 * 512, 6)));
        // The last response in the legacy layout: the index alone, then the card status
        // (transfer state, application command).
        Bytes response;
        ASSERT_NO_FATAL_FAILURE(key_block_and_erase(app, &response));
        EXPECT_EQ(response[3] & 0x1E, 4 << 1);
        EXPECT_EQ(response[4] & 0x20, 0x20);

        EXPECT_TRUE(on_lanes());
        EXPECT_GT(packets(), packets_before);
        EXPECT_TRUE(commands_since(from, {SET_BLOCKLEN}).empty()) << "short blocks need no CMD16 on the lanes";
        EXPECT_TRUE(mode(app, false).good());
    });
}

// Password, lock, unlock and forced erase by the lock command's short block in a data
// packet; the disk follows the card.
TEST_P(E2eSdRelayUhs2, LockCommandsInPackets)
{
    reader_test::ReaderSetup setup;
    setup.chip = GetParam();
    setup.card = "uhs2-b";
    run_sd(setup, [&] {
        ntsim_test::UserCaller app({.administrator = true});
        ASSERT_EQ(app.open(disk()->link()), STATUS_SUCCESS);
        fill_card(0, pattern(4096, 2));
        ASSERT_TRUE(mode(app, true).good());
        const size_t from = mark();
        const Bytes pwd{'u', 'h', 's', '2'};
        ASSERT_TRUE(write_relay(app, 0, 42, 0, lock_block(0x01, pwd)).good());
        EXPECT_EQ(card().password(), pwd);
        ASSERT_TRUE(write_relay(app, 0, 42, 0, lock_block(0x04, pwd)).good());
        EXPECT_TRUE(card().locked());
        Bytes back;
        ntsim_test::SrbResult rw = read(0, 1, &back);
        EXPECT_NE(rw.srb_status, SRB_STATUS_SUCCESS) << "a locked card is not read";
        ASSERT_TRUE(write_relay(app, 0, 42, 0, lock_block(0x00, pwd)).good());
        EXPECT_FALSE(card().locked());
        EXPECT_TRUE(wait_ready());
        ASSERT_EQ(read(0, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, pattern(4096, 2));

        ASSERT_TRUE(write_relay(app, 0, 42, 0, lock_block(0x04, pwd)).good());
        ASSERT_TRUE(write_relay(app, 0, 42, 0, Bytes{0x08}).good());
        EXPECT_FALSE(card().locked());
        EXPECT_TRUE(card().password().empty());
        EXPECT_EQ(card_bytes(0, 4096), Bytes(4096, card().profile().erased_byte()));
        test_unit_ready(); // the medium change
        ASSERT_EQ(read(0, 8, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, Bytes(4096, card().profile().erased_byte()));
        EXPECT_TRUE(on_lanes());
        EXPECT_TRUE(commands_since(from, {SET_BLOCKLEN}).empty());
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, E2eSdRelayUhs2, ::testing::Values(ChipId::kc41a, ChipId::kc42, ChipId::kc51),
                         chip_name);

} // namespace
} // namespace e2e_sd
