// The vendor security function of the extension registers and CMD58/CMD59, driven
// directly: a message with and without payload and its answer, payloads in several
// commands and in 32 KiB units, and the accesses the exchange's state refuses.
#include "card_host.h"

namespace cardtest {
namespace {

constexpr unsigned kFno = 3;
constexpr uint32_t kOutOfRange = 1u << 31;

// The length travels as length minus one, so 512 bytes fit in nine bits. single(4, 1) gives
// 0x18000800 and single(12, 512) gives 0x180019FF. A length of 0 would wrap to the same field
// value as 512.
uint32_t single(unsigned addr, unsigned len) { return kFno << 27 | addr << 9 | ((len - 1) & 0x1FF); }
// Same layout as single(), but the low bits count units minus one and bit 26 selects large units.
// multi(13, 2, true) gives 0x1C001A01.
uint32_t multi(unsigned addr, unsigned units, bool large = false)
{
    return kFno << 27 | (large ? 1u << 26 : 0) | addr << 9 | ((units - 1) & 0x1FF);
}

CardProfile secure_card()
{
    CardProfile p = profile("a2-sdr104");
    p.vendor_security = true;
    return p;
}

struct SecurityHost : Host {
    SecurityHost() : Host(secure_card())
    {
        identify_sd(false);
        four_bit();
        card->set_clock(25'000'000);
    }
    // Even a one-byte register read delivers a 512-byte block, so the whole block is drained and
    // its first byte kept. The tests expect 0 with no exchange open, 1 while payload is awaited, 2
    // while answer payload is left to read, and 3 once the answer page is ready.
    uint8_t state()
    {
        EXPECT_EQ(cmd(48, single(4, 1)).status, CommandStatus::Ok);
        return read(512)[0];
    }
    // The tag fills the page and the payload size then overwrites bytes 0 to 3, most significant
    // first: 1536 becomes 00 00 06 00. The ASSERT macros need a void function and leave only this
    // helper, so the calling test runs on after a failure.
    void header(uint32_t payload_bytes, uint8_t tag)
    {
        std::vector<uint8_t> page(512, tag);
        for (int i = 0; i < 4; i++)
            page[i] = uint8_t(payload_bytes >> (24 - 8 * i));
        ASSERT_EQ(r1(49, single(12, 512)) & kOutOfRange, 0u);
        ASSERT_EQ(write(page).status, DataStatus::Ok);
        wait_idle();
    }
    // The size of bytes must be a multiple of 512, or the last slice would run past its end, and
    // it must fill exactly the announced units: one block each, or 64 blocks each when large.
    void payload_out(const std::vector<uint8_t>& bytes, unsigned units, bool large = false)
    {
        ASSERT_EQ(r1(59, multi(13, units, large)) & kOutOfRange, 0u);
        for (size_t at = 0; at < bytes.size(); at += 512)
            ASSERT_EQ(write(std::vector<uint8_t>(bytes.begin() + long(at), bytes.begin() + long(at + 512))).status,
                      DataStatus::Ok);
        wait_idle();
    }
    std::vector<uint8_t> payload_in(unsigned units, bool large = false)
    {
        EXPECT_EQ(r1(58, multi(14, units, large)) & kOutOfRange, 0u);
        std::vector<uint8_t> all;
        // A large unit is 64 blocks of 512 bytes, so two large units take 128 reads.
        for (unsigned i = 0; i < units * (large ? 64 : 1); i++) {
            const std::vector<uint8_t> b = read(512);
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }
    std::vector<uint8_t> answer_page()
    {
        EXPECT_EQ(r1(48, single(15, 512)) & kOutOfRange, 0u);
        return read(512);
    }
};

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    // i * 7 alone repeats every 256 bytes and would make all blocks equal. Adding the block number
    // tells them apart: byte 0 is 0, byte 512 is 1.
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(i * 7 + (i >> 9));
    return v;
}

uint32_t sum_of(const std::vector<uint8_t>& v)
{
    uint32_t s = 0;
    for (uint8_t b : v)
        s += b;
    return s;
}

TEST(SecurityFunction, ListedFirstInTheGeneralInformation)
{
    SecurityHost h;
    ASSERT_EQ(h.cmd(48, uint32_t(511)).status, CommandStatus::Ok);
    const std::vector<uint8_t> general = h.read(512);
    // The explicit length 15 keeps the terminating NUL in the comparison; a plain literal would
    // stop after 14 characters.
    EXPECT_EQ(std::string(general.begin() + 40, general.begin() + 55), std::string("GAMMAEMIDMEDIA\0", 15));
    // Three bytes, least significant first: 3 << 18 is 0xC0000, so byte 62 holds 0x0C and the
    // address bits below are zero.
    EXPECT_EQ(general[60] | general[61] << 8 | general[62] << 16, kFno << 18) << "function 3 from address 0";
    EXPECT_EQ(std::string(general.begin() + 136, general.begin() + 152), "Power Management");
}

// A message without payload is answered at once with the answer page; one with a payload
// that arrives in two CMD59s is answered with the inverted payload (in two CMD58s) and the
// page that carries the payload's sum.
TEST(SecurityFunction, MessagesAndAnswersMoveEveryByte)
{
    SecurityHost h;
    EXPECT_EQ(h.state(), 0);
    // Without payload the state goes straight from 0 to 3, and reading the answer page brings it
    // back to 0. Byte 20 of that page returns the tag.
    h.header(0, 0x11);
    EXPECT_EQ(h.state(), 3);
    std::vector<uint8_t> page = h.answer_page();
    EXPECT_EQ(page[4], 0x80);
    EXPECT_EQ(page[20], 0x11);
    EXPECT_EQ(h.state(), 0);

    const std::vector<uint8_t> payload = pattern(3 * 512);
    h.header(uint32_t(payload.size()), 0x22);
    EXPECT_EQ(h.state(), 1);
    h.payload_out(std::vector<uint8_t>(payload.begin(), payload.begin() + 1024), 2);
    EXPECT_EQ(h.state(), 1) << "a third block is announced";
    h.payload_out(std::vector<uint8_t>(payload.begin() + 1024, payload.end()), 1);
    EXPECT_EQ(h.state(), 2);
    // The answer is read as one block and then two, while the payload was written as two and then
    // one, so the card has to keep its position across commands that split the data differently.
    std::vector<uint8_t> in = h.payload_in(1);
    EXPECT_EQ(h.state(), 2);
    const std::vector<uint8_t> rest = h.payload_in(2);
    in.insert(in.end(), rest.begin(), rest.end());
    for (size_t i = 0; i < payload.size(); i++)
        ASSERT_EQ(in[i], uint8_t(~payload[i])) << "byte " << i;
    EXPECT_EQ(h.state(), 3);
    page = h.answer_page();
    EXPECT_EQ(uint32_t(page[8]) << 24 | page[9] << 16 | page[10] << 8 | page[11], sum_of(payload));
    // The card keeps the header page in front of the payload: 512 + 1536 = 2048 bytes.
    EXPECT_EQ(h.card->security_message().size(), 512 + payload.size());
}

TEST(SecurityFunction, PayloadsInLargeUnits)
{
    SecurityHost h;
    const std::vector<uint8_t> payload = pattern(2 * 32768);
    h.header(uint32_t(payload.size()), 0x33);
    h.payload_out(payload, 2, true);
    const std::vector<uint8_t> in = h.payload_in(2, true);
    ASSERT_EQ(in.size(), payload.size());
    // The last byte of the second unit shows that the transfer ran to its end: the pattern holds
    // 0x78 there, so 0x87 must come back.
    EXPECT_EQ(in[65535], uint8_t(~payload[65535]));
    EXPECT_EQ(h.answer_page()[4], 0x80);
}

// Out of turn, too long, at another address or of another function: OUT_OF_RANGE and no
// data phase; the reset page starts the exchange over from any state.
TEST(SecurityFunction, RefusedAccessesAndReset)
{
    SecurityHost h;
    struct Case {
        const char* what;
        uint8_t index;
        uint32_t arg;
    };
    // These all run on one card in state 0, so no case may open an exchange for the next. The last
    // one addresses function 2 with a count of two blocks.
    const Case out_of_turn[] = {
        {"payload before a header", 59, multi(13, 1)},     {"answer payload before a message", 58, multi(14, 1)},
        {"answer page before a message", 48, single(15, 512)}, {"another register", 48, single(5, 1)},
        {"multi-block of another function", 58, 2u << 27 | 1},
    };
    for (const Case& c : out_of_turn)
        EXPECT_NE(h.r1(c.index, c.arg) & kOutOfRange, 0u) << c.what;
    // 1024 bytes announce two blocks, so a CMD59 for three is refused. The state must still be 1
    // after both refusals.
    h.header(1024, 0x44);
    EXPECT_NE(h.r1(59, multi(13, 3)) & kOutOfRange, 0u) << "more than announced";
    EXPECT_NE(h.r1(49, single(12, 512)) & kOutOfRange, 0u) << "a second header";
    EXPECT_EQ(h.state(), 1);
    ASSERT_EQ(h.r1(49, single(8, 512)) & kOutOfRange, 0u);
    std::vector<uint8_t> reset(512, 0);
    reset[0] = 1;
    ASSERT_EQ(h.write(reset).status, DataStatus::Ok);
    h.wait_idle();
    EXPECT_EQ(h.state(), 0);
    Host plain("a2-sdr104");
    plain.identify_sd(false);
    EXPECT_NE(plain.r1(48, single(4, 1)) & kOutOfRange, 0u) << "a card without the function";
}

} // namespace
} // namespace cardtest
