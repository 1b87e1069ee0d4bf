#pragma once

// Heap allocations counted by this binary's replacement of the global operator new. Every thread
// counts into a slot of its own; a thread also says which side of a call it works for, so that
// one process can tell the allocations of its calling threads from those of its serving threads.

#include <cstdint>

namespace bench::alloc {

enum class Role : int {
    Other = 0,   // not yet known: runtime threads that have not served a call, the framework
    Caller = 1,  // a thread that makes the calls being measured
    Server = 2,  // a thread that has served a call
};

struct Totals {
    std::uint64_t caller = 0;
    std::uint64_t server = 0;
    std::uint64_t other = 0;
    std::uint64_t All() const { return caller + server + other; }
};

// Allocations so far of every thread of this process, by role.
Totals Snapshot();
inline Totals operator-(const Totals& a, const Totals& b) {
    return Totals{a.caller - b.caller, a.server - b.server, a.other - b.other};
}

// Allocations so far of the calling thread.
std::uint64_t ThisThread();

void SetRole(Role role);
Role CurrentRole();
// Marks a thread that serves a call as Server unless it already has a role.
void MarkServing();

// Gives the calling thread a role for the scope and restores the previous one.
class ScopedRole {
public:
    explicit ScopedRole(Role role) : previous_(CurrentRole()) { SetRole(role); }
    ~ScopedRole() { SetRole(previous_); }
    ScopedRole(const ScopedRole&) = delete;
    ScopedRole& operator=(const ScopedRole&) = delete;

private:
    Role previous_;
};

}  // namespace bench::alloc
