// timbralon-measure run as a real process, in a scratch folder of the test's own: the fixture of
// the command-line tests. TIMBRALON_MEASURE_BIN names the program.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace timbralon::measure_process {

struct RunResult {
    int status = -1;  // the exit status, -1 when ended by a signal
    std::string out;
    std::string err;
};

// `text` quoted for the shell.
inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MeasureProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("timbralon-" + std::string(test->test_suite_name()) + "-" +
                std::to_string(::getpid()) + "-" + test->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs the program with `args`, standard input from `stdin_path` (/dev/null when empty);
    // `stdout_redirect` and `stderr_redirect` replace the capture of standard output and error
    // (as "> /dev/full", ">&-" or "2> /dev/full").
    RunResult Run(const std::vector<std::string>& args, const std::string& stdin_path = {},
                  const std::string& stdout_redirect = {},
                  const std::string& stderr_redirect = {}) {
        std::string command = Quote(TIMBRALON_MEASURE_BIN);
        for (const auto& arg : args) command += " " + Quote(arg);
        command += " < " + (stdin_path.empty() ? std::string("/dev/null") : Quote(stdin_path));
        command += stdout_redirect.empty() ? " > " + Quote(dir_ / "out") : " " + stdout_redirect;
        command += stderr_redirect.empty() ? " 2> " + Quote(dir_ / "err") : " " + stderr_redirect;
        // A run whose output goes elsewhere must not find the last run's.
        std::filesystem::remove(dir_ / "out");
        std::filesystem::remove(dir_ / "err");
        const int raw = std::system(command.c_str());
        RunResult result;
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = ReadAll(dir_ / "out");
        result.err = ReadAll(dir_ / "err");
        return result;
    }

    // Runs the program with `args` and expects a usage error: status 2, no line, and `message`
    // among what it says on standard error. Returns the run for further checks.
    RunResult ExpectUsageError(const std::vector<std::string>& args, const std::string& message) {
        const RunResult result = Run(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
        return result;
    }

    std::filesystem::path dir_;
};

}  // namespace timbralon::measure_process
