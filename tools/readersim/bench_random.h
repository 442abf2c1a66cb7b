// Random 4 KiB reads and writes in virtual time, from several callers at once, on an A2
// card: with SD command queueing and without, against what the card model can deliver.
#pragma once

#include <ostream>
#include <string>

namespace readersim {

class Session;
struct ReaderSetup;

// The chip's rows; false with the reason when a request failed or the kernel reported
// findings. A chip whose reader does not queue the card's commands gets a row saying so.
bool bench_random_iops(const std::string& chip, std::ostream& out, std::string* error);

// Each driver's (bench.cpp, orlune/pq_bench.cpp): the settings that turn the card's
// command queueing on, false when the driver has none; and, once the card is ready,
// whether the reader runs the card's queue.
bool queueing_settings(ReaderSetup* setup);
bool reader_queues(Session& s);

} // namespace readersim
