// The transport setting, the state of a connection and disconnecting one: shared by every build of
// the stand-in.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "SocketConnection.h"
#include "SocketIo.h"
#include "ostrel_standin/InProcess.h"
#include "ostrel_standin/RegistryHandler.h"
#include "ostrel_standin/Socket.h"

namespace ostrel_standin {

namespace {

// An unset variable and an unrecognised value both give Automatic. The match is exact, so "Socket"
// with a capital counts as unrecognised.
Transport TransportFromEnvironment() {
    const char* value = std::getenv("FENWARI_RUNTIME_TRANSPORT");
    if (!value) return Transport::Automatic;
    if (std::strcmp(value, "socket") == 0) return Transport::Socket;
    if (std::strcmp(value, "inprocess") == 0) return Transport::InProcess;
    return Transport::Automatic;
}

// The environment is read once, on first use, so later changes to the variable have no effect.
std::atomic<int>& TransportSetting() {
    static std::atomic<int> setting{static_cast<int>(TransportFromEnvironment())};
    return setting;
}

}  // namespace

Transport CurrentTransport() {
    return static_cast<Transport>(TransportSetting().load());
}

// Connects and registrations read the setting when they are made, so a change affects later ones
// and leaves existing connections as they are.
void SetTransport(Transport transport) {
    TransportSetting().store(static_cast<int>(transport));
}

// A null handler, or one that is not a RegistryHandler, counts as not connected, because the cast
// then gives null.
bool IsConnected(const std::shared_ptr<quelt::proglibs::ostrel::ConnectionHandler>& handler) {
    const auto* end = dynamic_cast<const RegistryHandler*>(handler.get());
    return end && !end->Closed();
}

// True means that the handler was one of the two known kinds of end, not that it was still open.
// Null gives false.
bool Disconnect(const std::shared_ptr<quelt::proglibs::ostrel::ConnectionHandler>& handler) {
    if (auto* socketEnd = dynamic_cast<SocketEnd*>(handler.get())) {
        socketEnd->Connection().Close("disconnected by this end");
        return true;
    }
    if (auto* inProcessEnd = dynamic_cast<InProcessEnd*>(handler.get())) {
        inProcessEnd->Disconnect();
        return true;
    }
    return false;
}

}  // namespace ostrel_standin
