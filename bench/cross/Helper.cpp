// The plumbing of the cross-process benchmarks: helper processes, their commands and answers,
// what the kernel reports of them, and the run's socket directory.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "Cross.h"

// Starts copies of this executable and talks to them over two pipes: commands go to the child's
// standard input, answers come back from its standard output. A Helper owns the two descriptors
// and the process id, and Stop releases them by closing the pipes and then reaping the child. The
// remaining functions read a process's figures from the kernel, name sockets in one directory per
// process, and tie a helper's life to its parent and its input.
extern char** environ;

namespace bench::cross {

namespace {

std::string ThisExecutable() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) throw std::runtime_error("cannot find this executable");
    // readlink writes no terminating zero, so the length bounds the string.
    return std::string(path, static_cast<std::size_t>(length));
}

void CloseIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Helper::Helper(const std::vector<std::string>& arguments, int input, bool awaitReady,
               const std::vector<std::string>& environment) {
    static const std::string executable = ThisExecutable();
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    // Close-on-exec keeps these ends out of helpers started later; an inherited write end would
    // hold back the end of input that Stop relies on. The copies made by dup2 as 0 and 1 do
    // survive the exec.
    if ((input < 0 && ::pipe2(toChild, O_CLOEXEC) != 0) || ::pipe2(fromChild, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make the pipes of a helper process");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input >= 0 ? input : toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<std::string> words{executable};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken once the vector is complete, since growth could move the strings.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const auto replaced = [&environment](const char* variable) {
        for (const std::string& own : environment) {
            const std::size_t equals = own.find('=');
            // The comparison includes the equals sign: for FENWARI_RUNTIME_DIR=/x it covers 20
            // characters, so a longer name with the same beginning is kept.
            if (equals != std::string::npos && std::strncmp(variable, own.c_str(), equals + 1) == 0) return true;
        }
        return false;
    };
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable) {
        if (!replaced(*variable)) variables.emplace_back(*variable);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const int failed = ::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    CloseIfOpen(toChild[0]);
    // While the parent held this write end, a helper that died early would leave the read below
    // waiting forever.
    CloseIfOpen(fromChild[1]);
    commands_ = toChild[1];
    answers_ = fromChild[0];
    if (failed != 0) {
        pid_ = -1;
        Stop();
        return;
    }
    if (awaitReady) {
        char byte = 0;
        ready_ = ReadExactly(answers_, &byte, 1) && byte == kReady;
    } else {
        ready_ = true;
    }
}

Helper::~Helper() {
    Stop();
}

Helper::Helper(Helper&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      commands_(std::exchange(other.commands_, -1)),
      answers_(std::exchange(other.answers_, -1)),
      ready_(std::exchange(other.ready_, false)) {}

// The process held so far is stopped first; the source is left with -1 values, so its destructor
// neither closes nor waits.
Helper& Helper::operator=(Helper&& other) noexcept {
    if (this != &other) {
        Stop();
        pid_ = std::exchange(other.pid_, -1);
        commands_ = std::exchange(other.commands_, -1);
        answers_ = std::exchange(other.answers_, -1);
        ready_ = std::exchange(other.ready_, false);
    }
    return *this;
}

// The number travels as four raw bytes in native order, which suits two ends of one executable. A
// helper started with an input of its own has no command pipe, so this returns false.
bool Helper::Command(std::uint32_t micros) const {
    return commands_ >= 0 && WriteAll(commands_, &micros, sizeof micros);
}

bool Helper::Counted(std::uint32_t& calls) const {
    return answers_ >= 0 && ReadExactly(answers_, &calls, sizeof calls) && calls != kFailedCount;
}

// Closing comes before waiting, because a helper that reads commands exits only at the end of its
// input. One given its own input must be ended by other means, or the wait blocks. Resetting pid_
// makes a second call harmless.
void Helper::Stop() {
    CloseIfOpen(commands_);
    CloseIfOpen(answers_);
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    ready_ = false;
}

ProcessStatus StatusOf(pid_t pid) {
    ProcessStatus status;
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("Threads:", 0) == 0) status.threads = std::stol(line.substr(8));
        if (line.rfind("VmRSS:", 0) == 0) status.residentKiB = std::stol(line.substr(6));
    }
    return status;
}

std::int64_t CpuTimeNs(pid_t pid) {
    // The process's CPU clock sums the run time of its threads, those gone included, to the
    // nanosecond; the scheduler's figures of the live threads stand in where it is refused.
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    timespec now{};
    if ((pid == 0 || ::clock_getcpuclockid(pid, &clock) == 0) && ::clock_gettime(clock, &now) == 0)
        return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid == 0 ? ::getpid() : pid) + "/task";
    std::int64_t total = 0;
    bool any = false;
    // On failure the iterator is empty, so the result is -1 rather than a false zero.
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream file(task.path() / "schedstat");
        long long ran = 0;
        if (file >> ran) {
            total += ran;
            any = true;
        }
    }
    return any ? total : -1;
}

std::string RuntimeDirectoryVariable(const std::string& directory) {
    return "FENWARI_RUNTIME_DIR=" + directory;
}

// A throw leaves the once flag unset, so the next call tries again. Each process gets its own
// directory, hence a helper must be handed the full socket path.
const std::string& RunDirectory() {
    static std::once_flag made;
    static std::string directory;
    std::call_once(made, [] {
        char pattern[] = "/tmp/fenwari-cross-XXXXXX";
        const char* name = ::mkdtemp(pattern);
        if (!name) throw std::runtime_error("cannot create the run's socket directory");
        directory = name;
    });
    return directory;
}

std::string SocketIn(const std::string& name) {
    return RunDirectory() + "/" + name;
}

void DieWithParent() {
    // The signal comes when the thread that started this process ends: helpers that live across
    // benchmarks are started from the main thread.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone before the line above.
    if (::getppid() == 1) ::_exit(1);
}

// Bytes that arrive are discarded; an interrupted read is retried, while any other error counts as
// the end.
void AwaitEndOfInput() {
    char buffer[256];
    while (true) {
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR)) return;
    }
}

}  // namespace bench::cross
