// The fixture every test of kernel or driver code uses: a fresh simulated kernel
// per test, the test body run as its PASSIVE_LEVEL thread "test", and every
// verifier failure (misuse, deadlock, livelock, leaked pool, handle or object,
// thread left running) reported as a failure of the test.
//
//     class MyTest : public ntsim_test::SimTest {};
//     TEST_F(MyTest, Something) { run([&] { ... kernel calls ... }); }
//
// To prove that misuse is caught, expect the failure before running:
//     expect_verifier("KeReleaseSpinLock");   // matched against the failure text
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <ntsim/kernel.h>

namespace ntsim_test {

class SimTest : public ::testing::Test {
protected:
    SimTest()
    {
        kernel.verifier().set_hook(
            [](const ntsim::VerifierFailure& f) { ADD_FAILURE() << "ntsim verifier: " << f.text(); });
    }

    // Runs body inside the simulation and reports expectations that were not met.
    void run(std::function<void()> body)
    {
        kernel.run(std::move(body));
        for (const auto& pattern : kernel.verifier().unmet_expectations())
            ADD_FAILURE() << "expected a verifier failure matching \"" << pattern << "\"; none happened";
    }

    void expect_verifier(const std::string& pattern) { kernel.verifier().expect(pattern); }

    ntsim::Kernel kernel;
};

} // namespace ntsim_test
