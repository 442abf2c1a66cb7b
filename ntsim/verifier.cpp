/*
 * Turns reported misuse into records that tests can query. A failure takes its context from the
 * current thread, is matched against the patterns left by expect(), and is stored; an unexpected
 * one then goes to stderr and to the hook. One mutex guards the records, the patterns and the
 * hook.
 */
#include "verifier.h"

#include <cstdio>

#include "thread.h"

namespace ntsim {

std::string VerifierFailure::text() const
{
    return call + ": " + message + " (thread \"" + thread + "\", " + irql_name(irql) + " " + std::to_string(irql) + ")";
}

void Verifier::fail(const std::string& call, const std::string& message)
{
    VerifierFailure f;
    f.call = call;
    f.message = message;
    Thread* t = current_thread();
    f.thread = t ? t->name : "(outside the simulation)";
    f.irql = t ? t->irql : PASSIVE_LEVEL;
    const std::string text = f.text();

    // The hook is copied under the lock and called after its release, so a hook may itself call
    // failures() or set_hook() without deadlocking on the non-recursive mutex.
    std::function<void(const VerifierFailure&)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = expectations_.begin(); it != expectations_.end(); ++it) {
            if (text.find(*it) != std::string::npos) {
                f.expected = true;
                // A pattern is used up by one failure: two failures with the same text need two
                // expect() calls.
                expectations_.erase(it);
                break;
            }
        }
        failures_.push_back(f);
        if (!f.expected)
            hook = hook_;
    }
    if (f.expected)
        return;
    std::fprintf(stderr, "ntsim verifier: %s\n", text.c_str());
    if (hook)
        hook(f);
}

void Verifier::expect(const std::string& pattern)
{
    std::lock_guard<std::mutex> lock(mutex_);
    expectations_.push_back(pattern);
}

void Verifier::set_hook(std::function<void(const VerifierFailure&)> hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

std::vector<VerifierFailure> Verifier::failures() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
}

std::vector<VerifierFailure> Verifier::unexpected() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<VerifierFailure> out;
    for (const auto& f : failures_)
        if (!f.expected)
            out.push_back(f);
    return out;
}

std::vector<std::string> Verifier::unmet_expectations() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return expectations_;
}

} // namespace ntsim
