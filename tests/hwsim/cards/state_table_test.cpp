// The SD card's legal-state rules, command by command and state by state: a
// command the standard allows in a state gets its response there; in every
// other state the card stays silent and reports ILLEGAL_COMMAND next. The
// expected states are written from the standard's state transition table,
// not read from the model's command table.
#include "card_host.h"

namespace cardtest {
namespace {

using S = CardState;

// The states the test can put an SD card in (Inactive never answers anything).
const CardState kStates[] = {S::Idle, S::Ready, S::Ident, S::Stby, S::Tran, S::Data, S::Rcv, S::Prg, S::Dis};

const char* name(CardState s)
{
    static const char* const names[] = {"idle", "ready", "ident", "stby", "tran", "data", "rcv", "prg", "dis"};
    return names[unsigned(s)];
}

// A card with long programming, so that a written block keeps it in the
// programming state while the command is sent, and with CMD20 in its SCR.
CardProfile slow_programming()
{
    CardProfile p = profile("sdhc");
    p.write.page_program = 1'000'000'000;
    p.scr[3] |= 0x01; // CMD_SUPPORT: speed class control
    return p;
}

// Drives a fresh card into `target` along the standard's transitions.
void enter(Host& h, CardState target)
{
    h.cmd(0, 0);
    if (target == S::Idle)
        return;
    h.sd_ready(false);
    if (target == S::Ready)
        return;
    ASSERT_EQ(h.cmd(2, 0).status, CommandStatus::Ok);
    if (target == S::Ident)
        return;
    ASSERT_EQ(h.cmd(3, 0).status, CommandStatus::Ok);
    if (target == S::Stby)
        return;
    h.r1(7, uint32_t(h.card->rca()) << 16);
    switch (target) {
    case S::Tran:
        return;
    case S::Data:
        h.r1(18, 0); // an open multi-block read stays in the data state
        return;
    case S::Rcv:
        h.r1(25, 0); // an open multi-block write waits for its blocks
        return;
    case S::Prg:
    case S::Dis:
        h.r1(24, 0);
        ASSERT_EQ(h.write(std::vector<uint8_t>(512, 0xA5)).status, DataStatus::Ok);
        if (target == S::Dis)
            h.cmd(7, 0); // deselected while programming
        return;
    default:
        FAIL() << "no way into state " << unsigned(target);
    }
}

struct Rule {
    uint8_t index;
    bool app;
    uint32_t arg; // 0xFFFFFFFF: the card's own RCA in bits 31:16
    std::initializer_list<CardState> legal;
};

constexpr uint32_t RCA = 0xFFFFFFFF;

// Class by class, as the standard's state transition table gives them.
const Rule kRules[] = {
    // class 0: basic
    {2, false, 0, {S::Ready}},
    {3, false, 0, {S::Ident, S::Stby}},
    {7, false, RCA, {S::Stby, S::Dis}},
    {8, false, 0x1AA, {S::Idle}},
    {9, false, RCA, {S::Stby}},
    {10, false, RCA, {S::Stby}},
    {12, false, 0, {S::Data, S::Rcv}},
    {13, false, RCA, {S::Stby, S::Tran, S::Data, S::Rcv, S::Prg, S::Dis}},
    // class 2: block read
    {16, false, 512, {S::Tran}},
    {17, false, 0, {S::Tran}},
    {18, false, 0, {S::Tran}},
    {20, false, 0x00000000, {S::Tran}}, // speed class control: start recording
    // class 4: block write
    {24, false, 0, {S::Tran}},
    {25, false, 0, {S::Tran}},
    {27, false, 0, {S::Tran}},
    // class 5: erase
    {32, false, 0, {S::Tran}},
    {33, false, 0, {S::Tran}},
    // class 7: lock card
    {42, false, 0, {S::Tran}},
    // class 8: application specific
    {55, false, RCA, {S::Idle, S::Stby, S::Tran, S::Data, S::Rcv, S::Prg, S::Dis}},
    {6, true, 2, {S::Tran}},
    {13, true, 0, {S::Tran}},
    {41, true, 0x40FF8000, {S::Idle}},
    {42, true, 0, {S::Tran}},
    {51, true, 0, {S::Tran}},
    // class 10: switch
    {6, false, 0x00FFFFF1, {S::Tran}},
};

bool legal_in(const Rule& rule, CardState s)
{
    for (CardState l : rule.legal)
        if (l == s)
            return true;
    return false;
}

TEST(StateTable, EveryCommandIsAnsweredOnlyInItsStates)
{
    for (const Rule& rule : kRules) {
        for (CardState s : kStates) {
            Host h(slow_programming());
            enter(h, s);
            ASSERT_EQ(h.card->state(), s) << "could not reach " << name(s);
            const std::string what = std::string(rule.app ? "ACMD" : "CMD") + std::to_string(rule.index) + " in " + name(s);
            const uint32_t arg = rule.arg == RCA ? uint32_t(h.card->rca()) << 16 : rule.arg;
            CommandResult r;
            if (rule.app) {
                // CMD55 has its own states; where it is illegal the application
                // command cannot be reached and counts as illegal too.
                if (h.cmd(55, uint32_t(h.card->rca()) << 16).status != CommandStatus::Ok) {
                    EXPECT_FALSE(legal_in(rule, s)) << what << ": CMD55 refused";
                    continue;
                }
            }
            r = h.cmd(rule.index, arg);
            if (legal_in(rule, s)) {
                EXPECT_EQ(r.status, CommandStatus::Ok) << what << " must be answered";
                continue;
            }
            EXPECT_EQ(r.status, CommandStatus::Timeout) << what << " must be refused";
            // Where CMD13 is legal the refusal is reported in its status.
            if (h.card->state() != S::Idle && h.card->state() != S::Ready && h.card->state() != S::Ident) {
                const CommandResult st = h.cmd(13, uint32_t(h.card->rca()) << 16);
                ASSERT_EQ(st.status, CommandStatus::Ok) << what;
                EXPECT_TRUE(st.word() & status::kIllegalCommand) << what << ": ILLEGAL_COMMAND not reported";
            }
        }
    }
}

} // namespace
} // namespace cardtest
