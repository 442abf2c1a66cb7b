// CMD42 passwords, lock, unlock and forced erase; CMD27 write protection.
#include "card_host.h"

namespace cardtest {
namespace {

// Builds the CMD42 data: a flag byte, the password length, then the password. Flags 0x01 with
// "secret" give 8 bytes: 01, 06 and the six letters. A forced erase has an empty password and
// still sends the zero length.
std::vector<uint8_t> lock_block(uint8_t flags, const std::string& pwd)
{
    std::vector<uint8_t> b{flags, uint8_t(pwd.size())};
    b.insert(b.end(), pwd.begin(), pwd.end());
    return b;
}

// Sends one CMD42 block; returns the status that follows it.
uint32_t lock_command(Host& h, uint8_t flags, const std::string& pwd)
{
    const auto block = lock_block(flags, pwd);
    // CMD42 takes its block length from CMD16, even on a high-capacity card, so the length must
    // match this block exactly.
    h.r1(16, uint32_t(block.size()));
    h.r1(42, 0);
    EXPECT_EQ(h.write(block).status, DataStatus::Ok);
    // The card judges the block while it is busy, so the status is asked for only afterwards, when
    // it can carry the outcome.
    h.wait_idle();
    return h.status();
}

TEST(Lock, PasswordSurvivesPowerCycleAndCardComesBackLocked)
{
    Host h("sdhc");
    h.identify();
    // Flag 0x01 sets the password without locking; the lock takes hold at the next power-up, which
    // is why the card is checked both before and after the cycle.
    EXPECT_FALSE(lock_command(h, 0x01, "secret") & status::kLockUnlockFailed);
    EXPECT_FALSE(h.card->locked());
    h.card->set_power(false, Voltage::V3_3);
    h.power_on();
    h.identify();
    EXPECT_TRUE(h.card->locked());
    EXPECT_TRUE(h.status() & status::kCardIsLocked);
    EXPECT_EQ(h.cmd(17, 0).status, CommandStatus::Timeout); // data commands refused
    EXPECT_TRUE(h.status() & status::kIllegalCommand);
}

// The flag bits are 0x01 set password, 0x02 clear password, 0x04 lock and 0x08 forced erase; 0x00
// means unlock.
struct LockCase {
    const char* what;
    uint8_t flags;
    std::string pwd;
    bool fails;
    bool locked_after;
};

class LockCommands : public ::testing::TestWithParam<LockCase> {};

// The card starts with password "pw" set and locked.
TEST_P(LockCommands, Outcome)
{
    // The password goes into the profile before the host is built, so the card already comes up
    // locked and needs no CMD42 to get there.
    CardProfile p = profile("sdhc");
    p.password = {'p', 'w'};
    Host h(p);
    h.identify();
    ASSERT_TRUE(h.card->locked());
    const LockCase& c = GetParam();
    const uint32_t s = lock_command(h, c.flags, c.pwd);
    EXPECT_EQ(bool(s & status::kLockUnlockFailed), c.fails) << c.what;
    EXPECT_EQ(h.card->locked(), c.locked_after) << c.what;
}

// To replace a password the block carries the old one followed directly by the new: "pwnew" is
// "pw" plus "new". This succeeds but leaves the card locked, since nothing unlocked it. Setting
// and clearing together contradict each other, and an erase must be the only flag, so 0x03 and
// 0x0C fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockCommands,
    ::testing::Values(LockCase{"unlock", 0x00, "pw", false, false}, LockCase{"wrong password", 0x00, "px", true, true},
                      LockCase{"clear", 0x02, "pw", false, false}, LockCase{"clear wrong", 0x02, "nope", true, true},
                      LockCase{"replace", 0x01, "pwnew", false, true}, LockCase{"set and clear", 0x03, "pw", true, true},
                      LockCase{"erase", 0x08, "", false, false}, LockCase{"erase with more bits", 0x0C, "", true, true}));

TEST(Lock, ForcedEraseWipesMediaAndPassword)
{
    CardProfile p = profile("sdhc");
    p.password = {'x'};
    Host h(p);
    const std::vector<uint8_t> data(512, 0x5A);
    // The data goes straight into the media, because the locked card would refuse a write over the
    // bus.
    h.card->media().write(0, data.data(), 512);
    h.identify();
    lock_command(h, 0x08, "");
    std::vector<uint8_t> got(512);
    h.card->media().read(0, got.data(), 512);
    EXPECT_EQ(got, std::vector<uint8_t>(512, 0));
    EXPECT_TRUE(h.card->password().empty());
}

// Forced erase is the way out of a forgotten password, so it is accepted only while the card is
// locked.
TEST(Lock, ForcedEraseOfUnlockedCardFails)
{
    Host h("sdhc");
    h.identify();
    EXPECT_TRUE(lock_command(h, 0x08, "") & status::kLockUnlockFailed);
}

TEST(Lock, LockAfterSetPasswordWithLockBit)
{
    Host h("sdhc");
    h.identify();
    // 0x05 joins set and lock, so the card locks at once, without the power cycle that 0x01 alone
    // needs.
    lock_command(h, 0x05, "abc");
    EXPECT_TRUE(h.card->locked());
    EXPECT_TRUE(h.status() & status::kCardIsLocked);
}

// Copies the current CSD and changes only byte 14, so that the read-only fields still match. In
// that byte 0x10 is the temporary write protection and 0x20 the permanent one.
std::vector<uint8_t> csd_with(const Reg128& csd, uint8_t byte14)
{
    std::vector<uint8_t> v(csd.begin(), csd.end());
    v[14] = byte14;
    v[15] = 0; // the card computes its own CRC
    return v;
}

TEST(ProgramCsd, TemporaryWriteProtectBlocksWritesAndErase)
{
    Host h("sdhc");
    h.identify();
    h.r1(27, 0);
    EXPECT_EQ(h.write(csd_with(h.card->csd(), 0x10)).status, DataStatus::Ok);
    h.wait_idle();
    EXPECT_FALSE(h.status() & status::kCsdOverwrite);
    EXPECT_TRUE(h.card->csd()[14] & 0x10);
    // The violation is reported in the response to CMD24 itself, and the card stays in transfer
    // state, so no data block may follow.
    EXPECT_TRUE(h.r1(24, 0) & status::kWpViolation);
    EXPECT_EQ(h.card->state(), CardState::Tran);
    // CMD32 and CMD33 mark blocks 0 to 1; the protection shows only when CMD38 starts the erase.
    h.r1(32, 0);
    h.r1(33, 1);
    EXPECT_TRUE(h.r1(38, 0) & status::kWpEraseSkip);

    // Clearing the temporary bit lifts it.
    h.r1(27, 0);
    h.write(csd_with(h.card->csd(), 0x00));
    h.wait_idle();
    EXPECT_FALSE(h.r1(24, 0) & status::kWpViolation);
}

TEST(ProgramCsd, ReadOnlyFieldsAndPermanentProtectCannotChange)
{
    Host h("sdhc");
    h.identify();
    auto block = csd_with(h.card->csd(), 0x00);
    block[3] ^= 1; // TRAN_SPEED
    h.r1(27, 0);
    h.write(block);
    h.wait_idle();
    EXPECT_TRUE(h.status() & status::kCsdOverwrite);

    h.r1(27, 0);
    // Setting the permanent bit is allowed, but only in that direction: the second CMD27 tries to
    // write it back to 0, which must raise the overwrite error and leave the bit set.
    h.write(csd_with(h.card->csd(), 0x20)); // PERM_WRITE_PROTECT
    h.wait_idle();
    h.r1(27, 0);
    h.write(csd_with(h.card->csd(), 0x00));
    h.wait_idle();
    EXPECT_TRUE(h.status() & status::kCsdOverwrite);
    EXPECT_TRUE(h.card->csd()[14] & 0x20);
}

TEST(ProgramCsd, WriteProtectSwitchIsOnlyReported)
{
    Host h("sdhc");
    h.card->set_write_protect_switch(true);
    EXPECT_TRUE(h.card->write_protect_switch());
    h.identify();
    EXPECT_FALSE(h.r1(24, 0) & status::kWpViolation); // the host enforces the switch, not the card
}

} // namespace
} // namespace cardtest
