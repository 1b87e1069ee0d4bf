/*
 * Each fake method first writes one line into a CallLog shared by the fakes of a test, then
 * returns a value the test preset in a public field or stores the reference it was handed. The
 * calls of several fakes given the same log thus land in one list, in the order they happened.
 * LoopbackHandler carries the bytes: Send on one end copies the request, looks up the stub by
 * object id on the peer, runs it on the calling thread and returns a copy of its reply. Stubs must
 * be put in place with Install before a call can reach them, and Drop lets go of them again at the
 * end.
 */
#pragma once

// Fake implementations of the nine interfaces that log every call with its arguments, and two
// recording ends joined back to back, for tests that follow one call from a proxy through the
// bytes into a stub and back.

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fenwari/IPeripherals.h"
#include "fenwari/ToString.h"
#include "support/RecordingHandler.h"
#include "support/ValueBuilders.h"

namespace testing_support {

namespace fw = quelt::iface::fenwari;

// Every call that reached a fake, in order, as "Interface.method(arguments)"; onCall runs at each.
struct CallLog {
    std::vector<std::string> calls;
    // May be left empty, since Log tests it before calling. It takes no arguments, so a hook that
    // wants to know which call it is in reads the last entry of calls.
    std::function<void()> onCall;
};

inline std::string Describe(bool present) {
    return present ? "object" : "null";
}
// The conversion from shared_ptr to bool is explicit, so a reference would not reach the bool
// overload by itself. This one makes the test and passes the result on.
template <class T>
std::string Describe(const std::shared_ptr<T>& reference) {
    return Describe(reference != nullptr);
}

class FakeBase {
public:
    explicit FakeBase(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

protected:
    void Log(std::string call) {
        log_->calls.push_back(std::move(call));
        // Runs after the entry is stored and before the fake goes on, so a hook sees the current
        // call as the last entry and can still change the field the fake is about to return.
        if (log_->onCall) log_->onCall();
    }

private:
    // Shared ownership keeps the log alive for as long as a fake may still be called, for instance
    // from a stub that outlives the test's own reference.
    std::shared_ptr<CallLog> log_;
};

struct FakeButtonNotifications : fw::IButtonNotifications, FakeBase {
    using FakeBase::FakeBase;
    void notifyButton(fw::Button button) override {
        // Logged as a number, not a name, so a value outside the named buttons stays visible as
        // what arrived.
        Log("ButtonNotifications.notifyButton(" + std::to_string(static_cast<int>(button)) + ")");
    }
};

struct FakePrimarySleepButtonNotifications : fw::IPrimarySleepButtonNotifications, FakeBase {
    using FakeBase::FakeBase;
    void notifyPrimarySleepButton() override { Log("PrimarySleepButtonNotifications.notifyPrimarySleepButton()"); }
};

struct FakePeripheralsStateNotifications : fw::IPeripheralsStateNotifications, FakeBase {
    using FakeBase::FakeBase;
    void notifyPeripheralsState(const std::vector<fw::Error>& errors) override {
        Log("PeripheralsStateNotifications.notifyPeripheralsState(" + fw::ToString(errors) + ")");
    }
};

struct FakePeripheralsLightNotifications : fw::IPeripheralsLightNotifications, FakeBase {
    using FakeBase::FakeBase;
    void notifyLightUpdates(const std::vector<fw::LightUpdate>& lightUpdates) override {
        Log("PeripheralsLightNotifications.notifyLightUpdates(" + fw::ToString(lightUpdates) + ")");
    }
};

struct FakeConsole : fw::IConsole, FakeBase {
    using FakeBase::FakeBase;
    fw::ConsoleAttributes attributes;
    // The four bytes all differ, so a number that came back in the wrong byte order could not pass
    // for this one: it would read 0x04030201.
    std::int32_t version = 0x01020304;
    std::int32_t model = -5;
    bool multiTouchPossible = true;
    bool multiTouch = false;
    bool setMultiTouchResult = false;

    // The comma operator finishes Log before the field is read, so the call is recorded first and
    // a change made by onCall is already in the value returned. The other getters here use the
    // same form.
    fw::ConsoleAttributes getAttributes() override { return Log("Console.getAttributes()"), attributes; }
    void setAttributes(const fw::ConsoleAttributes& value) override {
        // Only logged: attributes keeps what the test put there, so a later getAttributes does not
        // echo the value set.
        Log("Console.setAttributes(" + fw::ToString(value) + ")");
    }
    void signalConsole() override { Log("Console.signalConsole()"); }
    std::int32_t getVersion() override { return Log("Console.getVersion()"), version; }
    std::int32_t getModel() override { return Log("Console.getModel()"), model; }
    bool isMultiTouchConsolePossible() override {
        return Log("Console.isMultiTouchConsolePossible()"), multiTouchPossible;
    }
    bool getMultiTouchConsole() override { return Log("Console.getMultiTouchConsole()"), multiTouch; }
    bool setMultiTouchConsole(bool value) override {
        Log("Console.setMultiTouchConsole(" + fw::ToString(value) + ")");
        // The answer is independent of the argument, and multiTouch is left alone. With the
        // defaults, setting true returns false, which tells a returned answer apart from an echoed
        // argument.
        return setMultiTouchResult;
    }
};

struct FakeServerSession : fw::IServerSession, FakeBase {
    using FakeBase::FakeBase;
    // Null until the test assigns it, in which case registerConsoleObserver returns a null
    // reference.
    std::shared_ptr<fw::IConsole> console;
    // What the session received last, kept for the test to use.
    std::shared_ptr<fw::IButtonNotifications> buttonObserver;
    std::shared_ptr<fw::IPeripheralsStateNotifications> stateObserver;
    std::shared_ptr<fw::IPrimarySleepButtonNotifications> sleepObserver;
    std::shared_ptr<fw::IPeripheralsLightNotifications> lightObserver;

    void registerButtonObserver(std::shared_ptr<fw::IButtonNotifications> observer) override {
        // The observer has to be described before the move below: a moved-from shared_ptr is empty
        // and would be logged as "null". The other register methods keep the same order.
        Log("ServerSession.registerButtonObserver(" + Describe(observer) + ")");
        // A second registration replaces the first, and a null observer clears the slot. The
        // reference held here keeps the observer alive until then.
        buttonObserver = std::move(observer);
    }
    void sendButton(fw::Button button) override {
        Log("ServerSession.sendButton(" + std::to_string(static_cast<int>(button)) + ")");
    }
    void updateLights(const std::vector<fw::LightUpdate>& lightUpdates) override {
        Log("ServerSession.updateLights(" + fw::ToString(lightUpdates) + ")");
    }
    void setFirstFlag(bool flag) override { Log("ServerSession.setFirstFlag(" + fw::ToString(flag) + ")"); }
    void setSecondFlag(bool flag) override { Log("ServerSession.setSecondFlag(" + fw::ToString(flag) + ")"); }
    void setThirdFlag(bool flag) override { Log("ServerSession.setThirdFlag(" + fw::ToString(flag) + ")"); }
    std::shared_ptr<fw::IConsole> registerConsoleObserver() override {
        Log("ServerSession.registerConsoleObserver()");
        return console;
    }
    void registerPeripheralsStateObserver(std::shared_ptr<fw::IPeripheralsStateNotifications> observer) override {
        Log("ServerSession.registerPeripheralsStateObserver(" + Describe(observer) + ")");
        stateObserver = std::move(observer);
    }
    void registerPrimarySleepButtonObserver(std::shared_ptr<fw::IPrimarySleepButtonNotifications> observer) override {
        Log("ServerSession.registerPrimarySleepButtonObserver(" + Describe(observer) + ")");
        sleepObserver = std::move(observer);
    }
    void registerPeripheralsLightObserver(std::shared_ptr<fw::IPeripheralsLightNotifications> observer) override {
        Log("ServerSession.registerPeripheralsLightObserver(" + Describe(observer) + ")");
        lightObserver = std::move(observer);
    }
    void signalSession() override { Log("ServerSession.signalSession()"); }
};

struct FakeSnmpSettings : fw::ISnmpSettings, FakeBase {
    using FakeBase::FakeBase;
    bool enabled = true;
    bool jobMib = false;
    bool v1v2c = true;
    bool v1v2cWrite = false;
    std::vector<fw::Community> communities;
    std::vector<fw::Authorisation> authorisations;
    std::string engineId;
    bool queltMib = true;
    bool mavrelMib = false;
    bool ppmPpgMib = true;

    bool getEnabled() override { return Log("SnmpSettings.getEnabled()"), enabled; }
    bool getJobMibEnabled() override { return Log("SnmpSettings.getJobMibEnabled()"), jobMib; }
    bool getV1V2cEnabled() override { return Log("SnmpSettings.getV1V2cEnabled()"), v1v2c; }
    bool getV1V2cWriteAccessEnabled() override { return Log("SnmpSettings.getV1V2cWriteAccessEnabled()"), v1v2cWrite; }
    std::vector<fw::Community> getV1V2cCommunities() override {
        return Log("SnmpSettings.getV1V2cCommunities()"), communities;
    }
    std::vector<fw::Authorisation> getAuthorisations() override {
        return Log("SnmpSettings.getAuthorisations()"), authorisations;
    }
    std::string getV3EngineId() override { return Log("SnmpSettings.getV3EngineId()"), engineId; }
    bool getQueltMibEnabled() override { return Log("SnmpSettings.getQueltMibEnabled()"), queltMib; }
    bool getMavrelMibEnabled() override { return Log("SnmpSettings.getMavrelMibEnabled()"), mavrelMib; }
    bool getPpmPpgMibEnabled() override { return Log("SnmpSettings.getPpmPpgMibEnabled()"), ppmPpgMib; }
};

struct FakeWsdPrintSettings : fw::IWsdPrintSettings, FakeBase {
    using FakeBase::FakeBase;
    bool enabled = true;
    std::int32_t metaDataVersion = 3;
    std::string endPoint = "urn:uuid:1";
    std::string xAddress = "http://x/";
    std::int32_t instanceId = 9;

    bool getEnabled() override { return Log("WsdPrintSettings.getEnabled()"), enabled; }
    std::int32_t getMetaDataVersion() override { return Log("WsdPrintSettings.getMetaDataVersion()"), metaDataVersion; }
    std::string getEndPointReferenceAddress() override {
        return Log("WsdPrintSettings.getEndPointReferenceAddress()"), endPoint;
    }
    std::string getXAddress() override { return Log("WsdPrintSettings.getXAddress()"), xAddress; }
    std::int32_t getWsdInstanceId() override { return Log("WsdPrintSettings.getWsdInstanceId()"), instanceId; }
};

struct FakePeripherals : fw::IPeripherals, FakeBase {
    using FakeBase::FakeBase;
    // Null by default, so registerClient returns no session unless the test sets one first.
    std::shared_ptr<fw::IServerSession> session;
    std::vector<std::shared_ptr<fw::ISnmpSettings>> snmpProviders;  // as received, in order
    std::vector<std::shared_ptr<fw::IWsdPrintSettings>> wsdProviders;

    std::shared_ptr<fw::IServerSession> registerClient(std::string clientName) override {
        Log("Peripherals.registerClient(" + clientName + ")");
        return session;
    }
    void registerSnmpSettings(std::string name, std::shared_ptr<fw::ISnmpSettings> provider) override {
        Log("Peripherals.registerSnmpSettings(" + name + ", " + Describe(provider) + ")");
        snmpProviders.push_back(std::move(provider));
    }
    void unregisterSnmpSettings(std::shared_ptr<fw::ISnmpSettings> provider) override {
        Log("Peripherals.unregisterSnmpSettings(" + Describe(provider) + ")");
        // Withdrawing appends as well and removes nothing. After registering and unregistering one
        // provider the list holds two entries, which a test can compare to see whether the same
        // object arrived both times.
        snmpProviders.push_back(std::move(provider));
    }
    void registerWsdPrintSettings(std::string name, std::shared_ptr<fw::IWsdPrintSettings> provider) override {
        Log("Peripherals.registerWsdPrintSettings(" + name + ", " + Describe(provider) + ")");
        wsdProviders.push_back(std::move(provider));
    }
    void unregisterWsdPrintSettings(std::shared_ptr<fw::IWsdPrintSettings> provider) override {
        Log("Peripherals.unregisterWsdPrintSettings(" + Describe(provider) + ")");
        // As with the SNMP providers, the withdrawn reference is added to the list, and both
        // entries keep their object alive until the list is cleared.
        wsdProviders.push_back(std::move(provider));
    }
};

// Two recording ends joined back to back: a request sent on one end is routed by its object id to
// a stub registered on the other end, and that stub's reply comes back as the result of Send. Both
// ends keep recording what the library asks of them.
class LoopbackHandler : public RecordingHandler {
public:
    using RecordingHandler::RecordingHandler;

    // Weak, because two ends owning each other would never be freed. The caller must hold both
    // ends of the pair; once the peer is gone, Send returns null.
    std::weak_ptr<LoopbackHandler> peer;
    std::vector<Bytes> repliesMade;  // replies of this end's stubs, as they went back
    bool lost = false;               // Send delivers nothing and returns no reply
    bool truncate = false;           // Send returns each reply without its last byte

    static std::pair<std::shared_ptr<LoopbackHandler>, std::shared_ptr<LoopbackHandler>> MakePair() {
        auto server = std::make_shared<LoopbackHandler>(true);
        auto client = std::make_shared<LoopbackHandler>(false);
        server->peer = client;
        client->peer = server;
        return {server, client};
    }

    std::shared_ptr<ostrel::ByteStream> Send(std::shared_ptr<ostrel::ByteStream> request, bool) override {
        // Recorded before the checks for a missing peer or a lost connection, so a request that is
        // never delivered still appears in events and sent.
        events.push_back("Send");
        sent.push_back(request);
        auto other = peer.lock();
        if (!other || lost) return nullptr;
        // The stub reads from a copy, so the request kept in sent is not the stream being consumed
        // on the other end.
        auto incoming = StreamOf(BytesOf(*request));
        std::int32_t objectId = 0;
        // A request must begin with the four-byte object id. memcpy takes it in the machine's own
        // byte order and needs no alignment of the buffer.
        std::memcpy(&objectId, incoming->Read(4), 4);
        auto stub = other->GetStub(objectId);
        if (!stub) return nullptr;
        // Runs within Send, on the caller's thread, with the same stream the id was read from. The
        // stub is given the receiving end as its connection, and the locked pointer keeps that end
        // alive during the call.
        auto reply = stub->Receive(incoming, other);
        if (!reply) return nullptr;
        // Stored on the end that owns the stub, and before truncation, so repliesMade holds the
        // whole reply even when the caller gets a shortened one.
        other->repliesMade.push_back(BytesOf(*reply));
        Bytes back = BytesOf(*reply);
        // A reply of five bytes goes back as four; an empty one stays empty, as pop_back on an
        // empty vector is undefined.
        if (truncate && !back.empty()) back.pop_back();
        return StreamOf(back);
    }

    // Registers a stub under a chosen object id and interface name, as the runtime would.
    void Install(std::int32_t objectId, const std::string& interfaceName, std::shared_ptr<ostrel::IStub> stub) {
        // The key is read from the stub, so this has to come before the move in the next
        // statement. Installing a second stub under the same id replaces the first in stubs.
        stubIds[{stub->GetObjectPointer(), interfaceName}] = objectId;
        stubs[objectId] = std::move(stub);
    }

    // Lets go of the stubs (which hold this end) without re-entering the registry while they go.
    void Drop() {
        // The maps are moved into locals, which are destroyed only when the function returns. A
        // stub whose destructor calls back into this end then finds the members already empty
        // instead of a map in the middle of being cleared.
        auto dropped = std::move(stubs);
        auto released = std::move(releases);
        // A moved-from container is valid but its contents are unspecified, so it is cleared
        // explicitly.
        stubs.clear();
        stubIds.clear();
        releases.clear();
    }
};

}  // namespace testing_support
