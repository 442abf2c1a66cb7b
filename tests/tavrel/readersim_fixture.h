// readersim driven as users and CI call it: the arguments in, the report, the one-line
// error and the exit code out, and a folder of the test's own for the files it uses,
// removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tools/readersim/tool.h"

namespace readersim_test {

struct run_result {
    int code;
    std::string out, err;
};

inline run_result readersim(const std::vector<std::string>& args)
{
    std::ostringstream out, err;
    const int code = readersim::run_readersim(args, out, err);
    return {code, out.str(), err.str()};
}

class ReadersimTool : public ::testing::Test {
protected:
    std::filesystem::path dir;
    ReadersimTool()
    {
        // One folder per test; the names of parameterised tests hold '/'.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            c = c == '/' ? '_' : c;
        dir = std::filesystem::temp_directory_path() / ("readersim_test_" + std::to_string(::getpid()) + "_" + name);
        std::filesystem::create_directories(dir);
    }
    ~ReadersimTool() override { std::filesystem::remove_all(dir); }

    std::string path(const char* name) const { return (dir / name).string(); }
    static std::vector<char> bytes_of(const std::string& file)
    {
        std::ifstream f(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    static void put(const std::string& file, const std::vector<char>& bytes)
    {
        std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    static std::vector<char> pattern(size_t n, int seed)
    {
        std::vector<char> v(n);
        for (size_t i = 0; i < n; i++)
            v[i] = char(i * 31 + seed + (i >> 9));
        return v;
    }
};

} // namespace readersim_test
