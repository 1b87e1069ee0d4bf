#pragma once

// The lines fenwari-ctl prints on standard output, as text for people or, with --json, as one JSON
// object a line for scripts: enumerations by their text forms, numbers as numbers, an unset
// attribute as null.

#include <string>
#include <utility>
#include <vector>

#include "fenwari/ConsoleAttributes.h"
#include "fenwari/Enums.h"
#include "fenwari/Error.h"
#include "fenwari/LightUpdate.h"

namespace fenwari_tools::ctl {

using quelt::iface::fenwari::Button;
using quelt::iface::fenwari::ConsoleAttributes;
using quelt::iface::fenwari::Error;
using quelt::iface::fenwari::LightUpdate;

enum class Format { Text, Json };

// A JSON object, its members in the order they were added.
class JsonObject {
public:
    JsonObject& Text(const std::string& key, const std::string& value);
    JsonObject& Number(const std::string& key, long long value);
    JsonObject& Bool(const std::string& key, bool value);
    JsonObject& Null(const std::string& key);
    // A value that is JSON already.
    JsonObject& Raw(const std::string& key, const std::string& json);
    std::string Str() const { return "{" + members_ + "}"; }

private:
    JsonObject& Member(const std::string& key, const std::string& json);
    std::string members_;
};

// A JSON string of `text`.
std::string JsonString(const std::string& text);

// Results of the commands.
std::string SentLightsLine(Format format, const std::vector<LightUpdate>& updates);
std::string SentButtonLine(Format format, Button button);
std::string SentFlagsLine(Format format, const std::vector<std::pair<std::string, bool>>& flags);
// A call without arguments or result: signalSession, signalConsole.
std::string SentLine(Format format, const std::string& call);
std::string AttributesLine(Format format, const ConsoleAttributes& attributes);
// "version 3", {"version":3}.
std::string NumberLine(Format format, const std::string& what, long long number);
std::string MultiTouchLine(Format format, bool on);
std::string MultiTouchPossibleLine(Format format, bool possible);
std::string MultiTouchSetLine(Format format, bool on, bool was);

// What watch and provide print as it happens.
std::string WatchingLine(Format format);
std::string ProvidingLine(Format format, const std::string& settings);
std::string AnsweredLine(Format format, const std::string& settings, const std::string& query);
std::string ButtonNotificationLine(Format format, Button button);
std::string SleepButtonNotificationLine(Format format);
std::string StateNotificationLine(Format format, const std::vector<Error>& errors);
std::string LightNotificationLine(Format format, const std::vector<LightUpdate>& updates);

}  // namespace fenwari_tools::ctl
