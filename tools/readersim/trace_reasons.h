// Why the card failed its identification, read from the driver's memory log (each
// driver's: trace_reasons.cpp for Tavrel, orlune/pq_trace_reasons.cpp for Orlune): the places
// in the SD/MMC protocol that recorded a failure during the last reset, in words a user
// understands, followed by the driver's own routine names.
#pragma once

#include <string>
#include <vector>

namespace readersim {

// "the card's CSD register is unusable (driver trace: sd_check_csd in sd_checks.cpp)".
std::string identification_failure(const std::string& memory_log);

// Orlune: why the Memory Stick failed its identification, in the same form.
std::string ms_identification_failure(const std::string& memory_log);

// The reasons a trace gave, each once and in order: "<words>; <words> (driver trace:
// <place>, <place>)" (trace_reasons_text.cpp, both drivers).
class TraceReasons {
public:
    void add(const std::string& words, const std::string& place);
    bool empty() const { return places_.empty(); }
    std::string text() const;

private:
    std::vector<std::string> words_, places_;
};

} // namespace readersim
