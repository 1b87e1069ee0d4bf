#pragma once

/// @file
/// The stand-in's transports and where its sockets live, the poll budget of its waits, and the
/// state of its connections.
///
/// A server registered with the connector is reached through a Unix domain stream socket named
/// after the service inside the per-user runtime directory: `$FENWARI_RUNTIME_DIR` when set, else
/// `$XDG_RUNTIME_DIR/fenwari`, else `/run/user/<uid>/fenwari` when the system made `/run/user/<uid>`
/// for this user, else `$HOME/.fenwari-runtime` when HOME is a directory of this user (and the path
/// at most kMaxHomeRuntimeDirectory long), else `/tmp/fenwari-<uid>`, which another user could make
/// first. The directory is kept at mode 0700, the socket at 0600, and either end accepts only a
/// peer of its own user.

#include <chrono>
#include <memory>
#include <string>

#include "ostrel/ConnectionHandler.h"

/// The stand-in of the IPC runtime, which implements the platform's ostrel/ headers in-process and
/// over Unix domain sockets (on Windows named pipes): its transports, limits and controls for tests
/// and tools.
namespace ostrel_standin {

/// Which way the connections of this process go.
enum class Transport {
    /// A service registered in this process is reached in-process, any other through its socket.
    /// Servers listen on their socket as well.
    Automatic,
    /// Every connection goes through a socket, even to a server of this process.
    Socket,
    /// No sockets: only services of this process are reached.
    InProcess,
};

/// The transport in force. Starts from FENWARI_RUNTIME_TRANSPORT ("socket", "inprocess",
/// "automatic"; anything else or unset: Automatic) and changes with SetTransport. Applies to the
/// connections and registrations made afterwards.
Transport CurrentTransport();
/// Sets the transport in force (see CurrentTransport).
void SetTransport(Transport transport);

/// How long a waiting reader polls before it blocks (Limits.h, kDefaultPollBudget). Starts from
/// FENWARI_RUNTIME_POLL_US (microseconds, 0 to 1000; anything else or unset: the default) and
/// changes with SetPollBudget (cut to 0 ... kMaxPollBudget); applies to the waits that start
/// afterwards, on every connection.
std::chrono::microseconds PollBudget();
/// Sets the poll budget (see PollBudget), cut to 0 ... kMaxPollBudget.
void SetPollBudget(std::chrono::microseconds budget);

/// The runtime directory as the environment and the file system name it now (not created).
std::string RuntimeDirectory();

/// Makes the runtime directory ready to serve in, as registering a server does before it looks at
/// anything inside: creates it, or checks that it is a directory of this user where no other user
/// can replace it (through a symbolic link neither), and restricts an own one that others may use to
/// its owner (0700, reported on standard error). False, with `error` set, when no server can be
/// made there. On Windows, whose pipes have no directory, true.
bool PrepareRuntimeDirectory(std::string* error = nullptr);

/// The socket path of a service, or an empty string (with `error` set) for a service name that
/// cannot name a file or a path too long for a socket address.
std::string SocketPath(const std::string& serviceName, std::string* error = nullptr);

/// Why the last connection this thread tried through a socket (on Windows a named pipe) failed,
/// naming the endpoint: e.g. "no service at /tmp/fenwari-1000/FENWARI: No such file or directory"
/// or "the server at ... refused the connection". Empty when that connection was made, and when
/// this thread tried none.
std::string LastConnectProblem();

/// Closes a connection from this end, as the end of its process would: calls waiting on it return
/// the empty reply, and both ends release their stubs. False for a handler of no stand-in transport.
bool Disconnect(const std::shared_ptr<quelt::proglibs::ostrel::ConnectionHandler>& handler);

/// True while the connection of `handler` is not lost (a proxy's handler comes from
/// IProxy::GetConnectionHandler). False for a lost connection, a null handler and a handler of no
/// stand-in transport.
bool IsConnected(const std::shared_ptr<quelt::proglibs::ostrel::ConnectionHandler>& handler);

}  // namespace ostrel_standin
