#include "bench.h"

#include "bench_random.h"
#include "bench_table.h"

#include <hwsim/cards/ms_profile.h>
#include "card_info.h"
#include "nand_cards.h"
#include "reader_setup.h"
#include "session.h"
#include "tavrel/core/cm.h"
#include "tavrel/core/cr.h"
#include "tavrel/frame/device_ext.h"
#include "tavrel/frame/kernel_helpers.h"

namespace readersim {

namespace {

struct bench_mode {
    const char* card;
    uint8_t device_type; // eMMC DEVICE_TYPE to offer instead of the card's; 0 keeps it
    ULONG speed_prior;   // SdSpeedPrior; 0 keeps the chip's
    bool mmc;            // an MMC card: the reader is told to take MMC cards (SupportMMC = 1)
    ULONG capability;    // the reader's mode bit the row measures; 0: every reader has it
    ULONG sd40_ctl_off = 0; // sd40_ctl bits taken away (0x1000: no two-lane half duplex)
};

constexpr ULONG CAP_DDR200 = 0x1000;
constexpr ULONG CAP_UHS2 = 0x8000;
constexpr ULONG SD40_CTL_2L_HD = 0x1000;

const bench_mode modes[] = {
    {"sdsc-v1", 0, 0, false, 0},          {"sdhc", 0, 0, false, 0},  {"uhs-sdr50", 0, 0, false, 0},
    {"uhs-sdr104", 0, 0, false, 0},       {"uhs-ddr50", 0, 0x01020304, false, 0},
    {"uhs-ddr200", 0, 0, false, CAP_DDR200}, {"mmc3", 0, 0, true, 0}, {"emmc4", 0x03, 0, true, 0},
    {"emmc4", 0, 0, true, 0},
    {"uhs2-a", 0, 0, false, CAP_UHS2, SD40_CTL_2L_HD}, {"uhs2-b", 0, 0, false, CAP_UHS2, SD40_CTL_2L_HD},
    {"uhs2-b", 0, 0, false, CAP_UHS2},
};

} // namespace

bool bench_chip(const std::string& chip, std::ostream& out, std::string* error)
{
    std::vector<bench_row_spec> rows;
    for (const bench_mode& m : modes) {
        bench_row_spec row{m.card, nullptr, nullptr};
        row.prepare = [m](ReaderSetup* setup) {
            // A desktop board: the settings alone decide what the reader offers (a laptop
            // kc53's straps leave MMC out whatever SupportMMC says).
            setup->laptop = false;
            if (m.device_type != 0)
                setup->profile.ext_csd[hwsim::cards::ext_csd::kDeviceType] = m.device_type;
            // kc53's own settings leave MMC out (its straps may add it); the MMC rows
            // measure the reader with MMC allowed, on every chip alike.
            if (m.mmc)
                setup->params.push_back({"SupportMMC", 1});
            if (m.speed_prior != 0 || m.sd40_ctl_off != 0)
                setup->configure = [m](cr* c) {
                    if (m.speed_prior != 0)
                        c->option.SdSpeedPrior = m.speed_prior;
                    c->option.sd40_ctl &= ~m.sd40_ctl_off;
                };
        };
        if (m.capability != 0)
            row.offered = [m](Session& s) {
                if (!(s.core()->cm->group.capability & m.capability))
                    return false;
                // A reader with the UHS-II bit but no UHS-II host (kc51) takes the card on
                // the legacy bus, which the other rows measure.
                hwsim::cards::Uhs2LaneSetup lanes;
                return m.capability != CAP_UHS2 || uhs2_lanes(s, &lanes);
            };
        rows.push_back(row);
    }
    // The Memory Stick family, alone in its slot, on the chips that have one.
    if (chip_has_ms_slot(chip))
        for (const std::string& ms : hwsim::cards::builtin_ms_profile_names())
            rows.push_back({ms.c_str(), nullptr, nullptr}); // the names live as long as the program
    // The raw NAND cards: the legacy Memory Stick on the chips with its slot, xD on the
    // test chip (kc41 with its xD slot on).
    for (const char* kind : {"ms-legacy", "xd"})
        if (nand_card_fits(kind, chip))
            rows.push_back({kind, nullptr, nullptr});
    return bench_table(chip, rows, out, error) && bench_random_iops(chip, out, error);
}

bool queueing_settings(ReaderSetup* setup)
{
    setup->params.push_back({"SdCmdQueueRandEnable", 1});
    setup->params.push_back({"SdCmdQueueSeqEnable", 1});
    setup->params.push_back({"SdCmdQueueCacheEnable", 1});
    return true;
}

bool reader_queues(Session& s)
{
    // The card-status update that hands the queue to the I/O engine follows the card.
    for (int i = 0; i < 100 && s.reader()->card_cq_info.sdCqSupport == 0; i++)
        tav_delay_ms(20);
    return s.reader()->card_cq_info.sdCqSupport != 0;
}

const char* bench_note()
{
    return " Every row runs on a desktop board (--machine desktop). MMC rows run with SupportMMC = 1\n"
           "(kc53 takes MMC cards only when told to). UHS-II rows (readers with a UHS-II host): bus is the link's payload\n"
           "limit, the lane rate less the packet framing, data gap and one flow-control exchange per N_FCU\n"
           "blocks, on one lane in full duplex (FD) and two in two-lane half duplex (2L-HD). Memory Stick\n"
           "rows (ms-*): the bus moves a 512-byte page at the width and clock the driver chose (after \"of\":\n"
           "the card's highest clock); card: its own page read or program time. Raw NAND rows (ms-legacy,\n"
           "xd; xd only on the test chip kc41 with its xD slot on) are timed once one sector of every block\n"
           "their run covers was read: the driver builds a segment's tables at the segment's first access, a\n"
           "one-time mount cost, not throughput. The legacy Memory Stick's writes hold the driver's 30 us\n"
           "wait before each page's transfer (0.96 ms per 32-page block), which the card does not ask for.\n"
           "Their bus: the card's bus; card: the work the card's format requires, page reads with their\n"
           "transfers, whole blocks replaced (an xD card's old block marked superseded, then erased; the\n"
           "first touch gave each of its logical blocks a block; a legacy Memory Stick's flagged, then erased).\n"
           "IOPS = requests per virtual second over the steady middle of the run (its first and last 32\n"
           "completions, the start-up and the drain, left out). plain: without command queueing; queued: with\n"
           "it (and the card's cache). bus IOPS: what the bus must carry per queued task, back to back at the\n"
           "clock the driver chose: its CMD44, CMD45 and CMD46/47, its blocks, and one CMD13 task-status\n"
           "check per queue of tasks. card IOPS: what the card allows with its queue full: reads fetched one\n"
           "at a time in its read latency, writes as its full cache writes random pages back (and each task\n"
           "held for its latency and its own bus time). of lower: queued against the lower of the two.\n"
           "Beyond the bus each queued task costs the chip the start of its ADMA3 chain (2 us; kc32, kc53,\n"
           "kc51) or of the register batches of its CMD44, CMD45 and CMD46/47 (1 us each; the other chips).";
}

} // namespace readersim
