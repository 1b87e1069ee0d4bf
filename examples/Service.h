// The server program's part: the peripherals service with one console, a session per client, and
// button presses passed back to the client's button observer.
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fenwari/IPeripherals.h"
#include "fenwari/ToString.h"

namespace fw = quelt::iface::fenwari;

// Holds the console's state in memory. One instance serves all sessions of a Peripherals, so what
// one client sets, another client reads.
class Console : public fw::IConsole {
public:
    fw::ConsoleAttributes getAttributes() override { return attributes_; }
    void setAttributes(const fw::ConsoleAttributes& attributes) override { attributes_ = attributes; }
    void signalConsole() override {}
    // RunClient in the client example expects exactly this number and reports failure for any
    // other.
    std::int32_t getVersion() override { return 3; }
    std::int32_t getModel() override { return 7; }
    bool isMultiTouchConsolePossible() override { return true; }
    bool getMultiTouchConsole() override { return multiTouch_; }
    // Answers true for either value: the result does not repeat `on`, which getMultiTouchConsole
    // returns.
    bool setMultiTouchConsole(bool on) override {
        multiTouch_ = on;
        return true;
    }

private:
    fw::ConsoleAttributes attributes_;
    bool multiTouch_ = false;
};

// One client's session, made by Peripherals::registerClient. It keeps the client's latest button
// observer and hands out the shared console.
class Session : public fw::IServerSession {
public:
    Session(std::string client, std::shared_ptr<fw::IConsole> console)
        : client_(std::move(client)), console_(std::move(console)) {}

    // Holds one observer at a time: a second registration replaces the first, and a null pointer
    // ends the notifications.
    void registerButtonObserver(std::shared_ptr<fw::IButtonNotifications> observer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        buttonObserver_ = std::move(observer);
    }
    // A button that the client presses is passed on to the client's observer: a call back into the
    // client, which this call waits for.
    void sendButton(fw::Button button) override {
        std::cout << "server: " << client_ << " pressed " << button << std::endl;
        // The pointer is copied under the lock and called after its release. An observer can
        // therefore register another one from inside notifyButton without a deadlock, and the copy
        // keeps it alive even if it is replaced meanwhile.
        std::shared_ptr<fw::IButtonNotifications> observer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            observer = buttonObserver_;
        }
        // Without an observer the press is printed and otherwise dropped.
        if (observer) observer->notifyButton(button);
    }
    // Only prints the updates, through the operators of ToString.h; no light state is kept.
    void updateLights(const std::vector<fw::LightUpdate>& lightUpdates) override {
        std::cout << "server: " << client_ << " sets " << lightUpdates << std::endl;
    }
    void setFirstFlag(bool) override {}
    void setSecondFlag(bool) override {}
    void setThirdFlag(bool) override {}
    // Hands out the same console on every call and registers nothing, despite its name.
    std::shared_ptr<fw::IConsole> registerConsoleObserver() override { return console_; }
    void registerPeripheralsStateObserver(std::shared_ptr<fw::IPeripheralsStateNotifications>) override {}
    void registerPrimarySleepButtonObserver(std::shared_ptr<fw::IPrimarySleepButtonNotifications>) override {}
    void registerPeripheralsLightObserver(std::shared_ptr<fw::IPeripheralsLightNotifications>) override {}
    void signalSession() override {}

private:
    const std::string client_;
    const std::shared_ptr<fw::IConsole> console_;
    // Guards buttonObserver_ alone; client_ and console_ are const and need no lock.
    std::mutex mutex_;
    std::shared_ptr<fw::IButtonNotifications> buttonObserver_;
};

class Peripherals : public fw::IPeripherals {
public:
    // RegisterServer and UnregisterServer are for implementations of IPeripherals only.
    static void Start(std::shared_ptr<Peripherals> service) { RegisterServer(std::move(service)); }
    static void Stop() { UnregisterServer(); }

    // Names are not compared, so registering the same name twice gives two independent sessions.
    // Peripherals keeps no reference to the session: it lives as long as the returned pointer is
    // held.
    std::shared_ptr<fw::IServerSession> registerClient(std::string clientName) override {
        std::cout << "server: " << clientName << " registered" << std::endl;
        return std::make_shared<Session>(clientName, console_);
    }
    void registerSnmpSettings(std::string, std::shared_ptr<fw::ISnmpSettings>) override {}
    void unregisterSnmpSettings(std::shared_ptr<fw::ISnmpSettings>) override {}
    // Reads the provider while the client waits for this call to return.
    void registerWsdPrintSettings(std::string name, std::shared_ptr<fw::IWsdPrintSettings> provider) override {
        // Asks the provider twice, for its state and its address, and keeps no reference to it,
        // which is why unregistering has nothing to undo.
        std::cout << "server: WSD printing of " << name << " is " << (provider->getEnabled() ? "on" : "off")
                  << ", address " << provider->getXAddress() << std::endl;
    }
    void unregisterWsdPrintSettings(std::shared_ptr<fw::IWsdPrintSettings>) override {}

private:
    // Created with the service and passed to each session.
    const std::shared_ptr<fw::IConsole> console_ = std::make_shared<Console>();
};
