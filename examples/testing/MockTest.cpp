#include <gtest/gtest.h>

#include "JobPanel.h"
#include "fenwari/testing/Loopback.h"
#include "fenwari/testing/Mocks.h"
#include "fenwari/testing/Values.h"

using namespace quelt::iface::fenwari;
using ::testing::ElementsAre;
using ::testing::Return;
using ::testing::SaveArg;

// The service is a mock behind the library's real proxies and stubs, in-process or over the socket.
class JobPanelWithAMock : public ::testing::TestWithParam<testkit::Over> {};
INSTANTIATE_TEST_SUITE_P(Over, JobPanelWithAMock, ::testing::Values(testkit::Over::InProcess, testkit::Over::Socket));

TEST_P(JobPanelWithAMock, GoMakesTheUsbLightBlink) {
    auto root = std::make_shared<testkit::MockPeripherals>();
    auto session = std::make_shared<testkit::MockServerSession>();
    std::shared_ptr<IButtonNotifications> buttons;  // what the service received: a proxy
    EXPECT_CALL(*root, registerClient("job-manager")).WillOnce(Return(session));
    EXPECT_CALL(*session, registerButtonObserver(::testing::_)).WillOnce(SaveArg<0>(&buttons));
    EXPECT_CALL(*session, updateLights(ElementsAre(testkit::MakeLightUpdate(LIGHT_USB, LIGHTSTATE_BLINK))));

    testkit::Loopback loopback(root, GetParam());
    auto panel = JobPanel::Attach(loopback.Connect(), "job-manager");
    ASSERT_TRUE(panel && buttons);
    buttons->notifyButton(BUTTON_GO);  // from the service's side, back across the wire
}
