/*
 * Carries out the tool's commands on a running session. The table ties each command name to its
 * syntax, its handler and whether it writes to the card; find_command searches it. Handlers print
 * results to the context's `out` and return false through fail, which stores the reason. info,
 * read and write first pass card_ready, which waits for identification and checks the sector size,
 * while scsi waits too but goes on whatever the outcome. File errors are kept apart from disk
 * errors, so that the message names the side that failed.
 */
#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "card_info.h"
#include "disk_io.h"
#include "identity.h"
#include "power_commands.h"
#include "scsi_command.h"
#include "sense_text.h"
#include "session.h"
#include "syntax.h"

namespace readersim {

namespace {

// Returns false so that a handler can fail in one return statement. It replaces any reason stored
// before.
bool fail(CommandContext& c, const std::string& why)
{
    *c.error = why;
    return false;
}

// The card must be in the slot and ready; `cap` receives the disk's size.
bool card_ready(CommandContext& c, Capacity* cap)
{
    // An empty slot is told at once instead of waiting for a card that cannot become ready.
    if (!c.session.card_inserted())
        return fail(c, "the slot is empty (insert the card first)");
    std::string why;
    if (!c.session.wait_ready(&why))
        return fail(c, why);
    // The transfers count in units of SECTOR, so a disk with another block size is refused here.
    if (!read_capacity(c.session.disk(), cap) || cap->block_size != SECTOR)
        return fail(c, "READ CAPACITY failed");
    return true;
}

std::string sectors_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " sector" : " sectors"); }

std::string size_text(uint64_t bytes)
{
    char text[32];
    // The unit changes at exactly 1 GiB: 1,073,741,824 bytes print as "1.00 GiB", one sector less
    // as "1024.00 MiB".
    if (bytes >= (1ull << 30))
        std::snprintf(text, sizeof text, "%.2f GiB", double(bytes) / double(1ull << 30));
    else
        std::snprintf(text, sizeof text, "%.2f MiB", double(bytes) / double(1ull << 20));
    return text;
}

// Writes all of `data` to `fd`; false with errno set.
bool put_all(int fd, const UCHAR* data, size_t length)
{
    // write may take only part of the data, so the loop advances by what was accepted and goes on.
    // An interrupted call is repeated with nothing lost.
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so ENOSPC is put there to give the caller a reason to
            // print.
            errno = n < 0 ? errno : ENOSPC;
            return false;
        }
        data += n;
        length -= size_t(n);
    }
    return true;
}

// Why a transfer through the disk failed: the card image's own failure when it had one,
// else the disk's answer in words.
std::string disk_failure(CommandContext& c, const ntsim_test::SrbResult& r)
{
    // The image is asked first because its failure is the cause, and the disk's status only a
    // consequence of it.
    const std::string image = c.session.image_failure();
    if (!image.empty())
        return "the card image failed (" + image + ")";
    return failure_text(r.srb_status, r.sense);
}

// The card's legacy bus: where the driver stops the clock while idle, the clock the card
// runs at when it transfers, and that it is stopped now.
std::string sd_bus_text(Session& s)
{
    const hwsim::cards::BusConditions now = s.bus_conditions();
    // The present bus is reported as it is while the clock runs, and also when no transfer clock
    // is known to put in its place.
    if (now.clock_hz != 0 || s.transfer_bus().clock_hz == 0)
        return bus_description(now);
    return bus_description(s.transfer_bus()) + " when transferring (the clock is stopped while idle)";
}

bool info(CommandContext& c, const Command&)
{
    Capacity cap;
    Session& s = c.session;
    // info's own requests wake a reader in runtime D3: the state it found is the one to tell.
    const std::string found = device_power_text(s);
    // An SD Express card handed over to PCI Express leaves the disk without a medium; info
    // tells so instead of failing.
    const bool ready = card_ready(c, &cap);
    // Asked only after card_ready has failed: a card that is ready as a disk is not treated as
    // handed over.
    const bool on_pcie = !ready && s.card_on_pcie();
    if (!ready && !on_pcie)
        return false;
    // card_ready has stored a reason by now. It is cleared because the command goes on and may
    // succeed.
    if (on_pcie)
        c.error->clear();
    PDEVICE_OBJECT child = s.child();
    Inquiry inq;
    if (!inquiry(s.disk(), &inq))
        return fail(c, "INQUIRY failed");
    c.out << "reader     " << s.setup().chip_name << " at PCI 01:00.0\n"
          << "child      " << query_id(child, BusQueryDeviceID) << "\n"
          << "hardware   " << query_id(child, BusQueryHardwareIDs) << "\n"
          << "text       " << query_text(child, DeviceTextDescription) << "\n"
          << "inquiry    vendor \"" << inq.vendor << "\", product \"" << inq.product << "\", revision \""
          << inq.revision << "\"\n";
    if (on_pcie) {
        // The card is still in the slot: the disk's "no medium" is the card's leaving the
        // SD bus, not an empty slot.
        c.out << "medium     none on the SD bus (the card is in the slot, on PCI Express)\n"
              << "card       SD Express, went to PCI Express\n";
    } else {
        // Filled only when uhs2_lanes returns true, and read in that case alone. The bus line
        // tries the NAND text first, then the lanes, then the legacy bus.
        hwsim::cards::Uhs2LaneSetup lanes;
        c.out << "capacity   " << cap.blocks << " sectors of " << cap.block_size << " bytes ("
              << size_text(cap.blocks * cap.block_size) << ")\n"
              << "card       " << card_description(s) << "\n"
              << "bus        "
              << (s.nand() ? s.nand()->bus_text()
                  : uhs2_lanes(s, &lanes) ? lanes_description(lanes)
                                          : sd_bus_text(s))
              << "\n";
    }
    // Read again after the requests above. If it differs from `found`, the line shows both states.
    const std::string now = device_power_text(s);
    c.out << "power      " << found << (found == now ? "" : " when info began, woken to " + now + " by its requests")
          << "\n";
    if (!on_pcie)
        c.out << "drive      " << drive_description(child) << "\n";
    return true;
}

bool read(CommandContext& c, const Command& cmd)
{
    Capacity cap;
    if (!card_ready(c, &cap))
        return false;
    // The file is opened only once the card is ready, because O_TRUNC would otherwise empty an
    // existing file for a read that cannot start.
    const int fd = ::open(cmd.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail(c, "read: cannot write " + cmd.file + ": " + std::strerror(errno));
    ntsim_test::SrbResult failed;
    failed.srb_status = SRB_STATUS_SUCCESS;
    // The callback stores its errno here, since later calls may change the global one. A value
    // other than 0 marks the failure as the file's and not the disk's.
    int file_error = 0;
    const bool ok = read_stream(
        c.session.disk(), cmd.lba, cmd.count,
        [&](uint64_t, ULONG, std::vector<UCHAR>* piece) {
            const ntsim::HostWork host_work("writing the output file");
            if (!put_all(fd, piece->data(), piece->size())) {
                file_error = errno;
                return false;
            }
            // Counted piece by piece, so a read that fails halfway still counts what reached the
            // file.
            c.session.stats.read += piece->size();
            return true;
        },
        &failed);
    // close can report a write error that was held back. If a write has already failed, that
    // earlier errno is kept and the result of close does not matter.
    const bool closed = ::close(fd) == 0 || file_error != 0;
    if (file_error == 0 && !closed)
        file_error = errno;
    // Tested before `ok`, so that a full output disk is not reported as a failed card read.
    if (file_error != 0)
        return fail(c, "read: cannot write " + cmd.file + ": " + std::strerror(file_error));
    if (!ok)
        return fail(c, "read: the disk failed the read of " + sectors_text(cmd.count) + " at LBA " +
                           std::to_string(cmd.lba) + ": " + disk_failure(c, failed));
    c.out << "read " << sectors_text(cmd.count) << " from LBA " << cmd.lba << " into " << cmd.file << "\n";
    return true;
}

// The image's length now, when it is a regular file; 0 otherwise.
uint64_t image_length(const Session& s)
{
    struct stat st{};
    const std::string& path = s.setup().image_path;
    // 0 also stands for no image, an image that cannot be examined and one that is not a regular
    // file.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
}

bool write(CommandContext& c, const Command& cmd)
{
    Capacity cap;
    if (!card_ready(c, &cap))
        return false;
    const int fd = ::open(cmd.file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        // Saved before close, which may overwrite errno.
        const int why = errno;
        if (fd >= 0)
            ::close(fd);
        return fail(c, "write: cannot read " + cmd.file + ": " + std::strerror(why));
    }
    const uint64_t count = uint64_t(st.st_size) / SECTOR;
    // Taken before the first sector is written; it is the length the image is cut back to if it
    // fails.
    const uint64_t image_before = image_length(c.session);
    ntsim_test::SrbResult failed;
    failed.srb_status = SRB_STATUS_SUCCESS;
    std::string file_error;
    const bool ok = write_stream(
        c.session.disk(), cmd.lba, count,
        [&](uint64_t at, ULONG n, std::vector<UCHAR>* piece) {
            piece->resize(size_t(n) * SECTOR);
            const ntsim::HostWork host_work("reading the input file");
            // `at` is an address on the card, so the start is subtracted to get the place in the
            // file. For a write at LBA 100, the piece at LBA 2148 comes from byte 2048 * 512 =
            // 1,048,576.
            const off_t from = off_t((at - cmd.lba) * SECTOR);
            const ssize_t got = ::pread(fd, piece->data(), piece->size(), from);
            // A short count is a failure too: otherwise the zeros that resize put into the rest of
            // the piece would be written to the card.
            if (got != ssize_t(piece->size())) {
                file_error = got < 0 ? std::strerror(errno) : "it became shorter while being read";
                return false;
            }
            return true;
        },
        &failed);
    ::close(fd);
    if (!file_error.empty())
        return fail(c, "write: cannot read " + cmd.file + ": " + file_error);
    // The image may refuse a run the card had taken once the command ended: the write
    // failed all the same.
    if (!ok || !c.session.image_failure().empty()) {
        // `failed` may still hold its preset success when only the image failed. disk_failure
        // looks at the image first, so the message is right in that case as well.
        std::string why = disk_failure(c, failed);
        // A card image that failed keeps the length it had before this command.
        if (!c.session.image_failure().empty() && image_length(c.session) > image_before &&
            ::truncate(c.session.setup().image_path.c_str(), off_t(image_before)) != 0)
            why += "; its former length could not be restored";
        return fail(c, "write: the disk failed the write of " + sectors_text(count) + " at LBA " +
                           std::to_string(cmd.lba) + ": " + why);
    }
    // Unlike read, the bytes are counted once at the end, so a failed write adds nothing.
    c.session.stats.written += count * SECTOR;
    c.out << "wrote " << sectors_text(count) << " from " << cmd.file << " at LBA " << cmd.lba << "\n";
    return true;
}

bool remove(CommandContext& c, const Command&)
{
    // An empty slot counts as success, so a script may repeat the command. insert treats a seated
    // card the same way.
    if (!c.session.card_inserted()) {
        c.out << "remove: the slot is already empty (nothing done)\n";
        return true;
    }
    c.session.remove_card();
    // Taking the card out is not enough: the command ends when the driver has noticed, so the next
    // command does not meet the old medium.
    if (!c.session.wait_gone())
        return fail(c, "remove: the driver still reports a medium");
    c.out << "card removed\n";
    return true;
}

bool insert(CommandContext& c, const Command&)
{
    if (c.session.card_inserted()) {
        c.out << "insert: the card is already in the slot (nothing done)\n";
        return true;
    }
    c.session.insert_card();
    std::string why;
    if (!c.session.wait_ready(&why))
        return fail(c, why);
    c.out << "card ready: " << card_description(c.session) << "\n";
    return true;
}

bool log(CommandContext& c, const Command&)
{
    c.out << c.session.memory_log();
    return true;
}

bool scsi(CommandContext& c, const Command& cmd)
{
    // A command sent while the card is still being identified would only see "not ready".
    std::string ignored;
    // The result is dropped on purpose: a card that does not become ready can still be sent a
    // command, and its answer is what the user wants to see.
    if (c.session.card_inserted())
        c.session.wait_ready(&ignored);
    ScsiRequest request;
    request.cdb.assign(cmd.cdb.begin(), cmd.cdb.end());
    request.administrator = !c.user;
    request.direct = c.session.setup().direct_pass_through;
    if (cmd.data == Command::Data::in) {
        request.direction = SCSI_IOCTL_DATA_IN;
        request.in_length = ULONG(cmd.count);
    } else if (cmd.data == Command::Data::out) {
        request.direction = SCSI_IOCTL_DATA_OUT;
        const int fd = ::open(cmd.file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st{};
        // The size is checked before the buffer is allocated, so a huge file is refused without
        // being loaded.
        if (fd < 0 || ::fstat(fd, &st) != 0 || uint64_t(st.st_size) > syntax::SCSI_DATA_MAX) {
            if (fd >= 0)
                ::close(fd);
            return fail(c, "scsi: cannot read " + cmd.file);
        }
        request.data.resize(size_t(st.st_size));
        const ssize_t got = ::pread(fd, request.data.data(), request.data.size(), 0);
        ::close(fd);
        if (got != ssize_t(request.data.size()))
            return fail(c, "scsi: cannot read " + cmd.file);
    }
    // Looked at after the wait above, which gives the driver time to report the child.
    if (c.session.disk() == nullptr)
        return fail(c, "scsi: the reader reports no child disk (is the card in the slot?)");
    const ScsiAnswer a = send_scsi(c.session.disk(), request);
    // There are two levels of failure. This one means that the request itself did not get through,
    // so there is no SCSI status to print; a command the disk answered with an error goes on
    // below.
    if (!NT_SUCCESS(a.status))
        return fail(c, "scsi: the pass-through request failed: " + ntstatus_text(a.status));
    c.out << "status     " << scsi_status_text(a.scsi_status) << "\n";
    const std::string sense = sense_text(a.sense);
    if (!sense.empty() && a.scsi_status != 0)
        c.out << "sense      " << sense << "\n";
    // The output file is created only after the request got through, so a failed pass-through
    // leaves an existing file as it was.
    if (cmd.data == Command::Data::in) {
        const int fd = ::open(cmd.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0 || !put_all(fd, a.data.data(), a.data.size()) || ::close(fd) != 0)
            return fail(c, "scsi: cannot write " + cmd.file + ": " + std::strerror(errno));
        c.out << "data in    " << a.moved << " bytes into " << cmd.file << "\n";
    } else if (cmd.data == Command::Data::out) {
        c.out << "data out   " << a.moved << " of " << request.data.size() << " bytes from " << cmd.file << "\n";
    }
    // Tested last, so the status, sense and any data are already delivered when the command is
    // reported as failed.
    if (a.scsi_status != 0)
        return fail(c, "scsi: the command ended with " + scsi_status_text(a.scsi_status) +
                           (sense.empty() ? "" : ": " + sense));
    return true;
}

} // namespace

const std::vector<CommandSpec>& command_table()
{
    // Built on the first call and kept until the program ends, so the pointers find_command
    // returns stay valid. The last column is what opens the image for writing; scsi has false
    // there because its data direction decides. bench has no handler, so a caller must deal with
    // it before calling through the pointer.
    static const std::vector<CommandSpec> table = {
        {"info", "info", "the child disk's identity, INQUIRY, capacity, card, bus and power state, drive letter and label", syntax::none, info,
         false},
        {"read", "read LBA COUNT FILE", "COUNT sectors from LBA into FILE", syntax::read, read, false},
        {"write", "write LBA FILE", "FILE's sectors to the card at LBA", syntax::write, write, true},
        {"remove", "remove", "take the card out and wait until the driver notices", syntax::none, remove, false},
        {"insert", "insert", "put the card back and wait until it is ready", syntax::none, insert, false},
        {"sleep", "sleep", "a system sleep (S3) and wake", syntax::none, sleep_and_wake, false},
        {"idle", "idle SECONDS", "SECONDS of virtual time without requests", syntax::idle, idle, false},
        {"log", "log", "the driver's memory log", syntax::none, log, false},
        {"scsi", "scsi CDB-HEX [in N FILE | out FILE]",
         "one command through the disk's pass-through; N bytes in, or FILE out", syntax::scsi, scsi, false},
        {"bench", "bench", "sequential 1 MiB reads and writes at each bus mode", syntax::none, nullptr, false},
    };
    return table;
}

const CommandSpec* find_command(const std::string& name)
{
    // The match is exact, including case; an unknown name gives null.
    for (const CommandSpec& c : command_table())
        if (name == c.name)
            return &c;
    return nullptr;
}

} // namespace readersim
