/*
 * Turns a command line into a report and an exit code. Options, setup and plan are checked before
 * a session exists, and errors there end with code 2. A session then runs the commands in order
 * inside Session::run, and the outcome is read from three things: whether the commands succeeded,
 * what reason was recorded, and whether the kernel found the run clean. bench takes a path of its
 * own without this session.
 */
#include "tool.h"

#include <cstdio>

#include "bench.h"
#include "card_info.h"
#include "commands.h"
#include "disk_io.h"
#include "plan.h"
#include "reader_setup.h"

namespace readersim {

namespace {

int error_exit(std::ostream& err, const std::string& why, int code)
{
    err << "readersim: " << why << "\n";
    return code;
}

// The commands of one session, in order; false at the first that fails.
bool run_commands(Session& s, const Options& o, std::ostream& out, std::string* error)
{
    CommandContext c{s, out, error, o.user};
    for (const Command& cmd : o.commands) {
        // The lookup result is used unchecked, so each name in the options must be one that
        // find_command knows.
        if (!find_command(cmd.name)->run(c, cmd)) {
            if (error->empty())
                *error = cmd.name + ": the command failed";
            return false;
        }
    }
    return true;
}

// Why a session ended before its commands did, when no command said: the reader did not
// start, or the simulated kernel stopped the run (a deadlock or a livelock, reported above).
std::string run_failure(Session& s, bool commands_ran)
{
    const std::vector<ntsim::VerifierFailure> findings = s.kernel().verifier().unexpected();
    // A recorded start failure goes first, as it names the cause more closely than a kernel
    // finding does.
    if (!s.start_failure().empty())
        return s.start_failure();
    if (!findings.empty())
        return std::string("the simulated kernel stopped the run ") + (commands_ran ? "during the commands" : "while the reader started") +
               ": " + findings.front().text();
    return commands_ran ? "the commands ended without a result" : "the reader did not start (no reason was recorded)";
}

} // namespace

int run_readersim(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    Options o;
    std::string error;
    if (!parse_options(args, &o, &error)) {
        if (args.empty())
            err << usage();
        return error_exit(err, error + (args.empty() ? "" : " (readersim --help lists what it takes)"), 2);
    }
    if (o.help) {
        out << usage();
        return 0;
    }
    bool bench = false;
    for (const Command& c : o.commands)
        bench |= c.name == "bench";
    if (bench) {
        // This refuses bench beside other commands and also bench given twice.
        if (o.commands.size() != 1)
            return error_exit(err, "bench runs its own readers and cards: give it alone", 2);
        std::vector<std::string> chips;
        if (!bench_chips(o, &chips, &error))
            return error_exit(err, error, 2);
        return run_bench(chips, out, &error) ? 0 : error_exit(err, error, 1);
    }

    // The plan is checked against the addressed card's size in sectors, which must be asked for
    // before `setup` is moved into the session.
    ReaderSetup setup;
    std::string notice;
    if (!make_reader_setup(o, &setup, &error, &notice) ||
        !check_plan(o, setup.addressed_bytes() / SECTOR, o.image, &error))
        return error_exit(err, error, 2);
    if (!notice.empty())
        err << "readersim: note: " << notice << "\n";
    Session s(std::move(setup));
    bool ok = false;
    bool commands_ran = false;
    const bool clean = s.run([&] {
        // Set from within, because run() skips this body when no reader is attached; run_failure
        // words its message by it.
        commands_ran = true;
        const uint64_t start = s.now_ns();
        ok = run_commands(s, o, out, &error);
        // The log is the driver's, so it is fetched here, before run() unloads the driver.
        if (!ok && o.log_on_error)
            out << s.memory_log();
        // Printed after a failure too. The clock counts nanoseconds: 2500000000 of them print as
        // 2.500.
        if (o.stats) {
            char line[128];
            std::snprintf(line, sizeof line, "stats      %llu bytes read, %llu bytes written, %.3f virtual seconds\n",
                          static_cast<unsigned long long>(s.stats.read), static_cast<unsigned long long>(s.stats.written),
                          double(s.now_ns() - start) / 1e9);
            out << line;
        }
    });
    // `ok` stays false when the body never ran or was stopped midway; `error` may then be empty
    // and run_failure finds the reason. Kernel findings after successful commands are dealt with
    // below.
    if (!ok)
        return error_exit(err, error.empty() ? run_failure(s, commands_ran) : error, s.set_up_error() ? 2 : 1);
    if (!clean)
        return error_exit(err, "the simulated kernel reported findings (above)", 1);
    return 0;
}

} // namespace readersim
