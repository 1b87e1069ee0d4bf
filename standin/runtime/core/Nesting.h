#pragma once

// The requests served on this thread's stack at the moment, innermost last, over every connection
// and transport. Bounded by kMaxNestingDepth, so that nested callbacks cannot exhaust the stack.
// Each object looks the thread's record up once (a thread-local of a shared library costs a call).

// For thread-locals looked up on every call or serve: the initial-exec model makes each lookup one
// load rather than a call into the dynamic linker (the library is linked, not loaded late, and the
// few bytes fit the static TLS that the loader reserves either way).
#if defined(__ELF__)
#define FENWARI_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define FENWARI_FAST_TLS
#endif

#include <cstdint>

namespace ostrel_standin {

// True when one more serve would go beyond kMaxNestingDepth on this thread.
bool NestingFull();
// How many of this thread's serves are for `connection`.
int ServesOnThisThread(const void* connection);
// The call id of this thread's innermost serve for `connection`, or 0: a call the thread makes on
// that connection is a callback of it.
std::uint64_t ServingCall(const void* connection);

// A serve of request `callId` of `connection` on this thread while the object lives. Enter only
// when !NestingFull().
class NestedServe {
public:
    NestedServe(const void* connection, std::uint64_t callId);
    ~NestedServe();
    NestedServe(const NestedServe&) = delete;
    NestedServe& operator=(const NestedServe&) = delete;

private:
    void* stack_;
};

// The same for requests that in-process pairs hand on down this thread's stack (bounded by
// kMaxInProcessNesting: each is a call and a serve on the one stack): Entered() is false when the
// request would go beyond it, and then it is not counted.
class NestedInProcess {
public:
    NestedInProcess();
    ~NestedInProcess();
    NestedInProcess(const NestedInProcess&) = delete;
    NestedInProcess& operator=(const NestedInProcess&) = delete;
    bool Entered() const { return entered_; }

private:
    int& depth_;
    bool entered_;
};

}  // namespace ostrel_standin
