// The verifier's reporting: misuse of a kernel routine becomes a failure naming
// the routine and the caller (thread, IRQL). Tests can expect a failure so they
// can prove that misuse is caught; any other failure fails the test.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nt/host/types.h>

namespace ntsim {

struct VerifierFailure {
    std::string call;     // the kernel routine that detected the misuse
    std::string message;
    std::string thread;   // caller context
    KIRQL irql = 0;
    bool expected = false;
    std::string text() const;
};

class Verifier {
public:
    // Records a failure from the calling thread's context.
    void fail(const std::string& call, const std::string& message);
    // The next failure whose text contains `pattern` is expected, not a test failure.
    void expect(const std::string& pattern);
    // Called for every unexpected failure as it happens (the test fixture reports it).
    void set_hook(std::function<void(const VerifierFailure&)> hook);

    std::vector<VerifierFailure> failures() const;
    std::vector<VerifierFailure> unexpected() const;
    std::vector<std::string> unmet_expectations() const;

private:
    mutable std::mutex mutex_;
    std::vector<VerifierFailure> failures_;
    std::vector<std::string> expectations_;
    std::function<void(const VerifierFailure&)> hook_;
};

} // namespace ntsim
