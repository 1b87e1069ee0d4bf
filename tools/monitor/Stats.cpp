#include "monitor/Stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/TextForms.h"
#include "decoder/Decoder.h"
#include "monitor/View.h"

namespace fenwari_tools::monitor_stats {

namespace {

namespace protocol = quelt::iface::fenwari::protocol;
using ostrel_standin::monitor::Batch;
using ostrel_standin::monitor::Event;
using ostrel_standin::monitor::Kind;

using monitor_view::Duration;

std::string Micros(std::int64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1000.0);
    return text;
}

std::string Quoted(const std::string& text) {
    return "\"" + calls::JsonEscape(text) + "\"";
}

// The names a row goes by: those of the monitor's lines.
std::string InterfaceOf(const calls::Request& request) {
    return request.interface ? std::string(request.interface->name) : std::string("object");
}
std::string MethodOf(const calls::Request& request) {
    if (request.call == calls::CallKind::Release) return "release";
    return request.method.empty() ? "method" + std::to_string(request.methodId) : request.method;
}

std::string Cell(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string TextRow(const std::string& label, std::size_t labelWidth, const Row& row) {
    std::string line = label + std::string(labelWidth > label.size() ? labelWidth - label.size() : 0, ' ');
    for (std::uint64_t n : {row.calls, row.replies, row.emptyReplies, row.refused}) line += Cell(std::to_string(n), 8);
    line += Cell(std::to_string(row.requestBytes + row.replyBytes), 10);
    if (row.times.Count() == 0) return line;
    for (std::int64_t ns : {row.times.Mean(), row.times.Quantile(0.5), row.times.Quantile(0.99), row.times.Max()})
        line += Cell(Duration(ns), 9);
    return line;
}

std::string JsonFigures(const Row& row) {
    std::string json =
        "\"calls\":" + std::to_string(row.calls) + ",\"replies\":" + std::to_string(row.replies) +
        ",\"empty_replies\":" + std::to_string(row.emptyReplies) + ",\"refused\":" + std::to_string(row.refused) +
        ",\"request_bytes\":" + std::to_string(row.requestBytes) + ",\"reply_bytes\":" + std::to_string(row.replyBytes);
    if (row.times.Count() == 0) return json + ",\"mean_us\":null,\"p50_us\":null,\"p99_us\":null,\"max_us\":null";
    return json + ",\"mean_us\":" + Micros(row.times.Mean()) + ",\"p50_us\":" + Micros(row.times.Quantile(0.5)) +
           ",\"p99_us\":" + Micros(row.times.Quantile(0.99)) + ",\"max_us\":" + Micros(row.times.Max());
}

}  // namespace

std::size_t Times::Bucket(std::uint64_t ns) {
    if (ns < kSubBuckets) return static_cast<std::size_t>(ns);
    int top = 63;
    while (!(ns >> top)) --top;
    if (top > kTopBit) return kMaxBuckets - 1;
    const int shift = top - kSubBits;
    return static_cast<std::size_t>(shift + 1) * kSubBuckets + static_cast<std::size_t>((ns >> shift) - kSubBuckets);
}

std::uint64_t Times::BucketLow(std::size_t bucket) {
    if (bucket < kSubBuckets) return bucket;
    const std::size_t shift = bucket / kSubBuckets - 1;
    return (kSubBuckets + bucket % kSubBuckets) << shift;
}

std::uint64_t Times::BucketHigh(std::size_t bucket) {
    if (bucket < kSubBuckets) return bucket;
    const std::size_t shift = bucket / kSubBuckets - 1;
    return BucketLow(bucket) + (std::uint64_t{1} << shift) - 1;
}

void Times::Add(std::int64_t ns) {
    ns = std::max<std::int64_t>(ns, 0);
    min_ = count_ == 0 ? ns : std::min(min_, ns);
    max_ = count_ == 0 ? ns : std::max(max_, ns);
    ++count_;
    sumNs_ += static_cast<std::uint64_t>(ns);
    const std::size_t bucket = Bucket(static_cast<std::uint64_t>(ns));
    if (bucket >= buckets_.size()) buckets_.resize(bucket + 1);
    ++buckets_[bucket];
}

std::int64_t Times::Mean() const {
    return count_ == 0 ? 0 : static_cast<std::int64_t>(sumNs_ / count_);
}

std::int64_t Times::Quantile(double fraction) const {
    if (count_ == 0) return 0;
    const auto rank = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(count_))));
    std::uint64_t seen = 0;
    for (std::size_t bucket = 0; bucket < buckets_.size(); ++bucket) {
        seen += buckets_[bucket];
        if (seen < rank) continue;
        const std::uint64_t low = BucketLow(bucket);
        const std::uint64_t middle = low + (BucketHigh(bucket) - low) / 2;
        return std::clamp(static_cast<std::int64_t>(middle), min_, max_);
    }
    return max_;
}

std::string Stats::ClientOf(std::uint64_t connection) const {
    auto at = clients_.find(connection);
    return at == clients_.end() ? kUnregistered : at->second;
}

void Stats::Name(std::uint64_t connection, const std::string& client) {
    if (!clients_.emplace(connection, client).second) return;  // the first name it registers
    clientOrder_.push_back(connection);
    if (clientOrder_.size() > kMaxConnections) {
        clients_.erase(clientOrder_.front());
        clientOrder_.pop_front();
    }
}

Row* Stats::RowOf(const Key& key) {
    auto at = rows_.find(key);
    if (at != rows_.end()) return &at->second;
    if (rows_.size() >= kMaxRows) return nullptr;
    return &rows_[key];
}

void Stats::Take(const Batch& batch) {
    lost_ += batch.lost;
    for (const Event& event : batch.events) {
        if (event.kind == Kind::Lost) {
            clients_.erase(event.connection);
            clientOrder_.erase(std::remove(clientOrder_.begin(), clientOrder_.end(), event.connection),
                               clientOrder_.end());
        }
        const bool call = event.kind == Kind::Served || event.kind == Kind::Sent;
        if (!call && event.kind != Kind::Refused) continue;
        // A refusal names its call when it carries its bytes.
        const calls::Request request = calls::DecodeRequest(event.request.data(), event.request.size());
        const std::string interface = call || !event.request.empty() ? InterfaceOf(request) : "object";
        const std::string method = call || !event.request.empty() ? MethodOf(request) : "(refused unread)";
        if (call && event.kind == Kind::Served && request.problem.empty() &&
            request.interface == &protocol::kPeripherals && request.method == "registerClient" &&
            !request.arguments.empty())
            Name(event.connection, Shortened(request.arguments.front().value.bytes, 32));
        const std::string client = ClientOf(event.connection);
        Row* rows[] = {&total_, RowOf({interface, method, ""}), RowOf({interface, method, client})};
        if (!rows[1] || !rows[2]) ++beyondBound_;
        for (Row* row : rows) {
            if (!row) continue;
            if (!call) {
                ++row->refused;
                row->requestBytes += event.requestLength;
                continue;
            }
            ++row->calls;
            ++(event.replied ? row->replies : row->emptyReplies);
            row->requestBytes += event.requestLength;
            row->replyBytes += event.replyLength;
            row->times.Add(event.durationNs);
        }
    }
}

const Row* Stats::Method(const std::string& interface, const std::string& method) const {
    auto at = rows_.find({interface, method, ""});
    return at == rows_.end() ? nullptr : &at->second;
}

const Row* Stats::Client(const std::string& interface, const std::string& method, const std::string& client) const {
    auto at = rows_.find({interface, method, client});
    return at == rows_.end() ? nullptr : &at->second;
}

std::string Stats::Text() const {
    std::size_t width = std::string("all calls").size();
    for (const auto& [key, row] : rows_) {
        const auto& [interface, method, client] = key;
        width = std::max(width, client.empty() ? interface.size() + 1 + method.size() : 2 + Printable(client).size());
    }
    width += 2;
    std::string out = std::string("interface.method") + std::string(width - 16, ' ');
    for (const char* head : {"calls", "replies", "empty", "refused"}) out += Cell(head, 8);
    out += Cell("bytes", 10);
    for (const char* head : {"mean", "p50", "p99", "max"}) out += Cell(head, 9);
    out += "\n";
    // A method's row sorts before its clients' (the empty client first); the client rows of a method
    // whose own row is beyond the bound have none to go under, and are left out.
    const Key* method = nullptr;
    for (const auto& [key, row] : rows_) {
        const auto& [interface, name, client] = key;
        if (client.empty()) {
            method = &key;
            out += TextRow(interface + "." + name, width, row) + "\n";
        } else if (method && std::get<0>(*method) == interface && std::get<1>(*method) == name) {
            out += TextRow("  " + Printable(client), width, row) + "\n";
        }
    }
    out += TextRow("all calls", width, total_) + "\n";
    if (lost_ > 0) out += std::to_string(lost_) + " events lost: the monitor fell behind; the figures leave them out\n";
    if (beyondBound_ > 0)
        out += std::to_string(beyondBound_) + " calls beyond the " + std::to_string(kMaxRows) +
               " rows remembered are in the total only\n";
    return out;
}

std::string Stats::Json() const {
    std::string json = "{\"event\":\"stats\",\"methods\":[";
    bool firstMethod = true;
    for (auto at = rows_.begin(); at != rows_.end();) {
        const auto& [interface, method, client] = at->first;
        // As in Text: each method's rows, then those of its clients.
        if (!client.empty()) {
            ++at;
            continue;
        }
        json += std::string(firstMethod ? "" : ",") + "{\"interface\":" + Quoted(interface) +
                ",\"method\":" + Quoted(method) + "," + JsonFigures(at->second) + ",\"clients\":[";
        firstMethod = false;
        const std::string forInterface = interface;
        const std::string forMethod = method;
        bool firstClient = true;
        for (++at; at != rows_.end() && std::get<0>(at->first) == forInterface && std::get<1>(at->first) == forMethod;
             ++at) {
            json += std::string(firstClient ? "" : ",") + "{\"client\":" + Quoted(std::get<2>(at->first)) + "," +
                    JsonFigures(at->second) + "}";
            firstClient = false;
        }
        json += "]}";
    }
    json += "],\"total\":{" + JsonFigures(total_) + "},\"lost_events\":" + std::to_string(lost_) +
            ",\"beyond_bound\":" + std::to_string(beyondBound_) + "}";
    return json;
}

}  // namespace fenwari_tools::monitor_stats
