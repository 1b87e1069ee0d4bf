// A part of a user's program, the job manager's panel: it watches the buttons through its session,
// and when GO comes in it makes the USB light blink. It also reads the console's version.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fenwari/IPeripherals.h"

namespace fw = quelt::iface::fenwari;

class JobPanel {
public:
    // Opens a session under `name` and watches its buttons; null without a session.
    static std::shared_ptr<JobPanel> Attach(const std::shared_ptr<fw::IPeripherals>& service, const std::string& name) {
        auto session = service ? service->registerClient(name) : nullptr;
        if (!session) return nullptr;
        auto panel = std::make_shared<JobPanel>(session);
        session->registerButtonObserver(panel->buttons_);
        return panel;
    }

    explicit JobPanel(std::shared_ptr<fw::IServerSession> session)
        : session_(std::move(session)), buttons_(std::make_shared<Buttons>(session_)) {}

    std::int32_t ConsoleVersion() {
        auto console = session_->registerConsoleObserver();
        return console ? console->getVersion() : -1;
    }

private:
    // The service holds the observer as long as the session is open, so the observer reaches the
    // session weakly: holding it would keep the session open for ever.
    struct Buttons : fw::IButtonNotifications {
        explicit Buttons(const std::shared_ptr<fw::IServerSession>& of) : session(of) {}
        void notifyButton(fw::Button button) override {
            auto open = session.lock();
            if (button != fw::BUTTON_GO || !open) return;
            fw::LightUpdate usb;
            usb.setLightName(fw::LIGHT_USB);
#ifdef JOB_PANEL_FAULT
            usb.setState(fw::LIGHTSTATE_ON);  // the deliberate fault that the example's tests catch
#else
            usb.setState(fw::LIGHTSTATE_BLINK);
#endif
            open->updateLights({usb});
        }
        std::weak_ptr<fw::IServerSession> session;
    };

    std::shared_ptr<fw::IServerSession> session_;
    std::shared_ptr<Buttons> buttons_;
};
