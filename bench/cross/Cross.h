#pragma once

// The cross-process benchmarks: a benchmark process that calls, helper processes of the same
// executable that serve, echo or call on its command, and the plumbing between them.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../RawIo.h"

namespace bench::cross {

// The first argument of a helper process names its part.
inline constexpr const char* kServeFlag = "--serve";             // the peripherals service
inline constexpr const char* kClientFlag = "--client";           // a client process on command
inline constexpr const char* kEchoFlag = "--echo";               // the far end of a raw ping-pong
inline constexpr const char* kPairFlag = "--pair";               // a raw ping-pong pair on command
inline constexpr const char* kSharedEchoFlag = "--shared-echo";  // the far end of a shared-memory one
inline constexpr const char* kServeCapnpFlag = "--serve-capnp";  // the Cap'n Proto comparison
inline constexpr const char* kServeGrpcFlag = "--serve-grpc";    // the gRPC comparison

// A helper's byte that says it is ready for commands.
inline constexpr char kReady = 'r';
// The count that a helper answers when its calls failed.
inline constexpr std::uint32_t kFailedCount = 0xffffffff;

using bench::ReadExactly;
using bench::WriteAll;

// A helper process: its standard input carries commands (or is the socket it echoes on), its
// standard output carries answers.
class Helper {
public:
    Helper() = default;
    // Starts this executable with `arguments`; `input` (when not -1) becomes its standard input
    // in place of a command pipe; each "NAME=value" of `environment` replaces the variable NAME
    // that the helper would inherit. Waits for the helper's kReady unless `awaitReady` is false.
    Helper(const std::vector<std::string>& arguments, int input = -1, bool awaitReady = true,
           const std::vector<std::string>& environment = {});
    ~Helper();
    Helper(Helper&& other) noexcept;
    Helper& operator=(Helper&& other) noexcept;
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    bool Ready() const { return ready_; }
    pid_t Pid() const { return pid_; }
    // Asks for calls or round trips for `micros` microseconds, as many as go; Counted reads the
    // answer: how many went (false when they failed).
    bool Command(std::uint32_t micros) const;
    bool Counted(std::uint32_t& calls) const;
    // Ends the helper's input and waits for it to exit.
    void Stop();

private:
    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
    bool ready_ = false;
};

// What the kernel says of a process now.
struct ProcessStatus {
    long threads = 0;
    long residentKiB = 0;
};
ProcessStatus StatusOf(pid_t pid);

// The CPU time that all threads of a process have used so far, in nanoseconds (0 for this
// process); -1 when the kernel does not tell.
std::int64_t CpuTimeNs(pid_t pid);

// The variable that points a helper's runtime at `directory`.
std::string RuntimeDirectoryVariable(const std::string& directory);

// A private directory for the sockets of this run (removed at exit), and a path in it.
const std::string& RunDirectory();
std::string SocketIn(const std::string& name);

// Called first thing in a helper: it goes when the benchmark process goes.
void DieWithParent();
// A helper serving from threads of its own: returns when its standard input ends.
void AwaitEndOfInput();

// The comparisons, when built in.
void RegisterCapnp();
int ServeCapnp(const std::string& path);
void RegisterGrpc();
int ServeGrpc(const std::string& path);

}  // namespace bench::cross
