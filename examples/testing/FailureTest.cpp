/*
 * Runs JobLink against a fake service through a loopback and checks that it recovers from a
 * restart, a broken connection, a slow reply and an empty one. Each test first polls to open a
 * session, then causes the trouble, and polls again so that the link can notice it. The service's
 * record of clients and lights shows the outcome, and the captured reports show which calls were
 * lost.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "JobLink.h"
#include "fenwari/testing/FakeService.h"
#include "fenwari/testing/Loopback.h"
#include "trace_standin/Capture.h"

using namespace quelt::iface::fenwari;
using namespace std::chrono_literals;
using testkit::Fault;

// The link against the fake service, in-process and over the socket, while the test breaks things.
class JobLinkFailures : public ::testing::TestWithParam<testkit::Over> {
protected:
    std::shared_ptr<testkit::FakeService> service = std::make_shared<testkit::FakeService>();
    testkit::Loopback loopback{service, GetParam()};
    // The connector uses loopback through this, so link stays declared after it: members are
    // destroyed in reverse order.
    JobLink link{[this] { return loopback.Connect(); }, "job-link"};
    trace_standin::Capture lostCalls;  // the library reports each lost call: expected here
};
INSTANTIATE_TEST_SUITE_P(Over, JobLinkFailures, ::testing::Values(testkit::Over::InProcess, testkit::Over::Socket));

TEST_P(JobLinkFailures, RegistersAgainAfterTheServiceRestarts) {
    ASSERT_TRUE(link.Poll());
    ASSERT_TRUE(service->WaitForClient("job-link"));

    auto restarted = std::make_shared<testkit::FakeService>();
    loopback.Restart(restarted);
    link.Poll();
    ASSERT_TRUE(restarted->WaitForClient("job-link"));
    link.ShowBusy();
    EXPECT_TRUE(restarted->WaitForLight(LIGHT_USB, LIGHTSTATE_BLINK));
}

TEST_P(JobLinkFailures, SurvivesABrokenConnection) {
    ASSERT_TRUE(link.Poll());
    loopback.Inject(Fault::BreakBefore("updateLights").Times(1));
    link.ShowBusy();  // lost with the connection
    EXPECT_TRUE(service->LightsSetBy("job-link").empty());

    // ShowBusy only uses the session it holds; Poll must read version 0 and register again before
    // a light can be set.
    link.Poll();
    link.ShowBusy();
    EXPECT_TRUE(service->WaitForLight(LIGHT_USB, LIGHTSTATE_BLINK));
}

TEST_P(JobLinkFailures, WaitsOutADelayedReply) {
    ASSERT_TRUE(link.Poll());
    loopback.Inject(Fault::Delay("getVersion", 200ms).Times(1));
    // A late version is still not 0, so Poll returns before it drops the session.
    EXPECT_TRUE(link.Poll());
    EXPECT_EQ(service->Clients(), std::vector<std::string>{"job-link"}) << "one session, kept";
    EXPECT_TRUE(lostCalls.Fatals().empty());
}

TEST_P(JobLinkFailures, TakesAnEmptyReplyForALossAndRegistersAgain) {
    ASSERT_TRUE(link.Poll());
    // One fault is enough: the old console gives version 0, then the same Poll asks the new
    // console and gets a real answer.
    const int empty = loopback.Inject(Fault::EmptyReply("getVersion").Times(1));
    link.Poll();
    EXPECT_EQ(loopback.Hits(empty), 1);
    ASSERT_EQ(lostCalls.Fatals().size(), 1u);
    EXPECT_NE(lostCalls.Fatals()[0].text.find("Console.getVersion"), std::string::npos);
    // The new session is open and the old one has ended.
    EXPECT_TRUE(service->WaitFor("one session of job-link",
                                 [&] { return service->Clients() == std::vector<std::string>{"job-link"}; }));
}
