// The debugger-output sink: DbgPrint and DbgPrintEx text is captured here for
// tests to read, and echoed to stderr only when asked.
#pragma once

#include <mutex>
#include <string>

namespace ntsim {

class DebugLog {
public:
    void write(const std::string& text);
    std::string text() const;
    void clear();
    void set_echo(bool echo);

private:
    mutable std::mutex mutex_;
    std::string text_;
    bool echo_ = false;
};

} // namespace ntsim
