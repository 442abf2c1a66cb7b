// What bench measures and prints, the same for every driver: sequential 1 MiB reads and
// writes through the child disk in virtual time, against the lower of the bus's limit at
// the clock the driver chose (on UHS-II lanes: the link's payload limit) and the card's own
// limit; one table per chip. The rows each
// driver measures (its chips' modes and how it is told to take them) are its own bench
// file's (bench.cpp for Tavrel, orlune/pq_bench.cpp for Orlune).
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace readersim {

class Session;
struct ReaderSetup;

// One row of a chip's table: the built-in card it measures, what the row changes in the
// reader's setup before the session starts, and whether the reader offers the row's mode
// (asked once the card is ready; false: the row is left out).
struct bench_row_spec {
    const char* card;
    std::function<void(ReaderSetup*)> prepare;
    std::function<bool(Session&)> offered;
};

// One measurement: a session with `setup`, its `card` identified, then `body` (false with
// the reason in `error` when it failed). False also when the kernel reported findings.
bool bench_session(ReaderSetup setup, const std::string& card, std::string* error,
                   const std::function<bool(Session&)>& body);

// Measures the rows on the chip, one session each, and prints its table; false with the
// reason at the first row whose card is not identified or whose transfer fails.
bool bench_table(const std::string& chip, const std::vector<bench_row_spec>& rows, std::ostream& out,
                 std::string* error);

// The two columns that end a row's first line: the host time the row took and its ratio
// of virtual to host time (above 1: the simulation ran faster than the cards it simulates).
const char* host_columns_header();
std::string host_columns(double host_s, uint64_t virtual_ns);

// Each driver's: one chip's table (false at the first mode that fails), and what its
// rows need said beside the common notes.
bool bench_chip(const std::string& chip, std::ostream& out, std::string* error);
const char* bench_note();

} // namespace readersim
