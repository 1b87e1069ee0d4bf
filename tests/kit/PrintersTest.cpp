// What the kit's own types print as in failures and in parameterised tests' names: their names and
// fields, never GoogleTest's bytes or addresses.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fenwari/testing/Fakes.h"
#include "fenwari/testing/Loopback.h"
#include "fenwari/testing/SimulatedService.h"
#include "fenwari/testing/Values.h"

namespace {

namespace fw = quelt::iface::fenwari;
namespace kit = quelt::iface::fenwari::testkit;
using ::testing::PrintToString;

TEST(Printers, TransportsPrintByName) {
    EXPECT_EQ(PrintToString(kit::Over::InProcess), "InProcess");
    EXPECT_EQ(PrintToString(kit::Over::Socket), "Socket");
    EXPECT_EQ(PrintToString(kit::Over::ChildProcess), "ChildProcess");
}

TEST(Printers, SettingsValuesPrintEachFieldWithPasswordsMasked) {
    kit::SnmpSettingsValues snmp;
    snmp.enabled = true;
    snmp.v3EngineId = "engine";
    snmp.communities = {kit::MakeCommunity("public", false)};
    snmp.authorisations = {kit::MakeAuthorisation("admin", "secret", true)};
    const std::string printed = PrintToString(snmp);
    EXPECT_EQ(printed.rfind("{enabled=true, jobMibEnabled=false, ", 0), 0u) << printed;
    EXPECT_NE(printed.find("v3EngineId=\"engine\""), std::string::npos) << printed;
    EXPECT_NE(printed.find("community_name=public"), std::string::npos) << printed;
    EXPECT_NE(printed.find("admin"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;

    kit::WsdPrintSettingsValues wsd;
    wsd.metaDataVersion = 7;
    wsd.xAddress = std::string(500, 'x');
    const std::string shown = PrintToString(wsd);
    EXPECT_NE(shown.find("metaDataVersion=7"), std::string::npos) << shown;
    EXPECT_NE(shown.find("(500 "), std::string::npos) << "a long value is cut with its length: " << shown;
}

TEST(Printers, ASnapshotPrintsWhatThePanelShows) {
    kit::ServiceSnapshot state;
    state.lights = {{fw::LIGHT_USB, fw::LIGHTSTATE_BLINK}, {fw::LIGHT_GO_BUTTON, fw::LIGHTSTATE_OFF}};
    state.clients = {"job-manager", "scanner"};
    state.snmpProviders = {"snmp-a"};
    const std::string printed = PrintToString(state);
    EXPECT_NE(printed.find("lights on or blinking [LIGHT_USB=LIGHTSTATE_BLINK]"), std::string::npos) << printed;
    EXPECT_NE(printed.find("clients [job-manager, scanner]"), std::string::npos) << printed;
    EXPECT_NE(printed.find("snmp providers [snmp-a], wsd providers []"), std::string::npos) << printed;
}

// An interface pointer prints as its interface and what it reaches: a local object, a proxy with
// the state of its connection, or nothing.
TEST(Printers, InterfacePointersPrintTheirInterfaceAndWhatTheyReach) {
    auto root = std::make_shared<kit::FakePeripherals>();
    root->session = std::make_shared<kit::FakeServerSession>();
    std::shared_ptr<fw::IServerSession> local = root->session;
    EXPECT_EQ(PrintToString(local), "IServerSession object of this process");
    EXPECT_EQ(PrintToString(std::shared_ptr<fw::IConsole>()), "null IConsole");
    fw::IServerSession* raw = local.get();
    EXPECT_EQ(PrintToString(raw), "IServerSession object of this process");

    kit::Loopback loopback(root, kit::Over::Socket);
    auto client = loopback.Connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(PrintToString(client), "IPeripherals proxy (connected)");
    ASSERT_TRUE(loopback.TearDown());
    EXPECT_EQ(PrintToString(client), "IPeripherals proxy (connection lost)");
}

}  // namespace
