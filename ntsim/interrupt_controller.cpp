// The simulated interrupt controller: the machine's interrupt sink, and the
// delivery of interrupts to connected service routines on the interrupt CPU.
//
// Level-triggered lines: while a line stays asserted its service routines run
// again and again, each at the interrupt's IRQL holding its spin lock; every
// routine connected to a shared line is called. A line that stays asserted
// while no routine claims it (kUnclaimedLimit rounds), or that no routine
// manages to quiet (kAssertedLimit rounds), is an interrupt storm: a verifier
// failure, after which the line is masked until the device deasserts it.
// Message-signalled interrupts: one call of the message's routine per signal;
// a signal for a function or message nobody connected is dropped.
//
// The machine calls the sink with its own lock held, so the sink only records
// and queues work for the interrupt CPU; delivery looks the connection up again
// when it runs, so a routine disconnected in between is never called.
#include <algorithm>
#include <map>
#include <mutex>

#include "core.h"
#include "interrupt_internal.h"
#include "io_internal.h"
#include "power_host.h"

namespace ntsim::hal {

namespace {

constexpr unsigned kUnclaimedLimit = 100;
constexpr unsigned kAssertedLimit = 10000;

struct Line {
    bool asserted = false;
    bool delivering = false;  // a delivery is queued or running on the interrupt CPU
    bool masked = false;      // after a storm, until the device deasserts the line
    std::vector<PKINTERRUPT> connected;
};

std::mutex g_lock;
std::map<unsigned, Line> g_lines;
std::map<uint32_t, std::vector<PKINTERRUPT>> g_messages;  // by bus/device/function

// A service routine runs at its interrupt's synchronize IRQL (its DIRQL: the
// line's or message's IRQL unless the driver asked for a higher one), holding
// the interrupt's spin lock, as KeSynchronizeExecution runs its routines.
BOOLEAN call_service(PKINTERRUPT k)
{
    io::DriverScope scope(k->owner);
    KIRQL old = k->synchronize_irql;
    const bool raise = KeGetCurrentIrql() < k->synchronize_irql;
    if (raise)
        KeRaiseIrql(k->synchronize_irql, &old);
    KeAcquireSpinLockAtDpcLevel(k->lock);
    const BOOLEAN claimed = k->is_message ? k->message_service(k, k->context, k->message_id)
                                          : k->service(k, k->context);
    KeReleaseSpinLockFromDpcLevel(k->lock);
    if (raise)
        KeLowerIrql(old);
    return claimed;
}

void deliver_line(unsigned number)
{
    unsigned unclaimed = 0;
    for (unsigned round = 0;; round++) {
        std::vector<PKINTERRUPT> routines;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            Line& line = g_lines[number];
            if (!line.asserted || line.connected.empty() || line.masked) {
                line.delivering = false;
                return;
            }
            routines = line.connected;
        }
        bool claimed = false;
        for (PKINTERRUPT k : routines) {
            {
                // A routine an earlier one disconnected is not called.
                std::lock_guard<std::mutex> guard(g_lock);
                const std::vector<PKINTERRUPT>& now = g_lines[number].connected;
                if (std::find(now.begin(), now.end(), k) == now.end())
                    continue;
            }
            claimed = call_service(k) || claimed;
        }
        unclaimed = claimed ? 0 : unclaimed + 1;
        if (unclaimed >= kUnclaimedLimit || round >= kAssertedLimit) {
            enter("interrupt").fail("interrupt storm on line " + std::to_string(number) + ": it stays asserted " +
                                    (claimed ? "although its service routines claim it"
                                             : "and no service routine claims it"));
            std::lock_guard<std::mutex> guard(g_lock);
            g_lines[number].masked = true;
            g_lines[number].delivering = false;
            return;
        }
    }
}

// Queues a delivery when the line is asserted, connected and not being delivered (lock held).
void kick(unsigned number, Line& line)
{
    if (!line.asserted || line.masked || line.delivering || line.connected.empty())
        return;
    line.delivering = true;
    core().queue_interrupt(line.connected.front()->irql, [number] { deliver_line(number); });
}

void deliver_message(uint32_t bdf, unsigned message)
{
    PKINTERRUPT k = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_messages.find(bdf);
        if (it == g_messages.end() || message >= it->second.size())
            return;
        k = it->second[message];
    }
    call_service(k);
}

class Sink final : public hwsim::InterruptSink {
public:
    void set_line(unsigned number, bool asserted) override
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Line& line = g_lines[number];
        line.asserted = asserted;
        if (!asserted)
            line.masked = false;
        kick(number, line);
    }

    void signal_message(uint32_t bdf, unsigned message) override
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_messages.find(bdf);
        if (it == g_messages.end() || message >= it->second.size())
            return;
        core().queue_interrupt(it->second[message]->irql, [bdf, message] { deliver_message(bdf, message); });
    }

    // A wake event: the power manager completes the function's wait-wake request.
    void signal_pme(uint32_t bdf) override { power::pme(bdf); }
};

Sink g_sink;

} // namespace

hwsim::InterruptSink& interrupt_sink() { return g_sink; }

bool controller_connect_line(PKINTERRUPT interrupt)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Line& line = g_lines[interrupt->line];
    for (PKINTERRUPT other : line.connected)
        if (!other->shared || !interrupt->shared)
            return false;
    line.connected.push_back(interrupt);
    kick(interrupt->line, line);
    return true;
}

void controller_connect_messages(uint32_t bdf, const std::vector<PKINTERRUPT>& messages)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_messages[bdf] = messages;
}

namespace {

bool unlist(PKINTERRUPT interrupt)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (interrupt->is_message) {
        auto it = g_messages.find(interrupt->bdf);
        if (it == g_messages.end())
            return false;
        auto& list = it->second;
        auto found = std::find(list.begin(), list.end(), interrupt);
        if (found == list.end())
            return false;
        // The whole table goes at once: message objects are disconnected together.
        g_messages.erase(it);
        return true;
    }
    auto& list = g_lines[interrupt->line].connected;
    auto found = std::find(list.begin(), list.end(), interrupt);
    if (found == list.end())
        return false;
    list.erase(found);
    return true;
}

} // namespace

// As on Windows, disconnecting waits for a service routine that is running on the
// interrupt CPU, so the caller may free the routine's context as soon as it returns.
bool controller_disconnect(PKINTERRUPT interrupt)
{
    if (!unlist(interrupt))
        return false;
    if (Thread* t = current_thread())
        core().flush_interrupts(t);
    return true;
}

std::vector<PKINTERRUPT> controller_connected_by(PDRIVER_OBJECT driver)
{
    std::vector<PKINTERRUPT> result;
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& [n, line] : g_lines)
        for (PKINTERRUPT k : line.connected)
            if (k->owner == driver)
                result.push_back(k);
    for (auto& [bdf, list] : g_messages)
        if (!list.empty() && list.front()->owner == driver)
            result.push_back(list.front());
    return result;
}

void interrupts_reset()
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& [n, line] : g_lines)
        for (PKINTERRUPT k : line.connected)
            delete k;
    for (auto& [bdf, list] : g_messages)
        free_message_table(list.front()->table);
    g_lines.clear();
    g_messages.clear();
}

size_t interrupts_check_unload(PDRIVER_OBJECT driver)
{
    const std::vector<PKINTERRUPT> left = controller_connected_by(driver);
    for (PKINTERRUPT k : left)
        enter("DriverUnload").fail(k->is_message ? "message interrupts of function " + hex64(k->bdf) + " still connected"
                                                 : "interrupt on line " + std::to_string(k->line) + " still connected");
    return left.size();
}

} // namespace ntsim::hal
