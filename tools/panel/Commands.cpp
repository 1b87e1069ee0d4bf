/*
 * Carries out one line typed by the operator on the simulated service. The first word selects a
 * branch, which reads its own arguments from the rest of the line, and answers and complaints go
 * to `log`. Nothing is kept between calls, and a mistyped command does not end the caller's loop:
 * only quit and exit return false.
 */
#include "panel/Commands.h"

#include <sstream>

#include "common/TextForms.h"
#include "fenwari/ToString.h"

namespace fenwari_tools {

const char* const kCommandHelp =
    "commands: press <BUTTON>, sleep, error <ERRORTYPE> <code> <mri> <message...>, clear, lights, settings, "
    "clients, help, quit";

bool RunCommand(testkit::SimulatedService& service, const std::string& line, const testkit::EventLog& log) {
    std::istringstream in(line);
    std::string command;
    // A blank line is no command and no error, so the caller simply carries on.
    if (!(in >> command)) return true;
    if (command == "quit" || command == "exit") return false;
    if (command == "help") {
        log(kCommandHelp);
    } else if (command == "press") {
        std::string name;
        in >> name;
        if (auto button = ParseButton(name))
            service.PressButton(*button);
        else
            log("unknown button '" + name + "'; buttons: " + Join(ButtonNames(), ", "));
    } else if (command == "sleep") {
        service.PressSleepButton();
    } else if (command == "error") {
        std::string type, code, mri, message;
        in >> type >> code >> mri;
        // Skipping the spaces first lets the message keep its inner ones: "error T 12 M1 paper
        // jam" gives code 12, mri M1 and message "paper jam". Parts left out stay empty, and only
        // the type is checked.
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
        for (auto& [light, state] : service.Snapshot().lights) text += ToString(light) + "=" + ToString(state) + " ";
        log(text);
    } else if (command == "settings") {
        service.ReadSettings();
    } else if (command == "clients") {
        // One snapshot serves all three lists, so each count agrees with the names printed after
        // it.
        const auto panel = service.Snapshot();
        auto count = [](std::size_t n, const char* one, const char* many) {
            return std::to_string(n) + " " + (n == 1 ? one : many);
        };
        log(count(panel.clients.size(), "client", "clients") + ": " + Join(panel.clients, ", ") + "; " +
            count(panel.snmpProviders.size(), "snmp provider", "snmp providers") + ": " +
            Join(panel.snmpProviders, ", ") + "; " + count(panel.wsdProviders.size(), "wsd provider", "wsd providers") +
            ": " + Join(panel.wsdProviders, ", "));
    } else {
        log("unknown command '" + command + "'; " + kCommandHelp);
    }
    return true;
}

}  // namespace fenwari_tools
