// The simulated processor's identification: leaf 0 names the vendor in EBX, EDX, ECX (an
// Intel processor unless the test names another), every other leaf answers zeros.
#include <cstring>
#include <string>

#include <nt/host/ke.h>

#include "support/sim_test.h"

namespace {

class KeCpu : public ntsim_test::SimTest {
protected:
    static std::string vendor()
    {
        int info[4] = {-1, -1, -1, -1};
        __cpuid(info, 0);
        char text[12];
        std::memcpy(text, &info[1], 4);
        std::memcpy(text + 4, &info[3], 4);
        std::memcpy(text + 8, &info[2], 4);
        return std::string(text, 12);
    }
};

TEST_F(KeCpu, LeafZeroNamesTheVendor)
{
    run([&] {
        EXPECT_EQ(vendor(), "GenuineIntel");
        int info[4] = {-1, -1, -1, -1};
        __cpuid(info, 1);
        for (int v : info)
            EXPECT_EQ(v, 0);
    });
}

TEST_F(KeCpu, TheTestNamesAnotherVendor)
{
    kernel.set_cpu_vendor("AuthenticAMD");
    run([&] { EXPECT_EQ(vendor(), "AuthenticAMD"); });
}

} // namespace
