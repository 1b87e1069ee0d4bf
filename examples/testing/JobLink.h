// A part of a user's program that stays attached to the service through its restarts: it keeps a
// session under its name, and each Poll checks that the service still answers (a lost call gives
// the empty value, a console version of 0), connecting and registering again when it does not.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "fenwari/IPeripherals.h"

namespace fw = quelt::iface::fenwari;

class JobLink {
public:
    // How the link reaches the service: IPeripherals::Connect in the program, a loopback in tests.
    using Connector = std::function<std::shared_ptr<fw::IPeripherals>()>;

    JobLink(Connector connect, std::string name) : connect_(std::move(connect)), name_(std::move(name)) {}

    // Checks the session; after a loss, connects and registers again. Whether a session is open.
    bool Poll() {
        if (console_ && console_->getVersion() != 0) return true;
#ifdef JOB_LINK_FAULT
        if (console_) return false;  // the deliberate fault that the example's tests catch
#endif
        console_.reset();
        session_.reset();
        service_ = connect_();
        session_ = service_ ? service_->registerClient(name_) : nullptr;
        console_ = session_ ? session_->registerConsoleObserver() : nullptr;
        return console_ && console_->getVersion() != 0;
    }

    // Makes the USB light blink while a job runs; a call on a lost connection does nothing.
    void ShowBusy() {
        fw::LightUpdate usb;
        usb.setLightName(fw::LIGHT_USB);
        usb.setState(fw::LIGHTSTATE_BLINK);
        if (session_) session_->updateLights({usb});
    }

private:
    Connector connect_;
    std::string name_;
    std::shared_ptr<fw::IPeripherals> service_;
    std::shared_ptr<fw::IServerSession> session_;
    std::shared_ptr<fw::IConsole> console_;
};
