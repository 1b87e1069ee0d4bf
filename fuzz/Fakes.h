#pragma once

// The fakes of the nine interfaces for the fuzz targets and the seed generator: the tests' fakes,
// answering with lists and strings that are not empty, and calling back once into each observer
// or provider that a request hands them, so that a request can make calls back into the other end.

#include <memory>
#include <string>

#include "support/Fakes.h"
#include "support/ValueBuilders.h"

namespace fuzzing {

namespace fw = quelt::iface::fenwari;
using namespace testing_support;

inline fw::ConsoleAttributes MakeConsoleAttributes() {
    fw::ConsoleAttributes attributes;
    attributes.setBrightness(80);
    attributes.setRefreshRate(60);
    attributes.setDebounceValue(-3);
    return attributes;
}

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
        peripherals->callsBack = true;
        session->console = console;
        session->callsBack = true;
        console->attributes = MakeConsoleAttributes();
        snmp->communities = {MakeCommunity("public", false), MakeCommunity("private", true)};
        snmp->authorisations = {MakeAuthorisation("admin", "secret", true), MakeAuthorisation("", "", false)};
        snmp->engineId = "80001f8880";
        wsd->endPoint = "urn:uuid:6f2b0c1e";
        wsd->xAddress = "http://192.0.2.1:5357/";
    }

    // Lets go of every reference that arrived from the other end.
    void Drop() {
        peripherals->Drop();
        session->Drop();
    }
};

}  // namespace fuzzing
