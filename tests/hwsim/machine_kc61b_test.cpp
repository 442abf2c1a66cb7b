// kc61b beside its network function: the device's two functions, the
// network register window in the reader's configuration space, and the
// shared lock and flags against a scripted network driver.
#include "ids/kc_chips.h"
#include "machine_kc_fixture.h"

namespace kctest {
namespace {

class MachineKc61b : public ::testing::Test, public KcMachine {
protected:
    MachineKc61b() : KcMachine(ChipId::kc61b), reader(static_cast<Kc61bFunction&>(fn)) {}
    Kc61bFunction& reader;
    NicFunction& nic = static_cast<NicFunction&>(*machine.function(kBus, 0, 1));
    NicPeer peer{reader, nic};

    // The window as the chip code drives it: data, then the command dword.
    uint32_t nic_read(uint8_t r)
    {
        set_window(Kc61bFunction::kWindow, Kc61bFunction::kWindowRead | 0xFu << 16 | r);
        EXPECT_EQ(window(Kc61bFunction::kWindow) & 0xC0000000, 0u);
        return window(Kc61bFunction::kWindowData);
    }
    void nic_write(uint8_t r, uint32_t v, uint8_t be = 0xF)
    {
        set_window(Kc61bFunction::kWindowData, v);
        set_window(Kc61bFunction::kWindow, Kc61bFunction::kWindowWrite | uint32_t(be) << 16 | r);
    }
};

TEST_F(MachineKc61b, TwoFunctionsOfOneDevice)
{
    EXPECT_EQ(cfg(0x0E, 1) & 0x80, 0x80u) << "multi-function bit of the reader";
    EXPECT_EQ(cfg(0x00, 4, 1), uint32_t(ids::KC61B_NETWORK_DEVICE_ID) << 16 | ids::KC_VENDOR_ID);
    EXPECT_EQ(cfg(0x08, 4, 1) >> 8, ids::KC_NETWORK_CLASS_CODE);
    EXPECT_EQ(cfg(0x00), uint32_t(ids::KC61B_DEVICE_ID) << 16 | ids::KC_VENDOR_ID);
}

// Read-modify-writes of network registers, byte enables, and the 0x74/0x70
// pair into the second address space, as the load handshake does them.
TEST_F(MachineKc61b, WindowReachesTheNetworkRegisters)
{
    nic_write(0x50, 0x12345678);
    EXPECT_EQ(nic.read(0x50), 0x12345678u);
    nic_write(0x50, nic_read(0x50) | 0x800000C0);
    EXPECT_EQ(nic_read(0x50), 0x923456F8u);
    nic_write(0xB0, 0xF0290004, 0x3);
    EXPECT_EQ(nic.read(0xB0), 0x00000004u) << "only the enabled byte lanes";
    nic_write(0x74, 0xF1E0);
    nic_write(0x70, nic_read(0x70) | 1u << 18);
    nic_write(0x74, 0x8000F1E0);
    EXPECT_EQ(nic.indirect(0xF1E0), 1u << 18);
    nic_write(0x74, 0xF1E0);
    EXPECT_EQ(nic_read(0x70), 1u << 18) << "read back through the pair";
}

TEST_F(MachineKc61b, StuckWindowKeepsItsBusyBit)
{
    reader.set_window_stuck(true);
    set_window(Kc61bFunction::kWindow, Kc61bFunction::kWindowRead | 0xFu << 16 | 0x50);
    EXPECT_EQ(window(Kc61bFunction::kWindow) & Kc61bFunction::kWindowRead, Kc61bFunction::kWindowRead);
}

// The network driver's side of the lock and flags, and the reader's writes
// through its window, share the same bits without clobbering each other.
TEST_F(MachineKc61b, PeerSharesTheLockAndFlags)
{
    peer.set_loaded(true);
    peer.take_lock();
    set_window(Kc61bFunction::kLock, NicPeer::kReaderRequest, 0x2); // the reader's request (byte lane 1)
    EXPECT_EQ(window(Kc61bFunction::kLock) & (NicPeer::kNicRequest | NicPeer::kReaderRequest | NicPeer::kReaderTurn),
              NicPeer::kNicRequest | NicPeer::kReaderRequest);
    peer.release_lock_after(5000000);
    sched.advance_by(4999999);
    EXPECT_FALSE(window(Kc61bFunction::kLock) & NicPeer::kReaderTurn);
    sched.advance_by(1);
    EXPECT_EQ(window(Kc61bFunction::kLock) & (NicPeer::kNicRequest | NicPeer::kReaderTurn), NicPeer::kReaderTurn);
    peer.announce_aspm(2);
    EXPECT_EQ(window(Kc61bFunction::kLock) >> 28, 0x6u) << "changed flag and value 2";
    EXPECT_EQ(window(Kc61bFunction::kLoaded) & NicPeer::kNicLoaded, NicPeer::kNicLoaded);
    set_window(Kc61bFunction::kLoaded, NicPeer::kReaderLoaded, 0x8);
    EXPECT_TRUE(peer.reader_loaded());
}

// The scripted network driver follows the lock's protocol: while the reader holds the
// lock (its request flag up, the turn the network driver's) the peer waits with its
// flag up; the reader's unlock (turn to the network driver, flag down) lets it in. What
// the reader writes into the network function meanwhile is an intrusion only while the
// peer holds the lock; the peer's release hands the turn to the reader.
TEST_F(MachineKc61b, PeerTakesTheLockByTheProtocol)
{
    set_window(Kc61bFunction::kLock, NicPeer::kReaderRequest, 0x2);
    peer.hold_lock(0, 5000000);
    sched.advance_by(1000000);
    EXPECT_FALSE(peer.holds_lock()) << "the reader is inside";
    EXPECT_EQ(peer.lock_word() & NicPeer::kNicRequest, NicPeer::kNicRequest) << "its turn: it waits, flag up";
    nic_write(0xD0, 0x40);
    EXPECT_TRUE(peer.intrusions().empty()) << "the reader held the lock";
    set_window(Kc61bFunction::kLock, 0, 0x4); // the reader's unlock: turn to the network driver,
    set_window(Kc61bFunction::kLock, 0, 0x2); // then its request flag down
    sched.advance_by(NicPeer::kPoll);
    ASSERT_TRUE(peer.holds_lock());
    EXPECT_EQ(peer.times_locked(), 1u);
    nic_write(0xB0, 0xF0290004, 0x3);
    ASSERT_EQ(peer.intrusions().size(), 1u);
    EXPECT_EQ(peer.intrusions()[0].reg, 0xB0);
    sched.advance_by(5000000);
    EXPECT_FALSE(peer.holds_lock());
    EXPECT_EQ(peer.lock_word() & (NicPeer::kNicRequest | NicPeer::kReaderTurn), NicPeer::kReaderTurn);
}

// With the turn at the reader and the reader's flag up, the peer backs off (flag down)
// until the turn comes back to it.
TEST_F(MachineKc61b, PeerBacksOffOnTheReadersTurn)
{
    set_window(Kc61bFunction::kLock, NicPeer::kReaderRequest | NicPeer::kReaderTurn, 0x6);
    peer.hold_lock_forever(0);
    sched.advance_by(1000000);
    EXPECT_FALSE(peer.holds_lock());
    EXPECT_EQ(peer.lock_word() & NicPeer::kNicRequest, 0u) << "backed off";
    set_window(Kc61bFunction::kLock, 0, 0x4);
    sched.advance_by(NicPeer::kPoll);
    EXPECT_EQ(peer.lock_word() & NicPeer::kNicRequest, NicPeer::kNicRequest) << "asks again, waits its turn";
    EXPECT_FALSE(peer.holds_lock()) << "the reader still asks";
    set_window(Kc61bFunction::kLock, 0, 0x2);
    sched.advance_by(NicPeer::kPoll);
    EXPECT_TRUE(peer.holds_lock());
    sched.advance_by(1000000000);
    EXPECT_TRUE(peer.holds_lock()) << "never releases";
}

// Load and unload set and clear the loaded flag under the lock; a peer that died holding
// the lock keeps it and runs nothing more of its script.
TEST_F(MachineKc61b, PeerLoadsUnloadsAndDies)
{
    peer.load(0);
    sched.advance_by(1);
    EXPECT_TRUE(peer.holds_lock());
    EXPECT_EQ(window(Kc61bFunction::kLoaded) & NicPeer::kNicLoaded, NicPeer::kNicLoaded);
    sched.advance_by(NicPeer::kHandshakeHold);
    EXPECT_FALSE(peer.holds_lock());
    peer.unload(0);
    sched.advance_by(NicPeer::kHandshakeHold + 1);
    EXPECT_EQ(window(Kc61bFunction::kLoaded) & NicPeer::kNicLoaded, 0u);
    EXPECT_EQ(peer.times_locked(), 2u);

    peer.load(0);
    peer.die_holding_lock(NicPeer::kHandshakeHold + 1);
    peer.unload(NicPeer::kHandshakeHold + 2);
    sched.advance_by(1000000000);
    EXPECT_TRUE(peer.holds_lock());
    EXPECT_EQ(peer.lock_word() & NicPeer::kNicRequest, NicPeer::kNicRequest);
    EXPECT_EQ(window(Kc61bFunction::kLoaded) & NicPeer::kNicLoaded, NicPeer::kNicLoaded) << "never unloaded";
}

} // namespace
} // namespace kctest
