// fenwari-monitor --stats: calls counted per method and per client from the tap's events, the
// quantiles of their times within the histogram's resolution, and what it remembers bounded.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "monitor/Stats.h"
#include "support/MonitorEvents.h"
#include "support/ServiceRig.h"

namespace {

using namespace testing_support;
using fenwari_tools::monitor_stats::Stats;
using fenwari_tools::monitor_stats::Times;
namespace monitor = ostrel_standin::monitor;
namespace fw = quelt::iface::fenwari;

// Takes the last call the rig recorded in the given direction, so it must follow the call it is
// meant for before another is made in that direction. The connection and duration are overwritten,
// which lets the checks use exact numbers whatever the real call took.
monitor::Event CallOf(Rig& rig, bool toService, std::uint64_t connection, std::int64_t durationNs) {
    monitor::Event event = LastCallEvent(rig, toService);
    event.connection = connection;
    event.durationNs = durationNs;
    return event;
}

// Feeds one hand-built batch through Take and checks the same counts by method, by client, in the
// total and in both printed forms. The order of events matters: a client's name comes from its
// connection's registration, so each event is counted under the name known when its turn comes.
TEST(MonitorStats, CountsEachMethodAndEachClientUnderIt) {
    Rig rig;
    monitor::Batch batch;
    batch.lost = 3;
    rig.console->getVersion();
    batch.events.push_back(CallOf(rig, true, 1, 500));  // before any registration
    // The registration itself already counts under the name it brings: alpha's two calls are this
    // one and the later "alpha again", both on connection 1.
    rig.peripherals->registerClient("alpha");
    batch.events.push_back(CallOf(rig, true, 1, 2000));
    rig.peripherals->registerClient("beta");
    batch.events.push_back(CallOf(rig, true, 2, 4000));
    rig.peripherals->registerClient("alpha again");  // a connection keeps its first name
    batch.events.push_back(CallOf(rig, true, 1, 6000));
    rig.button->notifyButton(fw::BUTTON_GO);
    monitor::Event callback = CallOf(rig, false, 2, 8000);
    batch.events.push_back(callback);
    // The copy differs from the callback just pushed only in having no reply, so beta's row must
    // end with 2 calls, 1 reply and 1 empty reply, and its reply bytes come from the first of the
    // two alone.
    callback.replied = false;  // the empty reply
    callback.reply.clear();
    callback.replyLength = 0;
    batch.events.push_back(callback);
    // A refusal carries no request here, hence no method to file it under. It gets a row with a
    // fixed name, still under beta through connection 2, and raises the refused count but not the
    // calls.
    monitor::Event refused;
    refused.kind = monitor::Kind::Refused;
    refused.connection = 2;
    refused.text = "a request of 13 bytes (nesting cap)";
    batch.events.push_back(refused);
    monitor::Event connected;
    connected.kind = monitor::Kind::Connected;
    connected.connection = 3;
    batch.events.push_back(connected);

    Stats stats;
    stats.Take(batch);
    const auto* registrations = stats.Method("Peripherals", "registerClient");
    ASSERT_NE(registrations, nullptr);
    EXPECT_EQ(registrations->calls, 3u);
    EXPECT_EQ(registrations->replies, 3u);
    // Durations 2000, 4000 and 6000 ns: the sum 12000 over 3 calls is 4000.
    EXPECT_EQ(registrations->times.Mean(), 4000);
    EXPECT_EQ(registrations->times.Max(), 6000);
    EXPECT_EQ(registrations->requestBytes,
              batch.events[1].requestLength + batch.events[2].requestLength + batch.events[3].requestLength);
    const auto* alpha = stats.Client("Peripherals", "registerClient", "alpha");
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->calls, 2u);
    EXPECT_EQ(stats.Client("Peripherals", "registerClient", "alpha again"), nullptr);
    // The call made before connection 1 had a name stays in the unregistered row and is not moved
    // to alpha afterwards.
    ASSERT_NE(stats.Client("Console", "getVersion", Stats::kUnregistered), nullptr);
    const auto* buttons = stats.Client("ButtonNotifications", "notifyButton", "beta");
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->calls, 2u);
    EXPECT_EQ(buttons->replies, 1u);
    EXPECT_EQ(buttons->emptyReplies, 1u);
    EXPECT_EQ(buttons->replyBytes, batch.events[4].replyLength);
    const auto* refusals = stats.Client("object", "(refused unread)", "beta");
    ASSERT_NE(refusals, nullptr);
    EXPECT_EQ(refusals->refused, 1u);
    EXPECT_EQ(refusals->calls, 0u);
    // Six of the eight events are calls: getVersion, three registrations and two callbacks. The
    // refusal and the new connection are not.
    EXPECT_EQ(stats.Total().calls, 6u);
    EXPECT_EQ(stats.Total().refused, 1u);
    EXPECT_EQ(stats.Lost(), 3u);

    const std::string text = stats.Text();
    EXPECT_NE(text.find("Peripherals.registerClient"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  alpha "), std::string::npos) << text;
    EXPECT_NE(text.find("3 events lost"), std::string::npos) << text;
    const std::string json = stats.Json();
    EXPECT_EQ(json.find('\n'), std::string::npos);
    EXPECT_NE(json.find(R"({"interface":"Peripherals","method":"registerClient","calls":3,"replies":3,)"
                        R"("empty_replies":0,"refused":0,)"),
              std::string::npos)
        << json;
    // The JSON gives microseconds: the mean of 4000 ns and the middle one of the three times, also
    // 4000 ns, both print as 4.000.
    EXPECT_NE(json.find(R"("mean_us":4.000,"p50_us":4.000,)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"({"client":"alpha","calls":2,)"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("lost_events":3,"beyond_bound":0})"), std::string::npos) << json;
}

// Compares each quantile with the one read from the sorted values, allowing an error of a
// thirty-second of the exact value. For values below 32 ns that is less than 1 ns, and for 0 it is
// nothing.
TEST(MonitorStats, QuantilesAreWithinTheResolutionOfTheExactOnes) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> ns;
    };
    std::vector<Case> cases = {{"one call", {7200}},
                               {"small exact values", {}},
                               {"a slow one among fast", {}},
                               {"spread over decades", {}},
                               {"long calls", {}}};
    // Gives each value from 0 to 49 twice.
    for (std::int64_t i = 1; i <= 100; ++i) cases[1].ns.push_back(i % 50);
    for (int i = 0; i < 99; ++i) cases[2].ns.push_back(20000);
    // With 99 fast calls and one of 5 s, the 0.99 quantile has rank 99 and must still be 20000 ns;
    // only 1.0, rank 100, reaches the slow one.
    cases[2].ns.push_back(5000000000);
    for (std::int64_t i = 1; i <= 1000; ++i) cases[3].ns.push_back(i * i * 37);
    for (std::int64_t i = 1; i <= 10; ++i) cases[4].ns.push_back(i * 3600000000000);  // hours
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Times times;
        for (auto ns : c.ns) times.Add(ns);
        std::vector<std::int64_t> sorted = c.ns;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(times.Count(), sorted.size());
        EXPECT_EQ(times.Max(), sorted.back());
        for (double fraction : {0.0, 0.5, 0.9, 0.99, 1.0}) {
            // Ranks count from 1, so fraction 0.0, whose product is 0, is raised to 1 and means
            // the smallest value.
            const auto rank = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(fraction * sorted.size())));
            const double exact = static_cast<double>(sorted[rank - 1]);
            const double got = static_cast<double>(times.Quantile(fraction));
            // The last bucket holds everything from 2^42 ns up: there only the bounds hold.
            if (exact >= static_cast<double>(std::int64_t{1} << Times::kTopBit)) {
                EXPECT_GE(got, static_cast<double>(sorted.front()));
                EXPECT_LE(got, static_cast<double>(sorted.back()));
                continue;
            }
            EXPECT_LE(std::abs(got - exact), exact / 32) << "fraction " << fraction << ": " << got << " for " << exact;
        }
    }
    // With no calls there is no rank to look up, and the quantile is 0.
    EXPECT_EQ(Times().Quantile(0.5), 0);
}

TEST(MonitorStats, EachBucketHoldsItsValuesAndIsAtMostAThirtySecondOfThemWide) {
    std::size_t last = 0;
    // Tries every value below 4096, then grows by about one percent a step, which passes the open
    // last bucket's start and reaches 2^44 in some 2200 more steps.
    for (std::uint64_t ns = 0; ns < (std::uint64_t{1} << 44); ns = ns < 4096 ? ns + 1 : ns + ns / 97) {
        const std::size_t bucket = Times::Bucket(ns);
        ASSERT_LT(bucket, Times::kMaxBuckets) << ns;
        ASSERT_GE(bucket, last) << ns;  // in order
        last = bucket;
        if (bucket == Times::kMaxBuckets - 1) continue;  // the last one is open
        ASSERT_LE(Times::BucketLow(bucket), ns);
        ASSERT_GE(Times::BucketHigh(bucket), ns);
        // The division is whole, so a bucket starting below 32 must hold a single value, while one
        // starting at 4096 may reach 4224 at most.
        ASSERT_LE(Times::BucketHigh(bucket) - Times::BucketLow(bucket), Times::BucketLow(bucket) / 32) << ns;
    }
    // The largest possible value lands in the last bucket, not past the end.
    EXPECT_EQ(Times::Bucket(~std::uint64_t{0}), Times::kMaxBuckets - 1);
}

TEST(MonitorStats, RemembersAtMostItsBoundOfRowsAndCountsTheRestInTheTotal) {
    Stats stats;
    monitor::Batch batch;
    // Requests of method ids outside the protocol, each a row of its own (and its client's).
    for (std::int32_t id = 0; id < static_cast<std::int32_t>(Stats::kMaxRows); ++id) {
        monitor::Event event;
        event.kind = monitor::Kind::Served;
        event.connection = 1;
        event.request = {0, 0, 0, 0, 0};
        const std::int32_t method = 10000 + id;
        // The method id goes in low byte first: 10000 is 0x2710, so the bytes are 0x10, 0x27, 0,
        // 0.
        for (int i = 0; i < 4; ++i) event.request.push_back(static_cast<std::uint8_t>(method >> (8 * i)));
        event.requestLength = static_cast<std::uint32_t>(event.request.size());
        batch.events.push_back(event);
    }
    stats.Take(batch);
    EXPECT_EQ(stats.Total().calls, Stats::kMaxRows);
    // Of 1024 distinct methods, the first 512 fill the 1024 rows in pairs. The other 512 calls
    // find no room, yet the total above still has them.
    EXPECT_EQ(stats.BeyondBound(), Stats::kMaxRows / 2);  // two rows each: the method's and the client's
    const std::string text = stats.Text();
    EXPECT_NE(text.find("512 calls beyond the 1024 rows remembered"), std::string::npos);
    const auto rows = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    // The text may add at most four lines to those of the rows, so its length is bounded too.
    EXPECT_LE(rows, Stats::kMaxRows + 4);
}

}  // namespace
