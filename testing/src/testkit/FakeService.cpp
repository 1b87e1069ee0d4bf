/*
 * Waits for a state of the simulated service and, when the time runs out, gives a failure that
 * explains itself. The public waits each supply a description, a condition and a function that
 * words the current state, and hand them to the private Wait. Wait blocks on the service's own
 * change notification and clock, then on failure adds the current state and the recent event log.
 * The conditions read the service afresh at each check, so they hold no state between checks.
 */
#include "fenwari/testing/FakeService.h"

#include <algorithm>
#include <vector>

#include "fenwari/ToString.h"
#include "service/Text.h"

namespace quelt::iface::fenwari::testkit {

namespace {

// An empty list reads "none", so that a failure message never trails off into a blank.
std::string Names(const std::vector<std::string>& names) {
    return names.empty() ? "none" : Join(names, ", ");
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The lights that are not off, as "LIGHT=STATE" words.
std::string LitLights(const std::map<Light, LightState>& lights) {
    std::vector<std::string> lit;
    // Goes in the map's key order, so the same lights give the same text each time; with all of
    // them off the result is "none".
    for (const auto& [light, state] : lights)
        if (state != LIGHTSTATE_OFF) lit.push_back(ToString(light) + "=" + ToString(state));
    return Names(lit);
}

}  // namespace

FakeService::FakeService(EventLog log) : SimulatedService(std::move(log)) {}

::testing::AssertionResult FakeService::Wait(const std::string& what, const std::function<bool()>& done,
                                             std::chrono::milliseconds limit, const std::function<std::string()>& now) {
    // Woken at each change of the service, not polled; measured on the service's clock.
    Deadline deadline(limit, Clock());
    if (WaitUntil(done, deadline)) return ::testing::AssertionSuccess();
    auto result = WaitRanOut(what, deadline);
    // The state is read again after the wait gave up, so it may be newer than what `done` last
    // saw, and can even show the condition met.
    result << "; now " << now();
    const auto events = RecentEvents();
    if (events.empty()) return result << "; the service logged nothing";
    result << "; the service's last " << events.size() << " events, oldest first:";
    for (const auto& line : events) result << "\n    " << line;
    return result;
}

::testing::AssertionResult FakeService::WaitForLight(Light light, LightState state, std::chrono::milliseconds limit) {
    // Empty for a light that the panel lacks. An empty optional equals no state, so waiting for
    // such a light runs to the limit, and the message then says that it is missing.
    const auto current = [this, light] {
        const auto lights = Lights();
        const auto at = lights.find(light);
        return at == lights.end() ? std::optional<LightState>() : std::optional<LightState>(at->second);
    };
    return Wait(
        ToString(light) + " to be " + ToString(state), [&] { return current() == state; }, limit,
        [&] {
            // Read once, so that the test for presence and the state shown come from the same
            // reading.
            const auto now = current();
            return now ? ToString(light) + " is " + ToString(*now) : ToString(light) + " is not a light of the panel";
        });
}

::testing::AssertionResult FakeService::WaitForClient(const std::string& name, std::chrono::milliseconds limit) {
    // The shortened name is both shown and compared, so long names that shorten to the same text
    // count as one.
    const std::string shown = Shortened(name, kValueLimit);
    return Wait(
        "a client named '" + shown + "' to register", [&] { return Has(Clients(), shown); }, limit,
        [this] { return "the clients are " + Names(Clients()); });
}

::testing::AssertionResult FakeService::WaitForProvider(const std::string& name, std::chrono::milliseconds limit) {
    const std::string shown = Shortened(name, kValueLimit);
    return Wait(
        "a provider named '" + shown + "' to register",
        [&] {
            // A provider of either kind satisfies the wait; both lists come from one snapshot.
            const auto state = Snapshot();
            return Has(state.snmpProviders, shown) || Has(state.wsdProviders, shown);
        },
        limit,
        [this] {
            const auto state = Snapshot();
            return "the snmp providers are " + Names(state.snmpProviders) + " and the wsd providers " +
                   Names(state.wsdProviders);
        });
}

::testing::AssertionResult FakeService::WaitForNotifications(std::chrono::milliseconds limit) {
    // An empty list is success, so this must follow the action that queues the calls: before it,
    // there may be nothing to wait for.
    return Wait(
        "every call queued for the clients to be made", [this] { return ClientsBeingCalled().empty(); }, limit,
        [this] { return "the clients still being called are " + Names(ClientsBeingCalled()); });
}

::testing::AssertionResult FakeService::WaitFor(const std::string& what, const std::function<bool()>& done,
                                                std::chrono::milliseconds limit) {
    // The condition is the caller's own, so the message covers the whole state. The clients being
    // called are read apart from the snapshot and may be from a slightly later moment.
    return Wait(what, done, limit, [this] {
        const auto state = Snapshot();
        return "the lights on or blinking are " + LitLights(state.lights) + ", the clients " + Names(state.clients) +
               ", the snmp providers " + Names(state.snmpProviders) + ", the wsd providers " +
               Names(state.wsdProviders) + ", " + std::to_string(state.errors.size()) +
               (state.errors.size() == 1 ? " error" : " errors") + " open, the clients being called " +
               Names(ClientsBeingCalled());
    });
}

}  // namespace quelt::iface::fenwari::testkit
