#pragma once

/// @file
/// Loopback, the service of a test in one line, with where its calls go (Over) and the services
/// that a child process serves (ChildService, InChild).

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fenwari/IPeripherals.h"
#include "fenwari/testing/IsolatedRuntime.h"
#include "fenwari/testing/Printers.h"
#include "fenwari/testing/Wait.h"

namespace quelt::iface::fenwari::testkit {

/// Withdraws the service that this process published (IPeripherals::UnregisterServer) and makes the
/// library let go of the implementation it kept, so that a mock's expectations are checked when the
/// test lets go of it. For a test that publishes through IPeripherals::RegisterServer itself; a
/// loopback does this when it goes.
void ReleaseServer();

/// Where a loopback's calls go.
enum class Over {
    /// In this process, on the caller's thread (the stand-in's in-process connection pair).
    InProcess,
    /// Through a socket (on Windows a named pipe) of the test's runtime, to the implementation in
    /// this process: the runtime's real framing, reading and serving threads.
    Socket,
    /// Through the socket to an implementation in a child process: the test program started
    /// again, serving the service that ChildService registered under the name given.
    ChildProcess,
};

/// Prints the transport's name, "InProcess", "Socket" or "ChildProcess", so that a parameterised
/// test's name and a failure show it in place of its bytes.
std::ostream& operator<<(std::ostream& out, Over over);

/// How a test program makes the implementation that a child process serves: called in the child.
using ServiceFactory = std::function<std::shared_ptr<IPeripherals>()>;

/// Registers a service that a loopback over a child process serves under `name`. Call it at
/// namespace scope of a test source, so that it is registered in the child as in the parent:
///     const bool registered = testkit::ChildService("lights", [] { return MakeMyService(); });
/// In the child the service is made, published and served, from GoogleTest's start (before any
/// test runs), until the loopback goes; the child then ends with the failures of what ran in it
/// (a mock's unmet expectation among them), which the loopback turns into a failure of the test.
/// Returns true.
bool ChildService(const std::string& name, ServiceFactory factory);

/// The name of a service that ChildService registered, to make a loopback over a child process.
struct InChild {
    /// The name given to ChildService.
    std::string name;
};

/// The service of a test in one line: an implementation of IPeripherals (a mock, a fake, the
/// simulated service or the program's own) published through the library's real entry point, and
/// what IPeripherals::Connect() returns for it, so that every call, callback, object reference and
/// release crosses the library's real proxies, stubs and wire forms over the stand-in runtime.
///
///     auto service = std::make_shared<testkit::MockPeripherals>();
///     testkit::Loopback loopback(service);
///     std::shared_ptr<IPeripherals> root = loopback.Connect();
///
/// Each loopback has a runtime of its own (a fresh socket directory, on Windows a pipe prefix, and
/// the transport it asks for), restored when it goes. The library publishes one service per
/// process, so one loopback lives at a time; ctest runs the tests of a program in processes of
/// their own, in parallel. Going, it withdraws the service, closes the connections it made (calls
/// still made on them get the empty reply), lets the library release the implementation, waits a
/// bounded time for the runtime to release every object of those connections, and fails the test
/// when something was left registered or a call was still being served.
class Loopback {
public:
    /// Publishes `implementation` in this process, reached over `over` (InProcess or Socket; a
    /// child process is asked for with InChild).
    explicit Loopback(std::shared_ptr<IPeripherals> implementation, Over over = Over::InProcess);
    /// Starts the test program again as a child that serves `child`, reached over the socket.
    explicit Loopback(InChild child);
    /// Tears down (see TearDown) unless it has been.
    ~Loopback();
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    /// What IPeripherals::Connect() returns: a root proxy on a connection of its own each time, so
    /// that a test can be several clients. Null, with a failure of the test, when it cannot connect.
    std::shared_ptr<IPeripherals> Connect();

    /// Ends the loopback now: withdraws the service, closes the connections, lets the library and
    /// the runtime release what they hold, and checks that nothing was left registered and no
    /// call is still being served (waiting at most `limit`); the result says what was left:
    ///     EXPECT_TRUE(loopback.TearDown());
    /// Later calls do nothing and succeed. The destructor tears down too, failing the test with
    /// what was left.
    [[nodiscard]] ::testing::AssertionResult TearDown(std::chrono::milliseconds limit = kDefaultWait);

    /// Where the service listens (a socket file or a pipe's name); empty in-process.
    std::string Endpoint() const;
    /// Where the loopback's calls go.
    Over Transport() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quelt::iface::fenwari::testkit
