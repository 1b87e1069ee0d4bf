#pragma once

// The connections that one listening server holds, whatever carries them (a Unix domain socket or
// a named pipe): admitted up to kMaxConnections, each given registries of its own and the server's
// root, forgotten when it is lost, and lost together when the server stops.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Connection.h"
#include "EndpointIo.h"
#include "ostrel_standin/RegistryHandler.h"

namespace ostrel_standin {

class ServedConnections : public std::enable_shared_from_this<ServedConnections> {
public:
    // `tapped`: whether an attached monitor sees the calls of these connections (not those of the
    // monitor's own service).
    ServedConnections(std::string path, bool tapped) : path_(std::move(path)), tapped_(tapped) {}

    // False, and traced, when the server holds kMaxConnections already: the caller refuses the
    // peer before the greeting, so that its connect reports a refusal.
    bool HasRoom();
    // Gives a greeted connection its registries and the root, and starts it. A server that stopped
    // meanwhile lets it go (closed with the last hold).
    void Adopt(std::shared_ptr<Connection> connection, const RootRegistration& root);
    // Marks the server stopped; true the first time.
    bool Stop();
    // Loses every connection held and waits a little for their serves to end.
    void LoseAll();

private:
    void Forget(const RegistryHandler* end);

    const std::string path_;
    const bool tapped_;
    std::mutex mutex_;
    bool stopped_ = false;
    std::vector<std::shared_ptr<ConnectionEnd>> connections_;
};

}  // namespace ostrel_standin
