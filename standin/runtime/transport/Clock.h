#pragma once

// The time the transport's deadlines are measured in (the write deadline of a frame, the frame
// deadline of one half read): the steady clock, or a test's, which moves only when the test says.

#include <chrono>

namespace ostrel_standin {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint Now() const = 0;
    // A cheaper reading, a few milliseconds coarse, for what needs no more (how long a connection
    // has been idle).
    virtual TimePoint Coarse() const { return Now(); }
};

// The steady clock (every connection but a test's).
const Clock& SteadyClock();

// How long a connection gives its peer: to take a frame it writes (write, also the channel's
// bound on a write that waits), to complete a frame it began (frame), and how long a thread that
// reads for the pool waits for more before it gives the connection back (linger).
struct Deadlines {
    std::chrono::milliseconds write;
    std::chrono::milliseconds frame;
    std::chrono::microseconds linger;

    // The process's: the limits, with the frame deadline as SetFrameDeadlineForTesting left it.
    static Deadlines OfProcess();
};

}  // namespace ostrel_standin
