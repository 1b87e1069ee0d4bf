#pragma once

/// @file
/// Loopback, the service of a test in one line, with where its calls go (Over), the services that
/// a child process serves (ChildService, InChild), and the faults it applies to calls (Fault).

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

/// Where a test wrote a call of the kit, so that the kit reports the call's failures at the test's
/// line rather than in its own source: given by default, never written out.
struct Site {
    /// The place of the call that uses the default (the compiler fills both in).
    Site(const char* sourceFile = __builtin_FILE(), int sourceLine = __builtin_LINE())
        : file(sourceFile), line(sourceLine) {}
    /// The test's source file.
    const char* file;
    /// The line in it.
    int line;
};

/// A fault that a loopback applies to the calls of a method, stated in one line of a test:
///     loopback.Inject(testkit::Fault::Delay("getVersion", 300ms));
///     loopback.Inject(testkit::Fault::EmptyReply("registerClient").Times(1));
/// A method is named as its interface declares it ("registerClient"), or with its interface
/// ("SnmpSettings.getEnabled") where two interfaces have a method of that name (the name alone
/// then names both). A fault applies until it is removed (Loopback::Remove) or, with Times, to
/// that many calls. Faults act where the calls are served in this process: over a child process,
/// on the callbacks that the child makes into this one.
class Fault {
public:
    /// What a fault does to a call.
    enum class Kind {
        /// The connection breaks when the call arrives, before it is served: the service never
        /// sees it, the caller gets the empty reply and every later call on the connection too.
        BreakBefore,
        /// The call is served, then the connection breaks before the reply reaches the caller.
        BreakAfter,
        /// The reply comes `delay` late (the call is served after the delay).
        Delay,
        /// The call is answered with the empty reply without being served, as when the service
        /// has nothing to answer: the library reports a lost call for a method with a result.
        EmptyReply,
        /// The call is answered with a reply without any bytes, without being served: the library
        /// takes such a reply as it takes a missing one.
        MalformedReply,
        /// Callbacks into the client (observers, providers) are held back for `delay`: each waits,
        /// unserved, until the time has passed or the fault is removed.
        HoldCallbacks,
    };

    /// BreakBefore on the next calls of `method`.
    static Fault BreakBefore(const std::string& method);
    /// BreakAfter on the next calls of `method`.
    static Fault BreakAfter(const std::string& method);
    /// Delays the replies of `method` by `delay`.
    static Fault Delay(const std::string& method, std::chrono::milliseconds delay);
    /// Answers `method` with the empty reply.
    static Fault EmptyReply(const std::string& method);
    /// Answers `method` with a malformed reply.
    static Fault MalformedReply(const std::string& method);
    /// Holds back every callback into the client for `duration`.
    static Fault HoldCallbacks(std::chrono::milliseconds duration);

    /// The same fault for the next `calls` calls only (at least 1).
    Fault Times(int calls) const;

    /// What it does.
    Kind What() const { return kind_; }
    /// The method it applies to; empty for HoldCallbacks, which applies to every callback.
    const std::string& Method() const { return method_; }
    /// The delay of Delay, the duration of HoldCallbacks; zero for the others.
    std::chrono::milliseconds Duration() const { return duration_; }
    /// The calls it applies to, 0 for every call until it is removed.
    int Calls() const { return calls_; }
    /// The fault in words: "the empty reply to registerClient (1 call)".
    std::string Describe() const;

private:
    Fault(Kind kind, std::string method, std::chrono::milliseconds duration)
        : kind_(kind), method_(std::move(method)), duration_(duration) {}
    Kind kind_;
    std::string method_;
    std::chrono::milliseconds duration_;
    int calls_ = 0;
};

/// Prints the fault in words (Fault::Describe).
std::ostream& operator<<(std::ostream& out, const Fault& fault);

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
    /// child process is asked for with InChild). Failures of the loopback are reported at `site`,
    /// the test's line that made it.
    explicit Loopback(std::shared_ptr<IPeripherals> implementation, Over over = Over::InProcess, Site site = {});
    /// Starts the test program again as a child that serves `child`, reached over the socket.
    explicit Loopback(InChild child, Site site = {});
    /// Tears down (see TearDown) unless it has been.
    ~Loopback();
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    /// What IPeripherals::Connect() returns: a root proxy on a connection of its own each time, so
    /// that a test can be several clients. Null, with a failure of the test, when it cannot connect.
    std::shared_ptr<IPeripherals> Connect(Site site = {});

    /// Applies `fault` to the calls it names from now on (see Fault), until Remove or for its
    /// count of calls; returns its number for Remove and Hits. A method that no interface has
    /// fails the test and applies nothing (0 is returned).
    int Inject(const Fault& fault, Site site = {});
    /// Removes the fault numbered `fault`: calls from now on are served as usual, and calls that
    /// it holds or delays go on at once.
    void Remove(int fault);
    /// Removes every fault.
    void RemoveFaults();
    /// How many calls the fault numbered `fault` has acted on so far.
    int Hits(int fault) const;
    /// Measures the delays and holds of faults on `clock` from now on (null: on the steady
    /// clock again): a call that one delays goes on once the test has advanced the clock by the
    /// delay. A wait already begun keeps its clock.
    void UseClock(std::shared_ptr<TestClock> clock);

    /// Breaks every connection that Connect made, now: calls still made on them get the empty
    /// reply (the library reports a lost call for a method with a result), and the objects that
    /// crossed them are let go of on both sides.
    void BreakConnections();
    /// Stops the service and starts it again under the same name: every connection that Connect
    /// made is broken, the implementation is withdrawn and `next` is published in its place (the
    /// one before when `next` is null); over a child process, the child ends and a new one serves.
    /// A program that connects again (through Connect) reaches the new service.
    void Restart(std::shared_ptr<IPeripherals> next = nullptr, Site site = {});

    /// Ends the loopback now: removes the faults, withdraws the service, closes the connections,
    /// lets the library and the runtime release what they hold, and checks that the program holds
    /// no object of the loopback's connections (a session kept, or kept by a cycle such as an
    /// observer that holds its own session), that nothing was left registered and that no call is
    /// still being served; the result says what was left:
    ///     EXPECT_TRUE(loopback.TearDown());
    /// It returns within `limit` (what it waited for goes on until the loopback goes). Reports of
    /// lost calls that the closing causes (a service reading a client's provider when the
    /// connection closes) are the loopback's own: they are not printed. Later calls do nothing and
    /// succeed. The destructor tears down too, failing the test at the line that made the loopback.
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
