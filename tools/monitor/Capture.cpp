#include "monitor/Capture.h"

#include <array>
#include <cerrno>
#include <cstring>

namespace fenwari_tools::capture {

namespace {

using ostrel_standin::monitor::Batch;
using ostrel_standin::monitor::Event;
using ostrel_standin::monitor::Kind;

// Bytes of an event body before its variable parts.
constexpr std::size_t kEventFixed = 1 + 1 + 8 + 8 + 8 + 4 + 8 + 8;
// What one read of a record's body asks for at most: a claimed length is never allocated ahead.
constexpr std::size_t kReadChunk = 64u * 1024u;

void Put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void PutBytes(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size) {
    out.insert(out.end(), data, data + size);
}

std::uint64_t Get(const std::uint8_t* data, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(data[i]) << (8 * i);
    return value;
}

// Reads the fields of a body in order, never beyond its end.
struct Cursor {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool Has(std::size_t n) const { return size - at >= n; }
    std::uint64_t Take(int bytes) {
        const std::uint64_t value = Get(data + at, bytes);
        at += static_cast<std::size_t>(bytes);
        return value;
    }
};

const std::array<std::uint32_t, 256>& CrcTable() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

// A copy: its length, what was captured of it, the captured bytes.
bool TakeCopy(Cursor& cursor, std::uint32_t& length, std::vector<std::uint8_t>& bytes, const char* what,
              std::string& error) {
    if (!cursor.Has(8)) {
        error = std::string("the event ends before its ") + what;
        return false;
    }
    length = static_cast<std::uint32_t>(cursor.Take(4));
    const std::uint64_t captured = cursor.Take(4);
    if (captured > length) {
        error = std::string("the event's ") + what + " holds " + std::to_string(captured) + " bytes of a " +
                std::to_string(length) + "-byte copy";
        return false;
    }
    if (!cursor.Has(captured)) {
        error = std::string("the event ends inside its ") + what;
        return false;
    }
    bytes.assign(cursor.data + cursor.at, cursor.data + cursor.at + captured);
    cursor.at += captured;
    return true;
}

}  // namespace

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) crc = CrcTable()[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

std::vector<std::uint8_t> EncodeEvent(const Event& event) {
    std::vector<std::uint8_t> out;
    out.reserve(kEventFixed + 12 + event.request.size() + event.reply.size() + event.text.size());
    Put(out, static_cast<std::uint8_t>(event.kind), 1);
    Put(out, event.replied ? 1 : 0, 1);
    Put(out, event.id, 8);
    Put(out, event.parent, 8);
    Put(out, event.connection, 8);
    Put(out, event.peerProcess, 4);
    Put(out, static_cast<std::uint64_t>(event.startNs), 8);
    Put(out, static_cast<std::uint64_t>(event.durationNs), 8);
    Put(out, event.requestLength, 4);
    Put(out, event.request.size(), 4);
    PutBytes(out, event.request.data(), event.request.size());
    Put(out, event.replyLength, 4);
    Put(out, event.reply.size(), 4);
    PutBytes(out, event.reply.data(), event.reply.size());
    Put(out, event.text.size(), 4);
    PutBytes(out, reinterpret_cast<const std::uint8_t*>(event.text.data()), event.text.size());
    return out;
}

bool DecodeEvent(const std::uint8_t* data, std::size_t size, Event& event, std::string& error) {
    Cursor cursor{data, size};
    if (!cursor.Has(kEventFixed)) {
        error = "an event of " + std::to_string(size) + " bytes, shorter than any";
        return false;
    }
    const auto kind = static_cast<std::uint8_t>(cursor.Take(1));
    if (kind < static_cast<std::uint8_t>(Kind::Served) || kind > static_cast<std::uint8_t>(Kind::Malformed)) {
        error = "an event of unknown kind " + std::to_string(kind);
        return false;
    }
    event.kind = static_cast<Kind>(kind);
    const auto replied = cursor.Take(1);
    if (replied > 1) {
        error = "an event whose replied flag is " + std::to_string(replied);
        return false;
    }
    event.replied = replied == 1;
    event.id = cursor.Take(8);
    event.parent = cursor.Take(8);
    event.connection = cursor.Take(8);
    event.peerProcess = static_cast<std::uint32_t>(cursor.Take(4));
    event.startNs = static_cast<std::int64_t>(cursor.Take(8));
    event.durationNs = static_cast<std::int64_t>(cursor.Take(8));
    if (!TakeCopy(cursor, event.requestLength, event.request, "request", error) ||
        !TakeCopy(cursor, event.replyLength, event.reply, "reply", error))
        return false;
    if (!cursor.Has(4)) {
        error = "the event ends before its text";
        return false;
    }
    const std::uint64_t textLength = cursor.Take(4);
    if (!cursor.Has(textLength)) {
        error = "the event ends inside its text";
        return false;
    }
    event.text.assign(reinterpret_cast<const char*>(cursor.data + cursor.at), textLength);
    cursor.at += textLength;
    if (cursor.at != size) {
        error = "an event with " + std::to_string(size - cursor.at) + " bytes after its text";
        return false;
    }
    return true;
}

Writer::~Writer() {
    if (file_) std::fclose(file_);
}

bool Writer::Open(const std::string& path, const std::string& text, std::string& error) {
    path_ = path;
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::uint8_t> header(std::begin(kMagic), std::end(kMagic));
    const std::string shown = text.substr(0, kMaxHeaderText);
    Put(header, kCaptureVersion, 4);
    Put(header, shown.size(), 4);
    PutBytes(header, reinterpret_cast<const std::uint8_t*>(shown.data()), shown.size());
    if (std::fwrite(header.data(), 1, header.size(), file_) != header.size() || std::fflush(file_) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Writer::Record(RecordType type, const std::vector<std::uint8_t>& body, std::string& error) {
    std::vector<std::uint8_t> head;
    Put(head, body.size(), 4);
    const auto typeByte = static_cast<std::uint8_t>(type);
    head.push_back(typeByte);
    std::vector<std::uint8_t> tail;
    Put(tail, Crc32(body.data(), body.size(), Crc32(&typeByte, 1)), 4);
    if (std::fwrite(head.data(), 1, head.size(), file_) != head.size() ||
        std::fwrite(body.data(), 1, body.size(), file_) != body.size() ||
        std::fwrite(tail.data(), 1, tail.size(), file_) != tail.size() || std::fflush(file_) != 0) {
        error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Writer::Write(const Batch& batch, std::string& error) {
    if (!file_) {
        error = "no capture file is open";
        return false;
    }
    if (batch.events.empty() && batch.lost == 0) return true;
    std::vector<std::uint8_t> body;
    Put(body, batch.lost, 8);
    if (!Record(RecordType::Batch, body, error)) return false;
    for (const Event& event : batch.events)
        if (!Record(RecordType::Event, EncodeEvent(event), error)) return false;
    return true;
}

bool Writer::Close(std::string& error) {
    if (!file_) return true;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!closed) error = "cannot write " + path_ + ": " + std::strerror(errno);
    return closed;
}

bool Reader::Fail(const std::string& problem) {
    problem_ = problem;
    ended_ = true;
    return false;
}

bool Reader::ReadExactly(std::size_t size, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    while (out.size() - start < size) {
        const std::size_t want = std::min(kReadChunk, size - (out.size() - start));
        const std::size_t before = out.size();
        out.resize(before + want);
        in_.read(reinterpret_cast<char*>(out.data() + before), static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(in_.gcount());
        out.resize(before + got);
        offset_ += got;
        if (got < want) return false;
    }
    return true;
}

bool Reader::Begin() {
    begun_ = true;
    std::vector<std::uint8_t> header;
    if (!ReadExactly(sizeof kMagic, header) || std::memcmp(header.data(), kMagic, sizeof kMagic) != 0)
        return Fail("not a capture file of fenwari-monitor (no capture magic at its start)");
    if (!ReadExactly(8, header)) return Fail("the capture file ends inside its header");
    version_ = static_cast<std::uint32_t>(Get(header.data() + 8, 4));
    if (version_ != kCaptureVersion)
        return Fail("a capture file of format version " + std::to_string(version_) +
                    "; this fenwari-monitor reads version " + std::to_string(kCaptureVersion));
    const std::uint64_t textLength = Get(header.data() + 12, 4);
    if (textLength > kMaxHeaderText)
        return Fail("the capture file's header claims " + std::to_string(textLength) + " bytes of text, more than " +
                    std::to_string(kMaxHeaderText));
    std::vector<std::uint8_t> text;
    if (!ReadExactly(textLength, text)) return Fail("the capture file ends inside its header");
    text_.assign(text.begin(), text.end());
    return true;
}

Reader::Got Reader::ReadRecord(RecordType& type, std::vector<std::uint8_t>& body) {
    const std::uint64_t start = offset_;
    std::vector<std::uint8_t> head;
    if (!ReadExactly(5, head)) {
        if (head.empty()) return Got::End;
        Fail("the capture ends inside the record at byte " + std::to_string(start) +
             " (the monitor was stopped while writing it)");
        return Got::Bad;
    }
    const std::uint64_t length = Get(head.data(), 4);
    const std::uint8_t typeByte = head[4];
    if (typeByte != static_cast<std::uint8_t>(RecordType::Batch) &&
        typeByte != static_cast<std::uint8_t>(RecordType::Event)) {
        Fail("the record at byte " + std::to_string(start) + " is of unknown type " + std::to_string(typeByte) +
             ": the capture is corrupt");
        return Got::Bad;
    }
    if (length > kMaxRecordBytes) {
        Fail("the record at byte " + std::to_string(start) + " claims " + std::to_string(length) +
             " bytes, more than any record holds: the capture is corrupt");
        return Got::Bad;
    }
    body.clear();
    std::vector<std::uint8_t> crc;
    if (!ReadExactly(length, body) || !ReadExactly(4, crc)) {
        Fail("the capture ends inside the record at byte " + std::to_string(start) +
             " (the monitor was stopped while writing it)");
        return Got::Bad;
    }
    if (Get(crc.data(), 4) != Crc32(body.data(), body.size(), Crc32(&typeByte, 1))) {
        Fail("the record at byte " + std::to_string(start) + " does not match its checksum: the capture is corrupt");
        return Got::Bad;
    }
    type = static_cast<RecordType>(typeByte);
    ++records_;
    return Got::Record;
}

bool Reader::Next(Batch& batch) {
    batch = Batch{};
    if (!begun_ && !Begin()) return false;
    if (ended_) return false;
    RecordType type{};
    std::vector<std::uint8_t> body;
    if (!pending_) {
        const std::uint64_t start = offset_;
        const Got got = ReadRecord(type, body);
        if (got == Got::End) {
            ended_ = true;
            return false;
        }
        if (got == Got::Bad) return false;
        if (type != RecordType::Batch || body.size() != 8)
            return Fail("the record at byte " + std::to_string(start) +
                        " should begin a batch: the capture is corrupt");
        pendingLost_ = Get(body.data(), 8);
    }
    pending_ = false;
    batch.lost = pendingLost_;
    for (;;) {
        const std::uint64_t start = offset_;
        const Got got = ReadRecord(type, body);
        if (got == Got::End) {
            ended_ = true;
            return true;
        }
        if (got == Got::Bad) return true;
        if (type == RecordType::Batch) {
            if (body.size() != 8) {
                Fail("the batch record at byte " + std::to_string(start) + " holds " + std::to_string(body.size()) +
                     " bytes, not 8: the capture is corrupt");
                return true;
            }
            pending_ = true;
            pendingLost_ = Get(body.data(), 8);
            return true;
        }
        Event event;
        std::string error;
        if (!DecodeEvent(body.data(), body.size(), event, error)) {
            Fail("the event at byte " + std::to_string(start) + ": " + error + ": the capture is corrupt");
            return true;
        }
        batch.events.push_back(std::move(event));
        // A batch longer than any the tap sends goes on in the next, so that what is held stays bounded.
        if (batch.events.size() >= kMaxBatchEvents) {
            pending_ = true;
            pendingLost_ = 0;
            return true;
        }
    }
}

}  // namespace fenwari_tools::capture
