#pragma once

/// @file
/// The stand-in's in-process connections: a pair of connection ends in one process, whose calls
/// run on the caller's thread.

#include <memory>

#include "ostrel_standin/RegistryHandler.h"

namespace ostrel_standin {

/// One end of a connection whose other end lives in the same process. A call runs synchronously
/// on the caller's thread: Send hands the request straight to the other end's routing, so nested
/// calls simply recurse.
class InProcessEnd : public RegistryHandler {
public:
    /// An end without a peer; InProcessPair::Make makes connected ones.
    explicit InProcessEnd(bool isServer);
    /// The client end going drops the stubs of the server end: the server's side of the connection
    /// is lost with it.
    ~InProcessEnd() override;

    /// Serves `request` at the peer's end on this thread and returns its reply; an empty pointer
    /// when the connection is lost or the request would nest deeper than kMaxInProcessNesting.
    std::shared_ptr<ostrel::ByteStream> Send(std::shared_ptr<ostrel::ByteStream> request, bool waitForReply) override;

    /// Simulates a lost connection: both ends answer every later call with an empty reply and
    /// release their stubs.
    void Disconnect();

private:
    friend struct InProcessPair;
    std::shared_ptr<InProcessEnd> Peer() const;

    bool holdsPeer_ = false;
    std::shared_ptr<InProcessEnd> strongPeer_;  // client end: keeps the server end alive
    std::weak_ptr<InProcessEnd> weakPeer_;      // server end
};

/// The two ends of an in-process connection. The client end holds the server end; the server end
/// reaches the client end weakly.
struct InProcessPair {
    /// The end of the server, whose root stub answers the client.
    std::shared_ptr<InProcessEnd> server;
    /// The end that a client connects with.
    std::shared_ptr<InProcessEnd> client;

    /// A connected pair; with a root registration the server end gets its root stub at id 0.
    static InProcessPair Make(const RootRegistration& root = {});
};

}  // namespace ostrel_standin
