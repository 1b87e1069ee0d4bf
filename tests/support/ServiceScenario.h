/*
 * Plays a client and a server against each other in one process and checks what each saw. The
 * client registers observers and settings providers, the server calls them back, and each side
 * writes the calls it receives into its own Journal, which is compared with a fixed list once the
 * client has let go. The implementing classes also derive from Counted, so LiveObjects shows
 * whether releasing the client's references really freed the objects on both sides. The order
 * matters: the runtime is prepared before the server starts, observers are registered before they
 * are notified, and the server is stopped only after the client's objects are gone.
 */
#pragma once

// The whole service as a client program and a server program use it, through IPeripherals::Connect
// and IPeripherals::RegisterServer only. The transport is a parameter, so that the same scenario
// runs over every connection the runtime offers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fenwari/IPeripherals.h"
#include "fenwari/ToString.h"
#include "support/ServiceFakes.h"
#include "support/ServiceRuntime.h"
#include "support/Wait.h"
#include "trace_standin/Capture.h"

namespace testing_support::scenario {

namespace fw = quelt::iface::fenwari;

// How the scenario reaches the service.
struct ServiceTransport {
    // Not owned, so it must point to text that outlives the transport, such as a string literal.
    const char* name;
    // Sets the runtime up; the returned object tears it down when it goes.
    std::function<std::shared_ptr<void>()> prepare;
};

// GoogleTest finds this by argument-dependent lookup when it prints a test parameter; without it
// the parameter would appear as a dump of its bytes.
inline void PrintTo(const ServiceTransport& transport, std::ostream* out) {
    *out << transport.name;
}

// Constructions and destructions of the scenario's objects on both sides.
struct LiveObjects {
    // Atomic because objects can be released on a thread of the runtime while the scenario reads
    // the counts.
    std::atomic<int> constructed{0};
    std::atomic<int> destroyed{0};
    // The two counters are loaded separately, so a reading taken while objects come and go is only
    // a snapshot. The scenario polls it until it reaches the expected number.
    int Live() const { return constructed - destroyed; }
};

// A base that counts one object for as long as it lives. As a base it is destroyed after the
// members of the derived class, so by the time a Session counts as destroyed it has already given
// up its Console.
class Counted {
public:
    // The parameter is moved into objects_ before the body runs, so the count goes through the
    // member; the parameter is empty by then.
    explicit Counted(std::shared_ptr<LiveObjects> objects) : objects_(std::move(objects)) { ++objects_->constructed; }
    ~Counted() { ++objects_->destroyed; }
    // With copying deleted there is no move either, so no object can come into being without being
    // counted, and the two counters match once the objects are gone.
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;

private:
    // Shared, so the counters still exist if an object is destroyed after the scenario has dropped
    // its own reference.
    std::shared_ptr<LiveObjects> objects_;
};

// What arrived on one side, in order; written from whatever thread the runtime delivers on.
class Journal {
public:
    void Add(std::string entry) {
        std::lock_guard<std::mutex> guard(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(mutex_);
        // Returns the entries and leaves the journal empty in one step under the lock, so an entry
        // added at the same moment lands either in this result or in the next.
        return std::exchange(entries_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// ---- The server program ----

class Console : public fw::IConsole, Counted {
public:
    // Two attributes are set and the others stay absent, so the client can check both present and
    // missing values. The journal is held by reference and must outlive the console.
    Console(std::shared_ptr<LiveObjects> objects, Journal& journal) : Counted(std::move(objects)), journal_(journal) {
        attributes_.setBrightness(70);
        attributes_.setDebounceValue(-2);
    }
    // The comma operator records the call before the value is read. The other getters of this
    // class do the same.
    fw::ConsoleAttributes getAttributes() override { return journal_.Add("getAttributes"), attributes_; }
    void setAttributes(const fw::ConsoleAttributes& attributes) override {
        journal_.Add("setAttributes " + attributes.toString());
        attributes_ = attributes;
    }
    void signalConsole() override { journal_.Add("signalConsole"); }
    std::int32_t getVersion() override { return journal_.Add("getVersion"), 12; }
    std::int32_t getModel() override { return journal_.Add("getModel"), 3400; }
    bool isMultiTouchConsolePossible() override { return journal_.Add("isMultiTouchConsolePossible"), true; }
    bool getMultiTouchConsole() override { return journal_.Add("getMultiTouchConsole"), multiTouch_; }
    bool setMultiTouchConsole(bool multiTouch) override {
        journal_.Add("setMultiTouchConsole " + fw::ToString(multiTouch));
        // Compared before the new value is stored. Starting from false, setting true returns true,
        // and setting true again returns false, so the result cannot be mistaken for the argument.
        const bool changed = multiTouch != multiTouch_;
        multiTouch_ = multiTouch;
        return changed;
    }

private:
    Journal& journal_;
    fw::ConsoleAttributes attributes_;
    bool multiTouch_ = false;
};

class Session : public fw::IServerSession, Counted {
public:
    // objects is copied into the base, not moved, because it is needed again for the console. That
    // console is created once, so each registerConsoleObserver call returns the same object.
    Session(std::shared_ptr<LiveObjects> objects, Journal& journal,
            std::function<void(const std::shared_ptr<ostrel::IProxy>&)> seen)
        : Counted(objects),
          journal_(journal),
          seen_(std::move(seen)),
          console_(std::make_shared<Console>(objects, journal)) {}

    void registerButtonObserver(std::shared_ptr<fw::IButtonNotifications> observer) override {
        journal_.Add("registerButtonObserver");
        Keep(buttons_, std::move(observer));
    }
    void sendButton(fw::Button button) override { journal_.Add("sendButton " + fw::ToString(button)); }
    void updateLights(const std::vector<fw::LightUpdate>& updates) override {
        journal_.Add("updateLights " + fw::ToString(updates));
    }
    void setFirstFlag(bool flag) override { journal_.Add("setFirstFlag " + fw::ToString(flag)); }
    void setSecondFlag(bool flag) override { journal_.Add("setSecondFlag " + fw::ToString(flag)); }
    void setThirdFlag(bool flag) override { journal_.Add("setThirdFlag " + fw::ToString(flag)); }
    std::shared_ptr<fw::IConsole> registerConsoleObserver() override {
        journal_.Add("registerConsoleObserver");
        return console_;
    }
    void registerPeripheralsStateObserver(std::shared_ptr<fw::IPeripheralsStateNotifications> observer) override {
        journal_.Add("registerPeripheralsStateObserver");
        Keep(state_, std::move(observer));
    }
    void registerPrimarySleepButtonObserver(std::shared_ptr<fw::IPrimarySleepButtonNotifications> observer) override {
        journal_.Add("registerPrimarySleepButtonObserver");
        Keep(sleep_, std::move(observer));
    }
    void registerPeripheralsLightObserver(std::shared_ptr<fw::IPeripheralsLightNotifications> observer) override {
        journal_.Add("registerPeripheralsLightObserver");
        Keep(lights_, std::move(observer));
    }
    void signalSession() override { journal_.Add("signalSession"); }

    // What the server program tells its client.
    void NotifyButton(fw::Button button) { Observer(buttons_)->notifyButton(button); }
    // The observer must have been registered before a Notify method is called, because the
    // reference is used without a test for null.
    void NotifySleepButton() { Observer(sleep_)->notifyPrimarySleepButton(); }
    void NotifyState(const std::vector<fw::Error>& errors) { Observer(state_)->notifyPeripheralsState(errors); }
    void NotifyLights(const std::vector<fw::LightUpdate>& updates) { Observer(lights_)->notifyLightUpdates(updates); }

private:
    template <class T>
    void Keep(std::shared_ptr<T>& slot, std::shared_ptr<T> observer) {
        // An observer that came over a connection is a proxy, and through seen_ the server learns
        // which connection that is. This comes before the move that empties observer, and before
        // the lock, so the server's mutex is never taken while the session's is held.
        if (auto proxy = std::dynamic_pointer_cast<ostrel::IProxy>(observer)) seen_(proxy);
        std::lock_guard<std::mutex> guard(mutex_);
        slot = std::move(observer);
    }
    template <class T>
    std::shared_ptr<T> Observer(const std::shared_ptr<T>& slot) {
        // The slot is passed by reference and copied here under the lock. The caller then notifies
        // without holding it, so an observer that calls back into the session does not block, and
        // the copy keeps the observer alive during the call.
        std::lock_guard<std::mutex> guard(mutex_);
        return slot;
    }

    Journal& journal_;
    // Set in registerClient to a function that captures the server by plain pointer, so the server
    // has to outlive its sessions' registrations.
    std::function<void(const std::shared_ptr<ostrel::IProxy>&)> seen_;
    std::shared_ptr<Console> console_;
    std::mutex mutex_;
    std::shared_ptr<fw::IButtonNotifications> buttons_;
    std::shared_ptr<fw::IPeripheralsStateNotifications> state_;
    std::shared_ptr<fw::IPrimarySleepButtonNotifications> sleep_;
    std::shared_ptr<fw::IPeripheralsLightNotifications> lights_;
};

class Server : public fw::IPeripherals, Counted, public std::enable_shared_from_this<Server> {
public:
    // The base is initialised first and takes a copy; only then is the parameter moved into the
    // member. The member is needed to count the sessions made later.
    explicit Server(std::shared_ptr<LiveObjects> objects) : Counted(objects), objects_(std::move(objects)) {}

    // The server must already be owned by a shared_ptr, otherwise shared_from_this throws
    // bad_weak_ptr.
    void Start() { RegisterServer(shared_from_this()); }
    // Static, so the service can be withdrawn after the scenario has given up its own reference to
    // the server.
    static void Stop() { UnregisterServer(); }

    std::shared_ptr<fw::IServerSession> registerClient(std::string clientName) override {
        journal.Add("registerClient " + clientName);
        // The function given to the session runs later, when an observer is registered, and takes
        // the server's mutex itself. It keeps the connection of the latest observer seen.
        auto session = std::make_shared<Session>(objects_, journal, [this](const std::shared_ptr<ostrel::IProxy>& p) {
            std::lock_guard<std::mutex> guard(mutex_);
            serverEnd_ = p->GetConnectionHandler();
        });
        std::lock_guard<std::mutex> guard(mutex_);
        // Stored in a weak list, so the returned reference alone carries the session. If the
        // server owned it too, the session would never go away when the client lets go, and the
        // final count would not be reached.
        sessions_.push_back(session);
        return session;
    }
    void registerSnmpSettings(std::string name, std::shared_ptr<fw::ISnmpSettings> provider) override {
        journal.Add("registerSnmpSettings " + name);
        std::lock_guard<std::mutex> guard(mutex_);
        // A name already in use gets the new provider in place of the old one.
        snmp_[name] = std::move(provider);
    }
    void unregisterSnmpSettings(std::shared_ptr<fw::ISnmpSettings> provider) override {
        // Withdraw runs while the text is being built, so the provider is already out of the map
        // when the entry is written.
        journal.Add("unregisterSnmpSettings " + Withdraw(snmp_, provider));
    }
    void registerWsdPrintSettings(std::string name, std::shared_ptr<fw::IWsdPrintSettings> provider) override {
        journal.Add("registerWsdPrintSettings " + name);
        std::lock_guard<std::mutex> guard(mutex_);
        wsd_[name] = std::move(provider);
    }
    void unregisterWsdPrintSettings(std::shared_ptr<fw::IWsdPrintSettings> provider) override {
        journal.Add("unregisterWsdPrintSettings " + Withdraw(wsd_, provider));
    }

    // The session of the first client; empty once it is gone.
    std::shared_ptr<Session> FirstSession() {
        std::lock_guard<std::mutex> guard(mutex_);
        // Entries are not removed when a session ends, so this stays the first client's place: it
        // gives null once that session is gone, even if later ones are alive.
        return sessions_.empty() ? nullptr : sessions_.front().lock();
    }
    std::weak_ptr<ostrel::ConnectionHandler> ServerEnd() {
        std::lock_guard<std::mutex> guard(mutex_);
        return serverEnd_;
    }

    // Reads every setting of every registered provider, in name order, one getter after the other.
    void ReadProviders() {
        // Copy takes the lock and releases it before the loop starts, so the getters, which are
        // calls to the client, run without the server's mutex held. The temporary map lives until
        // the loop ends.
        for (auto& [name, p] : Copy(snmp_)) {
            std::string read = "snmp " + name + ": ";
            // One getter to a statement: the order in which the operands of a chain of + are
            // evaluated is not fixed, and the client's journal is compared in exact order.
            read += fw::ToString(p->getEnabled());
            read += fw::ToString(p->getJobMibEnabled());
            read += fw::ToString(p->getV1V2cEnabled());
            read += fw::ToString(p->getV1V2cWriteAccessEnabled());
            read += " " + fw::ToString(p->getV1V2cCommunities());
            // Fetched once and used twice, so the client sees a single getAuthorisations call
            // although both entries below depend on it.
            const auto authorisations = p->getAuthorisations();
            read += " " + fw::ToString(authorisations);
            read += " [" + p->getV3EngineId() + "] ";
            read += fw::ToString(p->getQueltMibEnabled());
            read += fw::ToString(p->getMavrelMibEnabled());
            read += fw::ToString(p->getPpmPpgMibEnabled());
            journal.Add(read);
            // The text form of an authorisation shows the password as ***, so the real value gets
            // its own entry to prove that it arrived intact. An empty list gives an empty
            // password.
            journal.Add("snmp " + name +
                        " password: " + (authorisations.empty() ? "" : authorisations[0].getPassword()));
        }
        for (auto& [name, p] : Copy(wsd_)) {
            std::string read = "wsd " + name + ": ";
            read += fw::ToString(p->getEnabled());
            read += " " + fw::ToString(p->getMetaDataVersion());
            read += " [" + p->getEndPointReferenceAddress() + "]";
            read += " [" + p->getXAddress() + "] ";
            read += fw::ToString(p->getWsdInstanceId());
            journal.Add(read);
        }
    }

    // Public so the scenario can take the entries. Sessions and their consoles refer to it
    // directly, and so may not be called after the server is gone.
    Journal journal;

private:
    template <class T>
    std::map<std::string, std::shared_ptr<T>> Copy(const std::map<std::string, std::shared_ptr<T>>& from) {
        std::lock_guard<std::mutex> guard(mutex_);
        return from;
    }
    // Finds the provider by identity: the library hands back the very proxy received first.
    template <class T>
    std::string Withdraw(std::map<std::string, std::shared_ptr<T>>& providers, const std::shared_ptr<T>& provider) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto at = providers.begin(); at != providers.end(); ++at) {
            if (at->second == provider) {
                // The name is copied before erase, which destroys the entry it belongs to. The
                // caller's own reference keeps the provider alive past this point, so it is not
                // released under the lock.
                std::string name = at->first;
                providers.erase(at);
                return name;
            }
        }
        // Reached when a different proxy is handed back than the one registered. The journal would
        // then hold this text in place of the name, and the comparison at the end would fail.
        return "(unknown provider)";
    }

    std::shared_ptr<LiveObjects> objects_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<Session>> sessions_;
    std::map<std::string, std::shared_ptr<fw::ISnmpSettings>> snmp_;
    std::map<std::string, std::shared_ptr<fw::IWsdPrintSettings>> wsd_;
    // Weak, so that remembering the connection does not keep it open; the scenario checks that it
    // disappears.
    std::weak_ptr<ostrel::ConnectionHandler> serverEnd_;
};

// ---- The client program ----

class Buttons : public fw::IButtonNotifications, Counted {
public:
    Buttons(std::shared_ptr<LiveObjects> objects, Journal& journal) : Counted(std::move(objects)), journal_(journal) {}
    void notifyButton(fw::Button button) override { journal_.Add("notifyButton " + fw::ToString(button)); }

private:
    Journal& journal_;
};

// Like the other observers on the client's side, it only records the call; what was delivered is
// checked later from the journal.
class SleepButton : public fw::IPrimarySleepButtonNotifications, Counted {
public:
    SleepButton(std::shared_ptr<LiveObjects> objects, Journal& journal)
        : Counted(std::move(objects)), journal_(journal) {}
    void notifyPrimarySleepButton() override { journal_.Add("notifyPrimarySleepButton"); }

private:
    Journal& journal_;
};

class State : public fw::IPeripheralsStateNotifications, Counted {
public:
    State(std::shared_ptr<LiveObjects> objects, Journal& journal) : Counted(std::move(objects)), journal_(journal) {}
    void notifyPeripheralsState(const std::vector<fw::Error>& errors) override {
        journal_.Add("notifyPeripheralsState " + fw::ToString(errors));
    }

private:
    Journal& journal_;
};

class Lights : public fw::IPeripheralsLightNotifications, Counted {
public:
    Lights(std::shared_ptr<LiveObjects> objects, Journal& journal) : Counted(std::move(objects)), journal_(journal) {}
    void notifyLightUpdates(const std::vector<fw::LightUpdate>& updates) override {
        journal_.Add("notifyLightUpdates " + fw::ToString(updates));
    }

private:
    Journal& journal_;
};

class Snmp : public fw::ISnmpSettings, Counted {
public:
    Snmp(std::shared_ptr<LiveObjects> objects, Journal& journal, std::string engineId)
        : Counted(std::move(objects)), journal_(journal), engineId_(std::move(engineId)) {}
    bool getEnabled() override { return Got("getEnabled"), true; }
    bool getJobMibEnabled() override { return Got("getJobMibEnabled"), false; }
    bool getV1V2cEnabled() override { return Got("getV1V2cEnabled"), true; }
    bool getV1V2cWriteAccessEnabled() override { return Got("getV1V2cWriteAccessEnabled"), false; }
    std::vector<fw::Community> getV1V2cCommunities() override {
        Got("getV1V2cCommunities");
        // One community without write access and one with it, so a flag that is lost or attached
        // to the wrong entry shows in the text the server builds.
        return {MakeCommunity("public", false), MakeCommunity("private", true)};
    }
    std::vector<fw::Authorisation> getAuthorisations() override {
        Got("getAuthorisations");
        // The percent sign would be altered if the password were ever used as a format string.
        return {MakeAuthorisation("admin", "s3cr%t", true)};
    }
    std::string getV3EngineId() override { return Got("getV3EngineId"), engineId_; }
    bool getQueltMibEnabled() override { return Got("getQueltMibEnabled"), true; }
    bool getMavrelMibEnabled() override { return Got("getMavrelMibEnabled"), true; }
    bool getPpmPpgMibEnabled() override { return Got("getPpmPpgMibEnabled"), false; }

private:
    // The engine id is the label as well as a returned value. It tells the two providers apart in
    // the shared journal, as in "engine-a getEnabled".
    void Got(const char* getter) { journal_.Add(engineId_ + " " + getter); }
    Journal& journal_;
    std::string engineId_;
};

class Wsd : public fw::IWsdPrintSettings, Counted {
public:
    Wsd(std::shared_ptr<LiveObjects> objects, Journal& journal, std::string address)
        : Counted(std::move(objects)), journal_(journal), address_(std::move(address)) {}
    bool getEnabled() override { return Got("getEnabled"), true; }
    std::int32_t getMetaDataVersion() override { return Got("getMetaDataVersion"), 4; }
    std::string getEndPointReferenceAddress() override {
        // The length is given because the text contains a zero byte: "urn:uuid:" is 9 characters,
        // and the zero and 0x7f make 11. Built from the literal alone, the string would end after
        // 9.
        return Got("getEndPointReferenceAddress"), std::string("urn:uuid:\0\x7f", 11);
    }
    std::string getXAddress() override { return Got("getXAddress"), address_; }
    std::int32_t getWsdInstanceId() override { return Got("getWsdInstanceId"), -8; }

private:
    void Got(const char* getter) { journal_.Add(address_ + " " + getter); }
    Journal& journal_;
    std::string address_;
};

// Builds the entries one provider should leave, in the form its Got method writes them: label,
// space, getter.
inline std::vector<std::string> Getters(const std::string& who, const std::vector<const char*>& names) {
    std::vector<std::string> calls;
    for (const char* name : names) calls.push_back(who + " " + name);
    return calls;
}

// The whole scenario. Every check is an EXPECT or ASSERT of the calling test.
inline void RunWholeService(const ServiceTransport& transport) {
    using namespace fw;
    // Declared first, so it covers the start of the runtime and is destroyed after everything else
    // here.
    trace_standin::Capture capture;
    // Has to precede the server's registration. The returned object is held to the end of the
    // function, because letting go of it tears the runtime down.
    auto runtime = transport.prepare();
    auto serverObjects = std::make_shared<LiveObjects>();
    auto clientObjects = std::make_shared<LiveObjects>();
    Journal clientJournal;

    auto server = std::make_shared<Server>(serverObjects);
    // Watches the server without owning it, to show at the end who still holds it.
    std::weak_ptr<Server> serverAlive = server;
    server->Start();

    // Declared outside the block below so that it can be checked after the client's references are
    // gone; being weak, it does not hold the connection open itself.
    std::weak_ptr<ostrel::ConnectionHandler> clientEnd;
    {
        // The client program.
        auto root = IPeripherals::Connect();
        ASSERT_NE(root, nullptr);
        // The reference form of the cast throws if the root is not a proxy, so the scenario cannot
        // carry on with a local object that never crossed a connection.
        clientEnd = dynamic_cast<ostrel::IProxy&>(*root).GetConnectionHandler();
        auto session = root->registerClient("panel");
        ASSERT_NE(session, nullptr);
        // The client keeps no reference to its observers. From here on they live through the
        // library, so their destruction later shows that the library released them.
        session->registerButtonObserver(std::make_shared<Buttons>(clientObjects, clientJournal));
        session->registerPeripheralsStateObserver(std::make_shared<State>(clientObjects, clientJournal));
        session->registerPrimarySleepButtonObserver(std::make_shared<SleepButton>(clientObjects, clientJournal));
        session->registerPeripheralsLightObserver(std::make_shared<Lights>(clientObjects, clientJournal));

        auto console = session->registerConsoleObserver();
        ASSERT_NE(console, nullptr);
        // Makes a second call for the same console, which is why registerConsoleObserver stands
        // twice in the server's expected journal.
        EXPECT_EQ(console, session->registerConsoleObserver()) << "the one console arrives as one proxy";
        ConsoleAttributes attributes = console->getAttributes();
        EXPECT_EQ(attributes.getBrightness(), 70);
        EXPECT_EQ(attributes.getDebounceValue(), -2);
        EXPECT_FALSE(attributes.hasContrast());
        // One absent value is set and one present value cleared, while the debounce value is
        // untouched. The server should then see contrast 40, no brightness and debounce -2.
        attributes.setContrast(40);
        attributes.clearBrightness();
        console->setAttributes(attributes);
        EXPECT_EQ(console->getAttributes(), attributes);
        EXPECT_EQ(console->getVersion(), 12);
        EXPECT_EQ(console->getModel(), 3400);
        EXPECT_TRUE(console->isMultiTouchConsolePossible());
        EXPECT_FALSE(console->getMultiTouchConsole());
        EXPECT_TRUE(console->setMultiTouchConsole(true));
        // The flag is already true from the line before, so the server reports no change.
        EXPECT_FALSE(console->setMultiTouchConsole(true)) << "the server's answer, not the value sent";
        EXPECT_TRUE(console->getMultiTouchConsole());
        console->signalConsole();

        session->updateLights({MakeLightUpdate(LIGHT_GO_BUTTON, LIGHTSTATE_BLINK),
                               MakeLightUpdate(LIGHT_ALERT_LAMP_YELLOW, LIGHTSTATE_ON)});
        session->sendButton(BUTTON_GO);
        session->setFirstFlag(true);
        session->setSecondFlag(false);
        session->setThirdFlag(true);
        session->signalSession();

        // Kept in variables, unlike the observers, because the same objects are needed again to
        // withdraw them. Two of each kind make it visible if one is taken for the other.
        auto snmpA = std::make_shared<Snmp>(clientObjects, clientJournal, "engine-a");
        auto snmpB = std::make_shared<Snmp>(clientObjects, clientJournal, "engine-b");
        auto wsdA = std::make_shared<Wsd>(clientObjects, clientJournal, "http://a/");
        auto wsdB = std::make_shared<Wsd>(clientObjects, clientJournal, "http://b/");
        root->registerSnmpSettings("snmp-a", snmpA);
        root->registerSnmpSettings("snmp-b", snmpB);
        root->registerWsdPrintSettings("wsd-a", wsdA);
        root->registerWsdPrintSettings("wsd-b", wsdB);

        // The server program, meanwhile: it notifies every observer and reads every provider.
        {
            // Confined to this inner block: a session reference held any longer would keep the
            // session alive and spoil the count of server objects below.
            auto serverSession = server->FirstSession();
            ASSERT_NE(serverSession, nullptr);
            serverSession->NotifyButton(BUTTON_SLEEP);
            serverSession->NotifySleepButton();
            // An empty list must still arrive as a call, shown as [] in the client's journal.
            serverSession->NotifyState({});
            // The three errors cover ordinary text, empty strings, and awkward content: an error
            // type with no name, a percent sign, a byte that is not valid UTF-8 and a line break.
            serverSession->NotifyState({MakeError(ERRORTYPE_PE, "E1", "m1", "paper jam"),
                                        MakeError(ERRORTYPE_WARNING, "", "", ""),
                                        MakeError(static_cast<ErrorType>(17), "E%s", "m\xff", "toner\nlow")});
            serverSession->NotifyLights({MakeLightUpdate(LIGHT_USB, LIGHTSTATE_ON)});
            server->ReadProviders();
        }

        // Withdrawn in the other order: the server must recognise each by identity.
        root->unregisterSnmpSettings(snmpB);
        root->unregisterSnmpSettings(snmpA);
        root->unregisterWsdPrintSettings(wsdB);
        root->unregisterWsdPrintSettings(wsdA);
        // The client lets go of everything here.
    }

    // The digits are the getters' answers in reading order: enabled 1, job MIB 0, v1/v2c 1, write
    // access 0 give "1010". The text stops at an open bracket, so that "engine-a] 110" can follow,
    // where 110 stands for the last three flags.
    const std::string snmpValues =
        ": 1010 [Community; community_name=public; readwrite=0, Community; community_name=private; readwrite=1] "
        "[Authorisation; user=admin; password=***; readwrite=1] [";
    // The list follows the client's calls above, with the lines of ReadProviders between
    // registration and withdrawal. The providers appear in name order because the server keeps
    // them in a map, while the withdrawals show the reversed order.
    EXPECT_EQ(server->journal.Take(),
              (std::vector<std::string>{
                  "registerClient panel",
                  "registerButtonObserver",
                  "registerPeripheralsStateObserver",
                  "registerPrimarySleepButtonObserver",
                  "registerPeripheralsLightObserver",
                  "registerConsoleObserver",
                  "registerConsoleObserver",
                  "getAttributes",
                  "setAttributes ConsoleAttributes; brightness='none'; contrast=40; sharpness='none'; "
                  "horizontal_position='none'; vertical_position='none'; horizontal_size='none'; "
                  "vertical_size='none'; refresh_rate='none'; debounce_value=-2",
                  "getAttributes",
                  "getVersion",
                  "getModel",
                  "isMultiTouchConsolePossible",
                  "getMultiTouchConsole",
                  "setMultiTouchConsole 1",
                  "setMultiTouchConsole 1",
                  "getMultiTouchConsole",
                  "signalConsole",
                  "updateLights [LightUpdate; light_name=LIGHT_GO_BUTTON; state=LIGHTSTATE_BLINK, "
                  "LightUpdate; light_name=LIGHT_ALERT_LAMP_YELLOW; state=LIGHTSTATE_ON]",
                  "sendButton BUTTON_GO",
                  "setFirstFlag 1",
                  "setSecondFlag 0",
                  "setThirdFlag 1",
                  "signalSession",
                  "registerSnmpSettings snmp-a",
                  "registerSnmpSettings snmp-b",
                  "registerWsdPrintSettings wsd-a",
                  "registerWsdPrintSettings wsd-b",
                  "snmp snmp-a" + snmpValues + "engine-a] 110",
                  "snmp snmp-a password: s3cr%t",
                  "snmp snmp-b" + snmpValues + "engine-b] 110",
                  "snmp snmp-b password: s3cr%t",
                  "wsd wsd-a: 1 4 [" + std::string("urn:uuid:\0\x7f", 11) + "] [http://a/] -8",
                  "wsd wsd-b: 1 4 [" + std::string("urn:uuid:\0\x7f", 11) + "] [http://b/] -8",
                  "unregisterSnmpSettings snmp-b",
                  "unregisterSnmpSettings snmp-a",
                  "unregisterWsdPrintSettings wsd-b",
                  "unregisterWsdPrintSettings wsd-a",
              }));

    // Starts with the five notifications, since the server sends them before it reads the
    // providers.
    std::vector<std::string> expectedClient = {
        "notifyButton BUTTON_SLEEP",
        "notifyPrimarySleepButton",
        "notifyPeripheralsState []",
        "notifyPeripheralsState [Error; error_type=ERRORTYPE_PE; code=E1; mri=m1; message=paper jam, "
        "Error; error_type=ERRORTYPE_WARNING; code=; mri=; message=, "
        "Error; error_type=unknown ErrorType; code=E%s; mri=m\xff; message=toner\nlow]",
        "notifyLightUpdates [LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_ON]",
    };
    // Must stay in the order in which ReadProviders calls the getters; moving a call there means
    // moving its name here.
    const std::vector<const char*> snmpGetters = {
        "getEnabled",          "getJobMibEnabled",   "getV1V2cEnabled", "getV1V2cWriteAccessEnabled",
        "getV1V2cCommunities", "getAuthorisations",  "getV3EngineId",   "getQueltMibEnabled",
        "getMavrelMibEnabled", "getPpmPpgMibEnabled"};
    const std::vector<const char*> wsdGetters = {"getEnabled", "getMetaDataVersion", "getEndPointReferenceAddress",
                                                 "getXAddress", "getWsdInstanceId"};
    // Grouped by provider, as the server finishes one before it starts the next. Two providers
    // with ten getters add 20 entries, and the WSD pair with five each adds 10, for 35 with the
    // notifications.
    for (const char* who : {"engine-a", "engine-b"})
        for (auto& call : Getters(who, snmpGetters)) expectedClient.push_back(call);
    for (const char* who : {"http://a/", "http://b/"})
        for (auto& call : Getters(who, wsdGetters)) expectedClient.push_back(call);
    EXPECT_EQ(clientJournal.Take(), expectedClient);

    // Both sides have let go: every stub is released, so every object they held is gone, and
    // neither end of the connection is left.
    EXPECT_TRUE(Eventually([&] { return clientObjects->Live() == 0; }))
        << clientObjects->Live() << " client objects left";
    // One object is expected to remain: the server itself, still held by the local variable. The
    // session and its console must be gone. The check polls, because the release may finish after
    // the client's block has ended.
    EXPECT_TRUE(Eventually([&] { return serverObjects->Live() == 1; }))
        << serverObjects->Live() - 1 << " server objects left besides the root";
    EXPECT_TRUE(Eventually([&] { return clientEnd.expired(); })) << "the client's end of the connection";
    // Fetched before the reset on the next line, as the server can no longer be asked afterwards.
    auto serverEnd = server->ServerEnd();
    // Gives up the scenario's own reference first, so that whatever still keeps the server alive
    // after Stop is the library.
    server.reset();
    Server::Stop();
    EXPECT_TRUE(Eventually([&] { return serverEnd.expired(); })) << "the server's end of the connection";
    EXPECT_FALSE(serverAlive.expired()) << "the library keeps the root implementation until it is replaced";
    ForgetServer();
    // With the library's reference released as well, nothing else may hold the server, and the
    // count of live server objects drops to zero.
    EXPECT_TRUE(serverAlive.expired());
    EXPECT_EQ(serverObjects->Live(), 0);
    // Four observers, two SNMP providers and two WSD providers. A higher number would mean that
    // objects were created beyond those the client made.
    EXPECT_EQ(clientObjects->constructed, 8);
    EXPECT_EQ(serverObjects->constructed, 3) << "root, session, console";

    EXPECT_TRUE(capture.Fatals().empty());
    // Adds a failure for each report with its place and text, which the plain check for emptiness
    // does not show.
    for (auto& fatal : capture.Fatals()) ADD_FAILURE() << fatal.source << ":" << fatal.line << " " << fatal.text;
}

}  // namespace testing_support::scenario
