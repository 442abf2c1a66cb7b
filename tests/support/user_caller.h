// A stand-in user process for driver tests: opens a device by name, sends read,
// write and device-control requests through its handle, and closes it. Native or 32-bit,
// administrator or not. Buffers live in simulated user memory; part of a buffer,
// or all of it, can be made to fault.
//
//     ntsim_test::UserCaller app({.is_32bit = true});
//     ASSERT_EQ(app.open(u"\\??\\Reader0"), STATUS_SUCCESS);
//     ntsim_test::UserBuffer in(16), out(64);
//     ULONG_PTR got = 0;
//     NTSTATUS s = app.ioctl(IOCTL_X, in, out, &got);
//     s = app.read(out, 512, &got);   // 512 bytes at offset 0, by the device's buffering method
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <ntsim/io_user.h>

namespace ntsim_test {

// User memory of `size` bytes whose first `accessible` bytes can be used; the
// rest faults (for the driver as for the I/O manager). A 32-bit process's lies below 4 GiB.
class UserBuffer {
public:
    explicit UserBuffer(size_t size, const ntsim::io::UserProcess& process = {}) : UserBuffer(size, size, process) {}
    UserBuffer(size_t size, size_t accessible, const ntsim::io::UserProcess& process = {})
        : size_(size), data_(static_cast<UCHAR*>(ntsim::io::user_alloc(size, accessible, process)))
    {
    }
    ~UserBuffer() { ntsim::io::user_free(data_); }
    UserBuffer(const UserBuffer&) = delete;
    UserBuffer& operator=(const UserBuffer&) = delete;

    UCHAR* data() const { return data_; }
    ULONG size() const { return static_cast<ULONG>(size_); }
    // The buffer's first bytes (none for an empty vector, whose data may be null).
    void fill(const std::vector<UCHAR>& bytes)
    {
        if (!bytes.empty())
            std::memcpy(data_, bytes.data(), bytes.size());
    }
    std::vector<UCHAR> bytes(size_t n) const { return std::vector<UCHAR>(data_, data_ + n); }

private:
    size_t size_;
    UCHAR* data_;
};

class UserCaller {
public:
    explicit UserCaller(ntsim::io::UserProcess process = {}) : process_(process) {}
    ~UserCaller() { close(); }
    UserCaller(const UserCaller&) = delete;
    UserCaller& operator=(const UserCaller&) = delete;

    NTSTATUS open(const std::u16string& name) { return ntsim::io::user_open(process_, name, &file_); }
    void close()
    {
        if (file_)
            ntsim::io::user_close(process_, file_);
        file_ = nullptr;
    }
    PFILE_OBJECT file() const { return file_; }
    const ntsim::io::UserProcess& process() const { return process_; }

    // DeviceIoControl with raw pointers and lengths (which may lie about the buffers).
    NTSTATUS ioctl(ULONG code, void* in, ULONG in_length, void* out, ULONG out_length, ULONG_PTR* information = nullptr)
    {
        return ntsim::io::user_device_control(process_, file_, code, in, in_length, out, out_length, information);
    }
    NTSTATUS ioctl(ULONG code, const UserBuffer& in, const UserBuffer& out, ULONG_PTR* information = nullptr)
    {
        return ioctl(code, in.data(), in.size(), out.data(), out.size(), information);
    }

    // ReadFile / WriteFile of `length` bytes at byte `offset`; the device's DO_BUFFERED_IO
    // or DO_DIRECT_IO flag decides how the driver sees the buffer (ntsim/io_user.h).
    NTSTATUS read(void* buffer, ULONG length, LONGLONG offset = 0, ULONG_PTR* information = nullptr)
    {
        return ntsim::io::user_read(process_, file_, buffer, length, offset, information);
    }
    NTSTATUS read(const UserBuffer& buffer, ULONG_PTR* information = nullptr, LONGLONG offset = 0)
    {
        return read(buffer.data(), buffer.size(), offset, information);
    }
    NTSTATUS write(void* buffer, ULONG length, LONGLONG offset = 0, ULONG_PTR* information = nullptr)
    {
        return ntsim::io::user_write(process_, file_, buffer, length, offset, information);
    }
    NTSTATUS write(const UserBuffer& buffer, ULONG_PTR* information = nullptr, LONGLONG offset = 0)
    {
        return write(buffer.data(), buffer.size(), offset, information);
    }

private:
    ntsim::io::UserProcess process_;
    PFILE_OBJECT file_ = nullptr;
};

} // namespace ntsim_test
