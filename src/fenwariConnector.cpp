/*
 * Connects clients to the FENWARI service and registers a server's implementation under the same
 * name, both through one process-wide connector. A connect opens a connection, sends one version
 * query and takes the root reference and then the version text from the reply; a version that
 * differs from this library's is reported as fatal. Registration stores the implementation and
 * gives the runtime a factory that builds the root stub from it. The static functions of
 * IPeripherals forward to the shared connector.
 */
#include "fenwariConnector.h"

#include <vector>

#include "core/Primitives.h"
#include "core/Report.h"
#include "fenwari/PeripheralsMarshaller.h"
#include "fenwari/PeripheralsStub.h"
#include "fenwari/Version.h"

namespace quelt::iface::fenwari {

namespace ostrel = ::quelt::proglibs::ostrel;

namespace {

constexpr const char* kServiceName = "FENWARI";
constexpr const char* kModuleName = "fenwari";
constexpr const char* kRootInterfaceName = "Peripherals";
constexpr const char* kProtocolChecksum = "05A4DC1560566D8C6AFC6D595ADCFBE5";
constexpr const char* kSource = "src\\fenwariConnector";

// Created in this order when the library is loaded, destroyed in reverse order at unload.
const std::string clientVersion = FENWARI_VERSION_STRING;
// Has to be owned by a shared pointer: RegisterServer calls weak_from_this, and with an empty
// result the factory would find no owner and build no stub.
const std::shared_ptr<IPeripheralsConnector> connector = std::make_shared<IPeripheralsConnector>();
const std::string serverVersion = FENWARI_VERSION_STRING;

std::vector<std::string> Modules() {
    return {kModuleName};
}

}  // namespace

const std::string& detail::ServerVersion() {
    return serverVersion;
}

IPeripheralsConnector::IPeripheralsConnector() = default;

// Runs before the base destructor takes the registration away. The factory's weak pointer no
// longer locks by then, so a connect that still finds the service gets no root stub.
IPeripheralsConnector::~IPeripheralsConnector() {
    implementation_.reset();
}

std::shared_ptr<IPeripherals> IPeripheralsConnector::Connect(const std::string& text) {
    std::shared_ptr<ostrel::ConnectionHandler> handler = ConnectImpl(kServiceName, text, Modules());
    if (!handler) return nullptr;

    auto request = handler->Allocate(protocol::kRequestHeaderSize);
    wire::EncodeHeader(request, 0, 0, protocol::kVersionQuery);
    auto reply = handler->Send(std::move(request), true);
    if (!reply) return nullptr;

    std::shared_ptr<IPeripherals> root;
    std::string version;
    try {
        // Both calls consume the same stream, so their order is the order of the fields in the
        // reply: root first, version text after it.
        root = PeripheralsMarshaller::Decode(reply, handler);
        version = wire::StringMarshaller::Decode(reply);
    } catch (const ostrel::StreamUnderflow&) {
        // An incomplete answer is no answer: the root decoded so far is let go again.
        handler->Free(std::move(reply));
        return nullptr;
    }
    handler->Free(std::move(reply));

    // The texts are compared exactly: "1.2" and "1.2.0" would count as different versions.
    if (version != clientVersion) {
        detail::FatalComposed(detail::Site{kSource, 87, "quelt::iface::fenwari::IPeripheralsConnector::Connect"},
                              "Server version differs from client version (" + version + " != " + clientVersion + ")");
    }
    return root;
}

void IPeripheralsConnector::RegisterServer(std::shared_ptr<IPeripherals> implementation, bool flag) {
    implementation_ = std::move(implementation);
    SetProtocolChecksum(kProtocolChecksum);
    // The factory reads the implementation stored when it runs. It holds the connector weakly, so
    // that a registration left in the runtime does not keep the connector beyond unload.
    std::weak_ptr<ostrel::Connector> self = weak_from_this();
    ostrel::RootStubFactory factory =
        [self](unsigned objectId,
               std::shared_ptr<ostrel::ConnectionHandler> handler) -> std::shared_ptr<ostrel::IStub> {
        auto owner = std::static_pointer_cast<IPeripheralsConnector>(self.lock());
        // Without a stub nothing is installed as the root, so the client's version query gets no
        // reply and its Connect returns null.
        if (!owner || !owner->implementation_) return nullptr;
        return std::make_shared<PeripheralsStub>(owner->implementation_, static_cast<std::int32_t>(objectId),
                                                 std::move(handler));
    };
    // The raw pointer serves as the root's identity and owns nothing; implementation_ keeps the
    // object alive.
    RegisterServerImpl(kServiceName, flag, kRootInterfaceName, implementation_.get(), std::move(factory), Modules());
}

std::shared_ptr<IPeripherals> IPeripherals::Connect() {
    detail::EntryTrace(kSource, 39, "quelt::iface::fenwari::IPeripherals::Connect");
    return connector->Connect("");
}

void IPeripherals::RegisterServer(std::shared_ptr<IPeripherals> implementation) {
    connector->RegisterServer(std::move(implementation), false);
}

void IPeripherals::UnregisterServer() {
    detail::EntryTrace(kSource, 33, "quelt::iface::fenwari::IPeripherals::UnregisterServer");
    // Takes away the registration alone; implementation_ stays held until the next RegisterServer
    // or the connector's end.
    connector->UnregisterServerImpl();
}

}  // namespace quelt::iface::fenwari
