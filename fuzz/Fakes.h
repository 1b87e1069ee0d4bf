#pragma once

// Implementations of the nine interfaces for the fuzz targets and the seed generator: each records
// the calls that reach it and answers with fixed values. Server-side objects that receive an
// observer or a provider call it once, so that a request can make calls back into the other end.

#include <memory>
#include <string>
#include <vector>

#include "fenwari/IPeripherals.h"
#include "support/ValueBuilders.h"

namespace fuzzing {

namespace fw = quelt::iface::fenwari;

// The calls that reached one object, by method name, in order.
struct Recorder {
    std::vector<std::string> calls;
    void Record(const char* method) { calls.emplace_back(method); }
};

using testing_support::MakeAuthorisation;
using testing_support::MakeCommunity;
using testing_support::MakeError;
using testing_support::MakeLightUpdate;

inline fw::ConsoleAttributes MakeConsoleAttributes() {
    fw::ConsoleAttributes attributes;
    attributes.setBrightness(80);
    attributes.setRefreshRate(60);
    attributes.setDebounceValue(-3);
    return attributes;
}

struct FakeButtonNotifications : fw::IButtonNotifications, Recorder {
    void notifyButton(fw::Button) override { Record("notifyButton"); }
};

struct FakePeripheralsStateNotifications : fw::IPeripheralsStateNotifications, Recorder {
    void notifyPeripheralsState(const std::vector<fw::Error>&) override { Record("notifyPeripheralsState"); }
};

struct FakePeripheralsLightNotifications : fw::IPeripheralsLightNotifications, Recorder {
    void notifyLightUpdates(const std::vector<fw::LightUpdate>&) override { Record("notifyLightUpdates"); }
};

struct FakePrimarySleepButtonNotifications : fw::IPrimarySleepButtonNotifications, Recorder {
    void notifyPrimarySleepButton() override { Record("notifyPrimarySleepButton"); }
};

struct FakeSnmpSettings : fw::ISnmpSettings, Recorder {
    bool getEnabled() override { return Record("getEnabled"), true; }
    bool getJobMibEnabled() override { return Record("getJobMibEnabled"), false; }
    bool getV1V2cEnabled() override { return Record("getV1V2cEnabled"), true; }
    bool getV1V2cWriteAccessEnabled() override { return Record("getV1V2cWriteAccessEnabled"), false; }
    std::vector<fw::Community> getV1V2cCommunities() override {
        Record("getV1V2cCommunities");
        return {MakeCommunity("public", false), MakeCommunity("private", true)};
    }
    std::vector<fw::Authorisation> getAuthorisations() override {
        Record("getAuthorisations");
        return {MakeAuthorisation("admin", "secret", true), MakeAuthorisation("", "", false)};
    }
    std::string getV3EngineId() override { return Record("getV3EngineId"), std::string("80001f8880", 10); }
    bool getQueltMibEnabled() override { return Record("getQueltMibEnabled"), true; }
    bool getMavrelMibEnabled() override { return Record("getMavrelMibEnabled"), false; }
    bool getPpmPpgMibEnabled() override { return Record("getPpmPpgMibEnabled"), true; }
};

struct FakeWsdPrintSettings : fw::IWsdPrintSettings, Recorder {
    bool getEnabled() override { return Record("getEnabled"), true; }
    std::int32_t getMetaDataVersion() override { return Record("getMetaDataVersion"), 3; }
    std::string getEndPointReferenceAddress() override {
        return Record("getEndPointReferenceAddress"), "urn:uuid:6f2b0c1e";
    }
    std::string getXAddress() override { return Record("getXAddress"), "http://192.0.2.1:5357/"; }
    std::int32_t getWsdInstanceId() override { return Record("getWsdInstanceId"), 9; }
};

struct FakeConsole : fw::IConsole, Recorder {
    fw::ConsoleAttributes attributes = MakeConsoleAttributes();
    bool multiTouch = false;

    fw::ConsoleAttributes getAttributes() override { return Record("getAttributes"), attributes; }
    void setAttributes(const fw::ConsoleAttributes& value) override {
        Record("setAttributes");
        attributes = value;
    }
    void signalConsole() override { Record("signalConsole"); }
    std::int32_t getVersion() override { return Record("getVersion"), 0x0602; }
    std::int32_t getModel() override { return Record("getModel"), -17; }
    bool isMultiTouchConsolePossible() override { return Record("isMultiTouchConsolePossible"), true; }
    bool getMultiTouchConsole() override { return Record("getMultiTouchConsole"), multiTouch; }
    bool setMultiTouchConsole(bool value) override {
        Record("setMultiTouchConsole");
        multiTouch = value;
        return !value;
    }
};

struct FakeServerSession : fw::IServerSession, Recorder {
    std::shared_ptr<fw::IConsole> console;
    std::shared_ptr<fw::IButtonNotifications> buttonObserver;
    std::shared_ptr<fw::IPeripheralsStateNotifications> stateObserver;
    std::shared_ptr<fw::IPrimarySleepButtonNotifications> sleepObserver;
    std::shared_ptr<fw::IPeripheralsLightNotifications> lightObserver;

    void registerButtonObserver(std::shared_ptr<fw::IButtonNotifications> observer) override {
        Record("registerButtonObserver");
        if (observer) observer->notifyButton(fw::BUTTON_GO);
        buttonObserver = std::move(observer);
    }
    void sendButton(fw::Button) override { Record("sendButton"); }
    void updateLights(const std::vector<fw::LightUpdate>&) override { Record("updateLights"); }
    void setFirstFlag(bool) override { Record("setFirstFlag"); }
    void setSecondFlag(bool) override { Record("setSecondFlag"); }
    void setThirdFlag(bool) override { Record("setThirdFlag"); }
    std::shared_ptr<fw::IConsole> registerConsoleObserver() override {
        return Record("registerConsoleObserver"), console;
    }
    void registerPeripheralsStateObserver(std::shared_ptr<fw::IPeripheralsStateNotifications> observer) override {
        Record("registerPeripheralsStateObserver");
        if (observer) observer->notifyPeripheralsState({MakeError(fw::ERRORTYPE_MRE, "E42", "mri", "jam")});
        stateObserver = std::move(observer);
    }
    void registerPrimarySleepButtonObserver(std::shared_ptr<fw::IPrimarySleepButtonNotifications> observer) override {
        Record("registerPrimarySleepButtonObserver");
        if (observer) observer->notifyPrimarySleepButton();
        sleepObserver = std::move(observer);
    }
    void registerPeripheralsLightObserver(std::shared_ptr<fw::IPeripheralsLightNotifications> observer) override {
        Record("registerPeripheralsLightObserver");
        if (observer) observer->notifyLightUpdates({MakeLightUpdate(fw::LIGHT_USB, fw::LIGHTSTATE_BLINK)});
        lightObserver = std::move(observer);
    }
    void signalSession() override { Record("signalSession"); }

    void Drop() {
        buttonObserver.reset();
        stateObserver.reset();
        sleepObserver.reset();
        lightObserver.reset();
    }
};

struct FakePeripherals : fw::IPeripherals, Recorder {
    std::shared_ptr<fw::IServerSession> session;
    std::vector<std::shared_ptr<fw::ISnmpSettings>> snmpProviders;
    std::vector<std::shared_ptr<fw::IWsdPrintSettings>> wsdProviders;

    std::shared_ptr<fw::IServerSession> registerClient(std::string) override {
        return Record("registerClient"), session;
    }
    void registerSnmpSettings(std::string, std::shared_ptr<fw::ISnmpSettings> provider) override {
        Record("registerSnmpSettings");
        if (provider) provider->getV1V2cCommunities();
        snmpProviders.push_back(std::move(provider));
    }
    void unregisterSnmpSettings(std::shared_ptr<fw::ISnmpSettings> provider) override {
        Record("unregisterSnmpSettings");
        snmpProviders.push_back(std::move(provider));
    }
    void registerWsdPrintSettings(std::string, std::shared_ptr<fw::IWsdPrintSettings> provider) override {
        Record("registerWsdPrintSettings");
        if (provider) provider->getXAddress();
        wsdProviders.push_back(std::move(provider));
    }
    void unregisterWsdPrintSettings(std::shared_ptr<fw::IWsdPrintSettings> provider) override {
        Record("unregisterWsdPrintSettings");
        wsdProviders.push_back(std::move(provider));
    }

    void Drop() {
        snmpProviders.clear();
        wsdProviders.clear();
    }
};

// One object of each interface, the server's session handing out the console and the root handing
// out the session.
struct Fakes {
    std::shared_ptr<FakePeripherals> peripherals = std::make_shared<FakePeripherals>();
    std::shared_ptr<FakeServerSession> session = std::make_shared<FakeServerSession>();
    std::shared_ptr<FakeConsole> console = std::make_shared<FakeConsole>();
    std::shared_ptr<FakeButtonNotifications> button = std::make_shared<FakeButtonNotifications>();
    std::shared_ptr<FakePeripheralsStateNotifications> state = std::make_shared<FakePeripheralsStateNotifications>();
    std::shared_ptr<FakePeripheralsLightNotifications> light = std::make_shared<FakePeripheralsLightNotifications>();
    std::shared_ptr<FakePrimarySleepButtonNotifications> sleep =
        std::make_shared<FakePrimarySleepButtonNotifications>();
    std::shared_ptr<FakeSnmpSettings> snmp = std::make_shared<FakeSnmpSettings>();
    std::shared_ptr<FakeWsdPrintSettings> wsd = std::make_shared<FakeWsdPrintSettings>();

    Fakes() {
        peripherals->session = session;
        session->console = console;
    }

    // Lets go of every reference that arrived from the other end.
    void Drop() {
        peripherals->Drop();
        session->Drop();
    }
};

}  // namespace fuzzing
