/*
 * Builds the two arrangements through which the benchmarks reach the service: two connected ends
 * inside one process, and clients over the socket transport. InProcessRig exports each
 * implementation on one end and builds its proxy on the opposite end from the resulting object id,
 * optionally through a wrapper that marks the serving part. SocketRig starts a server, connects
 * two client roots and obtains its proxies through ordinary calls. The transport must be prepared
 * before the server starts, and teardown releases the proxies before the server is unregistered.
 * One SocketRig serves the whole process, from the first Get to TearDown.
 */
#include "Service.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "fenwari/ConsoleMarshaller.h"
#include "fenwari/ConsoleProxy.h"
#include "fenwari/ServerSessionMarshaller.h"
#include "fenwari/ServerSessionProxy.h"
#include "fenwari/SnmpSettingsMarshaller.h"
#include "fenwari/SnmpSettingsProxy.h"
#include "ostrel_standin/Socket.h"

namespace bench {

namespace {

// Forwards every operation to the end it wraps; Send runs with the thread in the Server role.
class ServingMarker final : public ostrel::ConnectionHandler {
public:
    // Shares ownership of the wrapped end, so the end lives at least as long as a proxy that holds
    // this wrapper.
    explicit ServingMarker(std::shared_ptr<ostrel::ConnectionHandler> inner) : inner_(std::move(inner)) {}

    // No change of role here: what this allocates counts for the calling side, unlike the work
    // inside Send.
    std::shared_ptr<ostrel::ByteStream> Allocate(int size) override { return inner_->Allocate(size); }
    std::shared_ptr<ostrel::ByteStream> Send(std::shared_ptr<ostrel::ByteStream> request, bool wait) override {
        // An in-process call is served on the caller's own thread, so only the role can separate
        // the sides. The previous role returns when Send ends, also by an exception.
        alloc::ScopedRole serving(alloc::Role::Server);
        return inner_->Send(std::move(request), wait);
    }
    void Free(std::shared_ptr<ostrel::ByteStream> stream) override { inner_->Free(std::move(stream)); }
    bool IsServer() const override { return inner_->IsServer(); }
    std::uint8_t GetModuleId(const std::string& moduleName) override { return inner_->GetModuleId(moduleName); }
    std::shared_ptr<ostrel::IStub> GetStub(std::int32_t objectId) override { return inner_->GetStub(objectId); }
    std::shared_ptr<ostrel::IStub> GetOrCreateStub(const void* identity, const std::string& interfaceName,
                                                   const ostrel::StubFactory& factory) override {
        return inner_->GetOrCreateStub(identity, interfaceName, factory);
    }
    std::shared_ptr<ostrel::IProxy> GetOrCreateProxy(std::int32_t objectId,
                                                     const ostrel::ProxyFactory& factory) override {
        return inner_->GetOrCreateProxy(objectId, factory);
    }
    void RemoveProxy(std::int32_t objectId) override { inner_->RemoveProxy(objectId); }
    void DecreaseStubReferenceCount(std::shared_ptr<ostrel::IStub> stub, std::int32_t count,
                                    const std::string& interfaceName) override {
        inner_->DecreaseStubReferenceCount(std::move(stub), count, interfaceName);
    }

private:
    std::shared_ptr<ostrel::ConnectionHandler> inner_;
};

// Registers the implementation's stub on the end that implements it, as encoding a reference
// does, and gives the object id that the reference carries.
template <class Marshaller, class I>
std::int32_t Export(const std::shared_ptr<I>& implementation, const std::shared_ptr<ostrel::ConnectionHandler>& end) {
    // Four bytes hold the one 32-bit object id that an encoded reference consists of here.
    auto stream = std::make_shared<ostrel::ByteStream>(4);
    Marshaller::Encode(stream, implementation, end);
    // Negative means that no usable id was written. The id is copied with memcpy because the
    // stream's bytes need not be aligned for an int32.
    std::int32_t objectId = -1;
    std::memcpy(&objectId, stream->Read(4), 4);
    if (objectId < 0) throw std::runtime_error("cannot export the benchmark's object");
    return objectId;
}

std::shared_ptr<ostrel::ConnectionHandler> Through(std::shared_ptr<ostrel::ConnectionHandler> end, bool marking) {
    // Unmarked proxies get the end itself, so the timed calls carry no cost from the wrapper.
    if (!marking) return end;
    return std::make_shared<ServingMarker>(std::move(end));
}

}  // namespace

// Session and console are exported on the server end and called from the client end; the SNMP
// settings go the other way. An id belongs to the end that exported it, so each proxy below must
// be given the opposite end.
InProcessRig::InProcessRig(bool markServing) : pair_(ostrel_standin::InProcessPair::Make()) {
    const std::int32_t sessionId = Export<fw::ServerSessionMarshaller>(
        std::static_pointer_cast<fw::IServerSession>(implementations_.session), pair_.server);
    const std::int32_t consoleId =
        Export<fw::ConsoleMarshaller>(std::static_pointer_cast<fw::IConsole>(implementations_.console), pair_.server);
    const std::int32_t snmpId = Export<fw::SnmpSettingsMarshaller>(
        std::static_pointer_cast<fw::ISnmpSettings>(implementations_.snmp), pair_.client);
    session_ = std::make_shared<fw::ServerSessionProxy>(sessionId, Through(pair_.client, markServing));
    console_ = std::make_shared<fw::ConsoleProxy>(consoleId, Through(pair_.client, markServing));
    snmp_ = std::make_shared<fw::SnmpSettingsProxy>(snmpId, Through(pair_.server, markServing));
}

InProcessRig::~InProcessRig() {
    // The proxies' releases reach the stubs while both ends are still there.
    snmp_.reset();
    console_.reset();
    session_.reset();
}

// The root hands every client the one session and keeps the SNMP settings provider registered.
class SocketRig::Server : public testing_support::FakePeripherals, public std::enable_shared_from_this<Server> {
public:
    Server() {
        session = implementations_.session;
        MarkServingAtEachCall(*this);
    }
    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // object; SocketRig calls this after make_shared.
    void Start() { RegisterServer(shared_from_this()); }
    static void Stop() { UnregisterServer(); }

    std::shared_ptr<fw::ISnmpSettings> Snmp() const {
        auto registered = Registered<fw::ISnmpSettings>();
        // Null when no provider is registered, which the SocketRig constructor turns into an
        // exception.
        return registered.empty() ? nullptr : registered.begin()->second;
    }

private:
    Implementations implementations_;
};

namespace {
// A plain pointer, so the rig is destroyed when TearDown says so and not during static
// destruction.
SocketRig* socketRig = nullptr;
}

std::string PrepareSocketRuntime() {
    // mkdtemp replaces the six X characters in place, so this must be a writable array; returning
    // made copies it into a string before the array goes away.
    char pattern[] = "/tmp/fenwari-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) throw std::runtime_error("cannot create a socket directory");
    ::setenv("FENWARI_RUNTIME_DIR", made, 1);
    ::setenv("FENWARI_RUNTIME_TRANSPORT", "socket", 1);
    // Selects the transport for this process. The variables set above also reach client processes
    // started later, since StartClientProcess passes them environ.
    ostrel_standin::SetTransport(ostrel_standin::Transport::Socket);
    return made;
}

void RemoveSocketRuntime(const std::string& directory) {
    std::error_code ignored;
    // The overload with an error code does not report a failed removal by throwing, which matters
    // because the destructor calls this.
    std::filesystem::remove_all(directory, ignored);
}

SocketRig::SocketRig() : directory_(PrepareSocketRuntime()), server_(std::make_shared<Server>()) {
    // Connect below needs a registered server, so this comes first.
    server_->Start();
    root_ = fw::IPeripherals::Connect();
    if (!root_) throw std::runtime_error("cannot connect to the benchmark's service");
    session_ = root_->registerClient("bench");
    // A missing session or provider root skips its dependent step; the check at the end reports a
    // missing session, console or SNMP object.
    if (session_) console_ = session_->registerConsoleObserver();
    providerRoot_ = fw::IPeripherals::Connect();
    if (providerRoot_) providerRoot_->registerSnmpSettings("bench", Implementations().snmp);
    // Read back from the server, so calls on it run from the server towards the provider's
    // connection.
    snmp_ = server_->Snmp();
    if (!session_ || !console_ || !snmp_) throw std::runtime_error("the benchmark's service is incomplete");
}

SocketRig::~SocketRig() {
    // The server lets go of the provider's proxy here, so that its release still reaches the client.
    snmp_.reset();
    server_->Drop();
    // The client's proxies go before the roots they came from, and all of them while the server is
    // still registered.
    console_.reset();
    session_.reset();
    providerRoot_.reset();
    root_.reset();
    Server::Stop();
    server_.reset();
    // Last, when the connections and the server that use the directory have been let go.
    RemoveSocketRuntime(directory_);
}

SocketRig& SocketRig::Get() {
    static std::once_flag made;
    // Several benchmark threads may arrive here together; one builds the rig while the others
    // wait. If the constructor throws, the flag stays unset and the next call tries again.
    std::call_once(made, [] { socketRig = new SocketRig(); });
    return *socketRig;
}

void SocketRig::TearDown() {
    // Deleting null does nothing, which covers a run whose filter selected no socket benchmark.
    // Get must not be called afterwards: its flag stays set, so it would not build a new rig.
    delete socketRig;
    socketRig = nullptr;
}

}  // namespace bench
