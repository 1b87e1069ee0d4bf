// fenwari-monitor's capture files: batches written and read back give the view the same lines in
// every form; a file cut anywhere or with any byte changed reads back to its last whole event and
// then says what is wrong; a file of another version is refused by name.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/Capture.h"
#include "monitor/View.h"
#include "support/MonitorEvents.h"
#include "support/ServiceRig.h"

namespace {

using namespace testing_support;
using fenwari_tools::monitor_view::Options;
using fenwari_tools::monitor_view::View;
namespace capture = fenwari_tools::capture;
namespace monitor = ostrel_standin::monitor;
namespace fw = quelt::iface::fenwari;

constexpr std::uint64_t kConnection = 9;

// The event of the last call a proxy of `calling` made, as the service's process records it.
monitor::Event EventOf(Rig& rig, bool toService, std::uint64_t id, std::uint64_t parent = 0) {
    monitor::Event event = LastCallEvent(rig, toService);
    event.id = id;
    event.parent = parent;
    event.connection = kConnection;
    event.peerProcess = 31337;
    event.startNs = 1700000000000000000 + static_cast<std::int64_t>(id) * 1000;
    event.durationNs = 1000 + static_cast<std::int64_t>(id);
    return event;
}

monitor::Event Note(monitor::Kind kind, std::uint64_t id, const std::string& text) {
    monitor::Event event;
    event.kind = kind;
    event.connection = kConnection;
    event.startNs = 1700000000000000000 + static_cast<std::int64_t>(id) * 1000;
    event.text = text;
    return event;
}

// Three batches of what a session shows: a connection, a registration, a call with a callback
// nested under it in the next batch, a cut copy, a refusal, lost events and the connection lost.
std::vector<monitor::Batch> Session() {
    Rig rig;
    std::vector<monitor::Batch> batches(3);
    batches[0].events.push_back(Note(monitor::Kind::Connected, 1, ""));
    rig.peripherals->registerClient("writer \"one\"");
    batches[0].events.push_back(EventOf(rig, true, 2));
    rig.session->updateLights({MakeLightUpdate(fw::LIGHT_USB, fw::LIGHTSTATE_BLINK)});
    batches[0].events.push_back(EventOf(rig, true, 3));
    rig.button->notifyButton(fw::BUTTON_GO);
    batches[1].lost = 17;
    batches[1].events.push_back(EventOf(rig, false, 5, 4));  // runs in call 4, which ends after it
    rig.console->getVersion();
    batches[1].events.push_back(EventOf(rig, true, 4));
    monitor::Event cut = batches[0].events[2];
    cut.id = 6;
    cut.requestLength = 80000;  // more was sent than was copied
    cut.replied = false;
    cut.reply.clear();
    cut.replyLength = 0;
    cut.text = "the connection was lost";
    batches[2].events.push_back(cut);
    batches[2].events.push_back(Note(monitor::Kind::Refused, 7, "a request of 13 bytes (nesting cap)"));
    batches[2].events.push_back(Note(monitor::Kind::Lost, 8, "peer closed"));
    return batches;
}

// A file of this test's own: ctest runs the tests in parallel, each in a process of its own.
std::string OwnTempPath() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return ::testing::TempDir() + "capture-test-" + test->test_suite_name() + "." + test->name() + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".fwcap";
}

std::string Written(const std::vector<monitor::Batch>& batches) {
    const std::string path = OwnTempPath();
    capture::Writer writer;
    std::string error;
    EXPECT_TRUE(writer.Open(path, "fenwari-monitor test; service FENWARI", error)) << error;
    for (const auto& batch : batches) EXPECT_TRUE(writer.Write(batch, error)) << error;
    EXPECT_TRUE(writer.Close(error)) << error;
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::remove(path.c_str());
    return bytes;
}

struct ReadBack {
    std::vector<monitor::Batch> batches;
    std::string problem;
    bool begun = false;
};

ReadBack Read(const std::string& bytes) {
    std::istringstream in(bytes);
    capture::Reader reader(in);
    ReadBack back;
    back.begun = reader.Begin();
    monitor::Batch batch;
    while (back.begun && reader.Next(batch)) back.batches.push_back(batch);
    back.problem = reader.Problem();
    return back;
}

std::vector<std::string> Lines(const Options& options, const std::vector<monitor::Batch>& batches) {
    View view(options);
    std::vector<std::string> lines;
    for (const auto& batch : batches)
        for (auto& line : view.Take(batch)) lines.push_back(line);
    for (auto& line : view.Flush()) lines.push_back(line);
    return lines;
}

std::size_t EventCount(const std::vector<monitor::Batch>& batches) {
    std::size_t count = 0;
    for (const auto& batch : batches) count += batch.events.size();
    return count;
}

TEST(MonitorCapture, ReadsBackToTheSameLinesInEveryFormAndFilter) {
    const auto batches = Session();
    const ReadBack back = Read(Written(batches));
    ASSERT_TRUE(back.begun) << back.problem;
    EXPECT_EQ(back.problem, "");
    ASSERT_EQ(back.batches.size(), batches.size());
    for (std::size_t i = 0; i < batches.size(); ++i) {
        EXPECT_EQ(back.batches[i].lost, batches[i].lost);
        ASSERT_EQ(back.batches[i].events.size(), batches[i].events.size());
        for (std::size_t j = 0; j < batches[i].events.size(); ++j) {
            const auto& a = back.batches[i].events[j];
            const auto& b = batches[i].events[j];
            EXPECT_EQ(a.kind, b.kind);
            EXPECT_EQ(a.replied, b.replied);
            EXPECT_EQ(a.id, b.id);
            EXPECT_EQ(a.parent, b.parent);
            EXPECT_EQ(a.connection, b.connection);
            EXPECT_EQ(a.peerProcess, b.peerProcess);
            EXPECT_EQ(a.startNs, b.startNs);
            EXPECT_EQ(a.durationNs, b.durationNs);
            EXPECT_EQ(a.requestLength, b.requestLength);
            EXPECT_EQ(a.request, b.request);
            EXPECT_EQ(a.replyLength, b.replyLength);
            EXPECT_EQ(a.reply, b.reply);
            EXPECT_EQ(a.text, b.text);
        }
    }
    struct Form {
        const char* name;
        Options options;
    };
    Options json, wide, bytes, narrow, client, method;
    json.json = true;
    wide.wide = true;
    bytes.bytes = true;
    narrow.columns = 40;
    client.client.only = {"writer \"one\""};
    method.method.only = {"notifyButton"};
    for (const Form& form : {Form{"text", Options{}}, Form{"json", json}, Form{"wide", wide}, Form{"bytes", bytes},
                             Form{"narrow", narrow}, Form{"client", client}, Form{"method", method}}) {
        SCOPED_TRACE(form.name);
        const auto live = Lines(form.options, batches);
        EXPECT_FALSE(live.empty());
        EXPECT_EQ(Lines(form.options, back.batches), live);
    }
}

TEST(MonitorCapture, AFileCutAnywhereReadsBackToItsLastWholeEventThenSaysSo) {
    const auto batches = Session();
    const std::string bytes = Written(batches);
    const std::size_t events = EventCount(batches);
    // Where each record ends: the lengths a monitor killed between two writes leaves.
    std::vector<std::size_t> ends;
    std::size_t wholeEvents = 0;
    std::size_t headerEnd = 0;
    for (std::size_t size = 0; size <= bytes.size(); ++size) {
        SCOPED_TRACE("cut at " + std::to_string(size) + " of " + std::to_string(bytes.size()));
        const ReadBack back = Read(bytes.substr(0, size));
        if (!back.begun) {
            EXPECT_NE(back.problem, "");
            continue;
        }
        if (headerEnd == 0) headerEnd = size;
        const std::size_t got = EventCount(back.batches);
        EXPECT_LE(got, events);
        EXPECT_GE(got, wholeEvents);  // a longer file never reads back fewer events
        wholeEvents = got;
        if (back.problem.empty()) {
            ends.push_back(size);
        } else {
            EXPECT_NE(back.problem.find("ends inside the record at byte"), std::string::npos) << back.problem;
        }
        // What was read is what was written, up to the cut.
        for (std::size_t i = 0; i < back.batches.size(); ++i)
            for (std::size_t j = 0; j < back.batches[i].events.size(); ++j)
                EXPECT_EQ(back.batches[i].events[j].id, batches[i].events[j].id);
    }
    EXPECT_EQ(wholeEvents, events);
    // A clean end only at the header's end and after each record: 3 batch records and the events.
    EXPECT_EQ(ends.size(), 1 + batches.size() + events);
    EXPECT_EQ(ends.back(), bytes.size());
}

TEST(MonitorCapture, ABrokenRecordEndsTheReadingWithAReportNeverACrash) {
    const std::string bytes = Written(Session());
    const std::size_t header = 16 + std::string("fenwari-monitor test; service FENWARI").size();
    for (std::size_t at = header; at < bytes.size(); ++at) {
        for (const std::uint8_t change : {0x01, 0x80, 0xff}) {
            SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(change));
            std::string broken = bytes;
            broken[at] = static_cast<char>(broken[at] ^ change);
            const ReadBack back = Read(broken);
            EXPECT_TRUE(back.begun);
            EXPECT_NE(back.problem, "");
        }
    }
    // Garbage after a valid header, and a record claiming more than any holds.
    for (const std::string& tail : {std::string(1000, '\xff'), std::string("\x00\x00\x00\x7f\x02", 5),
                                    std::string("\x00\x00\x00\x01\x02xyz", 8)}) {
        const ReadBack back = Read(bytes.substr(0, header) + tail);
        EXPECT_TRUE(back.begun);
        EXPECT_TRUE(back.batches.empty());
        EXPECT_NE(back.problem, "");
    }
}

TEST(MonitorCapture, RefusesAFileOfAnotherVersionOrNoCaptureAtAllNamingWhatItIs) {
    std::string bytes = Written(Session());
    bytes[8] = 2;  // the version's low byte
    ReadBack back = Read(bytes);
    EXPECT_FALSE(back.begun);
    EXPECT_EQ(back.problem, "a capture file of format version 2; this fenwari-monitor reads version 1");
    for (const std::string& other : {std::string(), std::string("FWCAP"), std::string("{\"time\":1}\n"),
                                     std::string(reinterpret_cast<const char*>(capture::kMagic), 8) + "\x01\x00"}) {
        back = Read(other);
        EXPECT_FALSE(back.begun);
        EXPECT_NE(back.problem, "");
    }
    // A header text longer than any is not allocated.
    std::string longText(reinterpret_cast<const char*>(capture::kMagic), 8);
    longText += std::string("\x01\x00\x00\x00\xff\xff\xff\xff", 8);
    back = Read(longText);
    EXPECT_FALSE(back.begun);
    EXPECT_NE(back.problem.find("more than 4096"), std::string::npos) << back.problem;
}

TEST(MonitorCapture, AnEventBodyMustBeOneWholeEvent) {
    monitor::Event event = Note(monitor::Kind::Served, 1, "x");
    event.request = {1, 2, 3};
    event.requestLength = 3;
    const std::vector<std::uint8_t> body = capture::EncodeEvent(event);
    monitor::Event back;
    std::string error;
    ASSERT_TRUE(capture::DecodeEvent(body.data(), body.size(), back, error)) << error;
    EXPECT_EQ(back.request, event.request);
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::uint8_t>> changes;  // (byte, new value)
        const char* error;
    };
    // Bytes 0 and 1: kind and replied; 46..49: the request's length, 50..53: what was captured.
    for (const Case& c : {Case{"kind", {{0, 9}}, "unknown kind 9"}, Case{"replied", {{1, 2}}, "replied flag is 2"},
                          Case{"captured beyond the length", {{50, 4}}, "holds 4 bytes of a 3-byte copy"},
                          Case{"captured beyond the body",
                               {{46, 0xff}, {47, 0xff}, {50, 0xfe}, {51, 0xff}},
                               "ends inside its request"}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bad = body;
        for (const auto& [at, value] : c.changes) bad[at] = value;
        error.clear();
        EXPECT_FALSE(capture::DecodeEvent(bad.data(), bad.size(), back, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    std::vector<std::uint8_t> longer = body;
    longer.push_back(0);
    EXPECT_FALSE(capture::DecodeEvent(longer.data(), longer.size(), back, error));
    EXPECT_FALSE(capture::DecodeEvent(body.data(), body.size() - 1, back, error));
}

TEST(MonitorCapture, ChecksumIsTheCommonCrc32) {
    const std::string text = "123456789";
    EXPECT_EQ(capture::Crc32(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0xcbf43926u);
    // Continued over two parts as over the whole.
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    EXPECT_EQ(capture::Crc32(data + 4, 5, capture::Crc32(data, 4)), 0xcbf43926u);
}

}  // namespace
