// The kit's mocks: GoogleTest prints the values that cross the interfaces in the library's text
// forms, a failed expectation names the call in them, and mocks on both sides answer the library's
// real proxies and stubs.

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fenwari/DateTime.h"
#include "fenwari/ToString.h"
#include "fenwari/testing/IsolatedRuntime.h"
#include "fenwari/testing/Loopback.h"
#include "fenwari/testing/Mocks.h"
#include "fenwari/testing/Values.h"
#include "ostrel_standin/Socket.h"
#include "trace_standin/Capture.h"

namespace {

namespace fw = quelt::iface::fenwari;
namespace testkit = fw::testkit;
using namespace fw;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Return;
using ::testing::SaveArg;
using testkit::MakeAuthorisation;
using testkit::MakeCommunity;
using testkit::MakeDateTime;
using testkit::MakeError;
using testkit::MakeLightUpdate;

struct Printed {
    std::string type;
    std::string byGoogleTest;
    std::string byLibrary;
};

template <class T>
Printed Print(const std::string& type, const T& value) {
    return {type, ::testing::PrintToString(value), ToString(value)};
}

TEST(MockPrinters, GoogleTestPrintsEveryValueInTheLibrarysTextForm) {
    ConsoleAttributes attributes;
    attributes.setBrightness(70);
    attributes.setDebounceValue(-2);
    const Printed cases[] = {
        Print("vector<LightUpdate>", std::vector<LightUpdate>{MakeLightUpdate(LIGHT_USB, LIGHTSTATE_BLINK),
                                                              MakeLightUpdate(LIGHT_GO_BUTTON, LIGHTSTATE_OFF)}),
        Print("vector<Error>", std::vector<Error>{MakeError(ERRORTYPE_WARNING, "W-17", "m", "paper low")}),
        Print("empty vector<Error>", std::vector<Error>{}),
        Print("vector<Community>", std::vector<Community>{MakeCommunity("public", false)}),
        Print("vector<Authorisation>", std::vector<Authorisation>{MakeAuthorisation("admin", "s3cret", true)}),
        Print("StringList", StringList{"a", "b, c"}),
        Print("LightUpdate", MakeLightUpdate(LIGHT_ALERT_LAMP_RED, LIGHTSTATE_ON)),
        Print("Error", MakeError(ERRORTYPE_PE, "E-1", "", "jam")),
        Print("Community", MakeCommunity("private", true)),
        Print("Authorisation", MakeAuthorisation("u", "hidden", false)),
        Print("DateTime", MakeDateTime(1, 2, 2024, 3, 4, 5)),
        Print("ConsoleAttributes", attributes),
        Print("Button", BUTTON_SOFT_ON_OFF),
        Print("Light", LIGHT_LIGHT_GUIDE_GREEN),
        Print("LightState", LIGHTSTATE_BLINK),
        Print("ErrorType", ERRORTYPE_MORPE),
        Print("Button outside the enumeration", static_cast<Button>(6)),
    };
    // A list in GoogleTest's form here, though this source includes the printers, means that another
    // source of the program prints it without them, and the linker kept that copy of the printer.
    for (const Printed& c : cases) EXPECT_EQ(c.byGoogleTest, c.byLibrary) << c.type;

    // The library's forms, so that the comparison above is not between two wrong ones.
    EXPECT_EQ(::testing::PrintToString(std::vector<LightUpdate>{MakeLightUpdate(LIGHT_USB, LIGHTSTATE_BLINK),
                                                                MakeLightUpdate(LIGHT_GO_BUTTON, LIGHTSTATE_OFF)}),
              "[LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK, "
              "LightUpdate; light_name=LIGHT_GO_BUTTON; state=LIGHTSTATE_OFF]");
    EXPECT_EQ(::testing::PrintToString(std::vector<Error>{}), "[]");
    EXPECT_EQ(::testing::PrintToString(StringList{"a", "b, c"}), "[a, b, c]");
    EXPECT_EQ(::testing::PrintToString(static_cast<Button>(6)), "unknown Button");
    EXPECT_EQ(::testing::PrintToString(std::vector<Authorisation>{MakeAuthorisation("admin", "s3cret", true)}),
              "[Authorisation; user=admin; password=***; readwrite=1]");
}

TEST(MockExpectations, AFailedExpectationNamesTheCallAndItsArgumentsInTheLibrarysTextForms) {
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        testkit::MockServerSession session;
        EXPECT_CALL(session, updateLights(ElementsAre(MakeLightUpdate(LIGHT_USB, LIGHTSTATE_BLINK))));
        session.updateLights({MakeLightUpdate(LIGHT_USB, LIGHTSTATE_ON)});
    }

    std::string unexpected;
    for (int i = 0; i < failures.size(); ++i) {
        const std::string message = failures.GetTestPartResult(i).message();
        if (message.find("Unexpected mock function call") != std::string::npos) unexpected = message;
    }
    ASSERT_FALSE(unexpected.empty()) << "no unexpected call reported";
    // The call as made (its argument's address, then the list), and the expectation as its matcher
    // describes it: neither is the source text of the EXPECT_CALL, which the message quotes as well.
    EXPECT_THAT(unexpected, HasSubstr("Function call: updateLights(@"));
    EXPECT_THAT(unexpected, HasSubstr(" [LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_ON])"));
    EXPECT_THAT(unexpected, HasSubstr("is equal to LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK"));
    EXPECT_THAT(unexpected, Not(HasSubstr("{ LightUpdate")));
}

// A server publishes its mock root through the library's entry point, which is the interface's.
struct Server : IPeripherals {
    using IPeripherals::RegisterServer;
};

TEST(MockImplementations, MocksOnBothSidesAnswerTheLibrarysProxiesAndStubs) {
    trace_standin::Capture capture;
    testkit::IsolatedRuntime runtime(ostrel_standin::Transport::InProcess);
    auto root = std::make_shared<testkit::MockPeripherals>();
    auto session = std::make_shared<testkit::MockServerSession>();
    auto console = std::make_shared<testkit::MockConsole>();
    auto lights = std::make_shared<testkit::MockPeripheralsLightNotifications>();
    const std::weak_ptr<testkit::MockPeripherals> rootAlive = root;
    const std::weak_ptr<testkit::MockServerSession> sessionAlive = session;
    const std::weak_ptr<testkit::MockConsole> consoleAlive = console;
    const std::weak_ptr<testkit::MockPeripheralsLightNotifications> lightsAlive = lights;

    // The server's proxy of the client's observer, kept by the session as a real server would.
    std::shared_ptr<IPeripheralsLightNotifications> observerInServer;
    EXPECT_CALL(*root, registerClient("x")).WillOnce(Return(session));
    EXPECT_CALL(*session, registerPeripheralsLightObserver(_)).WillOnce(SaveArg<0>(&observerInServer));
    EXPECT_CALL(*session, updateLights(ElementsAre(MakeLightUpdate(LIGHT_USB, LIGHTSTATE_BLINK))));
    EXPECT_CALL(*session, registerConsoleObserver()).WillOnce(Return(console));
    EXPECT_CALL(*console, getVersion()).WillOnce(Return(12));
    EXPECT_CALL(*lights, notifyLightUpdates(ElementsAre(MakeLightUpdate(LIGHT_GO_BUTTON, LIGHTSTATE_ON))));
    session.reset();
    console.reset();

    Server::RegisterServer(std::move(root));
    [&] {  // the client, whose failed assertions still let the server be released below
        auto client = IPeripherals::Connect();
        ASSERT_NE(client, nullptr);
        auto clientSession = client->registerClient("x");
        ASSERT_NE(clientSession, nullptr);
        EXPECT_FALSE(sessionAlive.expired()) << "the session mock is held by its stub";
        EXPECT_EQ(dynamic_cast<testkit::MockServerSession*>(clientSession.get()), nullptr)
            << "the client holds the mock itself, not a proxy";
        clientSession->registerPeripheralsLightObserver(std::move(lights));
        clientSession->updateLights({MakeLightUpdate(LIGHT_USB, LIGHTSTATE_BLINK)});
        auto clientConsole = clientSession->registerConsoleObserver();
        ASSERT_NE(clientConsole, nullptr);
        EXPECT_EQ(clientConsole->getVersion(), 12);

        ASSERT_NE(observerInServer, nullptr);
        observerInServer->notifyLightUpdates({MakeLightUpdate(LIGHT_GO_BUTTON, LIGHTSTATE_ON)});
    }();
    observerInServer.reset();
    testkit::ReleaseServer();

    // The library has let go of every mock: each has been destroyed, and so its expectations checked.
    EXPECT_TRUE(rootAlive.expired());
    EXPECT_TRUE(sessionAlive.expired());
    EXPECT_TRUE(consoleAlive.expired());
    EXPECT_TRUE(lightsAlive.expired());
    EXPECT_TRUE(capture.Fatals().empty());
}

}  // namespace
