#include "media.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace hwsim::cards {

void SparseMedia::read(uint64_t offset, uint8_t* buf, size_t len) const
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
}

void SparseMedia::write(uint64_t offset, const uint8_t* buf, size_t len)
{
    while (len) {
        const uint64_t base = offset / kPage * kPage;
        const size_t in_page = size_t(offset - base);
        const size_t n = std::min<size_t>(len, kPage - in_page);
        auto it = pages_.try_emplace(base, kPage, blank_).first;
        std::memcpy(it->second.data() + in_page, buf, n);
        buf += n;
        offset += n;
        len -= n;
    }
}

void SparseMedia::fill(uint64_t offset, uint64_t len, uint8_t value)
{
    // Whole pages filled with the blank value are dropped; the rest written.
    const uint64_t end = offset + len;
    while (offset < end) {
        const uint64_t base = offset / kPage * kPage;
        const uint64_t n = std::min<uint64_t>(end - offset, kPage - (offset - base));
        if (n == kPage && value == blank_) {
            pages_.erase(base);
        } else {
            auto it = pages_.try_emplace(base, kPage, blank_).first;
            std::memset(it->second.data() + (offset - base), value, size_t(n));
        }
        offset += n;
    }
}

std::unique_ptr<ImageMedia> ImageMedia::open(const std::string& path, std::string* error)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<ImageMedia>(new ImageMedia(fd));
}

ImageMedia::~ImageMedia()
{
    ::close(fd_);
}

void ImageMedia::read(uint64_t offset, uint8_t* buf, size_t len) const
{
    while (len) {
        const uint64_t base = offset / kWindow * kWindow;
        const size_t n = size_t(std::min<uint64_t>(len, base + kWindow - offset));
        if (window_.empty() || window_base_ != base) {
            if (!load_window(base)) {
                read_file(offset, buf, len); // reports the failure where the data is
                return;
            }
        }
        std::memcpy(buf, window_.data() + (offset - base), n);
        buf += n;
        offset += n;
        len -= n;
    }
}

bool ImageMedia::load_window(uint64_t base) const
{
    window_.resize(kWindow);
    try {
        read_file(base, window_.data(), kWindow);
    } catch (const std::runtime_error&) {
        window_.clear();
        return false;
    }
    window_base_ = base;
    return true;
}

void ImageMedia::read_file(uint64_t offset, uint8_t* buf, size_t len) const
{
    while (len) {
        const ssize_t n = ::pread64(fd_, buf, len, off64_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error(std::string("card image read: ") + std::strerror(errno));
        if (n == 0) { // past the end of the file
            std::memset(buf, 0, len);
            return;
        }
        buf += n;
        offset += uint64_t(n);
        len -= size_t(n);
    }
}

void ImageMedia::write(uint64_t offset, const uint8_t* buf, size_t len)
{
    try {
        write_file(offset, buf, len);
    } catch (const std::runtime_error&) {
        window_.clear(); // the file may hold part of it: read it again
        throw;
    }
    if (!window_.empty() && offset < window_base_ + kWindow && offset + len > window_base_) {
        const uint64_t from = std::max(offset, window_base_);
        const uint64_t to = std::min<uint64_t>(offset + len, window_base_ + kWindow);
        std::memcpy(window_.data() + (from - window_base_), buf + (from - offset), size_t(to - from));
    }
}

void ImageMedia::write_file(uint64_t offset, const uint8_t* buf, size_t len)
{
    while (len) {
        const ssize_t n = ::pwrite64(fd_, buf, len, off64_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(std::string("card image write: ") + std::strerror(errno));
        buf += n;
        offset += uint64_t(n);
        len -= size_t(n);
    }
}

void ImageMedia::fill(uint64_t offset, uint64_t len, uint8_t value)
{
    std::vector<uint8_t> chunk(size_t(std::min<uint64_t>(len, 1 << 20)), value);
    while (len) {
        const size_t n = size_t(std::min<uint64_t>(len, chunk.size()));
        write(offset, chunk.data(), n);
        offset += n;
        len -= n;
    }
}

} // namespace hwsim::cards
