// How the driver waits for the UHS-II block before it ends an open pre-read (the request
// that follows does not continue it). On kc41 up to IC 4 and kc42 up to IC 3 the ring
// buffer reports full while the data link is still ending the burst: the stream is ended
// only once SD40_STATUS3 shows the link idle, or the reset throws the link out of step. In
// special sequence mode a stream that stopped inside an N_FCU group never reports a full
// ring buffer: the transaction layer going idle in SD40_STATUS0 ends the wait instead.
#include "e2e_sd_fixture.h"
#include "tavrel/core/cards/sd40.h"

namespace {

using hwsim::kc::Access;
using hwsim::kc::ChipId;

constexpr USHORT REG_STATUS3 = 0xEC30;
constexpr UCHAR DLSM_MASK = 0xF8, DLSM_IDLE = 0x28;

struct end_case {
    const char* name;
    ChipId chip;
    uint8_t ic_version;
    bool special;     // special sequence mode
    USHORT count;     // blocks of each request
    bool link_wait;   // the end waits for the data link (early revisions)
};

void PrintTo(const end_case& c, std::ostream* os) { *os << c.name; }

const end_case cases[] = {
    {"Kc41Ic4WaitsForTheLink", ChipId::kc41, 4, false, 128, true},
    {"Kc41Ic5", ChipId::kc41, 5, false, 128, false},
    {"Kc42Ic3WaitsForTheLink", ChipId::kc42, 3, false, 128, true},
    {"Kc42Ic4", ChipId::kc42, 4, false, 128, false},
    {"Kc42Ic4SpecialInsideAnNfcuGroup", ChipId::kc42, 4, true, 96, false},
    {"Kc42Ic3SpecialInsideAnNfcuGroup", ChipId::kc42, 3, true, 96, false},
};

class E2eUhs2StreamEnd : public e2e_sd::SdReaderTest, public ::testing::WithParamInterface<end_case> {
protected:
    // SD40_STATUS3 as the driver read it since `from`, in order.
    std::vector<uint8_t> status3_reads_since(size_t from)
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        const auto j = chip().journal().entries();
        std::vector<uint8_t> out;
        for (size_t i = from; i < j.size(); i++)
            if ((j[i].access == Access::port_read || j[i].access == Access::batch_read) && j[i].addr == REG_STATUS3)
                out.push_back(uint8_t(j[i].value));
        return out;
    }
    uint8_t status3()
    {
        std::lock_guard<std::recursive_mutex> guard(function().lock());
        return chip().regs().peek(REG_STATUS3);
    }
};

// Two streams in a row at places far apart: the second request ends the first stream
// (the driver's wait, then the reset and CMD12) and opens its own; no request needs a
// retry, the link stays up without a restart and the data land byte for byte.
TEST_P(E2eUhs2StreamEnd, EndsAnOpenPreReadWithoutLosingTheLink)
{
    const end_case& c = GetParam();
    reader_test::ReaderSetup setup;
    setup.chip = c.chip;
    setup.card = "uhs2-b";
    setup.firmware = [this, v = c.ic_version](hwsim::Machine&) { function().chip().set_ic_version(v); };
    if (c.special)
        setup.parameters = "\"SD40SpecialSeqEnable\"=dword:1\n";
    run_sd(setup, [&] {
        ASSERT_EQ(core()->ic_version, c.ic_version);
        const ULONG first = 100000, second = 300000;
        const std::vector<UCHAR> a = pattern(c.count * reader_test::BLOCK, 7);
        const std::vector<UCHAR> b = pattern(c.count * reader_test::BLOCK, 8);
        fill_card(first, a);
        fill_card(second, b);
        std::vector<UCHAR> got;
        ASSERT_EQ(read(first, c.count, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(got, a);
        ASSERT_EQ(sd()->seq_state, ULONG(SD_SEQ_PRE_READ)) << "the first read opens a stream";
        const size_t from = mark();
        ASSERT_EQ(read(second, c.count, &got).srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(got, b);
        EXPECT_EQ(sd()->seq_state, ULONG(SD_SEQ_PRE_READ)) << "the second read opens its own stream";
        EXPECT_EQ(sd_record()->rw_attempt, 0u) << "the read needed a retry";
        tav_delay_ms(10); // the second stream's own burst ends
        EXPECT_EQ(status3() & DLSM_MASK, DLSM_IDLE) << "the link was restarted";
        const std::vector<uint8_t> s3 = status3_reads_since(from);
        if (c.link_wait) {
            ASSERT_GE(s3.size(), 2u) << "the end polls the data link until it is idle";
            EXPECT_NE(s3.front() & DLSM_MASK, DLSM_IDLE);
            EXPECT_EQ(s3.back() & DLSM_MASK, DLSM_IDLE);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eUhs2StreamEnd, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<end_case>& info) { return std::string(info.param.name); });

} // namespace
