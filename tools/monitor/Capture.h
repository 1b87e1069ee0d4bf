#pragma once

// fenwari-monitor's capture files: the batches of the service's tap as they came, every event with
// its bytes as captured and its timing, written as they arrive so that a monitor that is killed
// leaves a file that reads back to its last whole event. Read back, the batches go through the
// same view as live ones, so that the offline lines are the live lines.
//
// Layout, integers little-endian (docs/tools.md, "Capture files"):
//
//     file header
//       0..7    magic 'F' 'W' 'C' 'A' 'P' 0x0d 0x0a 0x1a
//       8..11   format version, kCaptureVersion
//       12..15  length of the text that follows, at most kMaxHeaderText
//       16..    text: the program that wrote the file and the service it watched, for people
//     then records, each
//       u32     length of the body
//       u8      type: 1 a batch begins, 2 an event of the batch last begun
//       body
//       u32     CRC-32 (that of zlib) of the type byte and the body
//     a batch's body
//       u64     events lost before it
//     an event's body
//       u8 kind, u8 replied (1: a reply came)
//       u64 id, u64 parent, u64 connection, u32 peer process id
//       i64 start (ns since the epoch), i64 duration (ns)
//       u32 request length, u32 captured, captured bytes
//       u32 reply length, u32 captured, captured bytes
//       u32 text length, text
//
// A reader of one version refuses a file of another, naming both. A file that ends inside a record
// (a monitor killed while writing), or whose record does not check, ends the reading with a report
// after the events before it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <string>
#include <vector>

#include "ostrel_standin/Monitor.h"

namespace fenwari_tools::capture {

// The version this program writes and reads.
constexpr std::uint32_t kCaptureVersion = 1;
// The magic at the start of every capture file.
constexpr std::uint8_t kMagic[8] = {'F', 'W', 'C', 'A', 'P', 0x0d, 0x0a, 0x1a};
// The longest header text a reader takes.
constexpr std::size_t kMaxHeaderText = 4096;
// The longest body of one record a reader takes: two copies of at most 16 MiB and the text.
constexpr std::size_t kMaxRecordBytes = 33u * 1024u * 1024u;

// The events of one batch a reader hands on at most; a longer batch goes on in the next.
constexpr std::size_t kMaxBatchEvents = 65536;

enum class RecordType : std::uint8_t { Batch = 1, Event = 2 };

// The body of an event record, and the event of one (false with `error` set when the body is not
// one whole event).
std::vector<std::uint8_t> EncodeEvent(const ostrel_standin::monitor::Event& event);
bool DecodeEvent(const std::uint8_t* data, std::size_t size, ostrel_standin::monitor::Event& event, std::string& error);

// CRC-32 (the polynomial of zlib and PNG), continued from `crc` (0 to start).
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);

// Writes a capture file as it goes: each record is flushed whole before the next.
class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates (or empties) `path` and writes the header with `text`; false with `error` set.
    bool Open(const std::string& path, const std::string& text, std::string& error);
    // Writes a batch: its record, then each event's, each flushed. A batch with neither events
    // nor lost events writes nothing. False with `error` set when the file could not be written.
    bool Write(const ostrel_standin::monitor::Batch& batch, std::string& error);
    // Closes the file; false with `error` set when the last writes failed.
    bool Close(std::string& error);

private:
    bool Record(RecordType type, const std::vector<std::uint8_t>& body, std::string& error);

    std::FILE* file_ = nullptr;
    std::string path_;
};

// Reads a capture file batch by batch, from a stream opened in binary mode. Never reads a claimed
// length ahead of the bytes that are there: what it holds grows with what it read.
class Reader {
public:
    explicit Reader(std::istream& in) : in_(in) {}

    // Reads the file header: false, with Problem() set, for a file that is not a capture file or
    // is one of another version.
    bool Begin();
    // The next batch: true with `batch` set, false at the end. A batch cut short by a truncated or
    // corrupt record comes with the events before it; the next call returns false. After false,
    // Problem() is empty at a clean end, else what was wrong.
    bool Next(ostrel_standin::monitor::Batch& batch);

    // What went wrong, empty while nothing did.
    const std::string& Problem() const { return problem_; }
    // The version and text of the file's header.
    std::uint32_t Version() const { return version_; }
    const std::string& HeaderText() const { return text_; }
    // Records read whole so far.
    std::uint64_t Records() const { return records_; }

private:
    enum class Got { Record, End, Bad };
    // Reads `size` bytes into `out` (appending at most what is there), false at a short read.
    bool ReadExactly(std::size_t size, std::vector<std::uint8_t>& out);
    Got ReadRecord(RecordType& type, std::vector<std::uint8_t>& body);
    bool Fail(const std::string& problem);

    std::istream& in_;
    std::uint32_t version_ = 0;
    std::string text_;
    std::string problem_;
    std::uint64_t records_ = 0;
    std::uint64_t offset_ = 0;  // of the next byte to read, for the reports
    bool begun_ = false;
    bool ended_ = false;
    // A batch record read ahead: the start of the next batch.
    bool pending_ = false;
    std::uint64_t pendingLost_ = 0;
};

}  // namespace fenwari_tools::capture
