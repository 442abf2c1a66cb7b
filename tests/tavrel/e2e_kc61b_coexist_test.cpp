// kc61b and the network function's driver on one device: the load and unload handshakes,
// the host bridge's ASPM saved and given back, the network driver's ASPM choice, and the
// reader starting, sleeping and changing ASPM while the network driver loads, unloads,
// holds the lock for a while, keeps it, or died holding it. Whatever the peer does, the
// reader never writes into the network function while the peer holds the lock.
#include "e2e_kc61b_fixture.h"

#include <hwsim/pci_root_port.h>

namespace {

using namespace kc61b_test;

constexpr uint32_t NIC_50_LOADED = 0x800000C0;

void set_bridge_aspm(hwsim::Machine& m, uint8_t aspm)
{
    m.config_write(0, 0x1C, 0, hwsim::ROOT_PORT_PCIE_CAP + 0x10, 1, aspm);
}

// L1 substates on in the reader's L1 PM substates control, LTR enabled by the bridge.
void link_power_on(hwsim::Machine& m)
{
    auto& chip = static_cast<Kc61bFunction&>(*m.function(1, 0, 0)).chip();
    chip.config().write32(0, 0x180, 0x0000000F, 0xF);
    chip.config().write32(0, 0x98, 1u << 10, 0xF);
}

class E2eKc61bCoexist : public Kc61bTest {};

// Without a network driver the reader sets up the network function's words itself at
// start, under the lock, and leaves the lock free; S1 takes them back down, except the
// L1 substate bit that PM_L1_1_EN alone would keep.
TEST_F(E2eKc61bCoexist, WithoutNetworkDriverTheReaderSetsUpTheSharedWords)
{
    run_sd(kc61b_setup({}, link_power_on), [&] {
        EXPECT_EQ(nic_reg(0x50), NIC_50_LOADED);
        EXPECT_EQ(nic_reg(0x54), 1u << 16);
        EXPECT_EQ(nic_reg(0xF0), 0u) << "the PHY set-up keeps only bit 22";
        EXPECT_EQ(nic_reg(0xB0) & 0xFFFF, 0x0070u);
        EXPECT_EQ(nic_word(0xF1E0), 1u << 18);
        EXPECT_EQ(nic_word(0xF1E8), 0x6400u);
        EXPECT_EQ(nic_word(0xF5C0), 1u << 17);
        EXPECT_TRUE(reader_loaded());
        EXPECT_EQ(lock_word() & (NicPeer::kReaderRequest | NicPeer::kNicRequest), 0u) << "the lock is free";
        const std::vector<UCHAR> data = pattern(64 * reader_test::BLOCK, 3);
        ASSERT_EQ(write(100, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(100, 64 * reader_test::BLOCK), data);

        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping1), STATUS_SUCCESS);
        EXPECT_EQ(nic_reg(0x50), 0xC0u) << "bit 31 down";
        EXPECT_EQ(nic_reg(0x54), 0u);
        EXPECT_EQ(nic_word(0xF1E0), 0u);
        EXPECT_EQ(nic_word(0xF5C0), 0u);
        EXPECT_FALSE(reader_loaded());
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ(nic_reg(0x50), NIC_50_LOADED) << "set up again after the power-up";
        EXPECT_TRUE(reader_loaded());
        std::vector<UCHAR> back;
        ASSERT_EQ(read(100, 64, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
    });
}

// A window that never completes: each read that gives no value to modify is recorded and
// its write-back skipped, the handshake still ends with the lock free, and the reader works.
TEST_F(E2eKc61bCoexist, StuckWindowWritesNothingBack)
{
    auto stuck = [](hwsim::Machine& m) { static_cast<Kc61bFunction&>(*m.function(1, 0, 0)).set_window_stuck(true); };
    run_sd(kc61b_setup({}, stuck), [&] {
        EXPECT_EQ(nic_reg(0x50), 0u);
        EXPECT_EQ(nic_reg(0xD0), 0u);
        EXPECT_TRUE(reader_loaded());
        EXPECT_EQ(lock_word() & NicPeer::kReaderRequest, 0u);
        EXPECT_TRUE(failure_recorded_in("kc61_nic.cpp"));
        const std::vector<UCHAR> data = pattern(16 * reader_test::BLOCK, 9);
        ASSERT_EQ(write(300, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(300, 16 * reader_test::BLOCK), data);
    });
}

// A loaded network driver keeps its words: the reader writes none of them, at start or
// at S1, and takes the bridge's saved ASPM value as the network driver saved it.
TEST_F(E2eKc61bCoexist, WithNetworkDriverTheReaderLeavesItsWords)
{
    auto script = [](NicPeer& p) {
        p.set_loaded(true);
        p.save_host_aspm(1);
    };
    run_sd(kc61b_setup(script), [&] {
        EXPECT_EQ(nic_reg(0x50), 0u);
        EXPECT_EQ(nic_reg(0xB0), 0u);
        EXPECT_TRUE(reader_loaded());
        EXPECT_EQ((lock_word() >> NicPeer::kSavedAspmShift) & 0x7, 0x5u) << "the network driver's value, saved";
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping1), STATUS_SUCCESS);
        EXPECT_EQ(nic_reg(0x50), 0u);
        EXPECT_FALSE(reader_loaded());
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready());
    });
}

// The bridge's first ASPM value (L0s here) is saved for both drivers; the reader then runs
// the bridge at its own value (L1) and gives the first one back before it powers down,
// clearing the saved flag and its loaded flag.
TEST_F(E2eKc61bCoexist, HostAspmSavedAndGivenBack)
{
    run_sd(kc61b_setup({}, [](hwsim::Machine& m) { set_bridge_aspm(m, 1); }), [&] {
        EXPECT_EQ((lock_word() >> NicPeer::kSavedAspmShift) & 0x7, 0x5u) << "L0s saved, saved flag set";
        ASSERT_TRUE(wait_for([&] { return bridge_aspm() == 2; })) << "the reader's value once idle";
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        EXPECT_EQ(bridge_aspm(), 1u) << "given back";
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready());
        EXPECT_EQ((lock_word() >> NicPeer::kSavedAspmShift) & 0x7, 0x5u) << "saved again";
    });
}

// An orderly removal of the reader: the bridge's saved first ASPM value goes back to the
// bridge only when no network driver is loaded; a loaded one keeps the bridge and the saved
// value it shares (the saved flag stays). The reader's loaded flag is cleared either way,
// and the lock is left free.
class E2eKc61bRemoval : public Kc61bTest, public ::testing::WithParamInterface<bool> {};

TEST_P(E2eKc61bRemoval, GivesTheBridgeBackOnlyWithoutNetworkDriver)
{
    const bool network_loaded = GetParam();
    auto script = [network_loaded](NicPeer& p) {
        p.set_loaded(network_loaded);
        if (network_loaded)
            p.save_host_aspm(1);
    };
    run_sd(kc61b_setup(script, [](hwsim::Machine& m) { set_bridge_aspm(m, 1); }), [&] {
        ASSERT_TRUE(wait_for([&] { return bridge_aspm() != 1; })) << "the reader's value";
        const uint16_t link_control = bridge_link_control();
        EXPECT_EQ(ntsim::pnp::remove(pdo()), STATUS_SUCCESS);
        const uint32_t after = machine.config_read(0, 0x1C, 0, link_control, 1) & 0x3;
        EXPECT_FALSE(reader_loaded());
        EXPECT_EQ(lock_word() & (NicPeer::kReaderRequest | NicPeer::kNicRequest), 0u) << "the lock is free";
        if (network_loaded) {
            EXPECT_NE(lock_word() & NicPeer::kHostAspmSaved, 0u) << "the shared saved value kept";
            EXPECT_NE(after, 1u) << "the bridge is the network driver's";
        } else {
            EXPECT_EQ(lock_word() & NicPeer::kHostAspmSaved, 0u);
            EXPECT_EQ(after, 1u) << "given back";
        }
    });
}

INSTANTIATE_TEST_SUITE_P(NetworkDriver, E2eKc61bRemoval, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Loaded" : "Absent");
                         });

// Loaded while the reader runs, the network driver announces L0s only: the reader's next
// ASPM change takes it (dev_aspm_val L1 & L0s: nothing), clears the changed flag, and the
// bridge stays off once the reader is idle with its ASPM on. After the network driver
// unloads, the reader's own value returns.
TEST_F(E2eKc61bCoexist, NetworkDriverLoadsAndUnloadsWhileTheReaderRuns)
{
    run_sd(kc61b_setup(), [&] {
        ASSERT_TRUE(wait_for([&] { return bridge_aspm() == 2; }));
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            peer().load(0);
        }
        tav_delay_ms(10);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            peer().announce_aspm(1);
        }
        const std::vector<UCHAR> data = pattern(32 * reader_test::BLOCK, 5);
        ASSERT_EQ(write(900, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(900, 32 * reader_test::BLOCK), data);
        ASSERT_TRUE(wait_for([&] { return !(lock_word() & NicPeer::kAspmChanged); })) << "the choice taken";
        ASSERT_TRUE(wait_for([&] { return core()->aspm_state == 1; })) << "idle, ASPM on";
        EXPECT_EQ(bridge_aspm(), 0u);
        {
            std::lock_guard<std::recursive_mutex> guard(function().lock());
            peer().unload(0);
        }
        tav_delay_ms(10);
        ASSERT_EQ(write(900, data).srb_status, SRB_STATUS_SUCCESS); // ASPM off and on again
        ASSERT_TRUE(wait_for([&] { return bridge_aspm() == 2; })) << "the reader's own value";
        EXPECT_EQ(peer().times_locked(), 2u);
        std::vector<UCHAR> back;
        ASSERT_EQ(read(900, 32, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        EXPECT_EQ(intrusions(), 0u);
    });
}

struct hold_case {
    const char* name;
    std::function<void(NicPeer&)> script;
    bool loaded_after_start; // the reader's load handshake got the lock
};

void PrintTo(const hold_case& c, std::ostream* os) { *os << c.name; }

// The network driver holds the lock when the reader starts: briefly (the reader waits
// for it), past the reader's whole wait of 10 s (the handshake fails cleanly and later
// steps go on without the lock), for ever, or it died holding it. The reader starts, moves data,
// changes ASPM, sleeps and wakes in every case, and never writes into the network
// function while the peer holds the lock.
class E2eKc61bLockHeld : public Kc61bTest, public ::testing::WithParamInterface<hold_case> {};

TEST_P(E2eKc61bLockHeld, ReaderKeepsWorkingAndNeverIntrudes)
{
    const hold_case& c = GetParam();
    run_sd(kc61b_setup(c.script), [&] {
        // One whole wait at most: once a wait ran out, the next ones are short until the
        // lock is had again.
        EXPECT_LT(cr_now_ms(), 15000u);
        EXPECT_EQ(reader_loaded(), c.loaded_after_start);
        if (!c.loaded_after_start) {
            EXPECT_EQ(nic_reg(0x50), 0u) << "nothing written without the lock";
            EXPECT_TRUE(failure_recorded_in("kc61_cfg_lock.cpp")) << "the lock that was not had is on record";
        }
        const std::vector<UCHAR> data = pattern(64 * reader_test::BLOCK, 7);
        ASSERT_EQ(write(2000, data).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(card_bytes(2000, 64 * reader_test::BLOCK), data);
        tav_delay_ms(3000); // idle: ASPM on, then a request turns it off again
        std::vector<UCHAR> back;
        ASSERT_EQ(read(2000, 64, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemSleeping3), STATUS_SUCCESS);
        ASSERT_EQ(ntsim::power::set_system_state(PowerSystemWorking), STATUS_SUCCESS);
        ASSERT_TRUE(wait_ready(30000));
        ASSERT_EQ(read(2000, 64, &back).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(back, data);
        EXPECT_EQ(intrusions(), 0u);
        EXPECT_EQ(lock_word() & NicPeer::kReaderRequest, 0u) << "the reader's request flag is down";
    });
}

const hold_case hold_cases[] = {
    {"Briefly", [](NicPeer& p) { p.hold_lock(0, 300 * MS); }, true},
    {"PastTheWait", [](NicPeer& p) { p.hold_lock(0, 25000 * MS); }, false},
    {"Forever", [](NicPeer& p) { p.hold_lock_forever(0); }, false},
    {"DiedHoldingIt", [](NicPeer& p) { p.die_holding_lock(0); }, false},
    // Its flag up on the reader's turn: the reader waits for it to back off, in vain.
    {"DiedAskingOnTheReadersTurn", [](NicPeer& p) { p.die_asking(); }, false},
};

INSTANTIATE_TEST_SUITE_P(Peers, E2eKc61bLockHeld, ::testing::ValuesIn(hold_cases),
                         [](const ::testing::TestParamInfo<hold_case>& info) { return std::string(info.param.name); });

// The lock between the two drivers' own steps, on a reader whose settings leave the bridge's
// ASPM alone (ConfigHostAspm 0): its load handshake is then the only step of the start that
// takes the lock, so nothing later would free a lock the handshake kept.
class E2eKc61bLockRules : public Kc61bTest {
protected:
    reader_test::ReaderSetup setup(const std::function<void(NicPeer&)>& script = {})
    {
        reader_test::ReaderSetup s = kc61b_setup(script);
        s.parameters = "\"ConfigHostAspm\"=dword:00000000\n";
        return s;
    }
    unsigned peer_entries()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return peer().times_locked();
    }
    void peer_holds(hwsim::Nanoseconds after, hwsim::Nanoseconds hold)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        peer().hold_lock(after, hold);
    }
};

// The load handshake gives the lock back: the network driver gets it afterwards.
TEST_F(E2eKc61bLockRules, LoadHandshakeGivesTheLockBack)
{
    run_sd(setup([](NicPeer& p) { p.set_loaded(true); }), [&] {
        EXPECT_TRUE(reader_loaded());
        EXPECT_EQ(lock_word() & NicPeer::kReaderRequest, 0u);
        peer_holds(0, 2 * MS);
        EXPECT_TRUE(wait_for([&] { return peer_entries() == 1; }, 1000)) << "the network driver gets the lock";
        EXPECT_EQ(intrusions(), 0u);
    });
}

// A wait that runs out leaves the reader's request flag down: once the network driver
// that kept the lock past the wait has left it (the turn is then the reader's), it gets
// the lock again instead of backing off for ever before a flag that nobody lowers.
TEST_F(E2eKc61bLockRules, WaitThatRunsOutLowersTheRequest)
{
    run_sd(setup([](NicPeer& p) { p.hold_lock(0, 20000 * MS); }), [&] {
        EXPECT_FALSE(reader_loaded()) << "the handshake's wait ran out";
        EXPECT_LT(cr_now_ms(), 20000u);
        EXPECT_EQ(lock_word() & NicPeer::kReaderRequest, 0u) << "down while the network driver still holds it";
        EXPECT_TRUE(wait_for([&] { return peer_entries() == 1 && !(lock_word() & NicPeer::kNicRequest); }, 15000));
        EXPECT_EQ(lock_word() & NicPeer::kReaderRequest, 0u) << "the reader's request flag is down";
        peer_holds(0, 2 * MS);
        EXPECT_TRUE(wait_for([&] { return peer_entries() == 2; }, 1000)) << "the network driver gets the lock";
        EXPECT_EQ(intrusions(), 0u);
    });
}

// A wait that runs out on the reader's own turn (the network driver left the lock once,
// which gives the turn to the reader, and took it again before the reader asked): the
// reader waits with its flag up for the network driver to back off, so lowering the flag
// is the give-up's own work. Once the network driver has left, it asks again on the
// reader's turn and would back off for ever before a flag left up.
TEST_F(E2eKc61bLockRules, WaitThatRunsOutOnTheReadersTurnLowersTheRequest)
{
    // The network driver is out of the lock for 4 us at an instant off the reader's 1 ms
    // polling steps, so the reader never looks in at the very moment it leaves or comes
    // back (two things at one virtual instant run in whatever order the host picks).
    auto script = [](NicPeer& p) {
        p.hold_lock(0, 1 * MS + 333 * 1000); // ns
        p.hold_lock(1 * MS + 337 * 1000, 20000 * MS);
    };
    run_sd(setup(script), [&] {
        EXPECT_FALSE(reader_loaded()) << "the handshake's wait ran out";
        EXPECT_EQ(peer_entries(), 2u);
        EXPECT_NE(lock_word() & NicPeer::kReaderTurn, 0u) << "the wait ran out on the reader's turn";
        EXPECT_EQ(lock_word() & NicPeer::kReaderRequest, 0u) << "down while the network driver still holds it";
        EXPECT_TRUE(wait_for([&] { return !(lock_word() & NicPeer::kNicRequest); }, 15000));
        peer_holds(0, 2 * MS);
        EXPECT_TRUE(wait_for([&] { return peer_entries() == 3; }, 1000)) << "the network driver gets the lock";
        EXPECT_EQ(intrusions(), 0u);
    });
}

// Both ask at the same moment on the network driver's turn (the turn after a reset): the
// reader yields, the network driver goes first, and the reader follows as soon as it has
// left, well inside the reader's wait; neither side waits the other out.
TEST_F(E2eKc61bLockRules, BothAskingOnTheNetworkTurnTheNetworkGoesFirst)
{
    run_sd(setup([](NicPeer& p) { p.ask_with_reader(2 * MS); }), [&] {
        EXPECT_EQ(peer_entries(), 1u);
        EXPECT_TRUE(reader_loaded()) << "the reader's handshake got the lock after it";
        EXPECT_FALSE(failure_recorded_in("kc61_cfg_lock.cpp"));
        EXPECT_LT(cr_now_ms(), 5000u) << "no side waited out the other";
        EXPECT_EQ(intrusions(), 0u);
    });
}

} // namespace
