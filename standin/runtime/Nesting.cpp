/*
 * Counts, for each thread separately, the serves and in-process requests on its stack. The guard
 * objects add an entry when built and remove it when destroyed; being thread-local, the state
 * needs no lock.
 */
#include "Nesting.h"

#include "ostrel_standin/Limits.h"

namespace ostrel_standin {

namespace {

struct ServeStack {
    const void* connections[kMaxNestingDepth] = {};
    int depth = 0;
};

thread_local ServeStack serves;
thread_local int inProcessDepth = 0;

}  // namespace

bool NestingFull() {
    return serves.depth >= kMaxNestingDepth;
}

int ServesOnThisThread(const void* connection) {
    int count = 0;
    for (int i = 0; i < serves.depth; ++i)
        if (serves.connections[i] == connection) ++count;
    return count;
}

NestedServe::NestedServe(const void* connection) {
    // Unchecked: at full depth this would write past the array, so NestingFull must be asked
    // first.
    serves.connections[serves.depth++] = connection;
}

NestedServe::~NestedServe() {
    serves.connections[--serves.depth] = nullptr;
}

bool InProcessNestingFull() {
    return inProcessDepth >= kMaxInProcessNesting;
}

int InProcessNesting() {
    return inProcessDepth;
}

NestedInProcess::NestedInProcess() {
    ++inProcessDepth;
}

NestedInProcess::~NestedInProcess() {
    --inProcessDepth;
}

}  // namespace ostrel_standin
