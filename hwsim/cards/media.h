// Where a card keeps its data: bytes at offsets below the card's capacity.
// The card reads and writes them byte for byte; tests compare against them.
// A store that cannot give or take bytes (an image file on a full disk, opened
// read-only, or failing) says so with false; the card reports it to the host.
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
    // Callers keep offset + len within the card's capacity. False when the store
    // failed (a failed read leaves `buf` zeroed).
    virtual bool read(uint64_t offset, uint8_t* buf, size_t len) const = 0;
    virtual bool write(uint64_t offset, const uint8_t* buf, size_t len) = 0;
    // Sets [offset, offset + len) to `value` (the card's erased state).
    virtual bool fill(uint64_t offset, uint64_t len, uint8_t value) = 0;
    // Makes every write so far durable in the store. A card calls it wherever its data
    // must be kept: at the end of each write command, and when it is removed or loses
    // power. False when the store failed to take writes it had accepted.
    virtual bool flush() { return true; }
};

// In memory, only what was written: 4 KiB pages, unwritten bytes read as
// `blank` (the value an erase leaves).
class SparseMedia final : public Media {
public:
    explicit SparseMedia(uint8_t blank = 0) : blank_(blank) {}
    bool read(uint64_t offset, uint8_t* buf, size_t len) const override;
    bool write(uint64_t offset, const uint8_t* buf, size_t len) override;
    bool fill(uint64_t offset, uint64_t len, uint8_t value) override;
    size_t pages() const { return pages_.size(); }

private:
    static constexpr uint64_t kPage = 4096;
    // Writes `value` over [offset, end), page by page.
    void fill_within_pages(uint64_t offset, uint64_t end, uint8_t value);
    std::map<uint64_t, std::vector<uint8_t>> pages_;
    uint8_t blank_;
};

// A raw image file: card offset n is file offset n. An image shorter than the
// card reads as zeros past its end and grows when written there. A write that
// fails (a full disk, an image opened read-only) leaves the file at the length
// it had before that write.
// Reads go through a window of kWindow bytes read from the file at once (a card
// reads one block at a time). Writes gather into a run while each continues the one
// before, and the run goes to the file in one piece when a write elsewhere starts a new
// one, when it reaches kRun bytes, at flush() and when the media closes; reads see the
// run's bytes at once. A write past the file's end first extends the file with its room
// allocated, so a full disk refuses that write; a run the file still cannot take fails
// the flush (or the write that started the next run) and leaves the file's former length.
// Nothing else may change the file while the card uses it.
class ImageMedia final : public Media {
public:
    static constexpr size_t kWindow = 256 * 1024;
    static constexpr size_t kRun = 1024 * 1024;

    // Opens `path` (not a directory) for reading and, when `writable`, writing;
    // nullptr (and `error` set to "<path>: <reason>") when it cannot.
    static std::unique_ptr<ImageMedia> open(const std::string& path, std::string* error, bool writable = true);
    ~ImageMedia() override;
    bool read(uint64_t offset, uint8_t* buf, size_t len) const override;
    bool write(uint64_t offset, const uint8_t* buf, size_t len) override;
    bool fill(uint64_t offset, uint64_t len, uint8_t value) override;
    bool flush() override;
    // "<path>: <reason>" of the first read or write that failed; empty while none has.
    const std::string& failure() const { return failure_; }

private:
    ImageMedia(int fd, std::string path, bool writable, bool regular, uint64_t length)
        : fd_(fd), path_(std::move(path)), writable_(writable), regular_(regular), length_(length)
    {
    }
    bool failed(const char* what, const char* reason) const;
    // Reads [offset, offset + len) from the file: zeros past its end.
    bool read_file(uint64_t offset, uint8_t* buf, size_t len) const;
    bool write_file(uint64_t offset, const uint8_t* buf, size_t len);
    // Extends the file to `end` bytes, its room allocated; false (the former length kept)
    // when the file system refuses.
    bool grow_to(uint64_t end);
    // Copies the bytes of [offset, offset + len) that the pending run holds into `buf`.
    void overlay_run(uint64_t offset, uint8_t* buf, size_t len) const;
    // Reads the file's bytes through the window.
    bool read_window(uint64_t offset, uint8_t* buf, size_t len) const;
    // Loads the window at `base`; false when the file cannot be read there.
    bool load_window(uint64_t base) const;
    int fd_;
    std::string path_;
    bool writable_;
    bool regular_;     // a regular file: its length is kept and restored
    uint64_t length_;  // the file's length as last written
    mutable std::string failure_;
    mutable std::vector<uint8_t> window_;
    mutable uint64_t window_base_ = 0;
    std::vector<uint8_t> run_; // written, not yet in the file
    uint64_t run_offset_ = 0;
};

} // namespace hwsim::cards
