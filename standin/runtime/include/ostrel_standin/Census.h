#pragma once

/// @file
/// What the runtime of this process holds now, for test kits that check that a test left nothing
/// behind: the objects registered on every connection end, and the requests being served.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ostrel_standin {

/// What the runtime of this process holds at one moment (TakeCensus).
struct Census {
    /// Connection ends alive, of every transport.
    std::size_t ends = 0;
    /// Objects registered on them.
    std::size_t stubs = 0;
    /// Requests handed to a stub and not yet answered; counted only while CountRequests is on.
    int requestsInService = 0;
    /// The registered objects, one line each: "Console #4 on a server end".
    std::vector<std::string> registered;
};

/// What the runtime of this process holds now.
Census TakeCensus();

/// Turns the counting of requests in service on or off (off, a request costs no shared count).
/// Nested on: each CountRequests(true) wants one CountRequests(false).
void CountRequests(bool on);

/// Called for each request whose stub threw (the request gets no reply and the runtime traces it),
/// with a line that names the object, its interface and the exception; an empty function removes
/// it. Runs on the serving thread.
using DispatchFailureHook = std::function<void(const std::string&)>;
/// Installs the hook called for each request whose stub threw (DispatchFailureHook).
void SetDispatchFailureHook(DispatchFailureHook hook);

}  // namespace ostrel_standin
