#pragma once

// The requests served on this thread's stack at the moment, innermost last, over every connection
// and transport. Bounded by kMaxNestingDepth, so that nested callbacks cannot exhaust the stack.

namespace ostrel_standin {

// True when one more serve would go beyond kMaxNestingDepth on this thread.
bool NestingFull();
// How many of this thread's serves are for `connection`.
int ServesOnThisThread(const void* connection);

// A serve for `connection` on this thread while the object lives. Enter only when !NestingFull().
class NestedServe {
public:
    explicit NestedServe(const void* connection);
    ~NestedServe();
    NestedServe(const NestedServe&) = delete;
    NestedServe& operator=(const NestedServe&) = delete;
};

// The same for requests that in-process pairs hand on down this thread's stack (bounded by
// kMaxInProcessNesting: each is a call and a serve on the one stack).
bool InProcessNestingFull();
int InProcessNesting();
class NestedInProcess {
public:
    NestedInProcess();
    ~NestedInProcess();
    NestedInProcess(const NestedInProcess&) = delete;
    NestedInProcess& operator=(const NestedInProcess&) = delete;
};

}  // namespace ostrel_standin
