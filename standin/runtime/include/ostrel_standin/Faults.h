#pragma once

/// @file
/// A hook around each request that a stub serves, for test kits that rehearse failures: a reply
/// that is late, missing or malformed, a connection that breaks while a call is served. Without a
/// hook set a request costs nothing more than it does without this header.

#include <cstdint>
#include <functional>
#include <memory>

#include "ostrel/ByteStream.h"
#include "ostrel/ConnectionHandler.h"

namespace ostrel_standin {

/// A request about to be served, as a RequestHook sees it.
struct ServedRequest {
    /// The object the request is for.
    std::int32_t objectId = 0;
    /// The method id from the request's header (-1 for a request too short to have one).
    std::int32_t methodId = -1;
    /// The end that serves it: a server's end for a call, a client's for a callback.
    std::shared_ptr<quelt::proglibs::ostrel::ConnectionHandler> end;
};

/// Serves the request as it would be without a hook and gives the stub's reply (empty for none).
using ServeRequest = std::function<std::shared_ptr<quelt::proglibs::ostrel::ByteStream>()>;

/// Called for each request that a stub of this process is about to serve, on the serving thread,
/// with no lock of the runtime held: it serves the request by calling `serve` (at most once), or
/// does not, and returns the reply to send, empty for the empty reply. It may wait, and it may
/// close `request.end` with Disconnect. What `serve` throws goes through it to the runtime.
using RequestHook = std::function<std::shared_ptr<quelt::proglibs::ostrel::ByteStream>(const ServedRequest& request,
                                                                                       const ServeRequest& serve)>;

/// Installs the hook around each request served (RequestHook); an empty function removes it. A
/// request already in the hook when it is replaced finishes with the hook it had.
void SetRequestHook(RequestHook hook);

}  // namespace ostrel_standin
