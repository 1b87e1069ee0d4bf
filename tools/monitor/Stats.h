#pragma once

// fenwari-monitor --stats: the calls of the tap's batches summed up per interface and method, and
// per client under each: calls, replies, empty replies, refusals, bytes, and the time per call
// (mean, p50, p99, max). No I/O, so that the live monitor and a capture read back give the same
// figures for the same batches. What it remembers is bounded: kMaxRows rows, kMaxConnections
// connections' names, and per row a histogram of at most kMaxBuckets counts.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ostrel_standin/Monitor.h"

namespace fenwari_tools::monitor_stats {

// The durations of the calls of a row: exact count, sum, least and most; the quantiles from a
// histogram whose buckets are at most 1/32 of their value wide (kSubBuckets per power of two).
class Times {
public:
    static constexpr int kSubBits = 5;
    static constexpr std::uint64_t kSubBuckets = 1u << kSubBits;
    // Durations from 2^kTopBit ns (about 73 minutes) up share the last bucket.
    static constexpr int kTopBit = 42;
    static constexpr std::size_t kMaxBuckets = (kTopBit - kSubBits + 2) * kSubBuckets;

    void Add(std::int64_t ns);
    std::uint64_t Count() const { return count_; }
    std::int64_t Mean() const;
    std::int64_t Max() const { return max_; }
    // The duration below which `fraction` (0 to 1) of the calls fell: the middle of its bucket,
    // within the least and the most seen. 0 for no calls.
    std::int64_t Quantile(double fraction) const;

    // The bucket of `ns`, and the least and the most duration of a bucket.
    static std::size_t Bucket(std::uint64_t ns);
    static std::uint64_t BucketLow(std::size_t bucket);
    static std::uint64_t BucketHigh(std::size_t bucket);

private:
    std::uint64_t count_ = 0;
    std::uint64_t sumNs_ = 0;
    std::int64_t min_ = 0;
    std::int64_t max_ = 0;
    std::vector<std::uint64_t> buckets_;  // grown to the highest bucket used
};

// The figures of one row.
struct Row {
    std::uint64_t calls = 0;
    std::uint64_t replies = 0;
    std::uint64_t emptyReplies = 0;  // the empty reply, or none before the connection went
    std::uint64_t refused = 0;       // requests answered with the empty reply unserved, at a cap
    std::uint64_t requestBytes = 0;
    std::uint64_t replyBytes = 0;
    Times times;
};

class Stats {
public:
    // Rows remembered, of methods and of clients under them; a call beyond them counts in the
    // total only (and is counted as such).
    static constexpr std::size_t kMaxRows = 1024;
    // Connections whose client names are remembered; beyond them the oldest are forgotten.
    static constexpr std::size_t kMaxConnections = 1024;
    // The client of the calls a connection makes before it registers (its version query).
    static constexpr const char* kUnregistered = "(unregistered)";

    void Take(const ostrel_standin::monitor::Batch& batch);

    // A table for people: a line per method, its clients indented under it, a total and what
    // was lost or not itemised.
    std::string Text() const;
    // The same as one JSON object on one line.
    std::string Json() const;

    // The figures of a method, or of a client's calls of it (nullptr when there are none).
    const Row* Method(const std::string& interface, const std::string& method) const;
    const Row* Client(const std::string& interface, const std::string& method, const std::string& client) const;
    const Row& Total() const { return total_; }
    std::uint64_t Lost() const { return lost_; }
    std::uint64_t BeyondBound() const { return beyondBound_; }

private:
    // (interface, method, client); the client empty for a method's own row.
    using Key = std::tuple<std::string, std::string, std::string>;

    Row* RowOf(const Key& key);
    std::string ClientOf(std::uint64_t connection) const;
    void Name(std::uint64_t connection, const std::string& client);

    std::map<Key, Row> rows_;
    Row total_;
    std::uint64_t lost_ = 0;
    std::uint64_t beyondBound_ = 0;
    std::map<std::uint64_t, std::string> clients_;
    std::deque<std::uint64_t> clientOrder_;
};

}  // namespace fenwari_tools::monitor_stats
