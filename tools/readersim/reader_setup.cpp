#include "reader_setup.h"

#include "nand_cards.h"
#include "params.h"

namespace readersim {

namespace {

const struct {
    const char* name;
    hwsim::kc::ChipId id;
    uint16_t device_id;
} chips[] = {{"kc31", hwsim::kc::ChipId::kc31, ids::KC31_DEVICE_ID},
             {"kc31a", hwsim::kc::ChipId::kc31a, ids::KC31A_DEVICE_ID},
             {"kc32", hwsim::kc::ChipId::kc32, ids::KC32_DEVICE_ID},
             {"kc53", hwsim::kc::ChipId::kc53, ids::KC53_DEVICE_ID},
             {"kc41", hwsim::kc::ChipId::kc41, ids::KC41_DEVICE_ID},
             {"kc41a", hwsim::kc::ChipId::kc41a, ids::KC41A_DEVICE_ID},
             {"kc42", hwsim::kc::ChipId::kc42, ids::KC42_DEVICE_ID},
             {"kc42a", hwsim::kc::ChipId::kc42a, ids::KC42A_DEVICE_ID},
             {"kc51", hwsim::kc::ChipId::kc51, ids::KC51_DEVICE_ID},
             {"kc61b", hwsim::kc::ChipId::kc61b, ids::KC61B_DEVICE_ID}};

bool chip_of(const std::string& name, ReaderSetup* out)
{
    for (const auto& c : chips)
        if (name == c.name) {
            out->chip = c.id;
            out->chip_name = c.name;
            out->device_id = c.device_id;
            return true;
        }
    return false;
}

bool take_params(const Options& o, ReaderSetup* out, std::string* error)
{
    for (Param p : o.params) {
        if (!parameter_name(out->device_id, p.name, &p.name)) {
            *error = "--param: the driver reads no value \"" + p.name + "\" for " + o.chip;
            return false;
        }
        out->params.push_back(p);
    }
    return true;
}

} // namespace

std::vector<std::string> chip_names()
{
    std::vector<std::string> names;
    for (const auto& c : chips)
        names.push_back(c.name);
    return names;
}

std::string chip_list()
{
    std::string text;
    const size_t count = sizeof chips / sizeof chips[0];
    for (size_t i = 0; i < count; ++i)
        text += std::string(i == 0 ? "" : i + 1 == count ? " or " : ", ") + chips[i].name;
    return text;
}

bool make_reader_setup(const Options& o, ReaderSetup* out, std::string* error, std::string* notice)
{
    if (o.chip.rfind("pq", 0) == 0) {
        *error = "chip \"" + o.chip +
                 "\" is a pq reader, which Orlune drives; this readersim runs Tavrel (" + chip_list() + ")";
        return false;
    }
    if (!chip_of(o.chip, out)) {
        *error = "unknown chip \"" + o.chip + "\" (" + chip_list() + ")";
        return false;
    }
    if (!take_params(o, out, error))
        return false;
    if (is_nand_card(o.card)) // the SD card model stays out of its slot
        return hwsim::cards::builtin_profile("sdhc", &out->profile) && make_nand_card_setup(o, out, error);
    return make_card_setup(o, out, error, notice);
}

} // namespace readersim
