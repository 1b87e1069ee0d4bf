// The child-process helper itself, on every platform: roles run in a second process with the
// environment they were given, their exit codes and signals reach the parent, a killed child is
// reported as killed, and standard error goes where the parent asked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/ChildProcess.h"

namespace {

using testing_support::ChildProcess;
using testing_support::SignalParent;
using testing_support::SignalPipe;

constexpr const char* kSetting = "FENWARI_CHILD_TEST_SETTING";

// Exits with the number its setting names, after telling the parent it has started.
int ExitWithSetting() {
    SignalParent('s');
    const char* setting = std::getenv(kSetting);
    return setting ? std::atoi(setting) : 99;
}

int WaitForever() {
    SignalParent('w');
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

int WriteToStandardError() {
    std::fputs("a line on standard error\n", stderr);
    return 0;
}

[[maybe_unused]] const bool roles = testing_support::ChildRoles(
    {{"exit-with-setting", ExitWithSetting}, {"wait-forever", WaitForever}, {"write-error", WriteToStandardError}});

void SetInherited(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

TEST(ChildProcess, ARoleEndsWithItsCodeAndSeesTheEnvironmentItWasGivenOverTheInheritedOne) {
    SetInherited(kSetting, "77");
    for (const char* code : {"0", "3", "42"}) {
        SCOPED_TRACE(code);
        SignalPipe signals;
        ChildProcess child("exit-with-setting", {std::string(kSetting) + "=" + code, signals.Environment()});
        ASSERT_TRUE(child.Started());
        EXPECT_TRUE(signals.Expect('s'));
        EXPECT_EQ(child.Wait(), std::atoi(code));
    }
    // Without a setting of its own the child inherits the parent's.
    SignalPipe signals;
    ChildProcess child("exit-with-setting", {signals.Environment()});
    EXPECT_TRUE(signals.Expect('s'));
    EXPECT_EQ(child.Wait(), 77);
}

TEST(ChildProcess, AKilledChildIsReportedAsKilled) {
    SignalPipe signals;
    ChildProcess child("wait-forever", {signals.Environment()});
    ASSERT_TRUE(signals.Expect('w'));
    child.Kill();
    EXPECT_EQ(child.Wait(), testing_support::kKilled);
}

TEST(ChildProcess, AnExpectedSignalThatDoesNotComeIsNotTakenForAnother) {
    SignalPipe signals;
    ChildProcess child("exit-with-setting", {std::string(kSetting) + "=0", signals.Environment()});
    EXPECT_FALSE(signals.Expect('x'));  // the child sent 's'
    EXPECT_EQ(child.Wait(), 0);
}

TEST(ChildProcess, StandardErrorGoesToTheDescriptorGiven) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("fenwari-child-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::FILE* file = std::fopen(path.string().c_str(), "w+");
    ASSERT_NE(file, nullptr);
#ifdef _WIN32
    const int fd = _fileno(file);
#else
    const int fd = fileno(file);
#endif
    {
        ChildProcess child("write-error", {}, fd);
        EXPECT_EQ(child.Wait(), 0);
    }
    std::fclose(file);
    std::ifstream written(path);
    std::stringstream text;
    text << written.rdbuf();
    written.close();
    std::filesystem::remove(path);
    EXPECT_NE(text.str().find("a line on standard error"), std::string::npos) << text.str();
}

}  // namespace
