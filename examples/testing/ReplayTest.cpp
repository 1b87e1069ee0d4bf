#include <gtest/gtest.h>

#include "JobPanel.h"
#include "fenwari/testing/Loopback.h"
#include "fenwari/testing/Replay.h"

using namespace quelt::iface::fenwari;

// The job panel against a recording of the service: job-panel.fwcap was written by
// `fenwari-monitor --write` while the panel ran against fenwari-panel and GO was pressed there.
// The panel must make the calls it made then, with the same arguments, and gets the answers the
// service gave then.
TEST(JobPanelReplay, MakesTheCallsOfTheRecordedSession) {
    testkit::Replay replay(JOB_PANEL_CAPTURE, "job-panel");
    testkit::Loopback loopback(replay.Service());
    auto panel = JobPanel::Attach(loopback.Connect(), "job-panel");
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->ConsoleVersion(), 3);  // the recorded service's answer
    EXPECT_TRUE(replay.PlayCallbacks());    // GO, as the recorded service sent it
    EXPECT_TRUE(replay.Matched());
}
