// Arbitrary bytes as a capture file of fenwari-monitor, read batch by batch: nothing may escape as
// an exception, reading ends (a clean end or a report, never both), no batch holds more events
// than the reader hands on at once nor more than the bytes could hold, and each event read encodes
// back to a body that decodes to the same event.

#include <sstream>
#include <string>

#include "Harness.h"
#include "monitor/Capture.h"

using namespace fuzzing;
namespace capture = fenwari_tools::capture;
namespace monitor = ostrel_standin::monitor;

namespace {

// Bytes of the smallest event record: its length, type and checksum around the fixed fields.
constexpr std::size_t kLeastEventRecord = 4 + 1 + 66 + 4;

bool Same(const monitor::Event& a, const monitor::Event& b) {
    return a.kind == b.kind && a.replied == b.replied && a.id == b.id && a.parent == b.parent &&
           a.connection == b.connection && a.peerProcess == b.peerProcess && a.startNs == b.startNs &&
           a.durationNs == b.durationNs && a.requestLength == b.requestLength && a.request == b.request &&
           a.replyLength == b.replyLength && a.reply == b.reply && a.text == b.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    capture::Reader reader(in);
    if (!reader.Begin()) {
        if (reader.Problem().empty()) Fail("a header refused without a report");
        return 0;
    }
    monitor::Batch batch;
    std::size_t events = 0;
    while (reader.Next(batch)) {
        if (batch.events.size() > capture::kMaxBatchEvents)
            Fail("a batch of %zu events, beyond %zu", batch.events.size(), capture::kMaxBatchEvents);
        events += batch.events.size();
        if (events * kLeastEventRecord > size) Fail("%zu events from %zu bytes", events, size);
        for (const auto& event : batch.events) {
            const auto body = capture::EncodeEvent(event);
            monitor::Event back;
            std::string error;
            if (!capture::DecodeEvent(body.data(), body.size(), back, error))
                Fail("an event read does not decode once encoded again: %s", error.c_str());
            if (!Same(back, event)) Fail("an event read differs once encoded and decoded again");
        }
    }
    if (reader.Next(batch)) Fail("a batch after the end");
    return 0;
}
