/*
 * Turns a line typed by the operator into a call on the simulated service, and holds the tables
 * that describe the commands and the panel's keys. RunCommand picks a branch by the first word,
 * then calls the service or answers through the log, and its result tells the caller whether to go
 * on. It does not consult the command table, which feeds only the help texts, so a new command
 * needs both an entry and a branch.
 */
#include "panel/Commands.h"

#include <algorithm>
#include <sstream>

#include "common/TextForms.h"
#include "fenwari/ToString.h"

namespace fenwari_tools {

const std::vector<OperatorCommand>& OperatorCommands() {
    // Help texts list the commands in this order.
    static const std::vector<OperatorCommand> commands = {
        {"press", "BUTTON", "press a button at the panel, e.g. BUTTON_GO; every client's button observers are told"},
        {"sleep", "", "press the primary sleep button; every client's primary sleep button observers are told"},
        {"error", "ERRORTYPE CODE MRI MESSAGE...",
         "raise a peripheral error, e.g. error ERRORTYPE_PE E1 MRI-1 paper jam; every client's peripherals state "
         "observers are told the open errors (the newest " +
             std::to_string(testkit::SimulatedService::kMaxErrors) + " are kept)"},
        {"clear", "", "clear the open errors and tell the peripherals state observers"},
        {"lights", "", "log the lights and their states"},
        {"settings", "", "read the SNMP and WSD settings of every provider that clients registered, and log them"},
        {"clients", "", "log the registered clients and providers"},
        {"help", "", "log this list of commands"},
        {"quit", "", "stop serving (so does exit)"},
    };
    return commands;
}

const std::vector<PanelKey>& PanelKeys() {
    // The lambda runs once, on the first call, so the button names are joined a single time and
    // the list stays constant afterwards.
    static const std::vector<PanelKey> keys = [] {
        // The keys 1 to 6 press the buttons in the order of their numbers.
        const auto buttons = ButtonNames();
        // The minimum keeps the end iterator inside the list: with four names it would copy four
        // instead of reading past the end.
        const std::vector<std::string> pressed(buttons.begin(),
                                               buttons.begin() + std::min<std::size_t>(6, buttons.size()));
        return std::vector<PanelKey>{
            {"1-6", "press " + Join(pressed, ", ") + " in this order"},
            {"s", "press the primary sleep button"},
            {"e", "raise a peripheral error, of each error type in turn"},
            {"c", "clear the errors"},
            {"r", "read the clients' SNMP and WSD settings"},
            {"q", "quit"},
        };
    }();
    return keys;
}

std::string CommandHelp() {
    std::vector<std::string> forms;
    for (const auto& command : OperatorCommands())
        forms.push_back(std::string(command.name) + (*command.arguments ? " " : "") + command.arguments);
    return "commands: " + Join(forms, ", ");
}

bool RunCommand(testkit::SimulatedService& service, const std::string& line, const testkit::EventLog& log) {
    std::istringstream in(line);
    std::string command;
    // An empty or blank line has no first word; it is ignored without a log entry and the caller
    // carries on.
    if (!(in >> command)) return true;
    // The match is exact and later words are not looked at, so "quit now" stops too, while "Quit"
    // ends up as an unknown command.
    if (command == "quit" || command == "exit") return false;
    if (command == "help") {
        log(CommandHelp());
    } else if (command == "press") {
        std::string name;
        in >> name;
        // Only the first word after "press" is read. A name that does not parse presses nothing
        // and is answered with the list of valid ones.
        if (auto button = ParseButton(name))
            service.PressButton(*button);
        else
            log("unknown button '" + name + "'; buttons: " + Join(ButtonNames(), ", "));
    } else if (command == "sleep") {
        service.PressSleepButton();
    } else if (command == "error") {
        std::string type, code, mri, message;
        in >> type >> code >> mri;
        // Skipping white space first drops the blank after the MRI, and getline keeps the spaces
        // inside the message: "error ERRORTYPE_PE E1 MRI-1 paper jam" gives the message "paper
        // jam". Words left out leave their strings empty, and only the type is checked.
        std::getline(in >> std::ws, message);
        auto errorType = ParseErrorType(type);
        if (!errorType) {
            log("unknown error type '" + type + "'; types: " + Join(ErrorTypeNames(), ", "));
        } else {
            Error error;
            error.setErrorType(*errorType);
            error.setCode(code);
            error.setMri(mri);
            error.setMessage(message);
            service.RaiseError(error);
        }
    } else if (command == "clear") {
        service.ClearErrors();
    } else if (command == "lights") {
        std::string text;
        // The states are gathered into one string and logged in a single call, so lines from other
        // events cannot fall between them.
        for (auto& [light, state] : service.Snapshot().lights) text += ToString(light) + "=" + ToString(state) + " ";
        log(text);
    } else if (command == "settings") {
        service.ReadSettings();
    } else if (command == "clients") {
        // One snapshot serves all three lists, so the counts and names logged together belong to
        // the same moment.
        const auto panel = service.Snapshot();
        // Only 1 takes the singular: "1 client", but "0 clients" and "2 clients".
        auto count = [](std::size_t n, const char* one, const char* many) {
            return std::to_string(n) + " " + (n == 1 ? one : many);
        };
        log(count(panel.clients.size(), "client", "clients") + ": " + Join(panel.clients, ", ") + "; " +
            count(panel.snmpProviders.size(), "snmp provider", "snmp providers") + ": " +
            Join(panel.snmpProviders, ", ") + "; " + count(panel.wsdProviders.size(), "wsd provider", "wsd providers") +
            ": " + Join(panel.wsdProviders, ", "));
    } else {
        log("unknown command '" + command + "'; " + CommandHelp());
    }
    // Mistyped commands and names get here as well, so a wrong line never ends the caller's loop.
    return true;
}

}  // namespace fenwari_tools
