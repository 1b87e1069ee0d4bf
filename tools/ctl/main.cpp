// fenwari-ctl: a client of the peripherals service for scripts and people: sets lights, sends
// buttons, reads and sets the console, provides SNMP and WSD settings and watches notifications.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/TextForms.h"
#include "ctl/Settings.h"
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

namespace {

using namespace quelt::iface::fenwari;
using namespace fenwari_tools;

// Exit codes for scripts.
enum Exit { kDone = 0, kTimedOut = 1, kUsageError = 2, kNotRunning = 3, kBadSettings = 4 };

const char* const kUsage =
    "usage: fenwari-ctl [--name CLIENT] COMMAND [ARGUMENTS]\n"
    "  lights LIGHT=STATE...          set lights, e.g. LIGHT_USB=LIGHTSTATE_BLINK\n"
    "  button BUTTON                  send a button, e.g. BUTTON_GO\n"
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
    "                                 until N have arrived or S seconds have passed\n"
    "  provide FILE [--seconds S]     provide the SNMP and WSD settings of FILE and answer queries\n"
    "exit codes: 0 done, 1 count not reached in time, 2 usage error or unknown name,\n"
    "            3 service not running, 4 settings file unreadable or malformed\n";

int Usage(const std::string& problem) {
    std::fprintf(stderr, "fenwari-ctl: %s\n%s", problem.c_str(), kUsage);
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

// A connection to the service with this client's session.
struct Client {
    std::shared_ptr<IPeripherals> root;
    std::shared_ptr<IServerSession> session;
};

bool Connect(const std::string& name, Client& client) {
    client.root = IPeripherals::Connect();
    if (!client.root) return false;
    client.session = client.root->registerClient(name);
    return client.session != nullptr;
}

// Reads LIGHT=STATE pairs; returns kDone or the exit code of the problem, already explained.
int ParseLightUpdates(const std::vector<std::string>& arguments, std::vector<LightUpdate>& updates) {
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
        updates.push_back(update);
    }
    return kDone;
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

int ConsoleCommand(Client& client, const std::vector<std::string>& arguments) {
    auto console = client.session->registerConsoleObserver();
    if (!console) return Fail(kNotRunning, "the service gave no console");
    const std::string what = arguments.empty() ? "get" : arguments[0];
    if (what == "get") {
        Say(console->getAttributes().toString());
    } else if (what == "signal") {
        console->signalConsole();
        Say("signalConsole");
    } else if (what == "set") {
        ConsoleAttributes attributes = console->getAttributes();
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            std::string key, value;
            if (!SplitPair(arguments[i], key, value)) return Usage("expected KEY=VALUE, got '" + arguments[i] + "'");
            const AttributeSetter* setter = nullptr;
            for (const auto& candidate : kAttributes)
                if (key == candidate.key) setter = &candidate;
            if (!setter) return Fail(kUsageError, "unknown console attribute '" + key + "'");
            if (value == "none") {
                (attributes.*setter->clear)();
                continue;
            }
            char* end = nullptr;
            long number = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || number < INT32_MIN || number > INT32_MAX)
                return Fail(kUsageError, "'" + value + "' is not a number for " + key);
            (attributes.*setter->set)(static_cast<int>(number));
        }
        console->setAttributes(attributes);
        Say(attributes.toString());
    } else {
        return Usage("console takes get, set or signal");
    }
    return kDone;
}

int MultiTouch(Client& client, const std::vector<std::string>& arguments) {
    auto console = client.session->registerConsoleObserver();
    if (!console) return Fail(kNotRunning, "the service gave no console");
    if (arguments.empty()) {
        Say(std::string("multi-touch ") + (console->getMultiTouchConsole() ? "on" : "off"));
    } else if (arguments[0] == "possible") {
        Say(std::string("multi-touch ") + (console->isMultiTouchConsolePossible() ? "possible" : "not possible"));
    } else if (arguments[0] == "on" || arguments[0] == "off") {
        bool result = console->setMultiTouchConsole(arguments[0] == "on");
        Say("setMultiTouchConsole " + arguments[0] + " -> " + ToString(result));
    } else {
        return Usage("multitouch takes possible, on or off");
    }
    return kDone;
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
    // Waits until `wanted` notifications arrived (0: none awaited) or the deadline passes.
    bool Wait(int wanted, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop.load() && (wanted <= 0 || count_ < wanted)) {
            if (changed_.wait_until(
                    lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) ==
                    std::cv_status::timeout &&
                std::chrono::steady_clock::now() >= deadline)
                break;
        }
        return wanted > 0 && count_ >= wanted;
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

std::atomic<bool> stopRequested{false};
void RequestStop(int) {
    stopRequested.store(true);
}

int Watch(Client& client, const std::string& name, const std::string& settingsFile, bool observe, int count,
          double seconds) {
    Settings settings;
    if (!settingsFile.empty()) {
        std::ifstream file(settingsFile);
        if (!file) return Fail(kBadSettings, "cannot read settings file '" + settingsFile + "'");
        std::stringstream text;
        text << file.rdbuf();
        std::string problem;
        if (!ParseSettings(text.str(), settings, problem)) return Fail(kBadSettings, settingsFile + ": " + problem);
    }
    auto counter = std::make_shared<Counter>();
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
    if (settings.hasSnmp) {
        snmp = std::make_shared<SnmpProvider>(settings.snmp);
        client.root->registerSnmpSettings(name, snmp);
        Say("providing snmp settings");
    }
    if (settings.hasWsd) {
        wsd = std::make_shared<WsdProvider>(settings.wsd);
        client.root->registerWsdPrintSettings(name, wsd);
        Say("providing wsd settings");
    }
    auto deadline = seconds > 0 ? std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(static_cast<long long>(seconds * 1000))
                                : std::chrono::steady_clock::time_point::max();
    bool reached = counter->Wait(count, deadline, stopRequested);
    if (snmp) client.root->unregisterSnmpSettings(snmp);
    if (wsd) client.root->unregisterWsdPrintSettings(wsd);
    if (count > 0 && !reached) return Fail(kTimedOut, "fewer than " + std::to_string(count) + " notifications arrived");
    return kDone;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string name = "fenwari-ctl";
    if (args.size() >= 2 && args[0] == "--name") {
        name = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty() || args[0] == "--help" || args[0] == "help") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? kUsageError : kDone;
    }
    const std::string command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());

    // Options of watch and provide.
    std::string settingsFile;
    int count = 0;
    double seconds = 0;
    if (command == "watch" || command == "provide") {
        std::vector<std::string> positional;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            const std::string& option = rest[i];
            auto value = [&]() -> const char* { return i + 1 < rest.size() ? rest[++i].c_str() : nullptr; };
            if (option == "--settings") {
                const char* file = value();
                if (!file) return Usage("--settings needs a file");
                settingsFile = file;
            } else if (option == "--count") {
                const char* text = value();
                if (!text || (count = std::atoi(text)) <= 0) return Usage("--count needs a positive number");
            } else if (option == "--seconds") {
                const char* text = value();
                if (!text || (seconds = std::atof(text)) <= 0) return Usage("--seconds needs a positive number");
            } else {
                positional.push_back(option);
            }
        }
        if (command == "provide") {
            if (positional.size() != 1) return Usage("provide needs one settings file");
            settingsFile = positional[0];
        } else if (!positional.empty()) {
            return Usage("unexpected argument '" + positional[0] + "'");
        }
    }

    // Validate names before connecting, so that mistakes are explained without a service.
    static const char* const kCommands[] = {"lights",  "button", "flags",      "signal", "console",
                                            "version", "model",  "multitouch", "watch",  "provide"};
    if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands))
        return Usage("unknown command '" + command + "'");
    std::vector<LightUpdate> updates;
    if (command == "lights") {
        if (int problem = ParseLightUpdates(rest, updates)) return problem;
    }
    if (command == "button" && (rest.size() != 1 || !ParseButton(rest[0]))) {
        if (rest.size() != 1) return Usage("button needs one BUTTON");
        return Fail(kUsageError, "unknown button '" + rest[0] + "'; buttons: " + Join(ButtonNames(), ", "));
    }

    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Client client;
    if (!Connect(name, client)) return Fail(kNotRunning, "the peripherals service is not running");

    if (command == "lights") {
        client.session->updateLights(updates);
        std::ostringstream line;
        line << "updateLights " << updates;
        Say(line.str());
        return kDone;
    }
    if (command == "button") {
        client.session->sendButton(*ParseButton(rest[0]));
        Say("sendButton " + rest[0]);
        return kDone;
    }
    if (command == "flags") {
        if (rest.empty()) return Usage("flags needs NAME=0|1 pairs");
        for (const auto& argument : rest) {
            std::string flag, value;
            if (!SplitPair(argument, flag, value) || (value != "0" && value != "1"))
                return Usage("expected first|second|third=0|1, got '" + argument + "'");
            if (flag == "first")
                client.session->setFirstFlag(value == "1");
            else if (flag == "second")
                client.session->setSecondFlag(value == "1");
            else if (flag == "third")
                client.session->setThirdFlag(value == "1");
            else
                return Fail(kUsageError, "unknown flag '" + flag + "'; flags: first, second, third");
            Say("flag " + flag + "=" + value);
        }
        return kDone;
    }
    if (command == "signal") {
        client.session->signalSession();
        Say("signalSession");
        return kDone;
    }
    if (command == "console") return ConsoleCommand(client, rest);
    if (command == "version" || command == "model") {
        auto console = client.session->registerConsoleObserver();
        if (!console) return Fail(kNotRunning, "the service gave no console");
        Say(command + " " + std::to_string(command == "version" ? console->getVersion() : console->getModel()));
        return kDone;
    }
    if (command == "multitouch") return MultiTouch(client, rest);
    if (command == "watch") return Watch(client, name, settingsFile, true, count, seconds);
    if (command == "provide") return Watch(client, name, settingsFile, false, 0, seconds);
    return Usage("unknown command '" + command + "'");
}
