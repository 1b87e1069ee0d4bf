// The client program's part: connects, sets a light, reads the console, presses a button and
// receives it back through its observer, and lends the service its WSD print settings.
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fenwari/IPeripherals.h"

namespace fw = quelt::iface::fenwari;

class ButtonWatcher : public fw::IButtonNotifications {
public:
    void notifyButton(fw::Button button) override {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(button);
    }
    std::vector<fw::Button> Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    std::vector<fw::Button> received_;
};

class WsdSettings : public fw::IWsdPrintSettings {
public:
    bool getEnabled() override { return true; }
    std::int32_t getMetaDataVersion() override { return 1; }
    std::string getEndPointReferenceAddress() override { return "urn:uuid:0"; }
    std::string getXAddress() override { return "http://printer/wsd"; }
    std::int32_t getWsdInstanceId() override { return 1; }
};

// False when the service cannot be reached or answers otherwise than expected. A lost connection
// shows as empty results: calls without result then return silently.
inline bool RunClient(const std::string& name) {
    std::shared_ptr<fw::IPeripherals> service = fw::IPeripherals::Connect();
    if (!service) {
        std::cerr << "client: the service is not running" << std::endl;
        return false;
    }
    std::shared_ptr<fw::IServerSession> session = service->registerClient(name);
    if (!session) return false;

    fw::LightUpdate usb;
    usb.setLightName(fw::LIGHT_USB);
    usb.setState(fw::LIGHTSTATE_BLINK);
    session->updateLights({usb});

    std::shared_ptr<fw::IConsole> console = session->registerConsoleObserver();
    if (!console) return false;
    const std::int32_t version = console->getVersion();
    std::cout << "client: console version " << version << ", model " << console->getModel() << std::endl;

    auto watcher = std::make_shared<ButtonWatcher>();
    session->registerButtonObserver(watcher);
    session->sendButton(fw::BUTTON_GO);  // returns once the server has notified the watcher

    auto settings = std::make_shared<WsdSettings>();
    service->registerWsdPrintSettings(name, settings);
    service->unregisterWsdPrintSettings(settings);

    const bool received = watcher->Received() == std::vector<fw::Button>{fw::BUTTON_GO};
    std::cout << "client: " << (received ? "received" : "did not receive") << " BUTTON_GO" << std::endl;
    return received && version == 3;
}
