#include "reader_setup.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands.h"
#include "disk_io.h"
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
             {"kc51", hwsim::kc::ChipId::kc51, ids::KC51_DEVICE_ID}};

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

std::string card_kinds()
{
    std::string text;
    for (const std::string& n : hwsim::cards::builtin_profile_names())
        text += (text.empty() ? "" : ", ") + n;
    return text;
}

// The whole text of a regular file; false with the reason otherwise.
bool file_text(const std::string& path, std::string* text, std::string* why)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    int error = fd < 0 ? errno : ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    char buffer[4096];
    for (ssize_t n = 1; error == 0 && n > 0;) {
        n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n > 0)
            text->append(buffer, size_t(n));
    }
    if (fd >= 0)
        ::close(fd);
    *why = error != 0 ? std::strerror(error) : "";
    return error == 0;
}

bool card_profile(const Options& o, hwsim::cards::CardProfile* p, std::string* error)
{
    if (o.card_profile.empty()) {
        if (hwsim::cards::builtin_profile(o.card, p))
            return true;
        *error = "unknown card kind \"" + o.card + "\" (" + card_kinds() + ")";
        return false;
    }
    std::string text, why;
    if (!file_text(o.card_profile, &text, &why)) {
        *error = "cannot read the card profile " + o.card_profile + ": " + why;
        return false;
    }
    if (!hwsim::cards::parse_profile(text, p, &why)) {
        *error = "card profile " + o.card_profile + ": " + why;
        return false;
    }
    return true;
}

bool commands_write(const Options& o)
{
    for (const Command& c : o.commands)
        if (find_command(c.name)->writes || c.data == Command::Data::out)
            return true;
    return false;
}

// The image, read-only unless a command writes; *bytes receives its length.
bool open_image(const Options& o, ReaderSetup* out, uint64_t* bytes, std::string* error)
{
    const bool writable = commands_write(o);
    std::string why, read_why;
    auto image = hwsim::cards::ImageMedia::open(o.image, &why, writable);
    if (image == nullptr) {
        const bool readable = writable && hwsim::cards::ImageMedia::open(o.image, &read_why, false) != nullptr;
        *error = readable ? "a command writes to the card, and the image " + o.image + " can only be read (" + why + ")"
                          : "cannot open the image " + why;
        return false;
    }
    struct stat st{};
    *bytes = ::stat(o.image.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    out->image = image.get();
    out->image_path = o.image;
    out->media = std::move(image);
    return true;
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
    if (!take_params(o, out, error) || !card_profile(o, &out->profile, error))
        return false;
    uint64_t size = o.size;
    if (size % SECTOR != 0) {
        *error = "size " + std::to_string(size) + " is not a whole number of 512-byte sectors";
        return false;
    }
    if (!o.image.empty()) {
        uint64_t image_bytes = 0;
        if (!open_image(o, out, &image_bytes, error))
            return false;
        // Without --size the card is as large as a non-empty image.
        if (size == 0 && image_bytes % SECTOR != 0) {
            *error = "the image " + o.image + " holds " + std::to_string(image_bytes) +
                     " bytes, not a whole number of 512-byte sectors (--size gives the card's size)";
            return false;
        }
        if (size == 0)
            size = image_bytes;
    }
    if (size != 0) {
        std::string why;
        if (!hwsim::cards::set_capacity(&out->profile, size, &why)) {
            *error = "size " + std::to_string(size) + ": " + why;
            return false;
        }
        if (out->profile.capacity() != size)
            *notice = "the card holds " + std::to_string(out->profile.capacity()) + " bytes: its registers cannot express " +
                      std::to_string(size) + ", so the size was rounded down";
    }
    return true;
}

} // namespace readersim
