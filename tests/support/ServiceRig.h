#pragma once

// One fake of every interface, each with its stub on its implementing end of a back-to-back pair of
// recording ends and its proxy on the other end, all logging into one call log: for tests that
// follow one call from a proxy through the bytes into a stub and back, without a runtime.

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fenwari/ButtonNotificationsProxy.h"
#include "fenwari/ButtonNotificationsStub.h"
#include "fenwari/ConsoleProxy.h"
#include "fenwari/ConsoleStub.h"
#include "fenwari/PeripheralsLightNotificationsProxy.h"
#include "fenwari/PeripheralsLightNotificationsStub.h"
#include "fenwari/PeripheralsProxy.h"
#include "fenwari/PeripheralsStateNotificationsProxy.h"
#include "fenwari/PeripheralsStateNotificationsStub.h"
#include "fenwari/PeripheralsStub.h"
#include "fenwari/PrimarySleepButtonNotificationsProxy.h"
#include "fenwari/PrimarySleepButtonNotificationsStub.h"
#include "fenwari/ServerSessionProxy.h"
#include "fenwari/ServerSessionStub.h"
#include "fenwari/SnmpSettingsProxy.h"
#include "fenwari/SnmpSettingsStub.h"
#include "fenwari/WsdPrintSettingsProxy.h"
#include "fenwari/WsdPrintSettingsStub.h"
#include "support/Fakes.h"
#include "support/RecordingHandler.h"
#include "support/ValueBuilders.h"

namespace testing_support {

using namespace quelt::iface::fenwari;

// Two recording ends joined back to back: a request sent on one end is routed by its object id to
// a stub registered on the other end, and that stub's reply comes back as the result of Send. Both
// ends keep recording what the library asks of them.
class LoopbackHandler : public RecordingHandler {
public:
    using RecordingHandler::RecordingHandler;

    std::weak_ptr<LoopbackHandler> peer;
    std::vector<Bytes> repliesMade;     // replies of this end's stubs, as they went back
    bool lost = false;                  // Send delivers nothing and returns no reply
    bool truncate = false;              // Send returns each reply without its last byte
    std::optional<Bytes> replyInstead;  // Send returns these bytes in place of each reply

    static std::pair<std::shared_ptr<LoopbackHandler>, std::shared_ptr<LoopbackHandler>> MakePair() {
        auto server = std::make_shared<LoopbackHandler>(true);
        auto client = std::make_shared<LoopbackHandler>(false);
        server->peer = client;
        client->peer = server;
        return {server, client};
    }

    std::shared_ptr<ostrel::ByteStream> Send(std::shared_ptr<ostrel::ByteStream> request, bool) override {
        events.push_back("Send");
        sent.push_back(request);
        auto other = peer.lock();
        if (!other || lost) return nullptr;
        auto incoming = StreamOf(BytesOf(*request));
        std::int32_t objectId = 0;
        std::memcpy(&objectId, incoming->Read(4), 4);
        auto stub = other->GetStub(objectId);
        if (!stub) return nullptr;
        auto reply = stub->Receive(incoming, other);
        if (!reply) return nullptr;
        other->repliesMade.push_back(BytesOf(*reply));
        Bytes back = BytesOf(*reply);
        if (truncate && !back.empty()) back.pop_back();
        if (replyInstead) back = *replyInstead;
        return StreamOf(back);
    }

    // Registers a stub under a chosen object id and interface name, as the runtime would.
    void Install(std::int32_t objectId, const std::string& interfaceName, std::shared_ptr<ostrel::IStub> stub) {
        stubIds[{stub->GetObjectPointer(), interfaceName}] = objectId;
        stubs[objectId] = std::move(stub);
    }

    // Lets go of the stubs (which hold this end) without re-entering the registry while they go.
    void Drop() {
        auto dropped = std::move(stubs);
        auto released = std::move(releases);
        stubs.clear();
        stubIds.clear();
        releases.clear();
    }
};

// Object ids of the rig's objects; references made during a call get ids from 100 on.
enum RigId : std::int32_t {
    kPeripheralsId = 2,
    kSessionId = 3,
    kConsoleId = 4,
    kButtonId = 5,
    kStateId = 6,
    kLightId = 7,
    kSleepId = 8,
    kSnmpId = 9,
    kWsdId = 10,
};

// The rig: see the top of this file.
struct Rig {
    std::shared_ptr<LoopbackHandler> server;
    std::shared_ptr<LoopbackHandler> client;
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();

    std::shared_ptr<FakePeripherals> peripheralsImpl = std::make_shared<FakePeripherals>(log);
    std::shared_ptr<FakeServerSession> sessionImpl = std::make_shared<FakeServerSession>(log);
    std::shared_ptr<FakeConsole> consoleImpl = std::make_shared<FakeConsole>(log);
    std::shared_ptr<FakeButtonNotifications> buttonImpl = std::make_shared<FakeButtonNotifications>(log);
    std::shared_ptr<FakePeripheralsStateNotifications> stateImpl =
        std::make_shared<FakePeripheralsStateNotifications>(log);
    std::shared_ptr<FakePeripheralsLightNotifications> lightImpl =
        std::make_shared<FakePeripheralsLightNotifications>(log);
    std::shared_ptr<FakePrimarySleepButtonNotifications> sleepImpl =
        std::make_shared<FakePrimarySleepButtonNotifications>(log);
    std::shared_ptr<FakeSnmpSettings> snmpImpl = std::make_shared<FakeSnmpSettings>(log);
    std::shared_ptr<FakeWsdPrintSettings> wsdImpl = std::make_shared<FakeWsdPrintSettings>(log);

    std::shared_ptr<PeripheralsProxy> peripherals;
    std::shared_ptr<ServerSessionProxy> session;
    std::shared_ptr<ConsoleProxy> console;
    std::shared_ptr<ButtonNotificationsProxy> button;
    std::shared_ptr<PeripheralsStateNotificationsProxy> state;
    std::shared_ptr<PeripheralsLightNotificationsProxy> light;
    std::shared_ptr<PrimarySleepButtonNotificationsProxy> sleep;
    std::shared_ptr<SnmpSettingsProxy> snmp;
    std::shared_ptr<WsdPrintSettingsProxy> wsd;

    Rig() {
        std::tie(server, client) = LoopbackHandler::MakePair();
        server->nextObjectId = client->nextObjectId = 100;
        peripheralsImpl->session = sessionImpl;
        sessionImpl->console = consoleImpl;
        peripherals =
            Join<PeripheralsStub, PeripheralsProxy>(peripheralsImpl, kPeripheralsId, "Peripherals", server, client);
        session = Join<ServerSessionStub, ServerSessionProxy>(sessionImpl, kSessionId, "ServerSession", server, client);
        console = Join<ConsoleStub, ConsoleProxy>(consoleImpl, kConsoleId, "Console", server, client);
        button = Join<ButtonNotificationsStub, ButtonNotificationsProxy>(buttonImpl, kButtonId, "ButtonNotifications",
                                                                         client, server);
        state = Join<PeripheralsStateNotificationsStub, PeripheralsStateNotificationsProxy>(
            stateImpl, kStateId, "PeripheralsStateNotifications", client, server);
        light = Join<PeripheralsLightNotificationsStub, PeripheralsLightNotificationsProxy>(
            lightImpl, kLightId, "PeripheralsLightNotifications", client, server);
        sleep = Join<PrimarySleepButtonNotificationsStub, PrimarySleepButtonNotificationsProxy>(
            sleepImpl, kSleepId, "PrimarySleepButtonNotifications", client, server);
        snmp = Join<SnmpSettingsStub, SnmpSettingsProxy>(snmpImpl, kSnmpId, "SnmpSettings", client, server);
        wsd = Join<WsdPrintSettingsStub, WsdPrintSettingsProxy>(wsdImpl, kWsdId, "WsdPrintSettings", client, server);
        // Only what a call does counts.
        for (auto* end : {server.get(), client.get()}) {
            end->allocated.clear();
            end->events.clear();
            end->moduleNames.clear();
        }
    }

    ~Rig() {
        // The fakes hold proxies that release through the ends: let them go while both ends live.
        peripheralsImpl->snmpProviders.clear();
        peripheralsImpl->wsdProviders.clear();
        sessionImpl->buttonObserver.reset();
        sessionImpl->stateObserver.reset();
        sessionImpl->sleepObserver.reset();
        sessionImpl->lightObserver.reset();
        server->Drop();
        client->Drop();
    }

    template <class Stub, class Proxy, class Impl>
    static std::shared_ptr<Proxy> Join(const std::shared_ptr<Impl>& implementation, std::int32_t id,
                                       const std::string& interfaceName,
                                       const std::shared_ptr<LoopbackHandler>& implementing,
                                       const std::shared_ptr<LoopbackHandler>& calling) {
        implementing->Install(id, interfaceName, std::make_shared<Stub>(implementation, id, implementing));
        auto proxy = std::make_shared<Proxy>(id, calling);
        calling->proxies[id] = proxy;
        return proxy;
    }
};

// "same" when the proxy returned (or the implementation received) exactly the expected object.
template <class A, class B>
std::string Same(const std::shared_ptr<A>& actual, const std::shared_ptr<B>& expected) {
    if (!actual) return "null";
    return actual.get() == static_cast<A*>(expected.get()) ? "same" : "other";
}
template <class A, class B>
std::string Received(const std::vector<std::shared_ptr<A>>& received, const std::shared_ptr<B>& expected) {
    return received.empty() ? "none" : Same(received.back(), expected);
}

}  // namespace testing_support
