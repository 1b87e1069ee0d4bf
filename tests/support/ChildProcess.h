#pragma once

// Child processes for tests that need a second program: a child is this test program started again
// with FENWARI_TEST_ROLE naming what it does. A test source names its roles with ChildRoles; in a
// child, the role runs before main and the process ends with its result. Started with fork and
// exec, a child never carries over the state of a parent with threads. (POSIX; the interface is
// what a Windows backend would implement with CreateProcess and a pipe.)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/Wait.h"

extern char** environ;

namespace testing_support {

inline constexpr const char* kRoleVariable = "FENWARI_TEST_ROLE";
inline constexpr const char* kSignalVariable = "FENWARI_TEST_SIGNAL_FD";

using ChildRole = int (*)();

// The roles of one test source, by name. In a child started for one of them, runs it and ends the
// process with its result; elsewhere does nothing. Call it from the initialiser of a namespace-scope
// variable, so that a child runs its role before main:
//     [[maybe_unused]] const bool roles = ChildRoles({{"client-hold", ClientThatHolds}, ...});
// Role names are unique within a test program.
inline bool ChildRoles(std::initializer_list<std::pair<const char*, ChildRole>> roles) {
    const char* wanted = std::getenv(kRoleVariable);
    if (!wanted) return false;
    for (const auto& [name, run] : roles) {
        if (std::string(name) != wanted) continue;
        const int code = run();
        std::fflush(nullptr);
        _exit(code);
    }
    return false;
}

class ChildProcess {
public:
    // Starts the role with `extraEnvironment` ("NAME=value") before the inherited environment and,
    // when given, standard error sent to `stderrFd`.
    ChildProcess(const std::string& role, const std::vector<std::string>& extraEnvironment, int stderrFd = -1) {
        char self[4096];
        const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) return;
        self[length] = '\0';
        std::vector<std::string> environment = extraEnvironment;
        environment.push_back(std::string(kRoleVariable) + "=" + role);
        for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        char* argv[] = {self, nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            if (stderrFd >= 0) dup2(stderrFd, 2);
            execve(self, argv, envp.data());
            _exit(127);
        }
    }
    ~ChildProcess() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    void Kill() { kill(pid_, SIGKILL); }

    // The exit code, 128 + signal for a child killed by a signal, or -1 when it did not end
    // within the limit (it is killed then).
    int Wait() {
        const auto until = std::chrono::steady_clock::now() + kPatience;
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) break;
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                reaped_ = true;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        reaped_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// One-byte signals from a child: the child writes to the descriptor named in its environment.
class SignalPipe {
public:
    SignalPipe() {
        if (pipe(fds_) == 0) fcntl(fds_[0], F_SETFD, FD_CLOEXEC);
    }
    ~SignalPipe() {
        close(fds_[0]);
        close(fds_[1]);
    }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    std::string Environment() const { return std::string(kSignalVariable) + "=" + std::to_string(fds_[1]); }

    // True when the next byte is `expected`, within the limit.
    bool Expect(char expected) {
        pollfd watch{fds_[0], POLLIN, 0};
        if (poll(&watch, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) return false;
        char got = 0;
        return read(fds_[0], &got, 1) == 1 && got == expected;
    }

private:
    int fds_[2] = {-1, -1};
};

// In a child: sends one byte to the parent's SignalPipe.
inline void SignalParent(char byte) {
    if (const char* fd = std::getenv(kSignalVariable)) {
        [[maybe_unused]] ssize_t ignored = write(std::atoi(fd), &byte, 1);
    }
}

}  // namespace testing_support
