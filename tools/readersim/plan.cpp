/*
 * Walks the commands in order and stops at the first that cannot run, leaving its reason in
 * *error. Each command goes to the checks its name and data direction call for: sector range,
 * input file or output file. The file checks only query the file system, so nothing is created or
 * changed here.
 */
#include "plan.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "disk_io.h"
#include "syntax.h"

namespace readersim {

namespace {

std::string sectors_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " sector" : " sectors"); }

bool within(const Command& c, uint64_t lba, uint64_t blocks, uint64_t card, std::string* error)
{
    // Testing lba first keeps card - lba from wrapping, and subtracting avoids an overflow in lba
    // + blocks. On a card of 100 sectors, 3 blocks at LBA 98 are refused because only 2 remain.
    if (lba >= card || blocks > card - lba) {
        *error = c.name + ": " + sectors_text(blocks) + " at LBA " + std::to_string(lba) + " reach beyond the card's " +
                 sectors_text(card);
        return false;
    }
    return true;
}

// A file a command reads: a regular file that opens for reading; *bytes its length.
bool input_file(const Command& c, uint64_t* bytes, std::string* error)
{
    struct stat st{};
    // The first failing test decides the reason, and errno is taken at once, before later calls
    // can change it. A readable pipe or device leaves 0 here and is caught by the S_ISREG test
    // below.
    const int why = ::stat(c.file.c_str(), &st) != 0       ? errno
                    : S_ISDIR(st.st_mode)                  ? EISDIR
                    : ::access(c.file.c_str(), R_OK) != 0  ? errno
                                                           : 0;
    if (why != 0 || !S_ISREG(st.st_mode)) {
        *error = c.name + ": cannot read " + c.file + ": " + (why != 0 ? std::strerror(why) : "not a regular file");
        return false;
    }
    *bytes = uint64_t(st.st_size);
    return true;
}

// A file a command writes: not a directory, not the image, in a folder that exists.
bool output_file(const Command& c, const std::string& image, std::string* error)
{
    struct stat st{}, img{};
    if (::stat(c.file.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = c.name + ": " + c.file + " is a directory";
            return false;
        }
        // Device and inode are compared rather than paths, so a symbolic link, a hard link or
        // another spelling of the image's path is recognised too.
        if (!image.empty() && ::stat(image.c_str(), &img) == 0 && st.st_dev == img.st_dev && st.st_ino == img.st_ino) {
            *error = c.name + ": " + c.file + " is the card's image itself";
            return false;
        }
        return true;
    }
    const std::filesystem::path folder = std::filesystem::path(c.file).parent_path();
    std::error_code ec;
    // An empty folder means a bare file name, which lands in the current directory and needs no
    // test.
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
        *error = c.name + ": cannot write " + c.file + ": no folder " + folder.string();
        return false;
    }
    return true;
}

bool check(const Command& c, uint64_t card, const std::string& image, std::string* error)
{
    uint64_t bytes = 0;
    if (c.name == "read")
        return within(c, c.lba, c.count, card, error) && output_file(c, image, error);
    if (c.name == "write") {
        if (!input_file(c, &bytes, error))
            return false;
        // Zero needs its own test, since 0 % SECTOR is 0 and an empty file would otherwise pass as
        // whole sectors.
        if (bytes == 0 || bytes % SECTOR != 0) {
            *error = "write: " + c.file + " holds " + std::to_string(bytes) +
                     " bytes, not a whole number of 512-byte sectors";
            return false;
        }
        // The count comes from the file's length: 1536 bytes are 3 sectors of 512.
        return within(c, c.lba, bytes / SECTOR, card, error);
    }
    if (c.name == "scsi" && c.data == Command::Data::in)
        return output_file(c, image, error);
    if (c.name == "scsi" && c.data == Command::Data::out) {
        if (!input_file(c, &bytes, error))
            return false;
        if (bytes == 0 || bytes > syntax::SCSI_DATA_MAX) {
            *error = "scsi: " + c.file + " holds " + std::to_string(bytes) + " bytes (1 to " +
                     std::to_string(syntax::SCSI_DATA_MAX) + " go out)";
            return false;
        }
    }
    // Other commands, and a scsi command that moves no data, have nothing to check against the
    // card or the files.
    return true;
}

} // namespace

bool check_plan(const Options& o, uint64_t card_sectors, const std::string& image, std::string* error)
{
    for (const Command& c : o.commands)
        if (!check(c, card_sectors, image, error))
            return false;
    return true;
}

} // namespace readersim
