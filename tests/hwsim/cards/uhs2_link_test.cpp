// A card's UHS-II lanes driven directly: the speed ranges each kind of card accepts, full
// duplex only in ranges C and D, Config Completion refused below the card's data gap, and
// data blocks that need the host to run the lanes with the card's N_FCU and at least its
// data gap; the lane rate of each range.
#include "card_host.h"
#include "hwsim/cards/uhs2_link.h"

namespace cardtest {
namespace {

constexpr unsigned kGenSettingsHi = 0x009, kPhySettings = 0x00A, kLinkSettings = 0x00C, kLinkSettingsHi = 0x00D;

// A card identified on its legacy bus, its lanes started, DEVICE_INIT and ENUMERATE done.
struct LinkHost : Host {
    explicit LinkHost(const std::string& name) : Host(name), link(*card->uhs2_link())
    {
        identify_sd();
        Nanoseconds t = 0;
        EXPECT_TRUE(link.link_start(&t));
        EXPECT_EQ(native(0x202, {0x0A, 0xA8, 0, 0}).status, PacketStatus::Ok);
        EXPECT_EQ(native(0x203, {0, 0, 0, 0}).status, PacketStatus::Ok);
    }

    // A native CCMD write of one word, most significant byte first.
    Uhs2Response native(unsigned reg, std::vector<uint8_t> word)
    {
        Uhs2Packet p;
        p.header[0] = uint8_t(0x80 | link.node_id());
        p.arg[0] = uint8_t(0x80 | 0x10 | (reg >> 8));
        p.arg[1] = uint8_t(reg);
        std::copy(word.begin(), word.end(), p.payload);
        p.payload_len = 4;
        return link.packet(p, 0, 0);
    }
    // The card's settings: N_FCU (0: 256), its data gap, and Config Completion.
    PacketStatus configure(uint8_t n_fcu, uint8_t gap)
    {
        native(kLinkSettings, {0x20, 0x00, n_fcu, 0});
        native(kLinkSettingsHi, {0, 0, 0, gap});
        return native(kGenSettingsHi, {0x80, 0, 0, 0}).status;
    }
    // The speed range told to the card, the host in it, and the lanes woken in it.
    bool to_range(uint8_t range)
    {
        if (native(kPhySettings, {0, 0, 0, range}).status != PacketStatus::Ok)
            return false;
        native(0x201, {0, 0, 0, 0});
        Uhs2HostSettings h = host;
        h.range = range;
        link.host_settings(h);
        Nanoseconds t = 0;
        return link.enter_dormant() && link.wake(&t);
    }
    // CMD18/CMD25 as a DCMD in length mode for `blocks` blocks.
    PacketStatus dcmd(bool write, uint32_t blocks, bool two_lane = false)
    {
        Uhs2Packet p;
        p.header[0] = uint8_t(0x10 | link.node_id());
        p.arg[0] = uint8_t((write ? 0x80 : 0) | kUhs2TmodeLength | (two_lane ? kUhs2Tmode2lHd : 0));
        p.arg[1] = write ? 25 : 18;
        p.payload[7] = uint8_t(blocks);
        p.payload_len = 8;
        link.host_settings(host);
        return link.packet(p, blocks, kUhs2Block).status;
    }
    DataStatus block()
    {
        std::vector<uint8_t> buf(kUhs2Block, 0x5A);
        return link.data_block(buf.data()).status;
    }

    Uhs2Link& link;
    Uhs2HostSettings host{0, 0, 0, 0, 256, 1}; // agrees with configure(0, 1)
};

TEST(Uhs2Link, RangesEachCardAccepts)
{
    struct {
        const char* card;
        uint8_t range;
        bool accepted;
    } cases[] = {
        {"uhs2-a", 0x40, false}, {"uhs2-b", 0x40, true}, {"uhs2-b", 0x80, false}, {"uhs2-b", 0xC0, false},
        {"uhs2-d", 0x40, true},  {"uhs2-d", 0x80, true}, {"uhs2-d", 0xC0, true},
    };
    for (const auto& c : cases) {
        LinkHost h(c.card);
        ASSERT_EQ(h.configure(0, 1), PacketStatus::Ok) << c.card;
        EXPECT_EQ(h.to_range(c.range), c.accepted) << c.card << " range " << int(c.range);
        if (c.accepted) {
            EXPECT_EQ(uhs2_range_byte(h.link.lanes().range), c.range) << c.card;
        }
    }
}

TEST(Uhs2Link, RangesCAndDRunFullDuplexOnly)
{
    LinkHost h("uhs2-d");
    ASSERT_EQ(h.configure(0, 1), PacketStatus::Ok);
    ASSERT_TRUE(h.to_range(0x40));
    EXPECT_EQ(h.dcmd(false, 1, true), PacketStatus::Ok) << "two lanes, half duplex, in range B";
    EXPECT_EQ(h.block(), DataStatus::Ok);
    ASSERT_TRUE(h.to_range(0xC0));
    EXPECT_EQ(h.dcmd(false, 1, true), PacketStatus::Nak) << "range D";
    EXPECT_EQ(h.dcmd(false, 1), PacketStatus::Ok);
}

TEST(Uhs2Link, ConfigCompletionBelowTheDataGapCapabilityIsRefused)
{
    LinkHost h("uhs2-b");
    EXPECT_EQ(h.configure(0, 0), PacketStatus::Nak);
    EXPECT_FALSE(h.link.configured());
    EXPECT_EQ(h.configure(0, 1), PacketStatus::Ok);
    EXPECT_TRUE(h.link.configured());
}

// The card runs N_FCU 256 and data gap 1; the host's image decides whether blocks arrive.
TEST(Uhs2Link, DataNeedsTheCardsFlowControlAndGap)
{
    struct {
        const char* name;
        unsigned host_n_fcu;
        uint8_t host_gap;
        DataStatus read, write;
    } cases[] = {
        {"agreeing", 256, 1, DataStatus::Ok, DataStatus::Ok},
        {"larger host gap", 256, 3, DataStatus::Ok, DataStatus::Ok},
        {"host gap below the card's", 256, 0, DataStatus::Ok, DataStatus::CrcError},
        {"host N_FCU 64", 64, 1, DataStatus::Timeout, DataStatus::Timeout},
    };
    for (const auto& c : cases) {
        LinkHost h("uhs2-b");
        ASSERT_EQ(h.configure(0, 1), PacketStatus::Ok);
        h.host.n_fcu = c.host_n_fcu;
        h.host.data_gap = c.host_gap;
        ASSERT_EQ(h.dcmd(false, 2), PacketStatus::Ok) << c.name;
        EXPECT_EQ(h.block(), c.read) << c.name;
        h.native(0x204, {0, 0, 0, 0}); // TRANS_ABORT
        ASSERT_EQ(h.dcmd(true, 2), PacketStatus::Ok) << c.name;
        EXPECT_EQ(h.block(), c.write) << c.name;
    }
}

TEST(Uhs2Link, LaneRateByRange)
{
    EXPECT_EQ(uhs2_lane_mbps(Uhs2Range::A), 1560u);
    EXPECT_EQ(uhs2_lane_mbps(Uhs2Range::B), 3120u);
    EXPECT_EQ(uhs2_lane_mbps(Uhs2Range::C), 4680u);
    EXPECT_EQ(uhs2_lane_mbps(Uhs2Range::D), 6240u);
    const Uhs2LaneSetup a{Uhs2Range::A, false, 256, 1}, d{Uhs2Range::D, false, 256, 1};
    EXPECT_NEAR(uhs2_payload_limit(d) / uhs2_payload_limit(a), 4.0, 0.02);
}

} // namespace
} // namespace cardtest
