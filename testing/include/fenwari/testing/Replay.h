#pragma once

/// @file
/// Replay, a service that answers a program's calls as a recorded service did: a capture of
/// fenwari-monitor (--write) turned into a regression test.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "fenwari/IButtonNotifications.h"
#include "fenwari/IPeripherals.h"
#include "fenwari/IPeripheralsLightNotifications.h"
#include "fenwari/IPeripheralsStateNotifications.h"
#include "fenwari/IPrimarySleepButtonNotifications.h"
#include "fenwari/ISnmpSettings.h"
#include "fenwari/IWsdPrintSettings.h"

namespace quelt::iface::fenwari::testkit {

/// The service of a capture file written by `fenwari-monitor --write`, for a loopback: it expects
/// the calls that one client made on the service in the capture, in their order, with the same
/// arguments, and answers each with the result the recorded service gave. The first call that
/// differs (another method, other arguments, or a call beyond those recorded) is kept and
/// reported; from there on every call gets the empty result of its type (a reference still the
/// replay's object, so that the program goes on).
///
///     testkit::Replay replay("job-panel.fwcap", "job-panel");
///     testkit::Loopback loopback(replay.Service());
///     auto panel = JobPanel::Attach(loopback.Connect(), "job-panel");
///     EXPECT_TRUE(replay.PlayCallbacks());  // GO, as the recorded service sent it
///     EXPECT_TRUE(replay.Matched());
///
/// What is compared: each call's interface, method and arguments as the wire carries them, except
/// the object ids of references, which the runtime chooses (a reference is compared by being one).
/// What is not replayed: the version query and the releases, which the library makes and answers
/// itself. The service's own calls into the client (notifications, settings reads) are made
/// when the test asks (PlayCallbacks), or by the test itself on the objects the program
/// registered (Received). A reference that the recorded service
/// returned (the session, the console) is an object of the replay, whose calls are checked in the
/// same order. A call that the recorded service left without a reply gets the empty result.
class Replay {
public:
    /// Reads the calls of the client registered as `client` in `captureFile` (empty: the first
    /// client that registered), over every connection it registered on, in their order. A file
    /// that cannot be read, or a client it does not hold, fails the test and leaves nothing to
    /// replay.
    explicit Replay(const std::string& captureFile, const std::string& client = "");
    /// Lets go of the capture; the service objects that a loopback still holds answer as after a
    /// difference.
    ~Replay();
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;

    /// The service to publish: Loopback(replay.Service()).
    std::shared_ptr<IPeripherals> Service() const;

    /// Success when every call the program made was the one recorded next and every recorded call
    /// was made; otherwise the first difference, or the first recorded call not made.
    ::testing::AssertionResult Matched() const;
    /// The first difference, empty while there is none.
    std::string FirstDifference() const;
    /// The client's calls in the capture that are replayed.
    std::size_t RecordedCalls() const;
    /// The calls the program made that matched, so far.
    std::size_t MatchedCalls() const;
    /// The name of the client whose calls are replayed.
    std::string Client() const;

    /// The objects the program registered with the service, as the service received them
    /// (proxies, across the loopback): the last of each kind, null before one was registered.
    struct Objects {
        /// From registerButtonObserver.
        std::shared_ptr<IButtonNotifications> buttons;
        /// From registerPrimarySleepButtonObserver.
        std::shared_ptr<IPrimarySleepButtonNotifications> sleepButton;
        /// From registerPeripheralsStateObserver.
        std::shared_ptr<IPeripheralsStateNotifications> state;
        /// From registerPeripheralsLightObserver.
        std::shared_ptr<IPeripheralsLightNotifications> lights;
        /// From registerSnmpSettings.
        std::shared_ptr<ISnmpSettings> snmp;
        /// From registerWsdPrintSettings.
        std::shared_ptr<IWsdPrintSettings> wsd;
    };
    /// What the program registered so far, to make the service's calls into it.
    Objects Received() const;
    /// The recorded service's calls into the client, in the order they were made, for the test to
    /// make: `ButtonNotifications.notifyButton(BUTTON_GO)`.
    std::vector<std::string> Callbacks() const;
    /// Makes those calls (Callbacks) on the objects the program registered, in their order, each
    /// with its recorded arguments, and holds each answer of a settings provider against the
    /// recorded one. The program's calls that they cause are checked as any. Success when every
    /// call was made and answered as recorded; otherwise the first that could not be made (the
    /// program registered no object of its interface) or was answered otherwise.
    ::testing::AssertionResult PlayCallbacks();

    /// What the replay shares with its service objects.
    struct Script;

private:
    std::shared_ptr<Script> script_;
};

}  // namespace quelt::iface::fenwari::testkit
