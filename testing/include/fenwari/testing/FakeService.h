#pragma once

/// @file
/// FakeService, the simulated service with waits that are GoogleTest assertions.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "fenwari/Enums.h"
#include "fenwari/testing/Printers.h"
#include "fenwari/testing/SimulatedService.h"
#include "fenwari/testing/Wait.h"

namespace quelt::iface::fenwari::testkit {

/// The simulated service with waits that are GoogleTest assertions: each waits for a change of the
/// service's state, woken as the service changes, and when it runs out it fails with what it
/// waited for, for how long, the state it found and the service's recent events. Their limits are
/// on the service's clock: with a test clock (UseClock) a wait fails once the test has advanced it
/// by the limit, or after kStillClockWait of real time in which nobody advanced it. Make it with
/// std::make_shared, as the simulated service it is.
///
///     auto service = std::make_shared<testkit::FakeService>();
///     service->Publish();
///     RunProgramUnderTest();  // connects with IPeripherals::Connect
///     service->PressButton(BUTTON_GO);
///     ASSERT_TRUE(service->WaitForLight(LIGHT_GO_BUTTON, LIGHTSTATE_ON));
///     service->Withdraw();
class FakeService : public SimulatedService {
public:
    /// A service whose events go to `log` too (none without one).
    explicit FakeService(EventLog log = nullptr);

    /// Waits until `light` is in `state`, whoever set it.
    ::testing::AssertionResult WaitForLight(Light light, LightState state,
                                            std::chrono::milliseconds limit = kDefaultWait);
    /// Waits until a client named `name` has a session open.
    ::testing::AssertionResult WaitForClient(const std::string& name, std::chrono::milliseconds limit = kDefaultWait);
    /// Waits until a provider named `name` (of SNMP or of WSD print settings) is registered.
    ::testing::AssertionResult WaitForProvider(const std::string& name, std::chrono::milliseconds limit = kDefaultWait);
    /// Waits until every call queued for the clients (notifications, settings reads) has been made
    /// and returned, those that the clients' reactions cause included: no client is being called.
    ::testing::AssertionResult WaitForNotifications(std::chrono::milliseconds limit = kDefaultWait);
    /// Waits until `done` holds, asked at each change of the service (see WaitUntil); on failure it
    /// names `what` ("the USB light to blink") and shows the service's state and recent events.
    ::testing::AssertionResult WaitFor(const std::string& what, const std::function<bool()>& done,
                                       std::chrono::milliseconds limit = kDefaultWait);

private:
    ::testing::AssertionResult Wait(const std::string& what, const std::function<bool()>& done,
                                    std::chrono::milliseconds limit, const std::function<std::string()>& now);
};

}  // namespace quelt::iface::fenwari::testkit
