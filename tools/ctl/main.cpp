// fenwari-ctl: a client of the peripherals service for scripts and people: sets lights, sends
// buttons, reads and sets the console, provides SNMP and WSD settings and watches notifications.
//
// The whole command line is checked before the tool connects, so that a mistake changes nothing
// at the service. SIGINT and SIGTERM end it at once, also while a call waits for a service that
// does not answer; watch and provide first withdraw what they registered.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/Platform.h"
#include "common/ToolVersion.h"
#include "ctl/CommandLine.h"
#include "ctl/Commands.h"
#include "ctl/Documents.h"
#include "ctl/Output.h"
#include "ctl/Settings.h"
#include "decoder/Decoder.h"
#include "fenwari/ConsoleAttributes.h"
#include "fenwari/Error.h"
#include "fenwari/IButtonNotifications.h"
#include "fenwari/IConsole.h"
#include "fenwari/IPeripherals.h"
#include "fenwari/IPeripheralsLightNotifications.h"
#include "fenwari/IPeripheralsStateNotifications.h"
#include "fenwari/IPrimarySleepButtonNotifications.h"
#include "fenwari/IServerSession.h"
#include "fenwari/LightUpdate.h"
#include "fenwari_locks/Locks.h"
#include "ostrel/IProxy.h"
#include "ostrel_standin/Socket.h"

namespace {

using namespace quelt::iface::fenwari;
using namespace fenwari_tools;
using namespace fenwari_tools::ctl;

// The name the library gives the peripherals service's endpoint.
constexpr const char* kServiceName = "FENWARI";

// ---- Signals ---------------------------------------------------------------------------------

std::atomic<bool> stopRequested{false};
// Set while watch or provide run: asked to stop, they withdraw what they registered and end, within
// kWithdrawSeconds.
std::atomic<bool> endsByItself{false};

void OnStopSignal() {
    stopRequested.store(true);
    if (endsByItself.load()) {
        platform::StartTimeout(kWithdrawSeconds);  // the time it has to end
        return;
    }
    platform::WriteError("fenwari-ctl: interrupted\n");
    std::_Exit(kInterrupted);
}

void OnTimeout() {
    if (!stopRequested.load()) {
        platform::WriteError("fenwari-ctl: the service did not answer in time\n");
        std::_Exit(kNoAnswer);
    }
    platform::WriteError("fenwari-ctl: interrupted; the service did not answer in time\n");
    std::_Exit(kInterrupted);
}

void InstallSignals() {
    platform::OnTimeout(OnTimeout);
    platform::OnStopRequest(OnStopSignal);
}

// ---- Waiting for the service within a bound ---------------------------------------------------

using Clock = std::chrono::steady_clock;

// Ends the process with kNoAnswer when a stretch of waiting for the service outlasts its bound: a
// call that the service does not answer (a release at the end included) blocks its thread, so the
// bound is kept by a thread of its own, as a signal's is by the timer. Made once and never
// destroyed, so that it also covers the releases after main returns.
class Watchdog {
public:
    static Watchdog& Instance() {
        static Watchdog* watchdog = new Watchdog;
        return *watchdog;
    }

    // From now the stretch described by `what` ("did not answer within 2 seconds") ends at
    // `deadline`.
    void Arm(Clock::time_point deadline, const std::string& what) {
        {
            fenwari_locks::Lock guard(mutex_);
            deadline_ = deadline;
            what_ = "fenwari-ctl: the service " + what + "\n";
            armed_ = true;
        }
        changed_.notify_all();
        if (Started()) return;
        // Without a thread of its own, the timer that a stop signal uses keeps the bound, to the
        // second above it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left + std::chrono::milliseconds(999));
        platform::StartTimeout(static_cast<unsigned>(std::max<long long>(1, seconds.count())));
    }
    void Disarm() {
        {
            fenwari_locks::Lock guard(mutex_);
            armed_ = false;
        }
        changed_.notify_all();
        if (!started_ && !stopRequested.load()) platform::StartTimeout(0);  // not a stop's timer
    }

private:
    // Whether the thread runs; started at the first Arm.
    bool Started() {
        if (started_) return true;
        try {
            std::thread([this] { Run(); }).detach();
            started_ = true;
        } catch (const std::system_error& error) {
            std::fprintf(stderr, "fenwari-ctl: no thread for --timeout (%s); it is kept to the second\n", error.what());
        }
        return started_;
    }
    void Run() {
        fenwari_locks::UniqueLock lock(mutex_);
        for (;;) {
            if (!armed_) {
                lock.Wait(changed_);
                continue;
            }
            if (std::chrono::steady_clock::now() < deadline_) {
                lock.WaitUntil(changed_, deadline_);
                continue;
            }
            platform::WriteError(what_.c_str());
            std::_Exit(kNoAnswer);
        }
    }

    fenwari_locks::Mutex mutex_;
    std::condition_variable changed_;
    bool armed_ FENWARI_GUARDED_BY(mutex_) = false;
    bool started_ = false;  // by the main thread only
    Clock::time_point deadline_ FENWARI_GUARDED_BY(mutex_);
    std::string what_ FENWARI_GUARDED_BY(mutex_);
};

std::string Within(std::chrono::milliseconds limit) {
    const long long ms = limit.count();
    std::string number = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        number += "." + fraction;
    }
    return number + (ms == 1000 ? " second" : " seconds");
}

// The end of the run that --seconds sets, counted from the start of the process so that connecting
// and registering are within it; max() without --seconds.
Clock::time_point RunEnd(const Request& request, Clock::time_point started) {
    return request.duration.count() > 0 ? started + request.duration : Clock::time_point::max();
}

// Bounds what follows by --timeout or by the end of the run, whichever comes first; by neither when
// neither was given.
void BoundCalls(const Request& request, Clock::time_point runEnd) {
    if (request.timeout.count() > 0 && Clock::now() + request.timeout <= runEnd)
        Watchdog::Instance().Arm(Clock::now() + request.timeout,
                                 "did not answer within " + Within(request.timeout) + " (--timeout)");
    else if (runEnd != Clock::time_point::max())
        Watchdog::Instance().Arm(runEnd, "did not answer within " + Within(request.duration) + " (--seconds)");
}

// Bounds the withdrawal at the end of watch and provide, and the releases after it: a second after
// --seconds, so that the run ends on time whatever the service does, else kEndSeconds; --timeout
// replaces the latter and may shorten the former.
void BoundWithdrawal(const Request& request) {
    using std::chrono::seconds;
    const auto grace =
        std::chrono::milliseconds(request.duration.count() > 0 ? seconds(kWithdrawSeconds) : seconds(kEndSeconds));
    if (request.timeout.count() > 0 && (request.duration.count() == 0 || request.timeout < grace)) {
        Watchdog::Instance().Arm(Clock::now() + request.timeout,
                                 "did not answer within " + Within(request.timeout) + " (--timeout)");
        return;
    }
    Watchdog::Instance().Arm(Clock::now() + grace, "did not let watch and provide withdraw within " + Within(grace) +
                                                       (request.duration.count() > 0 ? " (--seconds)" : ""));
}

// ---- Messages and the settings file ----------------------------------------------------------

int Fail(int code, const std::string& problem) {
    std::fprintf(stderr, "fenwari-ctl: %s\n", problem.c_str());
    return code;
}

int ReadSettings(const std::string& path, Settings& settings) {
    std::string problem;
    if (!ReadSettingsFile(path, settings, problem)) return Fail(kBadSettings, problem);
    return kDone;
}

// ---- Talking to the service ------------------------------------------------------------------

// A connection to the service with this client's session.
struct Client {
    std::shared_ptr<IPeripherals> root;
    std::shared_ptr<IServerSession> session;

    bool Connect(const std::string& name) {
        root = IPeripherals::Connect();
        if (!root) return false;
        session = root->registerClient(name);
        return session != nullptr;
    }
    // False once the connection to the service is lost.
    bool Alive() const {
        auto proxy = std::dynamic_pointer_cast<quelt::proglibs::ostrel::IProxy>(root);
        return proxy && ostrel_standin::IsConnected(proxy->GetConnectionHandler());
    }
};

int ServiceStopped() {
    return Fail(kServiceStopped, "the service stopped");
}

// Prints `line` if the service answered the calls it came from.
int Answer(const Client& client, const std::string& line) {
    if (!client.Alive()) return ServiceStopped();
    Say(line);
    return kDone;
}

std::string Count(long count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The console of the session, or the exit code of its absence, explained.
std::shared_ptr<IConsole> ConsoleOf(Client& client, int& problem) {
    auto console = client.session->registerConsoleObserver();
    if (!console) problem = client.Alive() ? Fail(kNotRunning, "the service gave no console") : ServiceStopped();
    return console;
}

int RunConsole(Client& client, const Request& request) {
    int problem = kDone;
    auto console = ConsoleOf(client, problem);
    if (!console) return problem;
    const Format format = request.format;
    if (request.command == "console get") return Answer(client, AttributesLine(format, console->getAttributes()));
    if (request.command == "console signal") {
        console->signalConsole();
        return Answer(client, SentLine(format, "signalConsole"));
    }
    ConsoleAttributes attributes = console->getAttributes();
    for (const auto& change : request.attributes) {
        if (change.value)
            (attributes.*change.attribute->set)(*change.value);
        else
            (attributes.*change.attribute->clear)();
    }
    console->setAttributes(attributes);
    return Answer(client, AttributesLine(format, attributes));
}

int RunMultiTouch(Client& client, const Request& request) {
    int problem = kDone;
    auto console = ConsoleOf(client, problem);
    if (!console) return problem;
    const Format format = request.format;
    if (request.mode.empty()) return Answer(client, MultiTouchLine(format, console->getMultiTouchConsole()));
    if (request.mode == "possible")
        return Answer(client, MultiTouchPossibleLine(format, console->isMultiTouchConsolePossible()));
    const bool on = request.mode == "on";
    const bool was = console->setMultiTouchConsole(on);
    return Answer(client, MultiTouchSetLine(format, on, was));
}

// Observers that print what arrives and count it.
class Counter {
public:
    void Arrived(const std::string& line) {
        Say(line);
        fenwari_locks::Lock guard(mutex_);
        ++count_;
        changed_.notify_all();
    }
    enum class Outcome { Reached, Deadline, Stopped, ServiceLost, ProviderReleased };
    // Waits until `wanted` notifications arrived (0: none awaited), the deadline passes, a stop is
    // requested, `alive` turns false or `released` true (both checked every 100 ms).
    template <class Alive, class Released>
    Outcome Wait(int wanted, std::chrono::steady_clock::time_point deadline, Alive alive, Released released) {
        fenwari_locks::UniqueLock lock(mutex_);
        for (;;) {
            if (wanted > 0 && count_ >= wanted) return Outcome::Reached;
            if (stopRequested.load()) return Outcome::Stopped;
            if (!alive()) return Outcome::ServiceLost;
            if (released()) return Outcome::ProviderReleased;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return Outcome::Deadline;
            lock.WaitUntil(changed_, std::min(deadline, now + std::chrono::milliseconds(100)));
        }
    }
    int Count() {
        fenwari_locks::Lock guard(mutex_);
        return count_;
    }

private:
    fenwari_locks::Mutex mutex_;
    std::condition_variable changed_;
    int count_ FENWARI_GUARDED_BY(mutex_) = 0;
};

// One observer of all four kinds: prints what arrives and counts it.
struct Watcher : IButtonNotifications,
                 IPrimarySleepButtonNotifications,
                 IPeripheralsStateNotifications,
                 IPeripheralsLightNotifications {
    Watcher(std::shared_ptr<Counter> counter, Format format) : counter_(std::move(counter)), format_(format) {}
    void notifyButton(Button button) override { counter_->Arrived(ButtonNotificationLine(format_, button)); }
    void notifyPrimarySleepButton() override { counter_->Arrived(SleepButtonNotificationLine(format_)); }
    void notifyPeripheralsState(const std::vector<Error>& errors) override {
        counter_->Arrived(StateNotificationLine(format_, errors));
    }
    void notifyLightUpdates(const std::vector<LightUpdate>& updates) override {
        counter_->Arrived(LightNotificationLine(format_, updates));
    }
    // Shared: a notification may still arrive while the watch is ending.
    std::shared_ptr<Counter> counter_;
    const Format format_;
};

int RunWatch(Client& client, const Request& request, const Settings& settings, Clock::time_point runEnd) {
    const bool observe = request.command == "watch";
    const Format format = request.format;
    auto counter = std::make_shared<Counter>();
    // From here a stop signal ends the wait below, which withdraws the providers.
    endsByItself.store(true);
    if (observe) {
        auto watcher = std::make_shared<Watcher>(counter, format);
        client.session->registerButtonObserver(watcher);
        client.session->registerPrimarySleepButtonObserver(watcher);
        client.session->registerPeripheralsStateObserver(watcher);
        client.session->registerPeripheralsLightObserver(watcher);
        Say(WatchingLine(format));
    }
    // The providers are held by the connection alone: the registration has no answer, but a
    // service that refuses a provider (or forgets it) lets go of it, and then it is gone here.
    std::weak_ptr<ISnmpSettings> snmp;
    std::weak_ptr<IWsdPrintSettings> wsd;
    if (settings.hasSnmp) {
        auto provider = std::make_shared<SnmpProvider>(settings.snmp, format);
        snmp = provider;
        client.root->registerSnmpSettings(request.name, std::move(provider));
        Say(ProvidingLine(format, "snmp"));
    }
    if (settings.hasWsd) {
        auto provider = std::make_shared<WsdProvider>(settings.wsd, format);
        wsd = provider;
        client.root->registerWsdPrintSettings(request.name, std::move(provider));
        Say(ProvidingLine(format, "wsd"));
    }
    const auto released = [&] {
        if (settings.hasSnmp && snmp.expired()) return "snmp";
        if (settings.hasWsd && wsd.expired()) return "wsd";
        return "";
    };
    Watchdog::Instance().Disarm();
    auto outcome = counter->Wait(
        request.count, runEnd, [&] { return client.Alive(); }, [&] { return *released() != '\0'; });
    // A further signal ends the tool at once; after one, the timeout it started bounds the withdrawal.
    endsByItself.store(false);
    if (outcome == Counter::Outcome::ServiceLost) return ServiceStopped();
    // The withdrawal and the releases after it are calls too: a service that stopped reading must
    // not hold the end.
    BoundWithdrawal(request);
    const std::string gone = released();
    if (auto provider = snmp.lock()) client.root->unregisterSnmpSettings(provider);
    if (auto provider = wsd.lock()) client.root->unregisterWsdPrintSettings(provider);
    if (!gone.empty())
        return Fail(kProviderReleased, "the service let go of the " + gone +
                                           " settings provider: it refused it (too many providers) or forgot it");
    if (outcome == Counter::Outcome::Deadline && request.count > 0)
        return Fail(kTimedOut, std::to_string(counter->Count()) + " of " +
                                   Count(request.count, "notification", "notifications") + " arrived in time");
    return kDone;
}

int Run(Client& client, const Request& request, const Settings& settings, Clock::time_point runEnd) {
    const std::string& command = request.command;
    const Format format = request.format;
    auto& session = *client.session;
    if (command == "lights") {
        session.updateLights(request.updates);
        return Answer(client, SentLightsLine(format, request.updates));
    }
    if (command == "button") {
        session.sendButton(request.button);
        return Answer(client, SentButtonLine(format, request.button));
    }
    if (command == "flags") {
        for (const auto& [flag, value] : request.flags) {
            if (flag == "first") session.setFirstFlag(value);
            if (flag == "second") session.setSecondFlag(value);
            if (flag == "third") session.setThirdFlag(value);
        }
        return Answer(client, SentFlagsLine(format, request.flags));
    }
    if (command == "signal") {
        session.signalSession();
        return Answer(client, SentLine(format, "signalSession"));
    }
    if (command.rfind("console ", 0) == 0) return RunConsole(client, request);
    if (command == "version" || command == "model") {
        int problem = kDone;
        auto console = ConsoleOf(client, problem);
        if (!console) return problem;
        const auto number = command == "version" ? console->getVersion() : console->getModel();
        return Answer(client, NumberLine(format, command, number));
    }
    if (command == "multitouch") return RunMultiTouch(client, request);
    return RunWatch(client, request, settings, runEnd);
}

// Why no session was had, naming where the service was looked for.
std::string NotRunning() {
    std::string why = ostrel_standin::LastConnectProblem();
    if (ostrel_standin::CurrentTransport() == ostrel_standin::Transport::InProcess)
        why = "FENWARI_RUNTIME_TRANSPORT=inprocess reaches no service of another process";
    if (why.empty()) why = "no answer at " + ostrel_standin::SocketPath(kServiceName);
    return "the peripherals service is not running (" + why + ")";
}

}  // namespace

int main(int argc, char** argv) {
    const auto started = Clock::now();
    // FENWARI_RUNTIME_TRACE=2 shows every call decoded.
    fenwari_tools::calls::InstallTraceDescriber();
    Request request;
    const ParseResult parsed = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), request);
    if (parsed.code) return Fail(parsed.code, parsed.problem);
    if (parsed.parsed == Parsed::Help) {
        std::fputs(UsageText().c_str(), stdout);
        return kDone;
    }
    if (parsed.parsed == Parsed::Version) {
        std::printf("%s\n", ToolVersionText("fenwari-ctl").c_str());
        return kDone;
    }
    Settings settings;
    if (!request.settingsFile.empty())
        if (int problem = ReadSettings(request.settingsFile, settings)) return problem;

    InstallSignals();
    // Connecting and registering, the commands that make one call, and watch and provide until they
    // wait: a service that does not answer holds none of them past --timeout or --seconds.
    const auto runEnd = RunEnd(request, started);
    BoundCalls(request, runEnd);
    Client client;
    if (!client.Connect(request.name)) {
        if (client.root && !client.Alive()) return ServiceStopped();
        return Fail(kNotRunning, client.root ? "the service refused the session (too many clients)" : NotRunning());
    }
    return Run(client, request, settings, runEnd);
}
