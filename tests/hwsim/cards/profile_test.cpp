// Register encodings and profile files.
#include "card_host.h"
#include "hwsim/cards/crc.h"

namespace cardtest {
namespace {

// The CRC fills the top seven bits of a command frame's last byte and the end bit, set to 1, the
// lowest. For CMD0 the CRC is 0x4A, so 0x4A << 1 | 1 gives 0x95.
TEST(Crc7, KnownCommandFrames)
{
    const uint8_t cmd0[] = {0x40, 0, 0, 0, 0};
    const uint8_t cmd8[] = {0x48, 0, 0, 0x01, 0xAA};
    EXPECT_EQ(crc7(cmd0, 5) << 1 | 1, 0x95);
    EXPECT_EQ(crc7(cmd8, 5) << 1 | 1, 0x87);
}

TEST(Csd, CapacityEncodingsRoundTrip)
{
    // Sizes are picked to need different encodings. In version 1, 2 GiB no longer fits with
    // 512-byte read blocks, while 4 TiB needs a C_SIZE wider than the 22 bits of version 2.
    struct Case {
        CsdKind kind;
        uint64_t bytes;
    } cases[] = {{CsdKind::SdV1, 1ull << 30}, {CsdKind::SdV1, 2ull << 30}, {CsdKind::SdV2, 32ull << 30},
                 {CsdKind::SdV3, 4ull << 40}, {CsdKind::Mmc, 128ull << 20}};
    for (const Case& c : cases)
        EXPECT_EQ(csd_capacity(make_csd(c.kind, c.bytes, 0x32, 0x5B5), c.kind), c.bytes) << c.bytes;
}

TEST(Csd, FieldsWhereHostsReadThem)
{
    // Version 2 stores the capacity as units of 512 KiB less one, so a size of 0xEE3F + 1 units
    // must appear as 0xEE3F in the register.
    const Reg128 c = make_csd(CsdKind::SdV2, (0xEE3Full + 1) * 512 * 1024, 0x32, 0x5B5);
    EXPECT_EQ(c[0] >> 6, 1);
    EXPECT_EQ(c[3], 0x32);
    EXPECT_TRUE(c[4] & 0x40); // class 10
    // C_SIZE spans three bytes, high bits first; only the low six bits of byte 7 belong to it,
    // hence the mask.
    EXPECT_EQ(uint32_t(c[7] & 0x3F) << 16 | c[8] << 8 | c[9], 0xEE3Fu);
    EXPECT_EQ(c[15] & 1, 1);
}

struct SizeCase {
    const char* base;
    uint64_t bytes;
    bool ok;
    // May be less than the bytes asked for, because the size is rounded down to what the registers
    // can hold. Refused cases leave it 0, and the test returns before looking at it.
    uint64_t capacity; // reached
};

class CardSize : public ::testing::TestWithParam<SizeCase> {};

// A card takes a new size as far as its registers express it, and keeps its speed,
// command classes and write protection.
TEST_P(CardSize, WithinTheKindsRange)
{
    const SizeCase& c = GetParam();
    CardProfile p = profile(c.base);
    // Set before the copy is taken, so that a resize which rebuilt the CSD from defaults would
    // show up as a lost bit.
    hwsim::cards::set_field(p.csd, csd::kTmpWriteProtect, csd::kTmpWriteProtect, 1);
    const Reg128 before = p.csd;
    std::string error;
    ASSERT_EQ(set_capacity(&p, c.bytes, &error), c.ok) << error;
    if (!c.ok) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(p.capacity(), c.capacity);
    // Cards that are block addressed but not SD skip the comparison of CSD fields; their capacity
    // is still checked above and below.
    if (p.is_sd() || !p.block_addressed()) {
        EXPECT_EQ(field(p.csd, csd::kTranSpeedHi, csd::kTranSpeedLo), field(before, csd::kTranSpeedHi, csd::kTranSpeedLo));
        EXPECT_EQ(field(p.csd, csd::kCccHi, csd::kCccLo), field(before, csd::kCccHi, csd::kCccLo));
        EXPECT_EQ(field(p.csd, csd::kTmpWriteProtect, csd::kTmpWriteProtect), 1u);
    }
    // The resized profile is also run through identification, so the new size has to hold on a
    // working card and not just in the edited structure.
    Host h(p);
    h.identify();
    EXPECT_EQ(h.card->profile().capacity(), c.capacity) << "the card answers with the new registers";
}

// The edges matter most here. 1 GiB + 1000 bytes drops the part below 512 KiB. For sdxc, 2 TiB is
// 4194304 units, stored as 0x3FFFFF, the largest 22-bit value, so one more unit of 512 KiB is
// refused. A size of zero is refused as well.
INSTANTIATE_TEST_SUITE_P(Cases, CardSize,
                         ::testing::Values(SizeCase{"sdhc", 16ull << 30, true, 16ull << 30},
                                           SizeCase{"sdhc", (1ull << 30) + 1000, true, 1ull << 30},
                                           SizeCase{"sdxc", 2ull << 40, true, 2ull << 40},
                                           SizeCase{"sdxc", (2ull << 40) + (512 << 10), false, 0},
                                           SizeCase{"sdsc-v2", 1ull << 30, true, 1ull << 30},
                                           SizeCase{"sdsc-v2", 8ull << 30, false, 0},
                                           SizeCase{"sduc", 64ull << 40, true, 64ull << 40},
                                           SizeCase{"emmc4", 32ull << 30, true, 32ull << 30},
                                           SizeCase{"mmc3", 64ull << 20, true, 64ull << 20},
                                           SizeCase{"sdhc", 0, false, 0}));

TEST(ProfileFile, EveryBuiltinRoundTrips)
{
    // Comparing whole profiles means a field that is added to the profile's equality but not to
    // both the writer and the parser fails here once a built-in card gives it a value other than
    // the default.
    for (const std::string& name : builtin_profile_names()) {
        const CardProfile p = profile(name);
        CardProfile back;
        std::string error;
        ASSERT_TRUE(parse_profile(format_profile(p), &back, &error)) << name << ": " << error;
        EXPECT_EQ(back, p) << name;
    }
}

TEST(ProfileFile, BaseThenOverrides)
{
    // The base comes first and the later keys replace its values. The CSD ends in a 00 byte and is
    // accepted, whereas a wrong nonzero CRC byte is rejected in the malformed cases below.
    const std::string text =
        "# a locked SDHC card with a narrow SDR50 window\n"
        "base = sdhc\n"
        "name = locked card\n"
        "password = 31 32 33 34\n"
        "sample_window.sdr50 = 30 4\n"
        "csd = 400e00325b5900003b377f800a400000\n";
    CardProfile p;
    std::string error;
    ASSERT_TRUE(parse_profile(text, &p, &error)) << error;
    EXPECT_EQ(p.name, "locked card");
    // Passwords are written as hex bytes, so 31 to 34 are the characters '1' to '4'.
    EXPECT_EQ(p.password, (std::vector<uint8_t>{'1', '2', '3', '4'}));
    // The window starts at phase 30 and covers four phases, wrapping after 31: 30, 31, 0 and 1.
    // Phase 1 is therefore the last one inside and phase 2 the first outside.
    EXPECT_TRUE(p.sample_windows[unsigned(Timing::Sdr50)].contains(1));
    EXPECT_FALSE(p.sample_windows[unsigned(Timing::Sdr50)].contains(2));
    // Bytes 8 and 9 of the CSD above are 3b 37, giving 0x3B37 + 1 = 15160 units of 512 KiB, or
    // 7580 MiB.
    EXPECT_EQ(p.capacity(), (0x3B37ull + 1) * 512 * 1024);
    EXPECT_TRUE(p.block_addressed());
}

TEST(ProfileFile, ValuesContinueOnIndentedLines)
{
    CardProfile p;
    std::string error;
    // Nothing follows the equals sign on the key's own line, and the hex digits are grouped
    // unevenly: line breaks and spaces between bytes do not count.
    ASSERT_TRUE(parse_profile("base = sdhc\nscr =\n  0235\n  8002 00000000\n", &p, &error)) << error;
    EXPECT_EQ(p.scr, (Scr{0x02, 0x35, 0x80, 0x02, 0, 0, 0, 0}));
    // Text values too, and they read back from format_profile unchanged.
    ASSERT_TRUE(parse_profile("base = sdhc\nname = # said below\n  long\n  name\n", &p, &error)) << error;
    // The remark after the equals sign is dropped, and the continued lines are joined by a single
    // space without their indentation.
    EXPECT_EQ(p.name, "long name");
    CardProfile back;
    ASSERT_TRUE(parse_profile(format_profile(p), &back, &error)) << error;
    EXPECT_EQ(back, p);
}

TEST(ProfileFile, RegisterLeftOutIsZerosWithItsCrc)
{
    CardProfile p, back;
    std::string error;
    // With no base to inherit from, the CSD has to be given: a family alone is rejected as smaller
    // than one block.
    ASSERT_TRUE(parse_profile("name = bare\nfamily = sd\ncsd = 002600325f5a83aefefbcfff928040df\n", &p, &error))
        << error;
    // The expected CID is sealed too, since the parser completes the CRC byte even of a register
    // the text never mentions.
    Reg128 zeros{};
    seal_crc(zeros);
    EXPECT_EQ(p.cid, zeros);
    ASSERT_TRUE(parse_profile(format_profile(p), &back, &error)) << error;
    EXPECT_EQ(back, p);
}

struct BadCase {
    const char* text;
    // A part of the expected error, matched anywhere in it, so a case can pin the line number or
    // just the reason.
    const char* message;
};

class MalformedProfile : public ::testing::TestWithParam<BadCase> {};

TEST_P(MalformedProfile, RejectedWithLineAndReason)
{
    // Starts from a filled profile, so a failed parse that cleared the output or left some keys
    // applied would differ from the copy.
    CardProfile p = profile("sdhc");
    const CardProfile before = p;
    std::string error;
    EXPECT_FALSE(parse_profile(GetParam().text, &p, &error));
    EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
    EXPECT_EQ(p, before); // nothing half-filled
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedProfile,
    ::testing::Values(BadCase{"base = sdhc\ncid = 1234\n", "line 2: cid: expected 16 bytes, got 2"},
                      BadCase{"base = sdhc\nscr = 02358002000000zz\n", "line 2: scr: 'z' is not a hex digit"},
                      BadCase{"base = sdhc\nscr = 0235800200000\n", "odd number of hex digits"},
                      BadCase{"base = sdhc\ncolour = red\n", "line 2: colour: unknown key"},
                      BadCase{"name = x\nbase = sdhc\n", "line 2: base: must be the first key"},
                      BadCase{"base = nothing\n", "no built-in card 'nothing'"},
                      BadCase{"base = sdhc\nmax_width = 8\n", "at most 4 data lines"},
                      BadCase{"base = sdhc\nmax_width = 3\n", "expected 1, 4 or 8"},
                      BadCase{"base = sdhc\nmax_clock = -5\n", "is not a decimal number"},
                      BadCase{"base = sdhc\nocr = 0x1FFFFFFFF\n", "out of range"},
                      BadCase{"base = sdhc\nsample_window.sdr50 = 32 4\n", "out of range"},
                      BadCase{"base = sdhc\nsample_window.sdr50 = 3\n", "expected '<first phase> <count>'"},
                      BadCase{"base = sdhc\nrca = 1\nrca = 2\n", "line 3: rca: given twice"},
                      BadCase{"base = sdhc\njust words\n", "line 2: expected 'key = value'"},
                      BadCase{"base = sdhc\npassword = 00112233445566778899aabbccddeeff00\n", "16 or fewer bytes"},
                      BadCase{"base = sdhc\ncsd = 400e00325b5900003b377f800a404001\n", "CRC byte 01 does not match"},
                      BadCase{"family = sd\n", "smaller than one block"},
                      // Durations that would wrap the card's clock arithmetic.
                      BadCase{"base = sdhc\nread_latency_ns = 18446744073709551615\n",
                              "line 2: read_latency_ns: '18446744073709551615' is out of range (at most 3600000000000)"},
                      BadCase{"base = sdhc\n\ninit_time_ns = 3600000000001\n", "line 3: init_time_ns: "},
                      BadCase{"base = sdhc\npage_program_ns = 99999999999999999\n", "line 2: page_program_ns: "},
                      BadCase{"base = sdhc\nau_program_ns = 4000000000000\n", "out of range"},
                      BadCase{"base = sdhc\nerase_busy_ns = 18446744073709551615\n", "line 2: erase_busy_ns: "},
                      BadCase{"base = sdhc\nswitch_busy_ns = 18446744073709551615\n", "line 2: switch_busy_ns: "},
                      // The programming model's sizes.
                      BadCase{"base = sdhc\npage_size = 1000\n", "page_size must be a non-zero multiple of 512"},
                      BadCase{"base = sdhc\npage_size = 0\n", "page_size must be a non-zero multiple of 512"},
                      BadCase{"base = sdhc\nau_size = 24576\n", "au_size must be a non-zero multiple of page_size"},
                      BadCase{"base = sdhc\nbuffer_pages = 0\n", "buffer_pages must not be 0"},
                      BadCase{"base = sdhc\ncache_pages = 0\n", "cache_pages must not be 0"},
                      BadCase{"base = sdhc\nbuffer_pages = 1025\n", "line 2: buffer_pages: '1025' is out of range"}));

} // namespace
} // namespace cardtest
