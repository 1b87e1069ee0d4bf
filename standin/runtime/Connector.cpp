/*
 * Keeps the services registered in this process in a table by name and connects clients to them
 * through in-process pairs. Registering stores a root factory with its owner, connecting copies
 * that entry and builds a pair from it, and unregistering removes the entry if the connector still
 * owns it. One mutex guards the table.
 */
#include "ostrel/Connector.h"

#include <map>
#include <mutex>

#include "ostrel_standin/InProcess.h"

namespace quelt::proglibs::ostrel {

namespace {

struct Service {
    ostrel_standin::RootRegistration root;
    const Connector* owner = nullptr;
};

// Services registered in this process, by name.
struct ServiceTable {
    std::mutex mutex;
    std::map<std::string, Service> services;
};

ServiceTable& Services() {
    // Built at first use, so a connector created during static initialisation finds a finished
    // table whatever the order of the source files.
    static ServiceTable table;
    return table;
}

}  // namespace

class ConnectorState {
public:
    std::string serviceName;
    std::string checksum;
};

Connector::Connector() : state_(std::make_unique<ConnectorState>()) {}

Connector::~Connector() { UnregisterServerImpl(); }

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(const std::string& serviceName, const std::string&,
                                                          const std::vector<std::string>&) {
    ostrel_standin::RootRegistration root;
    {
        auto& table = Services();
        std::lock_guard<std::mutex> guard(table.mutex);
        auto at = table.services.find(serviceName);
        if (at == table.services.end()) return nullptr;
        // Copied so that the pair is made after the lock is released: a root factory that came
        // back to this table would otherwise deadlock.
        root = at->second.root;
    }
    return ostrel_standin::InProcessPair::Make(root).client;
}

void Connector::RegisterServerImpl(const std::string& serviceName, bool, const std::string& rootInterfaceName,
                                   const void* rootIdentity, RootStubFactory rootStubFactory,
                                   const std::vector<std::string>&) {
    auto& table = Services();
    std::lock_guard<std::mutex> guard(table.mutex);
    // A second registration under the same name replaces the first and becomes the owner.
    Service& service = table.services[serviceName];
    service.root = ostrel_standin::RootRegistration{std::move(rootStubFactory), rootIdentity, rootInterfaceName};
    service.owner = this;
    state_->serviceName = serviceName;
}

void Connector::UnregisterServerImpl() {
    // An empty name means nothing is registered, so the destructor may follow an explicit
    // unregister.
    if (state_->serviceName.empty()) return;
    // Declared outside the locked block so that the factory and whatever it captured are destroyed
    // after the mutex is released.
    Service dropped;
    {
        auto& table = Services();
        std::lock_guard<std::mutex> guard(table.mutex);
        auto at = table.services.find(state_->serviceName);
        // If another connector has registered the name since, the entry is its own and stays.
        if (at != table.services.end() && at->second.owner == this) {
            dropped = std::move(at->second);
            table.services.erase(at);
        }
        state_->serviceName.clear();
    }
}

void Connector::SetProtocolChecksum(const std::string& checksum) { state_->checksum = checksum; }

bool Connector::LogCall(unsigned, unsigned, std::shared_ptr<ConnectionHandler>) { return false; }

std::shared_ptr<ByteStream> Connector::Receive(std::shared_ptr<ByteStream>, std::shared_ptr<ConnectionHandler>) {
    return nullptr;
}

void Connector::Disconnected(std::shared_ptr<ConnectionHandler>) {}

void Connector::ClientConnected(std::shared_ptr<Ipc::DataConnection>) {}

void Connector::Disconnected() {}

}  // namespace quelt::proglibs::ostrel
