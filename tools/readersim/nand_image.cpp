/*
 * Turns a path into the medium behind a raw NAND card. A file with contents must match a capacity
 * of the kind, and its length sets the card's capacity; a missing or empty one is filled as erased
 * at the capacity already in the setup. Only after that does the setup receive the medium, and a
 * failed creation is undone.
 */
#include "nand_image.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hwsim/cards/media.h>
#include <hwsim/cards/nand_layout.h>

#include "nand_cards.h"
#include "reader_setup.h"

namespace readersim {

namespace {

uint64_t image_bytes(uint64_t capacity) { return hwsim::cards::nand::media_bytes(capacity / 512); }

// The capacity whose image is `length` bytes long; 0 when none is.
uint64_t capacity_of(const std::string& kind, uint64_t length)
{
    // Compares against the known capacities instead of dividing the length, so an odd length
    // matches none.
    for (uint64_t c : nand_capacities(kind))
        if (image_bytes(c) == length)
            return c;
    return 0;
}

std::string kind_name(const std::string& kind) { return kind == "xd" ? "xD card" : "legacy Memory Stick"; }

} // namespace

bool open_nand_image(const Options& o, ReaderSetup* out, std::string* error)
{
    // Comes first, so a refused path is neither created nor opened.
    if (special_image(o.image, error))
        return false;
    struct stat st{};
    const bool exists = ::stat(o.image.c_str(), &st) == 0;
    const bool make = !exists || (S_ISREG(st.st_mode) && st.st_size == 0);
    if (!exists) {
        // O_EXCL makes this fail if the file has appeared since the stat, so someone else's file
        // is not taken for a new one.
        const int fd = ::open(o.image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            *error = "cannot make the image " + o.image + ": " + std::strerror(errno);
            return false;
        }
        ::close(fd);
    } else if (!make && S_ISREG(st.st_mode)) {
        const std::vector<uint64_t> sizes = nand_capacities(o.card);
        const uint64_t capacity = capacity_of(o.card, uint64_t(st.st_size));
        if (capacity == 0) {
            *error = "the image " + o.image + " holds " + std::to_string(st.st_size) + " bytes, the image of no " +
                     kind_name(o.card) + " (" + std::to_string(image_bytes(sizes.front())) + " to " +
                     std::to_string(image_bytes(sizes.back())) +
                     " bytes, doubling: 528 for each 512-byte page, its spare bytes included)";
            return false;
        }
        // A size of 0 means none was asked for, and the file's own capacity stands.
        if (o.size != 0 && o.size != capacity) {
            *error = "the image " + o.image + " holds a card of " + std::to_string(capacity) + " bytes, not the " +
                     std::to_string(o.size) + " of --size";
            return false;
        }
        out->nand_bytes = capacity;
    }
    std::string why;
    auto image = hwsim::cards::ImageMedia::open(o.image, &why, true);
    // Only a file created above is removed; one that existed is left alone.
    if (image == nullptr) {
        if (!exists)
            ::unlink(o.image.c_str());
        *error = "cannot open the image " + why + " for writing (the driver rewrites the card's blocks as it maps them)";
        return false;
    }
    // Flushing here brings a write error out while the file can still be undone.
    if (make && (!image->fill(0, image_bytes(out->nand_bytes), hwsim::cards::nand::kErased) || !image->flush())) {
        *error = "cannot make the image: " + image->failure();
        // The medium is released before its file is cut back or removed. An originally empty file
        // returns to zero length, so a later run makes it again instead of rejecting a partial
        // length.
        image.reset();
        if (exists ? ::truncate(o.image.c_str(), 0) != 0 : ::unlink(o.image.c_str()) != 0)
            *error += "; the partial file stays";
        return false;
    }
    out->nand_fresh = make;
    // The plain pointer is taken before the move below empties `image`; nand_media then owns the
    // object, so the pointer is good only as long as that does.
    out->image = image.get();
    out->image_path = o.image;
    out->nand_media = std::move(image);
    return true;
}

} // namespace readersim
