// fenwari-ctl: a client of the peripherals service for scripts and people: sets lights, sends
// buttons, reads and sets the console, provides SNMP and WSD settings and watches notifications.
//
// The whole command line is checked before the tool connects, so that a mistake changes nothing
// at the service. SIGINT and SIGTERM end it at once, also while a call waits for a service that
// does not answer; watch and provide first withdraw what they registered.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/Platform.h"
#include "common/TextForms.h"
#include "common/ToolVersion.h"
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
#include "fenwari/ToString.h"
#include "ostrel/IProxy.h"
#include "ostrel_standin/Socket.h"

namespace {

using namespace quelt::iface::fenwari;
using namespace fenwari_tools;

// Exit codes for scripts.
enum Exit {
    kDone = 0,
    kTimedOut = 1,
    kUsageError = 2,
    kNotRunning = 3,
    kBadSettings = 4,
    kServiceStopped = 5,
    kInterrupted = 6,
};

// The longest --seconds: a year, so that the deadline stays far from overflow.
constexpr double kMaxSeconds = 365.0 * 24 * 3600;
// How long watch and provide may take to withdraw their registrations after SIGINT or SIGTERM.
constexpr unsigned kWithdrawSeconds = 1;

const char* const kUsage =
    "usage: fenwari-ctl [--name CLIENT] COMMAND [ARGUMENTS]\n"
    "       fenwari-ctl -h | --help | --version\n"
    "commands:\n"
    "  lights LIGHT=STATE...          set lights, e.g. LIGHT_USB=LIGHTSTATE_BLINK\n"
    "  button BUTTON                  send a button, e.g. BUTTON_GO; the service treats it as pressed\n"
    "                                 at the panel and tells every client's button observers\n"
    "  flags NAME=0|1...              set the session flags first, second, third\n"
    "  signal                         signal the session\n"
    "  console get                    print the console attributes\n"
    "  console set KEY=VALUE...       set attributes (brightness, contrast, sharpness, horizontal_position,\n"
    "                                 vertical_position, horizontal_size, vertical_size, refresh_rate,\n"
    "                                 debounce_value); the value none clears one\n"
    "  console signal                 signal the console\n"
    "  version | model                print the console's version or model number\n"
    "  multitouch [possible|on|off]   read, or set, the console's multi-touch setting\n"
    "  watch [--settings FILE] [--count N] [--seconds S]\n"
    "                                 print notifications as they arrive (and provide the settings of FILE)\n"
    "                                 until N have arrived, S seconds have passed, SIGINT or SIGTERM\n"
    "  provide FILE [--seconds S]     provide the SNMP and WSD settings of FILE and answer queries\n"
    "  help                           print this text\n"
    "CLIENT names this client at the service (default fenwari-ctl).\n"
    "exit codes: 0 done (watch and provide also when ended by SIGINT or SIGTERM), 1 fewer notifications\n"
    "            than --count arrived, 2 usage error or unknown name, 3 service not running,\n"
    "            4 settings file unreadable or malformed, 5 the service stopped while in use,\n"
    "            6 interrupted by SIGINT or SIGTERM before the service answered\n";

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
    platform::WriteError("fenwari-ctl: interrupted; the service did not answer in time\n");
    std::_Exit(kInterrupted);
}

void InstallSignals() {
    platform::OnTimeout(OnTimeout);
    platform::OnStopRequest(OnStopSignal);
}

// ---- The command line ------------------------------------------------------------------------

int Usage(const std::string& problem) {
    std::fprintf(stderr, "fenwari-ctl: %s; see fenwari-ctl --help\n", problem.c_str());
    return kUsageError;
}

int Fail(int code, const std::string& problem) {
    std::fprintf(stderr, "fenwari-ctl: %s\n", problem.c_str());
    return code;
}

bool SplitPair(const std::string& argument, std::string& key, std::string& value) {
    std::size_t equals = argument.find('=');
    if (equals == std::string::npos) return false;
    key = argument.substr(0, equals);
    value = argument.substr(equals + 1);
    return true;
}

std::optional<std::int32_t> ParseInt32(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(number);
}

struct AttributeSetter {
    const char* key;
    void (ConsoleAttributes::*set)(int);
    void (ConsoleAttributes::*clear)();
};

const AttributeSetter kAttributes[] = {
    {"brightness", &ConsoleAttributes::setBrightness, &ConsoleAttributes::clearBrightness},
    {"contrast", &ConsoleAttributes::setContrast, &ConsoleAttributes::clearContrast},
    {"sharpness", &ConsoleAttributes::setSharpness, &ConsoleAttributes::clearSharpness},
    {"horizontal_position", &ConsoleAttributes::setHorizontalPosition, &ConsoleAttributes::clearHorizontalPosition},
    {"vertical_position", &ConsoleAttributes::setVerticalPosition, &ConsoleAttributes::clearVerticalPosition},
    {"horizontal_size", &ConsoleAttributes::setHorizontalSize, &ConsoleAttributes::clearHorizontalSize},
    {"vertical_size", &ConsoleAttributes::setVerticalSize, &ConsoleAttributes::clearVerticalSize},
    {"refresh_rate", &ConsoleAttributes::setRefreshRate, &ConsoleAttributes::clearRefreshRate},
    {"debounce_value", &ConsoleAttributes::setDebounceValue, &ConsoleAttributes::clearDebounceValue},
};

struct AttributeChange {
    const AttributeSetter* setter;
    std::optional<std::int32_t> value;  // none: cleared
};

enum class Flag { First, Second, Third };

// A command line, checked whole.
struct Request {
    std::string name = "fenwari-ctl";
    std::string command;
    std::string mode;  // console: get, set, signal; multitouch: show, possible, on, off
    std::vector<LightUpdate> updates;
    Button button = BUTTON_GO;
    std::vector<std::pair<Flag, bool>> flags;
    std::vector<AttributeChange> attributes;
    Settings settings;
    int count = 0;
    double seconds = 0;
};

// Each parser returns kDone or the exit code of the problem, already explained.
int ParseLights(const std::vector<std::string>& arguments, Request& request) {
    if (arguments.empty()) return Usage("lights needs LIGHT=STATE pairs");
    for (const auto& argument : arguments) {
        std::string lightName, stateName;
        if (!SplitPair(argument, lightName, stateName)) return Usage("expected LIGHT=STATE, got '" + argument + "'");
        auto light = ParseLight(lightName);
        if (!light) return Fail(kUsageError, "unknown light '" + lightName + "'; lights: " + Join(LightNames(), ", "));
        auto state = ParseLightState(stateName);
        if (!state)
            return Fail(kUsageError,
                        "unknown light state '" + stateName + "'; states: " + Join(LightStateNames(), ", "));
        LightUpdate update;
        update.setLightName(*light);
        update.setState(*state);
        request.updates.push_back(update);
    }
    return kDone;
}

int ParseFlags(const std::vector<std::string>& arguments, Request& request) {
    if (arguments.empty()) return Usage("flags needs NAME=0|1 pairs");
    for (const auto& argument : arguments) {
        std::string flag, value;
        if (!SplitPair(argument, flag, value) || (value != "0" && value != "1"))
            return Usage("expected first|second|third=0|1, got '" + argument + "'");
        Flag which;
        if (flag == "first")
            which = Flag::First;
        else if (flag == "second")
            which = Flag::Second;
        else if (flag == "third")
            which = Flag::Third;
        else
            return Fail(kUsageError, "unknown flag '" + flag + "'; flags: first, second, third");
        request.flags.emplace_back(which, value == "1");
    }
    return kDone;
}

int ParseConsole(const std::vector<std::string>& arguments, Request& request) {
    request.mode = arguments.empty() ? "get" : arguments[0];
    if (request.mode == "get" || request.mode == "signal") {
        if (arguments.size() > 1) return Usage("console " + request.mode + " takes no arguments");
        return kDone;
    }
    if (request.mode != "set") return Usage("console takes get, set or signal");
    if (arguments.size() < 2) return Usage("console set needs KEY=VALUE pairs");
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::string key, value;
        if (!SplitPair(arguments[i], key, value)) return Usage("expected KEY=VALUE, got '" + arguments[i] + "'");
        const AttributeSetter* setter = nullptr;
        for (const auto& candidate : kAttributes)
            if (key == candidate.key) setter = &candidate;
        if (!setter) {
            std::vector<std::string> keys;
            for (const auto& candidate : kAttributes) keys.push_back(candidate.key);
            return Fail(kUsageError, "unknown console attribute '" + key + "'; attributes: " + Join(keys, ", "));
        }
        if (value == "none") {
            request.attributes.push_back({setter, std::nullopt});
            continue;
        }
        auto number = ParseInt32(value);
        if (!number) return Fail(kUsageError, "'" + value + "' is not a 32-bit number for " + key);
        request.attributes.push_back({setter, number});
    }
    return kDone;
}

int ReadSettingsFile(const std::string& path, Settings& settings) {
    std::ifstream file(path);
    if (!file) return Fail(kBadSettings, "cannot read settings file '" + path + "'");
    std::stringstream text;
    text << file.rdbuf();
    std::string problem;
    if (!ParseSettings(text.str(), settings, problem)) return Fail(kBadSettings, path + ": " + problem);
    return kDone;
}

int ParseWatch(const std::vector<std::string>& arguments, Request& request) {
    const bool provide = request.command == "provide";
    std::string settingsFile;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (option == "--settings" && !provide) {
            if (!hasValue) return Usage("--settings needs a file");
            settingsFile = arguments[++i];
        } else if (option == "--count" && !provide) {
            auto count = hasValue ? ParseInt32(arguments[i + 1]) : std::nullopt;
            if (!count || *count <= 0) return Usage("--count needs a positive number");
            request.count = *count;
            ++i;
        } else if (option == "--seconds") {
            char* end = nullptr;
            const double seconds = hasValue ? std::strtod(arguments[i + 1].c_str(), &end) : 0;
            if (!hasValue || arguments[i + 1].empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
                seconds > kMaxSeconds)
                return Usage("--seconds needs a positive number of at most " +
                             std::to_string(static_cast<long>(kMaxSeconds)));
            request.seconds = seconds;
            ++i;
        } else if (option.rfind("--", 0) == 0) {
            return Usage("unknown option '" + option + "' for " + request.command);
        } else {
            positional.push_back(option);
        }
    }
    if (provide) {
        if (positional.size() != 1) return Usage("provide needs one settings file");
        settingsFile = positional[0];
    } else if (!positional.empty()) {
        return Usage("unexpected argument '" + positional[0] + "'");
    }
    return settingsFile.empty() ? kDone : ReadSettingsFile(settingsFile, request.settings);
}

enum class Parsed { Run, Help, Version };

int ParseCommandLine(std::vector<std::string> args, Request& request, Parsed& parsed) {
    parsed = Parsed::Run;
    if (std::any_of(args.begin(), args.end(), [](auto& arg) { return arg == "-h" || arg == "--help"; })) {
        parsed = Parsed::Help;
        return kDone;
    }
    while (!args.empty() && args[0].rfind("-", 0) == 0) {
        if (args[0] == "--version") {
            if (args.size() > 1) return Usage("--version takes no arguments");
            parsed = Parsed::Version;
            return kDone;
        }
        if (args[0] != "--name") return Usage("unknown option '" + args[0] + "'");
        if (args.size() < 2 || args[1].empty()) return Usage("--name needs a client name");
        request.name = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return Usage("a command is missing");
    request.command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    const std::string& command = request.command;
    auto noArguments = [&] { return rest.empty() ? kDone : Usage(command + " takes no arguments"); };

    if (command == "help") {
        parsed = Parsed::Help;
        return noArguments();
    }
    if (command == "lights") return ParseLights(rest, request);
    if (command == "button") {
        if (rest.size() != 1) return Usage("button needs one BUTTON");
        auto button = ParseButton(rest[0]);
        if (!button)
            return Fail(kUsageError, "unknown button '" + rest[0] + "'; buttons: " + Join(ButtonNames(), ", "));
        request.button = *button;
        return kDone;
    }
    if (command == "flags") return ParseFlags(rest, request);
    if (command == "signal" || command == "version" || command == "model") return noArguments();
    if (command == "console") return ParseConsole(rest, request);
    if (command == "multitouch") {
        request.mode = rest.empty() ? "show" : rest[0];
        if (request.mode != "show" && request.mode != "possible" && request.mode != "on" && request.mode != "off")
            return Usage("multitouch takes possible, on or off");
        if (rest.size() > 1) return Usage("multitouch takes one of possible, on or off");
        return kDone;
    }
    if (command == "watch" || command == "provide") return ParseWatch(rest, request);
    return Usage("unknown command '" + command + "'");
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

std::string OnOff(bool on) {
    return on ? "on" : "off";
}

std::string Count(long count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

int RunConsole(Client& client, const Request& request) {
    auto console = client.session->registerConsoleObserver();
    if (!console) return client.Alive() ? Fail(kNotRunning, "the service gave no console") : ServiceStopped();
    if (request.mode == "get") return Answer(client, console->getAttributes().toString());
    if (request.mode == "signal") {
        console->signalConsole();
        return Answer(client, "signalConsole");
    }
    ConsoleAttributes attributes = console->getAttributes();
    for (const auto& change : request.attributes) {
        if (change.value)
            (attributes.*change.setter->set)(*change.value);
        else
            (attributes.*change.setter->clear)();
    }
    console->setAttributes(attributes);
    return Answer(client, attributes.toString());
}

int RunMultiTouch(Client& client, const Request& request) {
    auto console = client.session->registerConsoleObserver();
    if (!console) return client.Alive() ? Fail(kNotRunning, "the service gave no console") : ServiceStopped();
    if (request.mode == "show") return Answer(client, "multi-touch " + OnOff(console->getMultiTouchConsole()));
    if (request.mode == "possible")
        return Answer(client, std::string("multi-touch ") +
                                  (console->isMultiTouchConsolePossible() ? "possible" : "not possible"));
    const bool on = request.mode == "on";
    const bool was = console->setMultiTouchConsole(on);
    return Answer(client, "multi-touch " + OnOff(on) + (was == on ? " (unchanged)" : " (was " + OnOff(was) + ")"));
}

// Observers that print what arrives and count it.
class Counter {
public:
    void Arrived(const std::string& line) {
        Say(line);
        std::lock_guard<std::mutex> guard(mutex_);
        ++count_;
        changed_.notify_all();
    }
    enum class Outcome { Reached, Deadline, Stopped, ServiceLost };
    // Waits until `wanted` notifications arrived (0: none awaited), the deadline passes, a stop is
    // requested or `alive` turns false (checked every 100 ms).
    template <class Alive>
    Outcome Wait(int wanted, std::chrono::steady_clock::time_point deadline, Alive alive) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (wanted > 0 && count_ >= wanted) return Outcome::Reached;
            if (stopRequested.load()) return Outcome::Stopped;
            if (!alive()) return Outcome::ServiceLost;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return Outcome::Deadline;
            changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
        }
    }
    int Count() {
        std::lock_guard<std::mutex> guard(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// One observer of all four kinds: prints what arrives and counts it.
struct Watcher : IButtonNotifications,
                 IPrimarySleepButtonNotifications,
                 IPeripheralsStateNotifications,
                 IPeripheralsLightNotifications {
    explicit Watcher(std::shared_ptr<Counter> counter) : counter_(std::move(counter)) {}
    void notifyButton(Button button) override { counter_->Arrived("notifyButton " + ToString(button)); }
    void notifyPrimarySleepButton() override { counter_->Arrived("notifyPrimarySleepButton"); }
    void notifyPeripheralsState(const std::vector<Error>& errors) override {
        counter_->Arrived("notifyPeripheralsState " + ToString(errors));
    }
    void notifyLightUpdates(const std::vector<LightUpdate>& updates) override {
        counter_->Arrived("notifyLightUpdates " + ToString(updates));
    }
    // Shared: a notification may still arrive while the watch is ending.
    std::shared_ptr<Counter> counter_;
};

int RunWatch(Client& client, const Request& request) {
    const bool observe = request.command == "watch";
    auto counter = std::make_shared<Counter>();
    // From here a stop signal ends the wait below, which withdraws the providers.
    endsByItself.store(true);
    if (observe) {
        auto watcher = std::make_shared<Watcher>(counter);
        client.session->registerButtonObserver(watcher);
        client.session->registerPrimarySleepButtonObserver(watcher);
        client.session->registerPeripheralsStateObserver(watcher);
        client.session->registerPeripheralsLightObserver(watcher);
        Say("watching notifications");
    }
    std::shared_ptr<ISnmpSettings> snmp;
    std::shared_ptr<IWsdPrintSettings> wsd;
    if (request.settings.hasSnmp) {
        snmp = std::make_shared<SnmpProvider>(request.settings.snmp);
        client.root->registerSnmpSettings(request.name, snmp);
        Say("providing snmp settings");
    }
    if (request.settings.hasWsd) {
        wsd = std::make_shared<WsdProvider>(request.settings.wsd);
        client.root->registerWsdPrintSettings(request.name, wsd);
        Say("providing wsd settings");
    }
    const auto deadline = request.seconds > 0 ? std::chrono::steady_clock::now() +
                                                    std::chrono::milliseconds(std::llround(request.seconds * 1000))
                                              : std::chrono::steady_clock::time_point::max();
    const auto outcome = counter->Wait(request.count, deadline, [&] { return client.Alive(); });
    // A further signal ends the tool at once; after one, the timeout it started bounds the withdrawal.
    endsByItself.store(false);
    if (outcome == Counter::Outcome::ServiceLost) return ServiceStopped();
    if (snmp) client.root->unregisterSnmpSettings(snmp);
    if (wsd) client.root->unregisterWsdPrintSettings(wsd);
    if (outcome == Counter::Outcome::Deadline && request.count > 0)
        return Fail(kTimedOut, std::to_string(counter->Count()) + " of " +
                                   Count(request.count, "notification", "notifications") + " arrived in time");
    return kDone;
}

int Run(Client& client, const Request& request) {
    const std::string& command = request.command;
    auto& session = *client.session;
    if (command == "lights") {
        session.updateLights(request.updates);
        return Answer(client, "updateLights " + ToString(request.updates));
    }
    if (command == "button") {
        session.sendButton(request.button);
        return Answer(client, "sendButton " + ToString(request.button));
    }
    if (command == "flags") {
        std::string line = "flags";
        for (const auto& [flag, value] : request.flags) {
            if (flag == Flag::First) session.setFirstFlag(value);
            if (flag == Flag::Second) session.setSecondFlag(value);
            if (flag == Flag::Third) session.setThirdFlag(value);
            line += std::string(flag == Flag::First    ? " first="
                                : flag == Flag::Second ? " second="
                                                       : " third=") +
                    (value ? "1" : "0");
        }
        return Answer(client, line);
    }
    if (command == "signal") {
        session.signalSession();
        return Answer(client, "signalSession");
    }
    if (command == "console") return RunConsole(client, request);
    if (command == "version" || command == "model") {
        auto console = session.registerConsoleObserver();
        if (!console) return client.Alive() ? Fail(kNotRunning, "the service gave no console") : ServiceStopped();
        const auto number = command == "version" ? console->getVersion() : console->getModel();
        return Answer(client, command + " " + std::to_string(number));
    }
    if (command == "multitouch") return RunMultiTouch(client, request);
    return RunWatch(client, request);
}

}  // namespace

int main(int argc, char** argv) {
    // FENWARI_RUNTIME_TRACE=2 shows every call decoded.
    fenwari_tools::calls::InstallTraceDescriber();
    Request request;
    Parsed parsed;
    if (int problem = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), request, parsed))
        return problem;
    if (parsed == Parsed::Help) {
        std::fputs(kUsage, stdout);
        return kDone;
    }
    if (parsed == Parsed::Version) {
        std::printf("%s\n", ToolVersionText("fenwari-ctl").c_str());
        return kDone;
    }

    InstallSignals();
    Client client;
    if (!client.Connect(request.name)) {
        if (client.root && !client.Alive()) return ServiceStopped();
        return Fail(kNotRunning, client.root ? "the service refused the session (too many clients)"
                                             : "the peripherals service is not running");
    }
    return Run(client, request);
}
