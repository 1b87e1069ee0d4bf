/*
 * Runs JobPanel against the fake service, once in-process and once over a socket, and follows a GO
 * press to the panel and the light update back.
 */
#include <gtest/gtest.h>

#include "JobPanel.h"
#include "fenwari/testing/FakeService.h"
#include "fenwari/testing/Loopback.h"

using namespace quelt::iface::fenwari;

// The ready fake service: the operator presses GO at its panel, and the test waits for the light.
class JobPanelWithTheFakeService : public ::testing::TestWithParam<testkit::Over> {};
INSTANTIATE_TEST_SUITE_P(Over, JobPanelWithTheFakeService,
                         ::testing::Values(testkit::Over::InProcess, testkit::Over::Socket));

TEST_P(JobPanelWithTheFakeService, GoMakesTheUsbLightBlink) {
    auto service = std::make_shared<testkit::FakeService>();
    testkit::Loopback loopback(service, GetParam());
    auto panel = JobPanel::Attach(loopback.Connect(), "job-manager");
    // ASSERT rather than EXPECT, since the next line dereferences the panel.
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->ConsoleVersion(), testkit::FakeService::kConsoleVersion);

    service->PressButton(BUTTON_GO);
    // Waits for the update before the recorded lights are read below.
    EXPECT_TRUE(service->WaitForLight(LIGHT_USB, LIGHTSTATE_BLINK));
    EXPECT_EQ(service->LightsSetBy("job-manager").at(LIGHT_USB), LIGHTSTATE_BLINK);
}
