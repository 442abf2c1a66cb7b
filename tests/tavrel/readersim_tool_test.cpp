// readersim as users and CI call it: a reader with a card, commands against the child
// disk, files in and out, an image written back, one-line errors with their exit codes.
#include <map>
#include <sys/stat.h>

#include <hwsim/cards/ms_profile.h>
#include <hwsim/cards/profile.h>
#include <hwsim/cards/registers.h>

#include "readersim_fixture.h"

namespace {

using readersim_test::ReadersimTool;
using readersim_test::readersim;
using readersim_test::run_result;

struct info_case {
    const char* card;
    const char* capacity;
    const char* kind;
    const char* bus;
    const char* drive; // the letter the mount manager gave (the first free) and the driver's label
    const char* chip = "kc31";
};
const info_case infos[] = {
    {"sdhc", "16777216 sectors of 512 bytes (8.00 GiB)", "SDHC, high speed", "4-bit at 49.0 MHz, 3.3 V", "C: \"SDHC\""},
    {"uhs-sdr104", "134217728 sectors of 512 bytes (64.00 GiB)", "SDXC, SDR104", "4-bit at 203.0 MHz, 1.8 V",
     "C: \"SDXC\""},
    {"mmc3", "262144 sectors of 512 bytes (128.00 MiB)", "MMC, legacy", "1-bit at 23.5 MHz, 3.3 V", "C: \"MMC Card\""},
    {"ms-pro", "2097152 sectors of 512 bytes (1.00 GiB)",
     "Memory Stick PRO, 4-bit bus at 39.0 MHz, \"MEMORYSTICK PRO 1GB\"", "4-bit at 39.0 MHz, 3.3 V",
     "C: \"MSPro\""},
    {"ms-xc", "134217728 sectors of 512 bytes (64.00 GiB)",
     "Memory Stick XC, 8-bit bus at 58.5 MHz, \"MEMORYSTICK XC 64GB\"", "8-bit at 58.5 MHz, 3.3 V",
     "C: \"MSPro\""},
    // UHS-II cards on the kc41 family: the lanes' range, duplex and N_FCU.
    {"uhs2-b", "134217728 sectors of 512 bytes (64.00 GiB)", "SDXC, UHS-II B 2L-HD",
     "UHS-II lanes at 3.12 Gbit/s (range B), two-lane half duplex, N_FCU 64", "C: \"SDXC\"", "kc42"},
    {"uhs2-a", "134217728 sectors of 512 bytes (64.00 GiB)", "SDXC, UHS-II A 2L-HD",
     "UHS-II lanes at 1.56 Gbit/s (range A), two-lane half duplex, N_FCU 8", "C: \"SDXC\"", "kc41"},
    // A card of ranges C and D on kc51, which takes range D.
    {"uhs2-d", "134217728 sectors of 512 bytes (64.00 GiB)", "SDXC, UHS-II D FD",
     "UHS-II lanes at 6.24 Gbit/s (range D), full duplex, N_FCU 256", "C: \"SDXC\"", "kc51"},
};

class ReadersimInfo : public ReadersimTool, public ::testing::WithParamInterface<info_case> {};

// The child's identity, INQUIRY strings, capacity, card kind, bus, drive letter and label.
TEST_P(ReadersimInfo, DescribesTheChildAndTheCard)
{
    const info_case& c = GetParam();
    const run_result r = readersim({"--chip", c.chip, "--card", c.card, "info"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& line : {"reader     " + std::string(c.chip) + " at PCI 01:00.0",
                                    std::string("child      PCISTOR\\Disk&Ven_"), std::string("inquiry    vendor \""),
                                    "capacity   " + std::string(c.capacity), "card       " + std::string(c.kind),
                                    "bus        " + std::string(c.bus), "drive      " + std::string(c.drive)})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cards, ReadersimInfo, ::testing::ValuesIn(infos),
                         [](const ::testing::TestParamInfo<info_case>& info) {
                             std::string n = info.param.card;
                             for (char& ch : n)
                                 ch = ch == '-' ? '_' : ch;
                             return n;
                         });

// An SD Express card on kc53 goes to PCI Express: info says so and that the disk has no
// medium; a read finds none. On kc32 the same card is an SD card.
TEST_F(ReadersimTool, ExpressCardWentToPciExpress)
{
    const run_result info = readersim({"--chip", "kc53", "--card", "sd-express", "info"});
    ASSERT_EQ(info.code, 0) << info.err;
    for (const char* line : {"reader     kc53 at PCI 01:00.0\n",
                             "medium     none on the SD bus (the card is in the slot, on PCI Express)\n",
                             "card       SD Express, went to PCI Express\n", "power      D0\n"})
        EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;
    EXPECT_EQ(info.out.find("capacity"), std::string::npos) << info.out;

    const run_result read = readersim({"--chip", "kc53", "--card", "sd-express", "read", "0", "1", path("out.bin")});
    EXPECT_EQ(read.code, 1);
    EXPECT_EQ(read.err, "readersim: the card went to PCI Express (SD Express): the disk has no medium\n");

    const run_result kc32 = readersim({"--chip", "kc32", "--card", "sd-express", "info"});
    ASSERT_EQ(kc32.code, 0) << kc32.err;
    EXPECT_NE(kc32.out.find("card       SDXC, SDR104\n"), std::string::npos) << kc32.out;
}

// kc51 with every card kind the tool offers for its slots (but SDUC: kc51 is not offered
// more than 2 TB; xD needs the test chip): the card comes ready, and a run written across 64 KiB comes back byte for byte.
TEST_F(ReadersimTool, Kc51ServesEveryCardKind)
{
    std::vector<std::string> kinds = hwsim::cards::builtin_profile_names();
    const std::vector<std::string>& sticks = hwsim::cards::builtin_ms_profile_names();
    kinds.insert(kinds.end(), sticks.begin(), sticks.end());
    kinds.push_back("ms-legacy");
    const std::vector<char> data = pattern(96 * 1024, 11);
    put(path("in.bin"), data);
    for (const std::string& kind : kinds) {
        if (kind == "sduc")
            continue;
        SCOPED_TRACE(kind);
        std::filesystem::remove(path("out.bin"));
        const run_result r = readersim({"--chip", "kc51", "--card", kind, "write", "100", path("in.bin"), "read", "100",
                                        "192", path("out.bin")});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(bytes_of(path("out.bin")), data);
    }
}

// What is written comes back, also after the card was out of the slot, and --stats counts it.
TEST_F(ReadersimTool, WriteReadAcrossRemovalWithStats)
{
    const std::vector<char> data = pattern(256 * 1024, 5);
    put(path("in.bin"), data);
    const run_result r = readersim({"--chip", "kc31a", "--card", "uhs-sdr50", "--stats", "write", "1000", path("in.bin"),
                                    "read", "1000", "512", path("out1.bin"), "remove", "insert", "read", "1000", "512",
                                    path("out2.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(bytes_of(path("out1.bin")), data);
    EXPECT_EQ(bytes_of(path("out2.bin")), data);
    EXPECT_NE(r.out.find("card removed\ncard ready: SDHC, SDR50\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stats      524288 bytes read, 262144 bytes written, "), std::string::npos) << r.out;
}

// The raw NAND cards: the legacy Memory Stick in its slot, xD on the test chip (kc41 with
// its xD slot on). What is written across a segment or zone boundary comes back, also
// after the card was out of the slot and its tables were built again.
struct nand_case {
    const char* chip;
    const char* card;
    const char* lba; // a run across the boundary
    const char* capacity;
    const char* kind;
};
const nand_case nand_cases[] = {
    {"kc31", "ms-legacy", "15700", "63424 sectors", "legacy Memory Stick, 32 MB"},
    {"kc41", "xd", "31900", "64000 sectors", "xD, 32 MB (device code 0x75), on the test chip"},
};

class ReadersimNand : public ReadersimTool, public ::testing::WithParamInterface<nand_case> {};

TEST_P(ReadersimNand, WriteReadAcrossRemoval)
{
    const nand_case& c = GetParam();
    const std::vector<char> data = pattern(200 * 512, 7);
    put(path("in.bin"), data);
    const run_result r = readersim({"--chip", c.chip, "--card", c.card, "info", "write", c.lba, path("in.bin"), "read",
                                    c.lba, "200", path("out1.bin"), "remove", "insert", "read", c.lba, "200",
                                    path("out2.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(bytes_of(path("out1.bin")), data);
    EXPECT_EQ(bytes_of(path("out2.bin")), data);
    EXPECT_NE(r.out.find(std::string("capacity   ") + c.capacity), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("card       ") + c.kind + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("card removed\ncard ready: ") + c.kind + "\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cards, ReadersimNand, ::testing::ValuesIn(nand_cases),
                         [](const ::testing::TestParamInfo<nand_case>& info) {
                             return std::string(info.param.chip) + (info.param.card[0] == 'x' ? "_xd" : "_ms_legacy");
                         });
// An SD card and a Memory Stick together, each on its own LUN: --lun picks the disk; what
// is written to one lands on that card only. A Memory Stick alone takes the image.
TEST_F(ReadersimTool, SdCardAndMemoryStickTogether)
{
    const std::vector<char> data = pattern(64 * 1024, 7);
    put(path("in.bin"), data);
    const run_result ms = readersim({"--chip", "kc41", "--card", "sdhc", "--ms", "ms-pro-hg", "--lun", "1", "write",
                                     "100", path("in.bin"), "read", "100", "128", path("ms.bin"), "info"});
    ASSERT_EQ(ms.code, 0) << ms.err;
    EXPECT_EQ(bytes_of(path("ms.bin")), data);
    EXPECT_NE(ms.out.find("Prod_KC05LUN1&"), std::string::npos) << ms.out;
    EXPECT_NE(ms.out.find("card       Memory Stick PRO-HG, 8-bit bus"), std::string::npos) << ms.out;
    const run_result sd = readersim({"--chip", "kc41", "--card", "sdhc", "--ms", "ms-pro", "info"});
    ASSERT_EQ(sd.code, 0) << sd.err;
    EXPECT_NE(sd.out.find("Prod_KC05LUN0&"), std::string::npos) << sd.out;
    EXPECT_NE(sd.out.find("card       SDHC, high speed"), std::string::npos) << sd.out;

    put(path("ms.img"), pattern(8 << 20, 3));
    const run_result image = readersim({"--card", "ms-pro", "--image", path("ms.img"), "info", "write", "5",
                                        path("in.bin"), "read", "3", "2", path("out.bin")});
    ASSERT_EQ(image.code, 0) << image.err;
    EXPECT_NE(image.out.find("capacity   16384 sectors of 512 bytes (8.00 MiB)"), std::string::npos) << image.out;
    const std::vector<char> img = bytes_of(path("ms.img"));
    EXPECT_EQ(std::vector<char>(img.begin() + 5 * 512, img.begin() + 5 * 512 + long(data.size())), data);
    EXPECT_EQ(bytes_of(path("out.bin")), std::vector<char>(img.begin() + 3 * 512, img.begin() + 5 * 512));
}

// The Memory Stick's bus width and clock through the vendor commands: the width code of
// its 8-bit bus, a new clock set by the (administrator) caller, read back, and in effect on
// the bus from the next transfer.
TEST_F(ReadersimTool, MemoryStickBusWidthAndClockVariables)
{
    const run_result r = readersim({"--card", "ms-pro-hg", "scsi", "F013", "in", "32", path("width.bin"), "scsi",
                                    "F0100501083C", "read", "0", "8", path("data.bin"), "scsi", "F010150108", "in", "1",
                                    path("clock.bin"), "info"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<char> width(32, 0);
    width[0] = 2;
    EXPECT_EQ(bytes_of(path("width.bin")), width);
    EXPECT_EQ(bytes_of(path("clock.bin")), std::vector<char>({0x3C}));
    EXPECT_NE(r.out.find("bus        8-bit at 30.0 MHz, 3.3 V"), std::string::npos) << r.out;
}

// A system sleep powers the reader down and up, idle time passes without requests, info
// shows the device power state, and what was written reads back after the sleep.
TEST_F(ReadersimTool, SleepAndIdleKeepTheData)
{
    const std::vector<char> data = pattern(8 * 512, 9);
    put(path("in.bin"), data);
    const run_result r = readersim({"--card", "sdhc", "write", "64", path("in.bin"), "sleep", "idle", "5", "info",
                                    "read", "64", "8", path("out.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(bytes_of(path("out.bin")), data);
    EXPECT_NE(r.out.find("system in S3, reader in D3\nsystem in S0, reader in D0\nidle 5 s, reader in D0\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("power      D0\n"), std::string::npos) << r.out;
    for (const char* seconds : {"-1", "86401", "soon"}) {
        const run_result bad = readersim({"--card", "sdhc", "idle", seconds});
        EXPECT_EQ(bad.code, 2) << seconds << ": a line refused before anything runs";
    }
}

// --image: the card is the image's size, shows its contents, and writes go back to it.
TEST_F(ReadersimTool, ImageIsTheCardsContents)
{
    std::vector<char> image = pattern(8 << 20, 9);
    put(path("card.img"), image);
    const std::vector<char> data = pattern(4096, 77);
    put(path("in.bin"), data);
    const run_result r = readersim({"--image", path("card.img"), "info", "read", "3", "2", path("out.bin"), "write",
                                    "100", path("in.bin")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("capacity   16384 sectors"), std::string::npos) << r.out;
    EXPECT_EQ(bytes_of(path("out.bin")), std::vector<char>(image.begin() + 3 * 512, image.begin() + 5 * 512));
    std::copy(data.begin(), data.end(), image.begin() + 100 * 512);
    EXPECT_EQ(bytes_of(path("card.img")), image);
}

// The memory log holds the driver's trace of the run.
TEST_F(ReadersimTool, LogShowsTheDriversTrace)
{
    const run_result r = readersim({"info", "log"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("sd_reset_card : SD capability"), std::string::npos);
}

struct error_case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* message;
};

class ReadersimErrors : public ReadersimTool, public ::testing::WithParamInterface<error_case> {};

// One line on stderr that says what is wrong, and a non-zero exit.
TEST_P(ReadersimErrors, OneLineAndAnExitCode)
{
    const error_case& c = GetParam();
    std::vector<std::string> args;
    std::ofstream(path("no_clock.txt")) << "base = sdhc\ncsd = 400e00025b5980003fff7f800a400000\n";
    std::ofstream(path("locked.txt")) << "base = sdhc\npassword = 31323334\n";
    hwsim::cards::CardProfile wp;
    ASSERT_TRUE(hwsim::cards::builtin_profile("sdhc", &wp));
    hwsim::cards::set_field(wp.csd, hwsim::cards::csd::kTmpWriteProtect, hwsim::cards::csd::kTmpWriteProtect, 1);
    hwsim::cards::seal_crc(wp.csd);
    std::ofstream(path("wp.txt")) << hwsim::cards::format_profile(wp);
    put(path("card.img"), pattern(1 << 20, 1));
    put(path("odd.img"), pattern(1000, 1));
    put(path("in.bin"), pattern(4096, 2));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    const std::map<std::string, std::string> files = {
        {"@dir", dir.string()},           {"@missing", path("missing.img")}, {"@no_clock", path("no_clock.txt")},
        {"@locked", path("locked.txt")},  {"@wp", path("wp.txt")},           {"@img", path("card.img")},
        {"@odd_img", path("odd.img")},    {"@in", path("in.bin")},           {"@out", path("out.bin")},
        {"@fifo", path("fifo")},
    };
    for (const std::string& a : c.args)
        args.push_back(files.count(a) ? files.at(a) : a);
    const run_result r = readersim(args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("readersim: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

const error_case errors[] = {
    {"UnknownChip", {"--chip", "kc99", "info"}, 2, "unknown chip \"kc99\" (kc31, kc31a, kc32, kc53, kc41, kc41a, kc42, kc42a, kc51 or kc61b)"},
    {"PqChipInThe64BitBuild", {"--chip", "pq20", "info"}, 2, "chip \"pq20\" is a pq reader, which Orlune drives"},
    {"UnknownCard", {"--card", "cf", "info"}, 2, "unknown card kind \"cf\" (sdsc-v1, "},
    {"SizeTheCardCannotHave", {"--card", "sdsc-v2", "--size", "8G", "info"}, 2, "a SDSC card holds"},
    {"UnreadableImage", {"--image", "@dir", "info"}, 2, "cannot open the image"},
    {"UnreadableProfile", {"--card-profile", "@missing", "info"}, 2, "cannot read the card profile"},
    {"LbaBeyondTheCard", {"--card", "sdsc-v1", "read", "1048575", "2", "@missing"}, 2,
     "2 sectors at LBA 1048575 reach beyond the card's 1048576 sectors"},
    // A CSD whose TRAN_SPEED gives no clock fails every identification round.
    {"IdentificationFailed", {"--card-profile", "@no_clock", "info"}, 1,
     "the card failed identification: the card's CSD register (its size and speed) is unusable; "},
    {"EmptySlot", {"remove", "info"}, 1, "the slot is empty"},
    // kc31 never sets HO2T in ACMD41: an SDUC card stays busy, and the error says why.
    {"SducOnAChipWithoutIt", {"--card", "sduc", "info"}, 1,
     "the kc31 does not take SDUC cards (it never offered the card ultra capacity)"},
    // kc53's own settings leave MMC out; the error says how to let it in, as a set-up error.
    // A laptop kc53's straps decide after the settings: the way in is a desktop board.
    {"MmcOnKc53", {"--machine", "desktop", "--chip", "kc53", "--card", "emmc4", "info"}, 2,
     "the reader's settings leave MMC cards out (--param SupportMMC=1 lets it take them)"},
    {"MmcOnLaptopKc53", {"--chip", "kc53", "--card", "emmc4", "--param", "SupportMMC=1", "info"}, 2,
     "the kc53's laptop board straps leave MMC cards out (--machine desktop lets --param SupportMMC=1 take them)"},
    {"BenchWithOthers", {"bench", "info"}, 2, "give it alone"},
    // No supported chip exposes xD; the raw NAND cards keep their contents in memory.
    {"XdOnAShippedChip", {"--chip", "kc31", "--card", "xd", "info"}, 2,
     "no supported chip exposes xD: --card xd runs on the test chip, --chip kc41 with its xD slot on"},
    {"LegacyMsWithoutItsSlot", {"--chip", "kc32", "--card", "ms-legacy", "info"}, 2,
     "the kc32 has no Memory Stick slot"},
    {"NandCardWithAnImage", {"--chip", "kc41", "--card", "xd", "--image", "@img", "info"}, 2,
     "--card xd keeps its contents in memory"},
    {"LbaBeyondTheXdCard", {"--chip", "kc41", "--card", "xd", "read", "63999", "2", "@out"}, 2,
     "2 sectors at LBA 63999 reach beyond the card's 64000 sectors"},
    {"UnknownOption", {"--fast", "info"}, 2, "unknown option --fast (readersim --help lists what it takes)"},
    // Inputs and outputs are checked before anything runs.
    {"WriteInputIsADirectory", {"write", "0", "@dir"}, 2, "write: cannot read "},
    {"WriteInputMissing", {"write", "0", "@missing"}, 2, "missing.img: No such file or directory"},
    {"WriteInputNotWholeSectors", {"write", "0", "@odd_img"}, 2, "holds 1000 bytes, not a whole number of 512-byte"},
    {"WriteBeyondTheCard", {"--image", "@img", "write", "2041", "@in"}, 2,
     "8 sectors at LBA 2041 reach beyond the card's 2048 sectors"},
    {"ReadIntoADirectory", {"read", "0", "1", "@dir"}, 2, " is a directory"},
    {"ReadIntoTheImage", {"--image", "@img", "read", "0", "1", "@img"}, 2, "is the card's image itself"},
    {"ReadIntoNoFolder", {"read", "0", "1", "/nonexistent/out.bin"}, 2, "no folder /nonexistent"},
    // Numbers: decimal, or hexadecimal after 0x; nothing else.
    {"SignedNumber", {"read", "+5", "1", "@out"}, 2, "read: LBA \"+5\" is not a number"},
    {"SpacedNumber", {"read", " 5", "1", "@out"}, 2, "read: LBA \" 5\" is not a number"},
    {"NegativeNumber", {"read", "0", "-1", "@out"}, 2, "read: COUNT \"-1\" is not a number"},
    {"BareHexPrefix", {"read", "0x", "1", "@out"}, 2, "read: LBA \"0x\" is not a number"},
    {"NumberBeyond64Bits", {"read", "18446744073709551616", "1", "@out"}, 2, "is not a number"},
    {"CountBeyondTheCard", {"read", "0", "4294967296", "@out"}, 2,
     "4294967296 sectors at LBA 0 reach beyond the card's 16777216 sectors"},
    {"ZeroCount", {"read", "0", "0", "@out"}, 2, "read: COUNT is at least 1"},
    // Sizes of whole sectors only.
    {"SizeNotWholeSectors", {"--size", "1000", "info"}, 2, "size 1000 is not a whole number of 512-byte sectors"},
    {"ImageNotWholeSectors", {"--image", "@odd_img", "info"}, 2, "holds 1000 bytes, not a whole number of 512-byte"},
    {"ImageIsADirectory", {"--image", "@dir", "read", "0", "1", "@out"}, 2, "Is a directory"},
    // Images and profiles are regular files: writes to a device would vanish, a FIFO would
    // hold the tool before it starts.
    {"ImageIsADevice", {"--image", "/dev/null", "write", "0", "@in"}, 2,
     "the image /dev/null is not a regular file (a device or FIFO cannot hold it)"},
    {"ImageOfEndlessZeros", {"--image", "/dev/zero", "info"}, 2, "the image /dev/zero is not a regular file"},
    {"ImageIsAFifo", {"--image", "@fifo", "info"}, 2, "fifo is not a regular file"},
    {"MemoryStickImageIsADevice", {"--card", "ms-pro", "--image", "/dev/null", "info"}, 2,
     "the image /dev/null is not a regular file"},
    {"ProfileIsADevice", {"--card-profile", "/dev/null", "info"}, 2,
     "cannot read the card profile /dev/null: not a regular file"},
    {"ProfileIsAFifo", {"--card-profile", "@fifo", "info"}, 2, "fifo: not a regular file"},
    // Parameters the driver reads, as 32-bit numbers.
    {"UnknownParameter", {"--param", "TurboMode=1", "info"}, 2, "the driver reads no value \"TurboMode\" for kc31"},
    {"ParameterWithoutValue", {"--param", "UsingADMA", "info"}, 2, "bad --param \"UsingADMA\""},
    {"ParameterBeyond32Bits", {"--param", "UsingADMA=0x100000000", "info"}, 2, "bad --param"},
    {"ScsiBadCdb", {"scsi", "12000", "info"}, 2, "scsi: \"12000\" is no command block"},
    {"ScsiInWithoutLength", {"scsi", "1200000024", "in", "@out"}, 2, "scsi: N \""},
    // Reasons the card gives.
    {"LockedCard", {"--card-profile", "@locked", "info"}, 1, "the card is locked (it holds a password"},
    {"WriteProtectedCard", {"--card-profile", "@wp", "write", "0", "@in"}, 1,
     "write: the disk failed the write of 8 sectors at LBA 0: the card is write-protected"},
    {"ScsiCheckCondition", {"remove", "scsi", "000000000000"}, 1,
     "scsi: the command ended with CHECK CONDITION: NOT READY: medium not present (02/3a/00)"},
    // Memory Sticks go where there is a slot, alone with --card or beside an SD card with --ms.
    {"MemoryStickOnAnSdOnlyChip", {"--chip", "kc32", "--card", "ms-pro", "info"}, 2, "the kc32 has no Memory Stick slot"},
    {"UnknownMemoryStick", {"--ms", "ms-duo", "info"}, 2,
     "unknown Memory Stick kind \"ms-duo\" (ms-pro, ms-pro-hg, ms-xc)"},
    {"TwoMemorySticks", {"--card", "ms-pro", "--ms", "ms-xc", "info"}, 2, "--card ms-pro seats a Memory Stick alone"},
    {"MemoryStickSize", {"--card", "ms-pro", "--size", "64G", "info"}, 2, "a ms-pro card holds 32768 to "},
    // The LUNs a set-up gives are known before the reader starts; a layout the settings
    // ask for is the driver's, and the error names the setting.
    {"NoDiskOnTheLun", {"--lun", "1", "info"}, 2, "--lun 1: this set-up has one card, on LUN 0"},
    {"LunBeyondTwoCards", {"--ms", "ms-pro", "--lun", "2", "info"}, 2, "--lun 2: this set-up has LUNs 0 and 1"},
    {"TwoCardsOnOneLun", {"--chip", "kc42", "--ms", "ms-pro", "info"}, 2,
     "the kc42 keeps its SD card and Memory Stick on one LUN (its LUN map gives no LUN of its own to each card "
     "class), so the two cannot serve together: seat one of them"},
    {"TwoCardsOnKc61b", {"--chip", "kc61b", "--ms", "ms-pro", "info"}, 2,
     "the kc61b serves one slot at a time (with both cards seated it takes the Memory Stick)"},
    {"OneLunAsTheSettingsAsk", {"--ms", "ms-pro", "--param", "VendorLunMode=0", "info"}, 2,
     "the kc31 keeps its SD card and Memory Stick on one LUN as its settings ask (--param VendorLunMode=1 gives "
     "each its own)"},
    {"OneLunMapWhateverTheSettings", {"--chip", "kc51", "--ms", "ms-pro", "--param", "VendorLunMode=1", "info"}, 2,
     "the kc51 keeps its SD card and Memory Stick on one LUN (its LUN map"},
    {"NoDiskOnTheSettingsLun", {"--ms", "ms-pro", "--param", "VendorLunMode=1", "--lun", "2", "info"}, 2,
     "no child disk appeared for LUN 2 (the LUN layout of --param VendorLunMode gives it no card)"},
    // Chip registers are for administrators.
    {"ScsiUnprivileged", {"--user", "scsi", "F00DFE000004000000000000", "in", "4", "@out"}, 1,
     "CHECK CONDITION: ILLEGAL REQUEST: invalid field in CDB (05/24/00)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadersimErrors, ::testing::ValuesIn(errors),
                         [](const ::testing::TestParamInfo<error_case>& info) { return info.param.name; });

} // namespace
