/*
 * Tracks, per thread, which serves are on the stack and how deeply in-process requests are nested,
 * using scope objects that must end on their own thread in reverse order of creation.
 */
#include "Nesting.h"

#include "ostrel_standin/Limits.h"

namespace ostrel_standin {

namespace {

struct ServeStack {
    const void* connections[kMaxNestingDepth] = {};
    std::uint64_t calls[kMaxNestingDepth] = {};
    int depth = 0;
};

thread_local ServeStack serves FENWARI_FAST_TLS;
thread_local int inProcessDepth FENWARI_FAST_TLS = 0;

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

// Searches from the innermost serve outwards. With serves A:5, B:6, A:7, asking for A gives 7.
std::uint64_t ServingCall(const void* connection) {
    for (int i = serves.depth; i-- > 0;)
        if (serves.connections[i] == connection) return serves.calls[i];
    return 0;
}

// There is no bounds check here: entering with a full stack would write past both arrays.
NestedServe::NestedServe(const void* connection, std::uint64_t callId) : stack_(&serves) {
    ServeStack& stack = *static_cast<ServeStack*>(stack_);
    stack.calls[stack.depth] = callId;
    stack.connections[stack.depth++] = connection;
}

NestedServe::~NestedServe() {
    ServeStack& stack = *static_cast<ServeStack*>(stack_);
    stack.connections[--stack.depth] = nullptr;
}

// depth_ is declared before entered_, so it is already bound when the limit is tested.
NestedInProcess::NestedInProcess() : depth_(inProcessDepth), entered_(depth_ < kMaxInProcessNesting) {
    if (entered_) ++depth_;
}

NestedInProcess::~NestedInProcess() {
    if (entered_) --depth_;
}

}  // namespace ostrel_standin
