/*
 * Collects debugger text in one string behind a mutex, so that appending, echoing to stderr,
 * clearing and copying the text out cannot interleave between threads.
 */
#include "debug_log.h"

#include <cstdio>

namespace ntsim {

void DebugLog::write(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += text;
    if (echo_)
        std::fputs(text.c_str(), stderr);
}

std::string DebugLog::text() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

void DebugLog::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
}

void DebugLog::set_echo(bool echo)
{
    std::lock_guard<std::mutex> lock(mutex_);
    echo_ = echo;
}

} // namespace ntsim
