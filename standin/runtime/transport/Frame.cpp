#include "ostrel_standin/Frame.h"

#include <algorithm>
#include <cstring>

#include "FrameBudget.h"
#include "Pages.h"
#include "ostrel_standin/Limits.h"

namespace ostrel_standin::frame {

namespace {

constexpr std::uint8_t kMagic0 = 'F';
constexpr std::uint8_t kMagic1 = 'W';

// The most the buffer ever has to hold: one incomplete frame of the largest size and a read chunk.
constexpr std::size_t kMaxCapacity = kHeaderSize + kMaxPayload + Decoder::kReadChunk;

// Assembled byte by byte, so neither alignment nor the host's byte order matters: 04 03 02 01
// gives 0x01020304.
std::uint32_t Load32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}

void Store32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t Load64(const std::uint8_t* at) {
    return std::uint64_t{Load32(at)} | std::uint64_t{Load32(at + 4)} << 32;
}

constexpr std::uint8_t kCallbackFlag = 1;

}  // namespace

// The length on the wire counts the parent id, header.length does not: 10 bytes of payload with a
// parent are announced as 10 + kParentSize. The parent itself is encoded separately, by
// EncodeParent.
void EncodeHeader(const Header& header, std::uint8_t (&out)[kHeaderSize]) {
    out[0] = kMagic0;
    out[1] = kMagic1;
    out[2] = static_cast<std::uint8_t>(header.kind);
    out[3] = header.parent != 0 ? kCallbackFlag : 0;
    Store32(out + 4, header.length + (header.parent != 0 ? static_cast<std::uint32_t>(kParentSize) : 0));
    Store32(out + 8, static_cast<std::uint32_t>(header.callId));
    Store32(out + 12, static_cast<std::uint32_t>(header.callId >> 32));
}

void EncodeParent(std::uint64_t parent, std::uint8_t (&out)[kParentSize]) {
    Store32(out, static_cast<std::uint32_t>(parent));
    Store32(out + 4, static_cast<std::uint32_t>(parent >> 32));
}

// Returns nullptr for a valid header, else the reason, and then `header` may be partly filled. A
// callback's parent stays 0 here because it lies behind the header; Peek reads it.
const char* DecodeHeader(const std::uint8_t* bytes, Header& header) {
    if (bytes[0] != kMagic0 || bytes[1] != kMagic1) return "bad magic";
    const std::uint8_t kind = bytes[2];
    if (kind < static_cast<std::uint8_t>(Kind::Request) || kind > static_cast<std::uint8_t>(Kind::EmptyReply))
        return "unknown frame kind";
    if ((bytes[3] & ~kCallbackFlag) != 0) return "reserved flags set";
    header.kind = static_cast<Kind>(kind);
    header.callback = (bytes[3] & kCallbackFlag) != 0;
    header.parent = 0;
    header.length = Load32(bytes + 4);
    header.callId = Load64(bytes + 8);
    // Tested before the parent id is subtracted, so the cap covers that id too.
    if (header.length > kMaxPayload) return "frame longer than the cap";
    if (header.callback) {
        if (header.kind != Kind::Request) return "a reply marked as a callback";
        if (header.length < kParentSize) return "a callback without its call id";
        header.length -= static_cast<std::uint32_t>(kParentSize);
    }
    if (header.kind == Kind::EmptyReply && header.length != 0) return "empty reply with a payload";
    if (header.callId == 0) return "call id 0";
    return nullptr;
}

Decoder::Decoder(std::uint32_t process) : process_(process) {}

Decoder::~Decoder() {
    Release();
}

bool Decoder::Grow(std::size_t needed, std::size_t& refused) {
    // Grows with what has arrived, never with what a header claims.
    const std::size_t grown = std::max(needed, std::min(capacity_ * 2, kMaxCapacity));
    if (grown <= kFrameBufferBase) {
        std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[grown]);
        if (end_ > 0) std::memcpy(bigger.get(), buffer_, end_);
        small_ = std::move(bigger);
        smallCapacity_ = grown;
        buffer_ = small_.get();
        capacity_ = grown;
        return true;
    }
    // Beyond one incomplete frame of the largest size and a read chunk only if frames are fed
    // without being taken out: the pages are reserved at that size.
    const std::size_t more = grown - kFrameBufferBase - Charged();
    refused = more;
    if (grown > kMaxCapacity || !frame_budget::Take(more, process_)) return false;
    if (!large_) large_ = static_cast<std::uint8_t*>(pages::Reserve(kMaxCapacity));
    if (!large_ || !pages::Commit(large_, grown)) {
        frame_budget::Give(more, process_);
        if (buffer_ != large_) FreeLarge();
        return false;
    }
    if (buffer_ != large_ && end_ > 0) std::memcpy(large_, buffer_, end_);
    charged_.store(Charged() + more, std::memory_order_relaxed);
    buffer_ = large_;
    capacity_ = grown;
    return true;
}

void Decoder::FreeLarge() {
    pages::Free(large_, kMaxCapacity);
    large_ = nullptr;
}

void Decoder::ShrinkWhenDrained() {
    if (buffer_ != large_ || !large_ || Buffered() + kReadChunk > smallCapacity_) return;
    if (Buffered() > 0) std::memcpy(small_.get(), large_ + begin_, Buffered());
    end_ = Buffered();
    begin_ = 0;
    buffer_ = small_.get();
    capacity_ = smallCapacity_;
    FreeLarge();
    frame_budget::Give(Charged(), process_);
    charged_.store(0, std::memory_order_relaxed);
}

// Success gives room for at least kReadChunk bytes. Bytes may be moved or the buffer replaced, so
// payload pointers handed out earlier no longer hold. With nullptr, `size` is the number of bytes
// refused.
std::uint8_t* Decoder::ReadArea(std::size_t& size) {
    if (begin_ == end_) begin_ = end_ = 0;
    ShrinkWhenDrained();
    if (capacity_ - end_ < kReadChunk) {
        if (begin_ > 0) {
            std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        std::size_t refused = 0;
        if (capacity_ - end_ < kReadChunk && !Grow(end_ + kReadChunk, refused)) {
            size = refused;
            return nullptr;
        }
    }
    size = capacity_ - end_;
    return buffer_ + end_;
}

void Decoder::Commit(std::size_t filled) {
    end_ += std::min(filled, capacity_ - end_);
}

// When this returns false, the pieces copied before the refusal remain in the buffer.
bool Decoder::Feed(const void* data, std::size_t size) {
    const auto* from = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        std::size_t room = 0;
        std::uint8_t* to = ReadArea(room);
        if (!to) return false;
        const std::size_t n = std::min(room, size);
        std::memcpy(to, from, n);
        Commit(n);
        from += n;
        size -= n;
    }
    return true;
}

namespace {

// A frame is ready at `at` within `[at, end)`: complete, or a header that can never become one.
bool ReadyAt(const std::uint8_t* buffer, std::size_t at, std::size_t end) {
    if (end - at < kHeaderSize) return false;
    Header header;
    // A malformed header counts as ready, so that the reader goes on to Peek and learns the error
    // instead of waiting for more bytes.
    if (DecodeHeader(buffer + at, header)) return true;
    return end - at >= FrameSize(header);
}

}  // namespace

bool Decoder::Ready() const {
    if (error_) return true;
    return ReadyAt(buffer_, begin_, end_);
}

std::size_t Decoder::Missing() const {
    if (error_) return 0;
    if (Buffered() < kHeaderSize) return kHeaderSize - Buffered();
    Header header;
    if (DecodeHeader(buffer_ + begin_, header)) return 0;
    return Buffered() < FrameSize(header) ? FrameSize(header) - Buffered() : 0;
}

bool Decoder::ReadyBehind() const {
    if (error_ || !ReadyAt(buffer_, begin_, end_)) return error_ != nullptr;
    Header header;
    if (DecodeHeader(buffer_ + begin_, header)) return true;
    return ReadyAt(buffer_, begin_ + FrameSize(header), end_);
}

Decoder::Status Decoder::Peek(Header& header, const std::uint8_t*& payload) {
    if (error_) return Status::Malformed;
    if (Buffered() < kHeaderSize) return Status::NeedMore;
    if (const char* error = DecodeHeader(buffer_ + begin_, header)) {
        error_ = error;
        return Status::Malformed;
    }
    if (Buffered() < FrameSize(header)) return Status::NeedMore;
    payload = buffer_ + begin_ + kHeaderSize;
    if (header.callback) {
        header.parent = Load64(payload);
        // The encoder marks a callback by a parent other than 0, so 0 here contradicts the flag.
        if (header.parent == 0) {
            error_ = "a callback of call id 0";
            return Status::Malformed;
        }
        payload += kParentSize;
    }
    return Status::Frame;
}

// Does nothing without a complete frame. The shrink may free the buffer that a payload from Peek
// points into, so the caller must be done with it.
void Decoder::Skip() {
    Header header;
    if (error_ || !ReadyAt(buffer_, begin_, end_) || DecodeHeader(buffer_ + begin_, header)) return;
    begin_ += FrameSize(header);
    ShrinkWhenDrained();
}

Decoder::Status Decoder::Next(Header& header, const std::uint8_t*& payload) {
    const Status status = Peek(header, payload);
    // Unlike Skip this does not shrink: `payload` points into the buffer and has to stay readable
    // until the next ReadArea, Feed, Skip or Release.
    if (status == Status::Frame) begin_ += FrameSize(header);
    return status;
}

void Decoder::Release() {
    FreeLarge();
    frame_budget::Give(Charged(), process_);
    charged_.store(0, std::memory_order_relaxed);
    small_.reset();
    smallCapacity_ = 0;
    buffer_ = nullptr;
    capacity_ = 0;
    begin_ = end_ = 0;
}

}  // namespace ostrel_standin::frame
