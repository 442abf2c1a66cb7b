#include "reader_setup.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace readersim {

namespace {

const struct {
    const char* name;
    hwsim::kc::ChipId id;
} chips[] = {{"kc31", hwsim::kc::ChipId::kc31},
               {"kc31a", hwsim::kc::ChipId::kc31a},
               {"kc32", hwsim::kc::ChipId::kc32},
               {"kc53", hwsim::kc::ChipId::kc53}};

bool chip_of(const std::string& name, hwsim::kc::ChipId* chip)
{
    for (const auto& c : chips)
        if (name == c.name) {
            *chip = c.id;
            return true;
        }
    return false;
}

std::string card_kinds()
{
    std::string text;
    for (const std::string& n : hwsim::cards::builtin_profile_names())
        text += (text.empty() ? "" : ", ") + n;
    return text;
}

bool card_profile(const Options& o, hwsim::cards::CardProfile* p, std::string* error)
{
    if (o.card_profile.empty()) {
        if (hwsim::cards::builtin_profile(o.card, p))
            return true;
        *error = "unknown card kind \"" + o.card + "\" (" + card_kinds() + ")";
        return false;
    }
    std::ifstream file(o.card_profile);
    if (!file) {
        *error = "cannot read the card profile " + o.card_profile;
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    std::string why;
    if (!hwsim::cards::parse_profile(text.str(), p, &why)) {
        *error = "card profile " + o.card_profile + ": " + why;
        return false;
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

bool make_reader_setup(const Options& o, ReaderSetup* out, std::string* error)
{
    if (!chip_of(o.chip, &out->chip)) {
        *error = "unknown chip \"" + o.chip + "\" (kc31, kc31a, kc32 or kc53)";
        return false;
    }
    out->chip_name = o.chip;
    if (!card_profile(o, &out->profile, error))
        return false;
    uint64_t size = o.size;
    if (!o.image.empty()) {
        std::string why;
        out->media = hwsim::cards::ImageMedia::open(o.image, &why);
        if (out->media == nullptr) {
            *error = "cannot open the image " + o.image + ": " + why;
            return false;
        }
        struct stat st{};
        // Without --size the card is as large as a non-empty image.
        if (size == 0 && ::stat(o.image.c_str(), &st) == 0 && st.st_size > 0)
            size = uint64_t(st.st_size);
    }
    if (size != 0) {
        std::string why;
        if (!hwsim::cards::set_capacity(&out->profile, size, &why)) {
            *error = "size " + std::to_string(size) + ": " + why;
            return false;
        }
    }
    return true;
}

} // namespace readersim
