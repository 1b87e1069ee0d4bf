#pragma once

#include <memory>

#include "ostrel_standin/RegistryHandler.h"

namespace ostrel_standin {

// One end of a connection whose other end lives in the same process. A call runs synchronously
// on the caller's thread: Send hands the request straight to the other end's routing, so nested
// calls simply recurse.
class InProcessEnd : public RegistryHandler {
public:
    explicit InProcessEnd(bool isServer);
    ~InProcessEnd() override;

    std::shared_ptr<ostrel::ByteStream> Send(std::shared_ptr<ostrel::ByteStream> request, bool waitForReply) override;

    // Simulates a lost connection: both ends answer every later call with an empty reply and
    // release their stubs.
    void Disconnect();

private:
    friend struct InProcessPair;
    std::shared_ptr<InProcessEnd> Peer() const;

    bool holdsPeer_ = false;
    std::shared_ptr<InProcessEnd> strongPeer_;  // client end: keeps the server end alive
    std::weak_ptr<InProcessEnd> weakPeer_;      // server end
};

struct InProcessPair {
    std::shared_ptr<InProcessEnd> server;
    std::shared_ptr<InProcessEnd> client;

    // A connected pair; with a root registration the server end gets its root stub at id 0.
    static InProcessPair Make(const RootRegistration& root = {});
};

}  // namespace ostrel_standin
