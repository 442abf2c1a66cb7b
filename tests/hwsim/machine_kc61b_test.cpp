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
    NicPeer peer{reader, sched};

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

} // namespace
} // namespace kctest
