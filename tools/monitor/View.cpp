#include "monitor/View.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "common/TextForms.h"
#include "fenwari/Version.h"

namespace fenwari_tools::monitor_view {

namespace {

namespace protocol = quelt::iface::fenwari::protocol;
using ostrel_standin::monitor::Event;
using ostrel_standin::monitor::Kind;

// "16:12:30.123" in local time, for people; ISO 8601 in UTC with microseconds, for scripts.
std::string ClockTime(std::int64_t ns) {
    const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
    std::tm parts{};
#ifdef _WIN32
    // The Windows function takes the destination first, the POSIX one the time first. Both fill
    // the local struct instead of a shared static buffer.
    localtime_s(&parts, &seconds);
#else
    localtime_r(&seconds, &parts);
#endif
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>((ns / 1000000) % 1000));
    return text;
}
std::string IsoTime(std::int64_t ns) {
    const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[48];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions. The fraction is the
    // microseconds within the second: 1500000 ns past it gives ".001500Z".
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>((ns / 1000) % 1000000));
    return text;
}

// Two lowercase digits per byte, high half first, so the result is exactly twice the input's
// length; no bytes give an empty string.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

// A client's name in the column of 12 that human lines give it: padded, or cut with a '~'.
std::string Column(const std::string& name) {
    constexpr std::size_t kWidth = 12;
    std::string text = Printable(name);
    // A name of exactly 12 stays whole; one of 13 keeps its first 11 and gets the '~', so the
    // column is 12 either way.
    if (text.size() > kWidth) return text.substr(0, kWidth - 1) + "~";
    return text + std::string(kWidth - text.size(), ' ');
}

// Strings placed in the JSON output go through here, which adds the surrounding quotes that
// JsonEscape leaves out.
std::string Quoted(const std::string& text) {
    return "\"" + calls::JsonEscape(text) + "\"";
}

}  // namespace

// The unit follows the size, and the whole-number forms truncate: 4300 ns is "4.3us", 12345 ns is
// "12us", 12345678 ns is "12ms".
std::string Duration(std::int64_t ns) {
    char text[32];
    if (ns < 10000)
        std::snprintf(text, sizeof text, "%.1fus", static_cast<double>(ns) / 1000.0);
    else if (ns < 10000000)
        std::snprintf(text, sizeof text, "%lldus", static_cast<long long>(ns / 1000));
    else
        std::snprintf(text, sizeof text, "%lldms", static_cast<long long>(ns / 1000000));
    return text;
}

// Falls back to "conn 7" for a connection that has no name yet or has been forgotten. The client
// filter compares with this result, so "conn 7" also works as a filter value.
std::string View::ClientOf(std::uint64_t connection) const {
    auto at = connections_.find(connection);
    if (at != connections_.end() && !at->second.client.empty()) return at->second.client;
    return "conn " + std::to_string(connection);
}

// Gives "IConsole #4", or "object #4" when the interface is unknown. An object implemented on the
// client's side also names its client, as in "IConsole #4 of demo-lights".
std::string View::ObjectName(std::uint64_t connection, std::int32_t objectId,
                             const protocol::InterfaceInfo* interface) const {
    std::string text = interface ? std::string("I") + interface->name : std::string("object");
    text += " #" + std::to_string(objectId);
    if (interface && interface->implementedOn == protocol::Side::Client) text += " of " + ClientOf(connection);
    return text;
}

// References are renamed through ObjectName, replacing the decoder's "Console #4"; other values
// keep the decoder's text.
std::string View::ValueText(std::uint64_t connection, const calls::Value& value) const {
    if (value.interface) return ObjectName(connection, value.objectId, value.interface);
    return value.text;
}

// Finds or creates the connection's entry. The queue holds each known connection once, in order of
// first sight, so going over the limit drops the one first seen longest ago, however busy it still
// is. The returned reference is good only until that entry is erased.
View::Connection& View::Remember(const Event& event) {
    auto [at, added] = connections_.try_emplace(event.connection);
    if (added) {
        connectionOrder_.push_back(event.connection);
        if (connectionOrder_.size() > kMaxConnections) {
            connections_.erase(connectionOrder_.front());
            connectionOrder_.pop_front();
        }
    }
    // Zero means the process is not known yet; the first event that carries a process id fills it
    // in, and later ones leave it alone.
    if (at->second.process == 0) at->second.process = event.peerProcess;
    return at->second;
}

// The id must leave the queue along with the map; a stale one would count towards the limit and
// could later evict the wrong entry.
void View::Forget(std::uint64_t connection) {
    if (connections_.erase(connection) == 0) return;
    connectionOrder_.erase(std::remove(connectionOrder_.begin(), connectionOrder_.end(), connection),
                           connectionOrder_.end());
}

void View::Learn(const Event& event, const calls::Request& request) {
    Connection& known = Remember(event);
    // A client is known by the first name it registers under on its connection (a name the copy
    // cut is not it).
    if (event.kind == Kind::Served && request.problem.empty() && request.call == calls::CallKind::Method &&
        request.interface == &protocol::kPeripherals && request.method == "registerClient" &&
        !request.arguments.empty() && !request.arguments.front().value.cut && known.client.empty())
        known.client = Shortened(request.arguments.front().value.bytes, 32);
}

bool Filter::Passes(const std::vector<std::string>& forms) const {
    const auto matches = [&](const std::vector<std::string>& values) {
        for (const auto& value : values)
            if (std::find(forms.begin(), forms.end(), value) != forms.end()) return true;
        return false;
    };
    return (only.empty() || matches(only)) && !matches(except);
}

bool View::PassesWho(const Event& event) const {
    return options_.client.Passes({ClientOf(event.connection)}) &&
           options_.connection.Passes({std::to_string(event.connection)}) &&
           options_.pid.Passes({std::to_string(event.peerProcess)});
}

bool View::Passes(const Shown& shown) const {
    const calls::Request& request = shown.request;
    const std::vector<std::string> interface =
        request.interface ? std::vector<std::string>{request.interface->name,
                                                     std::string("I") + request.interface->name}
                          : std::vector<std::string>{};
    return PassesWho(shown.event) && options_.interfaceName.Passes(interface) &&
           options_.method.Passes({request.method}) &&
           (options_.slowerThanNs < 0 || shown.event.durationNs > options_.slowerThanNs) &&
           (!options_.problems || !Problem(shown).empty());
}

std::string View::Problem(const Shown& shown) const {
    const Event& event = shown.event;
    const calls::Request& request = shown.request;
    const calls::Reply& reply = shown.reply;
    if (!request.problem.empty()) return "malformed request: " + request.problem;
    if (shown.refused) return "refused: " + event.text;
    if (!event.replied) return event.text.empty() ? "no reply" : "no reply (" + event.text + ")";
    if (!reply.problem.empty()) return "malformed reply: " + reply.problem;
    if (request.call == calls::CallKind::VersionQuery && !reply.version.cut &&
        reply.version.bytes != quelt::iface::fenwari::kVersionString)
        return std::string("version mismatch: this monitor knows ") + quelt::iface::fenwari::kVersionString;
    return std::string();
}

std::string View::Target(const calls::Request& request) const {
    std::string target = (request.interface ? std::string(request.interface->name) : std::string("object")) + "#" +
                         std::to_string(request.objectId) + ".";
    if (request.call == calls::CallKind::Release) return target + "release";
    return target + (request.method.empty() ? "method" + std::to_string(request.methodId) : request.method);
}

std::string View::Fit(const std::string& prefix, const std::string& body, const std::string& suffix) const {
    const std::string whole = prefix + body + suffix;
    if (options_.wide || Columns(whole) <= options_.columns) return whole;
    // The prefix (who, and the object and method) stays whole: the body is cut, down to nothing but
    // its length when the prefix leaves no room, and then the line runs past the columns.
    const std::size_t room = options_.columns > Columns(suffix) ? options_.columns - Columns(suffix) : 0;
    const std::string cut = "...(" + std::to_string(Columns(body)) + " chars)";
    const std::size_t used = Columns(prefix) + cut.size();
    if (used >= room && Columns(body) <= cut.size()) return whole;  // the length would be no shorter
    return prefix + (used < room ? FitToColumns(body, room - used) : std::string()) + cut + suffix;
}

std::string View::Human(const Shown& shown) const {
    const Event& event = shown.event;
    const calls::Request& request = shown.request;
    const bool toService = event.kind != Kind::Sent;  // a refused request came from the peer too
    // The called object and method stay whole; what follows is cut to the line.
    const std::string target = Target(request);
    std::string rest;
    if (request.call == calls::CallKind::Release && !request.cut) {
        rest = std::to_string(request.releaseCount) + (request.releaseCount == 1 ? " reference" : " references");
    } else {
        for (std::size_t i = 0; i < request.arguments.size(); ++i)
            rest += (i == 0 ? "" : ", ") + ValueText(event.connection, request.arguments[i].value);
    }
    // What went wrong goes on a line of its own under the call.
    std::string outcome;
    std::string problem;
    if (!request.problem.empty()) {
        problem = "malformed request (" + std::to_string(event.requestLength) + " bytes): " + request.problem;
    } else if (shown.refused) {
        outcome = "= refused (" + event.text + ")";
    } else if (!event.replied) {
        outcome = "= no reply";
        if (!event.text.empty()) outcome += " (" + event.text + ")";
    } else if (!shown.reply.problem.empty()) {
        problem = "malformed reply (" + std::to_string(event.replyLength) + " bytes): " + shown.reply.problem;
    } else if (request.call == calls::CallKind::VersionQuery) {
        outcome = "= " + ValueText(event.connection, shown.reply.result) + ", version " + shown.reply.version.text;
        if (!shown.reply.version.cut && shown.reply.version.bytes != quelt::iface::fenwari::kVersionString)
            problem = std::string("version mismatch: the service answers ") + shown.reply.version.text +
                      ", this monitor knows " + quelt::iface::fenwari::kVersionString;
    } else if (shown.reply.result.kind != protocol::ValueKind::None) {
        outcome = "= " + ValueText(event.connection, shown.reply.result);
    }
    if (!outcome.empty()) rest += (rest.empty() ? "" : " ") + outcome;
    const std::string prefix =
        ClockTime(event.startNs) + " " + Column(ClientOf(event.connection)) + (toService ? " > " : " < ") +
        std::string(static_cast<std::size_t>(shown.depth) * 2, ' ') + Printable(target) + (rest.empty() ? "" : " ");
    std::string line = Fit(prefix, Printable(rest), " " + Duration(event.durationNs));
    if (!problem.empty()) line += "\n" + Fit("    !! ", Printable(problem), "");
    for (const auto& cut : Cuts(shown)) line += "\n    .. " + cut;
    if (!shown.hiddenParent.empty())
        line += "\n" + Fit("    .. ", "in " + Printable(shown.hiddenParent) + ", which the filters hide", "");
    if (options_.bytes) {
        line += "\n    request " + Hex(event.request);
        if (event.replied) line += "\n    reply   " + Hex(event.reply);
    }
    return line;
}

std::vector<std::string> View::Cuts(const Shown& shown) const {
    std::vector<std::string> cuts;
    const auto say = [&](const char* what, std::size_t captured, std::uint64_t length) {
        cuts.push_back("cut by the copy: " + std::to_string(captured) + " of the " + what + "'s " +
                       std::to_string(length) + " bytes captured");
    };
    if (shown.request.cut) say("request", shown.request.captured, shown.request.length);
    if (shown.event.replied && shown.reply.cut) say("reply", shown.reply.captured, shown.reply.length);
    return cuts;
}

std::string View::Json(const Shown& shown) const {
    const Event& event = shown.event;
    const calls::Request& request = shown.request;
    const calls::Reply& reply = shown.reply;
    auto value = [&](const calls::Value& v) {
        std::string text =
            "{\"type\":" + Quoted(protocol::KindName(v.kind)) + ",\"value\":" + Quoted(ValueText(event.connection, v));
        if (v.interface) text += ",\"object\":" + std::to_string(v.objectId);
        if (v.cut) text += ",\"cut\":true";
        return text + "}";
    };
    const auto known = connections_.find(event.connection);
    const bool named = known != connections_.end() && !known->second.client.empty();
    std::string json =
        "{\"time\":" + Quoted(IsoTime(event.startNs)) + ",\"event\":" + (shown.refused ? "\"refused\"" : "\"call\"") +
        ",\"direction\":" + Quoted(event.kind != Kind::Sent ? "client-to-service" : "service-to-client") +
        ",\"client\":" + (named ? Quoted(known->second.client) : std::string("null")) +
        ",\"connection\":" + std::to_string(event.connection) + ",\"pid\":" + std::to_string(event.peerProcess) +
        ",\"id\":" + std::to_string(event.id) + ",\"parent\":" + std::to_string(event.parent) +
        ",\"depth\":" + std::to_string(shown.depth) +
        ",\"parent_hidden\":" + (shown.hiddenParent.empty() ? "false" : "true") +
        ",\"object\":" + std::to_string(request.objectId) +
        ",\"object_name\":" + Quoted(ObjectName(event.connection, request.objectId, request.interface)) +
        ",\"interface\":" + (request.interface ? Quoted(request.interface->name) : "null") +
        ",\"method\":" + Quoted(request.method) + ",\"call\":" + Quoted(calls::CallKindName(request.call)) +
        ",\"arguments\":[";
    for (std::size_t i = 0; i < request.arguments.size(); ++i) {
        const std::string one = value(request.arguments[i].value);
        json += (i ? "," : "") + std::string("{\"name\":") + Quoted(request.arguments[i].name) + "," + one.substr(1);
    }
    json += "]";
    if (request.call == calls::CallKind::Release && !request.cut)
        json += ",\"release_count\":" + std::to_string(request.releaseCount);
    json += ",\"replied\":" + std::string(event.replied ? "true" : "false") + ",\"result\":";
    json += event.replied && reply.problem.empty() && reply.result.kind != protocol::ValueKind::None
                ? value(reply.result)
                : "null";
    if (request.call == calls::CallKind::VersionQuery && event.replied && reply.problem.empty() && !reply.version.cut)
        json += ",\"version\":" + Quoted(reply.version.bytes);
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f", static_cast<double>(event.durationNs) / 1000.0);
    json += ",\"duration_us\":" + std::string(duration) + ",\"request_bytes\":" + std::to_string(event.requestLength) +
            ",\"reply_bytes\":" + std::to_string(event.replyLength) +
            ",\"request_captured\":" + std::to_string(event.request.size()) +
            ",\"reply_captured\":" + std::to_string(event.reply.size());
    const std::string problem = Problem(shown);
    if (shown.refused) json += ",\"text\":" + Quoted(event.text);
    json += ",\"problem\":" + (problem.empty() ? std::string("null") : Quoted(problem));
    if (options_.bytes)
        json += ",\"request_hex\":" + Quoted(Hex(event.request)) + ",\"reply_hex\":" + Quoted(Hex(event.reply));
    return json + "}";
}

std::string View::Note(const Event& event) const {
    std::string what;
    switch (event.kind) {
        case Kind::Connected: what = "connected"; break;
        case Kind::Lost: what = "connection lost: " + event.text; break;
        case Kind::Refused: what = "refused " + event.text; break;
        case Kind::Malformed: what = "!! " + event.text + "; the connection is closed"; break;
        default: what = event.text; break;
    }
    std::string who = ClientOf(event.connection);
    if (event.kind == Kind::Connected && event.peerProcess != 0)
        what += " (pid " + std::to_string(event.peerProcess) + ")";
    return Fit(ClockTime(event.startNs) + " " + Column(who) + " ", Printable(what), "");
}

// Any kind other than the first three is written as "malformed"; Take keeps Served and Sent events
// away from here.
std::string View::NoteJson(const Event& event) const {
    const char* kind = event.kind == Kind::Connected ? "connected"
                       : event.kind == Kind::Lost    ? "lost"
                       : event.kind == Kind::Refused ? "refused"
                                                     : "malformed";
    const auto known = connections_.find(event.connection);
    const bool named = known != connections_.end() && !known->second.client.empty();
    return "{\"time\":" + Quoted(IsoTime(event.startNs)) + ",\"event\":" + Quoted(kind) +
           ",\"client\":" + (named ? Quoted(known->second.client) : std::string("null")) +
           ",\"connection\":" + std::to_string(event.connection) + ",\"pid\":" + std::to_string(event.peerProcess) +
           ",\"text\":" + Quoted(event.text) + "}";
}

void View::Emit(const Shown& shown, std::vector<std::string>& out) {
    const bool passes = Passes(shown);
    if (passes) out.push_back(options_.json ? Json(shown) : Human(shown));
    // The calls it ran: under it, or saying that it is hidden.
    EmitHeldUnder(shown.event.id, shown.depth + 1, out, passes ? std::string() : Target(shown.request));
}

void View::EmitHeldUnder(std::uint64_t parent, int depth, std::vector<std::string>& out, const std::string& hidden) {
    auto at = held_.find(parent);
    if (at == held_.end()) return;
    std::vector<Shown> children = std::move(at->second);
    held_.erase(at);
    heldCount_ -= children.size();
    std::stable_sort(children.begin(), children.end(),
                     [](const Shown& a, const Shown& b) { return a.event.startNs < b.event.startNs; });
    for (auto& child : children) {
        child.depth = depth;
        child.hiddenParent = hidden;
        Emit(child, out);
    }
}

std::vector<std::string> View::Take(const ostrel_standin::monitor::Batch& batch) {
    std::vector<std::string> out;
    if (batch.lost > 0) {
        out.push_back(options_.json ? "{\"event\":\"lost_events\",\"count\":" + std::to_string(batch.lost) + "}"
                                    : "-- " + std::to_string(batch.lost) +
                                          " events lost: the monitor fell behind or was stopped --");
    }
    for (const Event& event : batch.events) {
        // A request refused unserved comes with its bytes: shown as a call, where it would have run.
        const bool refused = event.kind == Kind::Refused && event.requestLength > 0;
        if (event.kind != Kind::Served && event.kind != Kind::Sent && !refused) {
            if (event.kind == Kind::Connected) Remember(event);
            if (PassesWho(event) && (!options_.problems || event.kind != Kind::Connected))
                out.push_back(options_.json ? NoteJson(event) : Note(event));
            if (event.kind == Kind::Lost) Forget(event.connection);  // its calls are over
            continue;
        }
        Shown shown;
        shown.event = event;
        shown.refused = refused;
        shown.request = calls::DecodeRequest(event.request.data(), event.request.size(), event.requestLength);
        if (event.replied)
            shown.reply =
                calls::DecodeReply(shown.request.methodId, event.reply.data(), event.reply.size(), event.replyLength);
        Learn(event, shown.request);
        if (event.parent != 0) {
            held_[event.parent].push_back(std::move(shown));
            heldOrder_.push_back(event.parent);
            if (++heldCount_ > kMaxHeld) {
                // The oldest call they ran in is not coming (its event was lost): shown at once.
                while (!heldOrder_.empty() && heldCount_ > kMaxHeld / 2) {
                    const std::uint64_t oldest = heldOrder_.front();
                    heldOrder_.pop_front();
                    EmitHeldUnder(oldest, 1, out);
                }
            }
            continue;
        }
        Emit(shown, out);
    }
    // Order of the held parents, without those already shown.
    heldOrder_.erase(std::remove_if(heldOrder_.begin(), heldOrder_.end(),
                                    [&](std::uint64_t parent) { return held_.count(parent) == 0; }),
                     heldOrder_.end());
    return out;
}

// Shows what is still waiting for a parent, at depth 1 to mark it as nested. Each round erases at
// least the entry it was given, so the loop ends.
std::vector<std::string> View::Flush() {
    std::vector<std::string> out;
    while (!held_.empty()) EmitHeldUnder(held_.begin()->first, 1, out);
    heldOrder_.clear();
    return out;
}

}  // namespace fenwari_tools::monitor_view
