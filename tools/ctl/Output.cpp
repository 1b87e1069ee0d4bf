/*
 * Words the tool's results and notifications as strings, in plain text or as a JSON object, as
 * Format selects. The JSON form is chained on a JsonObject, whose adding methods all end in
 * Member; lists are first built as strings of their own and then put in with Raw. A line about a
 * call the tool made starts with the key sent, one about something that happened with the key
 * event. Nothing is printed here.
 */
#include "ctl/Output.h"

#include "ctl/Commands.h"
#include "decoder/Decoder.h"
#include "fenwari/ToString.h"

namespace fenwari_tools::ctl {

namespace {

using quelt::iface::fenwari::ToString;

// Joins the elements as they are, so each must already be valid JSON. No elements give [].
std::string Array(const std::vector<std::string>& elements) {
    std::string json = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) json += (i ? "," : "") + elements[i];
    return json + "]";
}

// Keeps the order and any repeats of `updates`. Sent lights and light notifications share it, so a
// script reads both in the same way.
std::string UpdatesJson(const std::vector<LightUpdate>& updates) {
    std::vector<std::string> elements;
    for (const auto& update : updates)
        elements.push_back(JsonObject()
                               .Text("light_name", ToString(update.getLightName()))
                               .Text("state", ToString(update.getState()))
                               .Str());
    return Array(elements);
}

// The code is added with Text, so it is a quoted string even when it consists of digits.
std::string ErrorsJson(const std::vector<Error>& errors) {
    std::vector<std::string> elements;
    for (const auto& error : errors)
        elements.push_back(JsonObject()
                               .Text("error_type", ToString(error.getErrorType()))
                               .Text("code", error.getCode())
                               .Text("mri", error.getMri())
                               .Text("message", error.getMessage())
                               .Str());
    return Array(elements);
}

std::string OnOff(bool on) {
    return on ? "on" : "off";
}

}  // namespace

// Adds the quotes around the escaped text. Keys pass through here as well as values.
std::string JsonString(const std::string& text) {
    return "\"" + calls::JsonEscape(text) + "\"";
}

// The one place where members_ grows. It adds the comma before each member but the first:
// Text("a", "x") and then Number("n", 1) leave "a":"x","n":1. Keys are not checked for repeats,
// and `json` goes in unescaped.
JsonObject& JsonObject::Member(const std::string& key, const std::string& json) {
    if (!members_.empty()) members_ += ',';
    members_ += JsonString(key) + ":" + json;
    return *this;
}

JsonObject& JsonObject::Text(const std::string& key, const std::string& value) {
    return Member(key, JsonString(value));
}
JsonObject& JsonObject::Number(const std::string& key, long long value) {
    return Member(key, std::to_string(value));
}
JsonObject& JsonObject::Bool(const std::string& key, bool value) {
    return Member(key, value ? "true" : "false");
}
JsonObject& JsonObject::Null(const std::string& key) {
    return Member(key, "null");
}
// For values that are already JSON, such as the arrays above; Text would turn them into one quoted
// string.
JsonObject& JsonObject::Raw(const std::string& key, const std::string& json) {
    return Member(key, json);
}

std::string SentLightsLine(Format format, const std::vector<LightUpdate>& updates) {
    if (format == Format::Text) return "updateLights " + ToString(updates);
    return JsonObject().Text("sent", "updateLights").Raw("light_updates", UpdatesJson(updates)).Str();
}

std::string SentButtonLine(Format format, Button button) {
    if (format == Format::Text) return "sendButton " + ToString(button);
    return JsonObject().Text("sent", "sendButton").Text("button", ToString(button)).Str();
}

// Builds both forms in one pass and picks one at the end. The flags a on and b off give "flags a=1
// b=0" as text, and true and false in JSON. A flag called sent would repeat the first key.
std::string SentFlagsLine(Format format, const std::vector<std::pair<std::string, bool>>& flags) {
    std::string text = "flags";
    JsonObject json;
    json.Text("sent", "flags");
    for (const auto& [flag, value] : flags) {
        text += " " + flag + "=" + (value ? "1" : "0");
        json.Bool(flag, value);
    }
    return format == Format::Text ? text : json.Str();
}

std::string SentLine(Format format, const std::string& call) {
    return format == Format::Text ? call : JsonObject().Text("sent", call).Str();
}

std::string AttributesLine(Format format, const ConsoleAttributes& attributes) {
    if (format == Format::Text) return attributes.toString();
    JsonObject json;
    for (const auto& attribute : ConsoleAttributeTable()) {
        // The value is read only when it is set. An unset attribute still gets its key, with null,
        // so each JSON line has the same keys in table order.
        if ((attributes.*attribute.has)())
            json.Number(attribute.key, (attributes.*attribute.get)());
        else
            json.Null(attribute.key);
    }
    return json.Str();
}

// `what` is both the leading word of the text and the JSON key.
std::string NumberLine(Format format, const std::string& what, long long number) {
    if (format == Format::Text) return what + " " + std::to_string(number);
    return JsonObject().Number(what, number).Str();
}

std::string MultiTouchLine(Format format, bool on) {
    if (format == Format::Text) return "multi-touch " + OnOff(on);
    return JsonObject().Bool("multitouch", on).Str();
}

std::string MultiTouchPossibleLine(Format format, bool possible) {
    if (format == Format::Text) return std::string("multi-touch ") + (possible ? "possible" : "not possible");
    return JsonObject().Bool("multitouch_possible", possible).Str();
}

// Text compares the two states: on after off gives "multi-touch on (was off)", on after on gives
// "multi-touch on (unchanged)". JSON gives both values and leaves the comparison to the reader.
std::string MultiTouchSetLine(Format format, bool on, bool was) {
    if (format == Format::Text)
        return "multi-touch " + OnOff(on) + (was == on ? " (unchanged)" : " (was " + OnOff(was) + ")");
    return JsonObject().Bool("multitouch", on).Bool("was", was).Str();
}

std::string WatchingLine(Format format) {
    return format == Format::Text ? "watching notifications" : JsonObject().Text("event", "watching").Str();
}

std::string ProvidingLine(Format format, const std::string& settings) {
    if (format == Format::Text) return "providing " + settings + " settings";
    return JsonObject().Text("event", "providing").Text("settings", settings).Str();
}

std::string AnsweredLine(Format format, const std::string& settings, const std::string& query) {
    if (format == Format::Text) return "answered " + settings + " " + query;
    return JsonObject().Text("event", "answered").Text("settings", settings).Text("query", query).Str();
}

// Differs from SentButtonLine in the key event instead of sent, which tells a received button from
// a sent one.
std::string ButtonNotificationLine(Format format, Button button) {
    if (format == Format::Text) return "notifyButton " + ToString(button);
    return JsonObject().Text("event", "notifyButton").Text("button", ToString(button)).Str();
}

std::string SleepButtonNotificationLine(Format format) {
    return format == Format::Text ? "notifyPrimarySleepButton"
                                  : JsonObject().Text("event", "notifyPrimarySleepButton").Str();
}

// With no errors the JSON line still has its errors key, holding [].
std::string StateNotificationLine(Format format, const std::vector<Error>& errors) {
    if (format == Format::Text) return "notifyPeripheralsState " + ToString(errors);
    return JsonObject().Text("event", "notifyPeripheralsState").Raw("errors", ErrorsJson(errors)).Str();
}

std::string LightNotificationLine(Format format, const std::vector<LightUpdate>& updates) {
    if (format == Format::Text) return "notifyLightUpdates " + ToString(updates);
    return JsonObject().Text("event", "notifyLightUpdates").Raw("light_updates", UpdatesJson(updates)).Str();
}

}  // namespace fenwari_tools::ctl
