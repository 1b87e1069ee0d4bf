#pragma once

// The socket transport's framing: every request and reply travels as a 16-byte header followed by
// its payload. Header layout (integers little-endian):
//
//   0..1   magic 'F' 'W'
//   2      kind: 1 request, 2 reply, 3 empty reply (the stub gave no reply; never has a payload)
//   3      flags: bit 0 (requests only) marks a callback, the rest are 0
//   4..7   length of what follows the header, at most kMaxPayload
//   8..15  call id, never 0: chosen by the requesting end, echoed by the reply
//
// A callback is a request made by a thread while it serves a request of the other end on the same
// connection: 8 bytes before its payload give that request's call id (never 0), so that the other
// end serves it on the stack of the caller that waits for that call, and any other request on a
// serving thread of its pool.
//
// Decoding is free of I/O so that tests and fuzzers can feed it any bytes.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ostrel_standin::frame {

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint32_t kMaxPayload = 16u * 1024u * 1024u;
// The call id that a callback carries before its payload.
inline constexpr std::size_t kParentSize = 8;

enum class Kind : std::uint8_t { Request = 1, Reply = 2, EmptyReply = 3 };

struct Header {
    std::uint64_t callId = 0;
    Kind kind = Kind::Request;
    std::uint32_t length = 0;  // of the payload
    bool callback = false;     // a call id follows the header, before the payload
    std::uint64_t parent = 0;  // that call id (a Decoder's frames; 0 when not a callback)
};

// The header of a frame with `header.length` bytes of payload; a callback (`header.parent` not 0)
// then has kParentSize bytes of EncodeParent before the payload.
void EncodeHeader(const Header& header, std::uint8_t (&out)[kHeaderSize]);
void EncodeParent(std::uint64_t parent, std::uint8_t (&out)[kParentSize]);

// Decodes and validates kHeaderSize bytes: nullptr when they form a valid header, else what is
// wrong with them. `parent` is not among them: a Decoder reads it.
const char* DecodeHeader(const std::uint8_t* bytes, Header& header);
// The bytes of the whole frame: header, a callback's call id and payload.
inline std::size_t FrameSize(const Header& header) {
    return kHeaderSize + (header.callback ? kParentSize : 0) + header.length;
}

// Turns a byte stream into frames. Bytes come in through ReadArea/Commit (a socket read straight
// into the buffer) or Feed; complete frames come out of Next. The buffer grows only with bytes
// actually received: a header's claimed length is checked against the cap, never allocated.
class Decoder {
public:
    enum class Status { Frame, NeedMore, Malformed };

    // How much room ReadArea offers at least.
    static constexpr std::size_t kReadChunk = 64 * 1024;

    Decoder();
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Writable room at the end of the buffer (at least kReadChunk bytes); Commit says how much of
    // it was filled. Invalidates payload pointers handed out by Next.
    std::uint8_t* ReadArea(std::size_t& size);
    void Commit(std::size_t filled);
    void Feed(const void* data, std::size_t size);

    // The next complete frame: its header and a pointer to its payload, valid until the next
    // ReadArea or Feed. Malformed is final: the stream cannot be resynchronised.
    Status Next(Header& header, const std::uint8_t*& payload);

    // Next without taking the frame out: Skip takes it out (after Peek returned Frame).
    Status Peek(Header& header, const std::uint8_t*& payload);
    void Skip();

    // True when Next would return Frame or Malformed without more bytes.
    bool Ready() const;
    // True when, behind the frame that Peek returned, another would be ready.
    bool ReadyBehind() const;
    // Forgets every byte and frees the buffer.
    void Release();
    // Bytes received but not yet handed out as frames.
    std::size_t Buffered() const { return end_ - begin_; }
    std::size_t Capacity() const { return capacity_; }
    const char* Error() const { return error_; }

private:
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    const char* error_ = nullptr;
};

}  // namespace ostrel_standin::frame
