#include "bench.h"

#include "bench_table.h"
#include "nand_cards.h"
#include "reader_setup.h"
#include "session.h"
#include "tavrel/core/cm.h"
#include "tavrel/core/cr.h"

namespace readersim {

namespace {

struct bench_mode {
    const char* card;
    uint8_t device_type; // eMMC DEVICE_TYPE to offer instead of the card's; 0 keeps it
    ULONG speed_prior;   // SdSpeedPrior; 0 keeps the chip's
    bool mmc;            // an MMC card: the reader is told to take MMC cards (SupportMMC = 1)
    ULONG capability;    // the reader's mode bit the row measures; 0: every reader has it
};

constexpr ULONG CAP_DDR200 = 0x1000;

const bench_mode modes[] = {
    {"sdsc-v1", 0, 0, false, 0},          {"sdhc", 0, 0, false, 0},  {"uhs-sdr50", 0, 0, false, 0},
    {"uhs-sdr104", 0, 0, false, 0},       {"uhs-ddr50", 0, 0x01020304, false, 0},
    {"uhs-ddr200", 0, 0, false, CAP_DDR200}, {"mmc3", 0, 0, true, 0}, {"emmc4", 0x03, 0, true, 0},
    {"emmc4", 0, 0, true, 0},
};

} // namespace

bool bench_chip(const std::string& chip, std::ostream& out, std::string* error)
{
    std::vector<bench_row_spec> rows;
    for (const bench_mode& m : modes) {
        bench_row_spec row{m.card, nullptr, nullptr};
        row.prepare = [m](ReaderSetup* setup) {
            if (m.device_type != 0)
                setup->profile.ext_csd[hwsim::cards::ext_csd::kDeviceType] = m.device_type;
            // kc53's own settings leave MMC out (its straps may add it); the MMC rows
            // measure the reader with MMC allowed, on every chip alike.
            if (m.mmc)
                setup->params.push_back({"SupportMMC", 1});
            if (m.speed_prior != 0)
                setup->configure = [m](cr* c) { c->option.SdSpeedPrior = m.speed_prior; };
        };
        if (m.capability != 0)
            row.offered = [m](Session& s) { return (s.core()->cm->group.capability & m.capability) != 0; };
        rows.push_back(row);
    }
    // The raw NAND cards: the legacy Memory Stick on the chips with its slot, xD on the
    // test chip (kc41 with its xD slot on).
    for (const char* kind : {"ms-legacy", "xd"})
        if (nand_card_fits(kind, chip))
            rows.push_back({kind, nullptr, nullptr});
    return bench_table(chip, rows, out, error);
}

const char* bench_note()
{
    return " MMC rows run with SupportMMC = 1 (kc53 takes MMC\ncards only when told to). Raw NAND rows (ms-legacy, xd; xd only on the test chip kc41 with its\n"
           "xD slot on): bus: 512-byte pages back to back on the card's bus; card: its own page read or\n"
           "program time.";
}

} // namespace readersim
