// The UHS-II status dump after a failed transfer decodes SD40_ERR_ST only when one bit is
// set: a CRC error (bit 3 alone) is named, a garbled response header (bits 1 and 3 at once)
// prints the value and no name. The read that met the error is retried and completes.
#include <string>

#include "e2e_sd_fixture.h"
#include "memlog_text.h"

#include "tavrel/core/cards/sd_modes.h"
#include "tavrel/frame/trace.h"

namespace {

using hwsim::cards::Fault;
using hwsim::cards::FaultKind;

constexpr const char* ERR_ST_NAMES[] = {"response is NACK",
                                        "header error",
                                        "retry number expire when write",
                                        "header or frame or CRC error",
                                        "retry number expire when read",
                                        "link message recoverable err",
                                        "link message unrecoverable err",
                                        "link message mem err"};

struct decode_case {
    const char* name;
    FaultKind kind;
    const char* value_line; // the dump's SD40_ERR_ST line
    const char* decoded;    // the name traced after it; nullptr: none
};

void PrintTo(const decode_case& c, std::ostream* os) { *os << c.name; }

const decode_case cases[] = {
    {"CrcErrorIsNamed", FaultKind::ResponseCrc, "SD40_ERR_ST: 0x8\n", "header or frame or CRC error"},
    {"TwoBitsPrintNoName", FaultKind::ResponseHeader, "SD40_ERR_ST: 0xA\n", nullptr},
};

class E2eUhs2ErrorDecode : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<decode_case> {};

TEST_P(E2eUhs2ErrorDecode, DumpDecodesOnlyASingleBit)
{
    const decode_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = hwsim::kc::ChipId::kc42;
    setup.card = "uhs2-b";
    run_sd(setup, [&] {
        ASSERT_TRUE(sd_is_uhs2(sd()->sd_type));
        MaskScope masks;
        dbg |= TAV_DBG_MEMLOG;
        dbgmem = TAV_DBG_SD;
        const std::vector<UCHAR> data = pattern(16 * reader_test::BLOCK, 6);
        fill_card(600, data);
        Fault f;
        f.kind = c.kind;
        f.command = 18;
        card().faults().add(f);
        std::vector<UCHAR> back;
        ASSERT_EQ(read(600, 16, &back).srb_status, SRB_STATUS_SUCCESS) << "retried";
        EXPECT_EQ(back, data);

        const std::string log = memlog_text();
        const size_t at = log.find(c.value_line);
        ASSERT_NE(at, std::string::npos) << log;
        const size_t next = at + std::string(c.value_line).size();
        const std::string following = log.substr(next, log.find('\n', next) - next);
        for (const char* name : ERR_ST_NAMES) {
            const bool named = following.find(name) != std::string::npos;
            EXPECT_EQ(named, c.decoded != nullptr && std::string(name) == c.decoded) << name << " in: " << following;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eUhs2ErrorDecode, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<decode_case>& info) { return std::string(info.param.name); });

} // namespace
