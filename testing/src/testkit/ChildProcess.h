#pragma once

// Child processes for tests that need a second program (the kit's loopback over a child process,
// the project's own process tests): a child is this test program started again with
// FENWARI_TEST_ROLE naming what it does. A test source names its roles with ChildRoles; in a
// child, the role runs before main and the process ends with its result. On POSIX a child is
// started with fork and exec, so that it never carries over the state of a parent with threads; on
// Windows with CreateProcess. Signals from a child come through an inherited pipe.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
extern char** environ;
#endif

namespace quelt::iface::fenwari::testkit::detail {

// How long a parent waits for a child to end or to signal.
inline constexpr std::chrono::milliseconds kChildPatience{20000};

inline constexpr const char* kRoleVariable = "FENWARI_TEST_ROLE";
inline constexpr const char* kSignalVariable = "FENWARI_TEST_SIGNAL_FD";
inline constexpr const char* kStopVariable = "FENWARI_TEST_STOP_FD";

using ChildRole = int (*)();

#ifdef _WIN32
// What Wait gives for a child ended by Kill: the code a POSIX shell reports for SIGKILL.
inline constexpr int kKilled = 137;
#else
inline constexpr int kKilled = 128 + SIGKILL;
#endif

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
        std::_Exit(code);
    }
    return false;
}

#ifdef _WIN32

class ChildProcess {
public:
    // Starts the role with `extraEnvironment` ("NAME=value") in place of inherited settings of the
    // same names and, when given, standard error sent to the C runtime descriptor `stderrFd` and
    // standard output to `stdoutFd`.
    ChildProcess(const std::string& role, const std::vector<std::string>& extraEnvironment, int stderrFd = -1,
                 int stdoutFd = -1) {
        char self[MAX_PATH * 4];
        const DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
        if (length == 0 || length >= sizeof self) return;
        std::vector<std::string> environment = extraEnvironment;
        environment.push_back(std::string(kRoleVariable) + "=" + role);
        auto nameOf = [](const std::string& entry) {
            std::string name = entry.substr(0, entry.find('=', 1));
            for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return name;
        };
        std::vector<std::string> names;
        for (const auto& entry : environment) names.push_back(nameOf(entry));
        if (char* inherited = GetEnvironmentStringsA()) {
            for (const char* entry = inherited; *entry; entry += std::string(entry).size() + 1)
                if (std::find(names.begin(), names.end(), nameOf(entry)) == names.end()) environment.push_back(entry);
            FreeEnvironmentStringsA(inherited);
        }
        std::string block;
        for (const auto& entry : environment) block += entry + '\0';
        block += '\0';

        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        // Inheritable copies of the descriptors' handles, for the child alone: closed once it has them.
        auto inheritable = [](int fd) -> HANDLE {
            if (fd < 0) return nullptr;
            const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
            HANDLE copy = nullptr;
            if (handle == INVALID_HANDLE_VALUE || !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(),
                                                                   &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
                return nullptr;
            return copy;
        };
        HANDLE errorCopy = inheritable(stderrFd);
        HANDLE outputCopy = inheritable(stdoutFd);
        if (errorCopy || outputCopy) {
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
            startup.hStdOutput = outputCopy ? outputCopy : GetStdHandle(STD_OUTPUT_HANDLE);
            startup.hStdError = errorCopy ? errorCopy : GetStdHandle(STD_ERROR_HANDLE);
        }
        std::string commandLine = "\"" + std::string(self) + "\"";
        PROCESS_INFORMATION created{};
        if (CreateProcessA(self, commandLine.data(), nullptr, nullptr, TRUE, 0, block.data(), nullptr, &startup,
                           &created)) {
            CloseHandle(created.hThread);
            process_ = created.hProcess;
        }
        if (errorCopy) CloseHandle(errorCopy);
        if (outputCopy) CloseHandle(outputCopy);
    }
    ~ChildProcess() {
        if (!process_) return;
        if (!reaped_) {
            TerminateProcess(process_, kKilled);
            WaitForSingleObject(process_, INFINITE);
        }
        CloseHandle(process_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return process_ != nullptr; }
    void Kill() { TerminateProcess(process_, kKilled); }
    // Whether the child has not ended yet.
    bool Running() { return process_ && !reaped_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

    // The exit code, kKilled for a child ended by Kill, or -1 when it did not end within the limit
    // (it is killed then).
    int Wait() {
        const auto limit = static_cast<DWORD>(std::chrono::milliseconds(kChildPatience).count());
        if (WaitForSingleObject(process_, limit) != WAIT_OBJECT_0) {
            TerminateProcess(process_, kKilled);
            WaitForSingleObject(process_, INFINITE);
            reaped_ = true;
            return -1;
        }
        reaped_ = true;
        DWORD code = 0;
        if (!GetExitCodeProcess(process_, &code)) return -1;
        return static_cast<int>(code);
    }

private:
    HANDLE process_ = nullptr;
    bool reaped_ = false;
};

// One-byte signals from a child: the child writes to the inherited pipe handle named in its
// environment.
class SignalPipe {
public:
    SignalPipe() {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (CreatePipe(&read_, &write_, &inherit, 0)) SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
    }
    ~SignalPipe() {
        if (read_) CloseHandle(read_);
        if (write_) CloseHandle(write_);
    }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    std::string Environment() const {
        return std::string(kSignalVariable) + "=" + std::to_string(reinterpret_cast<std::uintptr_t>(write_));
    }

    // True when the next byte is `expected`, within the limit.
    bool Expect(char expected, std::chrono::milliseconds limit = kChildPatience) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr)) return false;
            if (available > 0) break;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        char got = 0;
        DWORD n = 0;
        return ReadFile(read_, &got, 1, &n, nullptr) && n == 1 && got == expected;
    }

private:
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
};

// In a child: sends one byte to the parent's SignalPipe.
inline void SignalParent(char byte) {
    if (const char* handle = std::getenv(kSignalVariable)) {
        DWORD n = 0;
        WriteFile(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(handle, nullptr, 10))), &byte, 1,
                  &n, nullptr);
    }
}

// The parent's word to a child that it is to end: the child waits on the inherited read end of a
// pipe, which ends when the parent closes its write end (or when the parent ends).
class StopPipe {
public:
    StopPipe() {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (CreatePipe(&read_, &write_, &inherit, 0)) SetHandleInformation(write_, HANDLE_FLAG_INHERIT, 0);
    }
    ~StopPipe() {
        if (read_) CloseHandle(read_);
        Stop();
    }
    StopPipe(const StopPipe&) = delete;
    StopPipe& operator=(const StopPipe&) = delete;

    std::string Environment() const {
        return std::string(kStopVariable) + "=" + std::to_string(reinterpret_cast<std::uintptr_t>(read_));
    }
    // The child started: the parent needs the read end no more.
    void Started() {
        if (read_) CloseHandle(read_);
        read_ = nullptr;
    }
    void Stop() {
        if (write_) CloseHandle(write_);
        write_ = nullptr;
    }

private:
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
};

// In a child: waits until the parent's StopPipe stops; false without one.
inline bool WaitForStop() {
    const char* handle = std::getenv(kStopVariable);
    if (!handle) return false;
    const auto read = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(handle, nullptr, 10)));
    char byte = 0;
    DWORD n = 0;
    while (ReadFile(read, &byte, 1, &n, nullptr) && n > 0) {
    }
    return true;
}

#else

class ChildProcess {
public:
    // Starts the role with `extraEnvironment` ("NAME=value") before the inherited environment and,
    // when given, standard error sent to `stderrFd` and standard output to `stdoutFd`.
    ChildProcess(const std::string& role, const std::vector<std::string>& extraEnvironment, int stderrFd = -1,
                 int stdoutFd = -1) {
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
            if (stdoutFd >= 0) dup2(stdoutFd, 1);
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
    pid_t Pid() const { return pid_; }
    void Kill() { kill(pid_, SIGKILL); }
    // Whether the child has not ended yet (one that has is reaped, and Wait gives its code).
    bool Running() {
        if (pid_ <= 0 || reaped_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
        Reaped(status);
        return false;
    }

    // The exit code, 128 + signal for a child killed by a signal (kKilled after Kill), or -1 when it did not end
    // within the limit (it is killed then).
    int Wait() {
        const auto until = std::chrono::steady_clock::now() + kChildPatience;
        while (Running()) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                int status = 0;
                waitpid(pid_, &status, 0);
                reaped_ = true;
                return code_ = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return code_;
    }

private:
    void Reaped(int status) {
        reaped_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int code_ = -1;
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
    bool Expect(char expected, std::chrono::milliseconds limit = kChildPatience) {
        pollfd watch{fds_[0], POLLIN, 0};
        if (poll(&watch, 1, static_cast<int>(limit.count())) <= 0) return false;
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

// The parent's word to a child that it is to end: the child waits on the inherited read end of a
// pipe, which ends when the parent closes its write end (or when the parent ends). The write end is
// closed on exec, so that no child holds it open.
class StopPipe {
public:
    StopPipe() {
        if (pipe(fds_) == 0) fcntl(fds_[1], F_SETFD, FD_CLOEXEC);
    }
    ~StopPipe() {
        Started();
        Stop();
    }
    StopPipe(const StopPipe&) = delete;
    StopPipe& operator=(const StopPipe&) = delete;

    std::string Environment() const { return std::string(kStopVariable) + "=" + std::to_string(fds_[0]); }
    // The child started: the parent needs the read end no more.
    void Started() {
        if (fds_[0] >= 0) close(fds_[0]);
        fds_[0] = -1;
    }
    void Stop() {
        if (fds_[1] >= 0) close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

// In a child: waits until the parent's StopPipe stops; false without one.
inline bool WaitForStop() {
    const char* fd = std::getenv(kStopVariable);
    if (!fd) return false;
    char byte = 0;
    while (true) {
        const ssize_t n = read(std::atoi(fd), &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    return true;
}

#endif

}  // namespace quelt::iface::fenwari::testkit::detail
