// readersim keeps a raw NAND card across runs in its image: a first run makes the image
// (erased, at --size) and writes; a second run, given only the image, reads the same bytes
// back, at both ends of each kind's capacities.
#include <sys/stat.h>

#include "readersim_fixture.h"

namespace {

using readersim_test::ReadersimTool;
using readersim_test::readersim;
using readersim_test::run_result;

struct nand_image_case {
    const char* name;
    const char* chip;
    const char* card;
    const char* size;
    uint64_t bytes, sectors; // the card's capacity, and the sectors Tavrel reports for it
};

class ReadersimNandImage : public ReadersimTool, public ::testing::WithParamInterface<nand_image_case> {};

TEST_P(ReadersimNandImage, WrittenInOneRunReadsBackInTheNext)
{
    const nand_image_case& c = GetParam();
    // The last sectors of the card, across its last erase block, and the first ones.
    const std::vector<char> tail = pattern(40 * 512, 5), head = pattern(3 * 512, 8);
    put(path("tail.bin"), tail);
    put(path("head.bin"), head);
    const std::string lba = std::to_string(c.sectors - 40), image = path("card.img");
    const run_result first = readersim({"--chip", c.chip, "--card", c.card, "--size", c.size, "--image", image, "write",
                                        lba, path("tail.bin"), "write", "0", path("head.bin")});
    ASSERT_EQ(first.code, 0) << first.err;
    struct stat st{};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), c.bytes / 512 * 528) << "every page with its 16 spare bytes";

    const run_result second = readersim({"--chip", c.chip, "--card", c.card, "--image", image, "info", "read", lba,
                                         "40", path("tail_out.bin"), "read", "0", "3", path("head_out.bin")});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_NE(second.out.find("capacity   " + std::to_string(c.sectors) + " sectors"), std::string::npos) << second.out;
    EXPECT_EQ(bytes_of(path("tail_out.bin")), tail);
    EXPECT_EQ(bytes_of(path("head_out.bin")), head);
}

const nand_image_case nand_image_cases[] = {
    {"LegacyMsSmallest", "kc31", "ms-legacy", "4M", 4 << 20, 7904},
    {"LegacyMsLargest", "kc31", "ms-legacy", "128M", 128 << 20, 253696},
    {"XdSmallest", "kc41", "xd", "16M", 16 << 20, 32000},
    {"XdLargest", "kc41", "xd", "2G", uint64_t(2048) << 20, 4096000},
};

INSTANTIATE_TEST_SUITE_P(Edges, ReadersimNandImage, ::testing::ValuesIn(nand_image_cases),
                         [](const ::testing::TestParamInfo<nand_image_case>& info) { return info.param.name; });

} // namespace
