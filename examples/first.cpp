#include <iostream>

#include "fenwari/IPeripherals.h"
#include "fenwari/ToString.h"  // operator<< of the records and enumerations

namespace fw = quelt::iface::fenwari;

int main() {
    auto service = fw::IPeripherals::Connect();  // no arguments; null when no service runs
    auto session = service ? service->registerClient("first") : nullptr;
    if (!session) {
        std::cerr << "first: the peripherals service is not running\n";
        return 1;
    }
    fw::LightUpdate usb;
    usb.setLightName(fw::LIGHT_USB);
    usb.setState(fw::LIGHTSTATE_BLINK);
    session->updateLights({usb});
    if (auto console = session->registerConsoleObserver()) std::cout << console->getAttributes() << '\n';
}
