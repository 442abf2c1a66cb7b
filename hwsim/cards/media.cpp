/*
 * Stores a card's bytes either in memory, as pages created on first write, or in an image file.
 * The file store gathers consecutive writes into one pending run and serves reads from a cached
 * window of the file. Both buffers must agree with each other: a write also patches the window,
 * and a window being loaded takes in the pending run. The run reaches the file when the next write
 * doesn't continue it, when it is full, on a flush or at destruction.
 */
#include "media.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hwsim::cards {

// Walks the range page by page. A page missing from the store reads as the blank value and isn't
// created, so reading costs no memory.
bool SparseMedia::read(uint64_t offset, uint8_t* buf, size_t len) const
{
    while (len) {
        const uint64_t base = offset / kPage * kPage;
        const size_t in_page = size_t(offset - base);
        const size_t n = std::min<size_t>(len, kPage - in_page);
        auto it = pages_.find(base);
        if (it == pages_.end())
            std::memset(buf, blank_, n);
        else
            std::memcpy(buf, it->second.data() + in_page, n);
        buf += n;
        offset += n;
        len -= n;
    }
    return true;
}

bool SparseMedia::write(uint64_t offset, const uint8_t* buf, size_t len)
{
    while (len) {
        const uint64_t base = offset / kPage * kPage;
        const size_t in_page = size_t(offset - base);
        const size_t n = std::min<size_t>(len, kPage - in_page);
        // A new page starts out blank, so the bytes around a partial write still read as erased.
        // An existing page is left as it is.
        auto it = pages_.try_emplace(base, kPage, blank_).first;
        std::memcpy(it->second.data() + in_page, buf, n);
        buf += n;
        offset += n;
        len -= n;
    }
    return true;
}

bool SparseMedia::fill(uint64_t offset, uint64_t len, uint8_t value)
{
    // Whole pages filled with the blank value are dropped at once, as one range of the
    // store, so that erasing a whole card costs what was written to it, not its size
    // (a forced erase of 64 GiB would otherwise visit 16.7 million pages in one step).
    // Pages the range only touches, and any page filled with another value, are written.
    const uint64_t end = offset + len;
    // Rounds the start up and the end down to page bounds. With 4096-byte pages, offset 100 and
    // length 10000 give whole pages from 4096 to 8192; the pieces 100..4096 and 8192..10100 are
    // filled byte by byte.
    const uint64_t whole_from = (offset + kPage - 1) / kPage * kPage;
    const uint64_t whole_to = end / kPage * kPage;
    if (value == blank_ && whole_from < whole_to) {
        fill_within_pages(offset, whole_from, value);
        // Relies on pages_ being ordered by base offset. The page at whole_to itself stays, as the
        // range may cover only part of it.
        pages_.erase(pages_.lower_bound(whole_from), pages_.lower_bound(whole_to));
        fill_within_pages(whole_to, end, value);
        return true;
    }
    fill_within_pages(offset, end, value);
    return true;
}

void SparseMedia::fill_within_pages(uint64_t offset, uint64_t end, uint8_t value)
{
    while (offset < end) {
        const uint64_t base = offset / kPage * kPage;
        const uint64_t n = std::min<uint64_t>(end - offset, kPage - (offset - base));
        auto it = pages_.try_emplace(base, kPage, blank_).first;
        std::memset(it->second.data() + (offset - base), value, size_t(n));
        offset += n;
    }
}

std::unique_ptr<ImageMedia> ImageMedia::open(const std::string& path, std::string* error, bool writable)
{
    const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    struct stat st{};
    // Takes errno straight after the call that failed, before close can change it. A directory
    // opens without error when read-only, so it is refused here.
    const int why = fd < 0 ? errno : ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (why != 0) {
        if (fd >= 0)
            ::close(fd);
        *error = path + ": " + std::strerror(why);
        return nullptr;
    }
    return std::unique_ptr<ImageMedia>(new ImageMedia(fd, path, writable, S_ISREG(st.st_mode), uint64_t(st.st_size)));
}

ImageMedia::~ImageMedia()
{
    flush();
    ::close(fd_);
}

// Keeps only the first failure, so later ones can't hide the original cause. It returns false so
// that callers can report and fail in one statement.
bool ImageMedia::failed(const char* what, const char* reason) const
{
    if (failure_.empty())
        failure_ = path_ + ": " + what + ": " + reason;
    return false;
}

bool ImageMedia::read(uint64_t offset, uint8_t* buf, size_t len) const
{
    if (!read_window(offset, buf, len))
        return false;
    overlay_run(offset, buf, len);
    return true;
}

void ImageMedia::overlay_run(uint64_t offset, uint8_t* buf, size_t len) const
{
    // The run not yet in the file holds the newest bytes.
    const uint64_t from = std::max(offset, run_offset_);
    // A run of 500 bytes at 1000 and a read of 600 at 1200 overlap from 1200 to 1500: 300 bytes
    // are copied from position 200 of the run. With an empty run or no overlap, from is not below
    // to and nothing is copied.
    const uint64_t to = std::min<uint64_t>(offset + len, run_offset_ + run_.size());
    if (from < to)
        std::memcpy(buf + (from - offset), run_.data() + (from - run_offset_), size_t(to - from));
}

bool ImageMedia::read_window(uint64_t offset, uint8_t* buf, size_t len) const
{
    while (len) {
        const uint64_t base = offset / kWindow * kWindow;
        const size_t n = size_t(std::min<uint64_t>(len, base + kWindow - offset));
        // When the window can't be loaded, the rest of the request is read directly, so an
        // unreadable spot elsewhere in the window doesn't fail it. Those bytes come without the
        // pending run, which read then lays over them.
        if ((window_.empty() || window_base_ != base) && !load_window(base))
            return read_file(offset, buf, len); // reports the failure where the data is
        std::memcpy(buf, window_.data() + (offset - base), n);
        buf += n;
        offset += n;
        len -= n;
    }
    return true;
}

// A non-empty window_ means that window_base_ is valid, so a failed load empties it.
bool ImageMedia::load_window(uint64_t base) const
{
    window_.resize(kWindow);
    const std::string failure_before = failure_;
    if (!read_file(base, window_.data(), kWindow)) {
        window_.clear();
        failure_ = failure_before; // only a read of the card's own bytes reports
        return false;
    }
    overlay_run(base, window_.data(), kWindow);
    window_base_ = base;
    return true;
}

// Repeats short reads until the request is complete. On an error the remaining bytes are zeroed,
// so the buffer never keeps stale content.
bool ImageMedia::read_file(uint64_t offset, uint8_t* buf, size_t len) const
{
    while (len) {
        const ssize_t n = ::pread64(fd_, buf, len, off64_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::memset(buf, 0, len);
            return failed("read", std::strerror(errno));
        }
        // An image shorter than the card is no error: the missing tail reads as zeros.
        if (n == 0) { // past the end of the file
            std::memset(buf, 0, len);
            return true;
        }
        buf += n;
        offset += uint64_t(n);
        len -= size_t(n);
    }
    return true;
}

// Needs end above length_. posix_fallocate64 returns its error number instead of setting errno,
// and a failed attempt may have lengthened the file already, hence the truncation back to length_.
bool ImageMedia::grow_to(uint64_t end)
{
    if (!writable_)
        return failed("write", "opened read-only");
    const int why = ::posix_fallocate64(fd_, off64_t(length_), off64_t(end - length_));
    if (why == 0) {
        length_ = end;
        return true;
    }
    const bool restored = ::ftruncate64(fd_, off64_t(length_)) == 0;
    return failed(restored ? "write" : "write (and the file's former length)", std::strerror(why));
}

bool ImageMedia::write(uint64_t offset, const uint8_t* buf, size_t len)
{
    // The room a block needs past the file's end is taken at once: a full disk refuses
    // that block, not a run later.
    if (regular_ && offset + len > length_ && !grow_to(offset + len))
        return false;
    // A block joins the run only if it starts exactly where the run ends and still fits within
    // kRun.
    const bool continues = !run_.empty() && offset == run_offset_ + run_.size() && run_.size() + len <= kRun;
    if (!continues) {
        // The old run must go out before run_offset_ changes, because flush writes it at that
        // offset.
        if (!flush())
            return false;
        run_offset_ = offset;
    }
    run_.insert(run_.end(), buf, buf + len);
    if (run_.size() >= kRun && !flush())
        return false;
    // Keeps the cached window current, as later reads may be answered from it without looking at
    // the file.
    if (!window_.empty() && offset < window_base_ + kWindow && offset + len > window_base_) {
        const uint64_t from = std::max(offset, window_base_);
        const uint64_t to = std::min<uint64_t>(offset + len, window_base_ + kWindow);
        std::memcpy(window_.data() + (from - window_base_), buf + (from - offset), size_t(to - from));
    }
    return true;
}

bool ImageMedia::write_file(uint64_t offset, const uint8_t* buf, size_t len)
{
    const uint64_t end = offset + len;
    while (len) {
        const ssize_t n = ::pwrite64(fd_, buf, len, off64_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Writes within the file's existing length aren't checked against writable_ before
            // this point, so the plain reason is given here instead of the system's error text.
            if (!writable_)
                return failed("write", "opened read-only");
            // Saved before fstat and ftruncate64 can overwrite errno. A write that moves no bytes
            // counts as a full disk.
            const int why = n < 0 ? errno : ENOSPC;
            // Whatever part of the write grew the file goes again.
            struct stat st{};
            const bool grew = regular_ && ::fstat(fd_, &st) == 0 && uint64_t(st.st_size) > length_;
            const bool restored = !grew || ::ftruncate64(fd_, off64_t(length_)) == 0;
            return failed(restored ? "write" : "write (and the file's former length)", std::strerror(why));
        }
        buf += n;
        offset += uint64_t(n);
        len -= size_t(n);
    }
    length_ = std::max(length_, end);
    return true;
}

// The run is emptied whether or not the write succeeded, so a failed run is reported once and not
// tried again.
bool ImageMedia::flush()
{
    if (run_.empty())
        return true;
    const bool ok = write_file(run_offset_, run_.data(), run_.size());
    run_.clear();
    if (!ok)
        window_.clear(); // the file may hold part of the run: read it again
    return ok;
}

// Goes through write in pieces of at most 1 MiB, which keeps run and window consistent: 2.5 MiB
// takes three writes. A failure stops the fill, with the earlier pieces already accepted.
bool ImageMedia::fill(uint64_t offset, uint64_t len, uint8_t value)
{
    std::vector<uint8_t> chunk(size_t(std::min<uint64_t>(len, 1 << 20)), value);
    while (len) {
        const size_t n = size_t(std::min<uint64_t>(len, chunk.size()));
        if (!write(offset, chunk.data(), n))
            return false;
        offset += n;
        len -= n;
    }
    return true;
}

} // namespace hwsim::cards
