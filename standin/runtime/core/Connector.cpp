#include "ostrel/Connector.h"

#include <atomic>
#include <map>

#include "Endpoint.h"
#include "Tap.h"
#include "fenwari_locks/Locks.h"
#include "ostrel_standin/InProcess.h"
#include "ostrel_standin/Monitor.h"
#include "ostrel_standin/Services.h"
#include "ostrel_standin/Socket.h"

namespace quelt::proglibs::ostrel {

namespace {

struct Service {
    ostrel_standin::RootRegistration root;
    const Connector* owner = nullptr;
    std::string checksum;
};

// Counts calls to SetProtocolChecksum, not distinct checksums or connectors, and does not go down
// when a service is withdrawn.
std::atomic<std::size_t> checksumsSet{0};

// Services registered in this process, by name. Its lock is held alone: nothing is called out to
// under it, and a replaced or withdrawn registration goes after it.
struct ServiceTable {
    fenwari_locks::Mutex mutex;
    std::map<std::string, Service> services FENWARI_GUARDED_BY(mutex);
};

// Never destroyed: connectors that live in static storage unregister during exit.
ServiceTable& Services() {
    static ServiceTable* table = new ServiceTable;
    return *table;
}

}  // namespace

class ConnectorState {
public:
    std::string serviceName;
    std::string checksum;
    std::unique_ptr<ostrel_standin::EndpointServer> socketServer;
    std::unique_ptr<ostrel_standin::EndpointServer> monitorServer;  // where a monitor attaches
};

Connector::Connector() : state_(std::make_unique<ConnectorState>()) {}

Connector::~Connector() {
    UnregisterServerImpl();
}

// A service registered in this process is reached in-process unless the socket is forced; any
// other through its socket.
std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(const std::string& serviceName, const std::string&,
                                                          const std::vector<std::string>&) {
    const ostrel_standin::Transport transport = ostrel_standin::CurrentTransport();
    if (transport != ostrel_standin::Transport::Socket) {
        ostrel_standin::RootRegistration root;
        bool registered = false;
        {
            auto& table = Services();
            fenwari_locks::Lock guard(table.mutex);
            auto at = table.services.find(serviceName);
            if (at != table.services.end()) {
                root = at->second.root;
                registered = true;
            }
        }
        if (registered) return ostrel_standin::InProcessPair::Make(root).client;
        if (transport == ostrel_standin::Transport::InProcess) return nullptr;
    }
    return ostrel_standin::ConnectEndpoint(serviceName);
}

// Publishes the service in this process and, unless only in-process connections are wanted, on its
// socket. A registration replaces this connector's previous one.
void Connector::RegisterServerImpl(const std::string& serviceName, bool, const std::string& rootInterfaceName,
                                   const void* rootIdentity, RootStubFactory rootStubFactory,
                                   const std::vector<std::string>&) {
    UnregisterServerImpl();
    ostrel_standin::RootRegistration root{std::move(rootStubFactory), rootIdentity, rootInterfaceName};
    Service replaced;  // another connector's registration of the name goes after the lock
    {
        auto& table = Services();
        fenwari_locks::Lock guard(table.mutex);
        Service& service = table.services[serviceName];
        replaced = std::move(service);
        service.root = root;
        service.owner = this;
        service.checksum = state_->checksum;
        state_->serviceName = serviceName;
    }
    if (ostrel_standin::CurrentTransport() != ostrel_standin::Transport::InProcess) {
        state_->socketServer = ostrel_standin::EndpointServer::Listen(serviceName, root);
        if (state_->socketServer && ostrel_standin::MonitorEndpointOn())
            state_->monitorServer = ostrel_standin::EndpointServer::Listen(ostrel_standin::MonitorService(serviceName),
                                                                           ostrel_standin::tap::MonitorRoot());
    }
}

// Withdraws the service: no new connections, the socket file removed and the socket connections
// closed. In-process connections made before go on.
void Connector::UnregisterServerImpl() {
    std::unique_ptr<ostrel_standin::EndpointServer> socketServer = std::move(state_->socketServer);
    std::unique_ptr<ostrel_standin::EndpointServer> monitorServer = std::move(state_->monitorServer);
    if (monitorServer) monitorServer->Stop();
    if (socketServer) socketServer->Stop();
    monitorServer.reset();
    socketServer.reset();
    if (state_->serviceName.empty()) return;
    Service dropped;
    {
        auto& table = Services();
        fenwari_locks::Lock guard(table.mutex);
        auto at = table.services.find(state_->serviceName);
        if (at != table.services.end() && at->second.owner == this) {
            dropped = std::move(at->second);
            table.services.erase(at);
        }
        state_->serviceName.clear();
    }
}

void Connector::SetProtocolChecksum(const std::string& checksum) {
    state_->checksum = checksum;
    ++checksumsSet;
}

bool Connector::LogCall(unsigned, unsigned, std::shared_ptr<ConnectionHandler>) {
    return false;
}

std::shared_ptr<ByteStream> Connector::Receive(std::shared_ptr<ByteStream>, std::shared_ptr<ConnectionHandler>) {
    return nullptr;
}

void Connector::Disconnected(std::shared_ptr<ConnectionHandler>) {}

void Connector::ClientConnected(std::shared_ptr<Ipc::DataConnection>) {}

void Connector::Disconnected() {}

}  // namespace quelt::proglibs::ostrel

namespace ostrel_standin {

std::string RegisteredChecksum(const std::string& serviceName) {
    auto& table = quelt::proglibs::ostrel::Services();
    fenwari_locks::Lock guard(table.mutex);
    auto at = table.services.find(serviceName);
    return at == table.services.end() ? std::string() : at->second.checksum;
}

std::size_t ProtocolChecksumsSet() {
    return quelt::proglibs::ostrel::checksumsSet.load();
}

}  // namespace ostrel_standin
