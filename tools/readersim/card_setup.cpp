/*
 * Turns the parsed options into the cards a reader session starts with: profile, capacity and
 * backing image. make_card_setup is the way in and hands over to make_ms_setup when --card itself
 * names a Memory Stick. In both, the profile is chosen first, then the image is opened, because
 * its length is the default size, and last the capacity is set on the profile. Failures return
 * false with the reason in `error`; a size that had to be rounded down is accepted and told in
 * `notice`.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hwsim/cards/ms_profile.h>

#include "commands.h"
#include "disk_io.h"
#include "nand_cards.h"
#include "reader_setup.h"

namespace readersim {

namespace {

std::string names_text(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& n : names)
        text += (text.empty() ? "" : ", ") + n;
    return text;
}

std::string ms_kinds() { return names_text(hwsim::cards::builtin_ms_profile_names()); }

std::string card_kinds()
{
    return names_text(hwsim::cards::builtin_profile_names()) + ", " + ms_kinds() + ", " + names_text(nand_card_kinds());
}

// Images and profiles are regular files: a device or a FIFO would take writes that vanish,
// give bytes without end or hold the tool before it starts.
constexpr const char* NOT_REGULAR = "not a regular file (a device or FIFO cannot hold it)";

// Directories are left out on purpose: they go on to the ordinary open or read error, which
// describes them better than the device or FIFO message.
bool special_file(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

// The whole text of a regular file; false with the reason otherwise. A FIFO is opened
// without waiting for a writer, and refused.
bool file_text(const std::string& path, std::string* text, std::string* why)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st{};
    // The first failure wins. A directory opens without error for reading, so it is turned into
    // EISDIR here, before the read loop.
    int error = fd < 0 ? errno : ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (error == 0 && special_file(st)) {
        ::close(fd);
        *why = NOT_REGULAR;
        return false;
    }
    char buffer[4096];
    for (ssize_t n = 1; error == 0 && n > 0;) {
        n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n > 0)
            text->append(buffer, size_t(n));
    }
    // A directory or a failed fstat also gets here with an open descriptor, so the close depends
    // on `fd` and not on `error`.
    if (fd >= 0)
        ::close(fd);
    *why = error != 0 ? std::strerror(error) : "";
    return error == 0;
}

bool card_profile(const Options& o, hwsim::cards::CardProfile* p, std::string* error)
{
    // A profile file takes precedence: when one is given, the kind in --card is not looked at.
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
    // A write shows in two ways: the table marks the command as writing, or the command sends data
    // out, as `scsi ... out FILE` does although its table row says false. Names must already be
    // known, since the lookup's result is used without a null check.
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
    // This comes before the open, so that a device or FIFO is refused without being opened as an
    // image.
    if (special_image(o.image, error))
        return false;
    auto image = hwsim::cards::ImageMedia::open(o.image, &why, writable);
    if (image == nullptr) {
        // The second, read-only open serves only to pick the message: if it succeeds, the image is
        // there but cannot be written. The media it returns is dropped at once.
        const bool readable = writable && hwsim::cards::ImageMedia::open(o.image, &read_why, false) != nullptr;
        *error = readable ? "a command writes to the card, and the image " + o.image + " can only be read (" + why + ")"
                          : "cannot open the image " + why;
        return false;
    }
    struct stat st{};
    *bytes = ::stat(o.image.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    // The plain pointer is taken before ownership moves to `media`. It stays valid when
    // make_ms_setup moves the owner on to `ms_media`, because the object itself does not move.
    out->image = image.get();
    out->image_path = o.image;
    out->media = std::move(image);
    return true;
}

} // namespace

bool special_image(const std::string& path, std::string* error)
{
    struct stat st{};
    // A path that cannot be examined counts as not special, so the open that follows reports the
    // real reason.
    if (::stat(path.c_str(), &st) != 0 || !special_file(st))
        return false;
    *error = "the image " + path + " is " + NOT_REGULAR;
    return true;
}

// A Memory Stick of `bytes`: its block count at its block size, rounded down; a PRO card
// counts its blocks in 16 bits.
bool set_ms_capacity(hwsim::cards::MsProfile* p, uint64_t bytes, std::string* why)
{
    // Both divisions round down. With 64-sector blocks, 1,000,000 bytes are 1953 sectors and then
    // 30 blocks, so the card holds 983,040 bytes.
    const uint64_t blocks = bytes / SECTOR / p->block_size;
    const uint64_t limit = p->kind == hwsim::cards::MsKind::Xc ? 0xFFFFFFFFull : 0xFFFFull;
    // Zero blocks means that the size is below one block. Above the limit the count would not fit
    // the card's field, so both are refused before the profile is changed.
    if (blocks == 0 || blocks > limit) {
        *why = "a " + p->name + " card holds " + std::to_string(p->block_size * SECTOR) + " to " +
               std::to_string(limit * p->block_size * SECTOR) + " bytes";
        return false;
    }
    p->total_blocks = uint32_t(blocks);
    return true;
}

// --card names a Memory Stick: it alone, in its slot, takes the size and the image.
bool make_ms_setup(const Options& o, ReaderSetup* out, std::string* error, std::string* notice)
{
    if (!o.card_profile.empty() || !o.ms.empty()) {
        *error = "--card " + o.card + " seats a Memory Stick alone; --card-profile and --ms go with an SD card";
        return false;
    }
    out->sd_seated = false;
    uint64_t size = o.size;
    if (!o.image.empty()) {
        uint64_t image_bytes = 0;
        if (!open_image(o, out, &image_bytes, error))
            return false;
        out->ms_media = std::move(out->media);
        // An explicit --size wins over the image's length. If both are 0, the built-in capacity
        // stays.
        if (size == 0)
            size = image_bytes;
    }
    if (size != 0) {
        std::string why;
        // `out->ms` must be set by now; make_card_setup fills it before it calls here.
        if (!set_ms_capacity(&*out->ms, size, &why)) {
            *error = "size " + std::to_string(size) + ": " + why;
            return false;
        }
        if (out->ms->capacity_sectors() * SECTOR != size)
            *notice = "the card holds " + std::to_string(out->ms->capacity_sectors() * SECTOR) +
                      " bytes, a whole number of its " + std::to_string(out->ms->block_size * SECTOR) +
                      "-byte blocks, so the size was rounded down";
    }
    return true;
}

bool make_card_setup(const Options& o, ReaderSetup* out, std::string* error, std::string* notice)
{
    out->lun = unsigned(o.lun);
    hwsim::cards::MsProfile ms;
    // Only without --card-profile can --card select a Memory Stick.
    if (o.card_profile.empty() && hwsim::cards::builtin_ms_profile(o.card, &ms)) {
        out->ms = ms;
        return make_ms_setup(o, out, error, notice);
    }
    // Here the stick is a second card beside the SD card, with its built-in capacity; --size and
    // --image apply to the SD card.
    if (!o.ms.empty()) {
        if (!hwsim::cards::builtin_ms_profile(o.ms, &ms)) {
            *error = "unknown Memory Stick kind \"" + o.ms + "\" (" + ms_kinds() + ")";
            return false;
        }
        out->ms = ms;
    }
    if (!card_profile(o, &out->profile, error))
        return false;
    uint64_t size = o.size;
    // 0 means that --size was not given and passes this test.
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
        // Success does not mean an exact fit, so the resulting capacity is compared with the
        // request and any difference is told to the user.
        if (out->profile.capacity() != size)
            *notice = "the card holds " + std::to_string(out->profile.capacity()) + " bytes: its registers cannot express " +
                      std::to_string(size) + ", so the size was rounded down";
    }
    return true;
}

} // namespace readersim
