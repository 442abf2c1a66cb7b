// Where a card keeps its data: bytes at offsets below the card's capacity.
// The card reads and writes them byte for byte; tests compare against them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hwsim::cards {

class Media {
public:
    virtual ~Media() = default;
    // Callers keep offset + len within the card's capacity.
    virtual void read(uint64_t offset, uint8_t* buf, size_t len) const = 0;
    virtual void write(uint64_t offset, const uint8_t* buf, size_t len) = 0;
    // Sets [offset, offset + len) to `value` (the card's erased state).
    virtual void fill(uint64_t offset, uint64_t len, uint8_t value) = 0;
};

// In memory, only what was written: 4 KiB pages, unwritten bytes read as
// `blank` (the value an erase leaves).
class SparseMedia final : public Media {
public:
    explicit SparseMedia(uint8_t blank = 0) : blank_(blank) {}
    void read(uint64_t offset, uint8_t* buf, size_t len) const override;
    void write(uint64_t offset, const uint8_t* buf, size_t len) override;
    void fill(uint64_t offset, uint64_t len, uint8_t value) override;
    size_t pages() const { return pages_.size(); }

private:
    static constexpr uint64_t kPage = 4096;
    std::map<uint64_t, std::vector<uint8_t>> pages_;
    uint8_t blank_;
};

// A raw image file: card offset n is file offset n. An image shorter than the
// card reads as zeros past its end and grows when written there.
// Reads go through a window of kWindow bytes read from the file at once (a card
// reads one block at a time); writes go to the file at once and into the window.
// Nothing else may change the file while the card uses it.
class ImageMedia final : public Media {
public:
    static constexpr size_t kWindow = 256 * 1024;

    // Opens `path` for reading and writing; nullptr (and `error` set) when it cannot.
    static std::unique_ptr<ImageMedia> open(const std::string& path, std::string* error);
    ~ImageMedia() override;
    void read(uint64_t offset, uint8_t* buf, size_t len) const override;
    void write(uint64_t offset, const uint8_t* buf, size_t len) override;
    void fill(uint64_t offset, uint64_t len, uint8_t value) override;

private:
    explicit ImageMedia(int fd) : fd_(fd) {}
    // Reads [offset, offset + len) from the file: zeros past its end.
    void read_file(uint64_t offset, uint8_t* buf, size_t len) const;
    void write_file(uint64_t offset, const uint8_t* buf, size_t len);
    // Loads the window at `base`; false when the file cannot be read there.
    bool load_window(uint64_t base) const;
    int fd_;
    mutable std::vector<uint8_t> window_;
    mutable uint64_t window_base_ = 0;
};

} // namespace hwsim::cards
