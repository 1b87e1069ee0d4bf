/*
 * Links two ends of a connection in the same process: a call runs the peer's stub directly on the
 * caller's thread. The client end holds the server end strongly and the server end refers back
 * weakly, so the pair forms no ownership cycle, and the end of the client releases the server's
 * stubs. Send refuses a request nested too deeply, and hands over request and reply both read from
 * their start.
 */
#include "ostrel_standin/InProcess.h"

#include "CallTrace.h"
#include "Nesting.h"
#include "ostrel_standin/Limits.h"

namespace ostrel_standin {

InProcessEnd::InProcessEnd(bool isServer) : RegistryHandler(isServer) {}

InProcessEnd::~InProcessEnd() {
    // The client end goes when nothing holds it any more: the server end loses its peer.
    if (holdsPeer_ && strongPeer_) strongPeer_->DropStubs();
}

std::shared_ptr<InProcessEnd> InProcessEnd::Peer() const {
    if (Closed()) return nullptr;
    return holdsPeer_ ? strongPeer_ : weakPeer_.lock();
}

std::shared_ptr<ostrel::ByteStream> InProcessEnd::Send(std::shared_ptr<ostrel::ByteStream> request, bool) {
    std::shared_ptr<InProcessEnd> peer = Peer();
    if (!peer || !request) return nullptr;
    NestedInProcess nested;
    if (!nested.Entered()) {
        RuntimeLog(0,
                   "in-process connection: a nested request would go beyond %d requests on one thread's stack (the "
                   "cap); answered with no reply",
                   kMaxInProcessNesting);
        return nullptr;
    }
    if (request->ReadPosition() != 0) request->Rewind(0);
    // Dispatch takes the request away, so the trace needs a reference of its own to read it
    // afterwards.
    std::shared_ptr<ostrel::ByteStream> traced = CallTraceOn() ? request : nullptr;
    // The reference to the peer made above is the one its stub receives as its handler.
    std::shared_ptr<ostrel::ByteStream> reply = Dispatch(std::move(peer), std::move(request));
    if (reply && reply->ReadPosition() != 0) reply->Rewind(0);
    if (traced) TraceCall("sent in-process", *traced, reply.get());
    return reply;
}

void InProcessEnd::Disconnect() {
    // The peer is looked up before DropStubs: Peer gives nothing for an end that is closed.
    std::shared_ptr<InProcessEnd> peer = Peer();
    DropStubs();
    if (peer) peer->DropStubs();
}

InProcessPair InProcessPair::Make(const RootRegistration& root) {
    InProcessPair pair{std::make_shared<InProcessEnd>(true), std::make_shared<InProcessEnd>(false)};
    pair.client->holdsPeer_ = true;
    pair.client->strongPeer_ = pair.server;
    pair.server->weakPeer_ = pair.client;
    pair.server->InstallRoot(root);
    return pair;
}

}  // namespace ostrel_standin
