#pragma once

/// @file
/// The socket transport's framing: every request and reply travels as a 16-byte header followed by
/// its payload. Header layout (integers little-endian):
///
///     0..1   magic 'F' 'W'
///     2      kind: 1 request, 2 reply, 3 empty reply (the stub gave no reply; never has a payload)
///     3      flags: bit 0 (requests only) marks a callback, the rest are 0
///     4..7   length of what follows the header, at most kMaxPayload
///     8..15  call id, never 0: chosen by the requesting end, echoed by the reply
///
/// A callback is a request made by a thread while it serves a request of the other end on the same
/// connection: 8 bytes before its payload give that request's call id (never 0), so that the other
/// end serves it on the stack of the caller that waits for that call, and any other request on a
/// serving thread of its pool.
///
/// Decoding is free of I/O so that tests and fuzzers can feed it any bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

/// The socket transport's framing (ostrel_standin/Frame.h): the header of a frame, and the decoder
/// that turns a byte stream into frames.
namespace ostrel_standin::frame {

/// The bytes of a frame's header.
inline constexpr std::size_t kHeaderSize = 16;
/// The largest payload of a frame (16 MiB); a header that claims more is malformed.
inline constexpr std::uint32_t kMaxPayload = 16u * 1024u * 1024u;
/// The call id that a callback carries before its payload.
inline constexpr std::size_t kParentSize = 8;

/// What a frame carries: its header's kind byte.
enum class Kind : std::uint8_t {
    Request = 1,     ///< A request.
    Reply = 2,       ///< The reply to a request.
    EmptyReply = 3,  ///< The stub gave no reply; never has a payload.
};

/// A frame's header, decoded.
struct Header {
    std::uint64_t callId = 0;   ///< The call id, never 0: chosen by the requesting end, echoed by the reply.
    Kind kind = Kind::Request;  ///< What the frame carries.
    std::uint32_t length = 0;   ///< The length of the payload.
    bool callback = false;      ///< A call id follows the header, before the payload.
    std::uint64_t parent = 0;   ///< That call id (a Decoder's frames; 0 when not a callback).
};

/// The header of a frame with `header.length` bytes of payload; a callback (`header.parent` not 0)
/// then has kParentSize bytes of EncodeParent before the payload.
void EncodeHeader(const Header& header, std::uint8_t (&out)[kHeaderSize]);
/// The kParentSize bytes of a callback's parent call id, which follow its header.
void EncodeParent(std::uint64_t parent, std::uint8_t (&out)[kParentSize]);

/// Decodes and validates kHeaderSize bytes: nullptr when they form a valid header, else what is
/// wrong with them. `parent` is not among them: a Decoder reads it.
const char* DecodeHeader(const std::uint8_t* bytes, Header& header);
/// The bytes of the whole frame: header, a callback's call id and payload.
inline std::size_t FrameSize(const Header& header) {
    return kHeaderSize + (header.callback ? kParentSize : 0) + header.length;
}

/// Turns a byte stream into frames. Bytes come in through ReadArea/Commit (a socket read straight
/// into the buffer) or Feed; complete frames come out of Next. The buffer grows only with bytes
/// actually received: a header's claimed length is checked against the cap, never allocated.
/// Up to kFrameBufferBase (Limits.h) it is a buffer of the heap; beyond, pages of the system that
/// are counted against the process's frame budget (kMaxFrameBytesHeld) and given back to the
/// system as soon as the large frame has been taken out and little is left buffered.
class Decoder {
public:
    /// What Next and Peek found.
    enum class Status {
        Frame,      ///< A complete frame.
        NeedMore,   ///< No complete frame yet: more bytes are needed.
        Malformed,  ///< Bytes that are not a frame; final.
    };

    /// How much room ReadArea offers at least.
    static constexpr std::size_t kReadChunk = 64 * 1024;

    /// A decoder with nothing buffered, whose buffer is charged to peer process `process` of the
    /// frame budget (0: to the budget alone).
    explicit Decoder(std::uint32_t process = 0);
    /// Frees the buffer and gives back its share of the frame budget.
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    /// Writable room at the end of the buffer (at least kReadChunk bytes); Commit says how much of
    /// it was filled. Invalidates payload pointers handed out by Next. nullptr when the buffer
    /// would have to grow by more than the frame budget has left: `size` is then that growth, and
    /// nothing has changed.
    std::uint8_t* ReadArea(std::size_t& size);
    /// Counts `filled` bytes written into the room that ReadArea offered.
    void Commit(std::size_t filled);
    /// False when the bytes do not fit the frame budget (those that did are buffered).
    bool Feed(const void* data, std::size_t size);

    /// The next complete frame: its header and a pointer to its payload, valid until the next
    /// ReadArea or Feed. Malformed is final: the stream cannot be resynchronised.
    Status Next(Header& header, const std::uint8_t*& payload);

    /// Next without taking the frame out: Skip takes it out (after Peek returned Frame), which
    /// invalidates the payload pointer, as the buffer may shrink then.
    Status Peek(Header& header, const std::uint8_t*& payload);
    /// Takes out the frame that Peek returned.
    void Skip();

    /// True when Next would return Frame or Malformed without more bytes.
    bool Ready() const;
    /// True when, behind the frame that Peek returned, another would be ready.
    bool ReadyBehind() const;
    /// Forgets every byte, frees the buffer and gives back its share of the frame budget.
    void Release();
    /// Bytes received but not yet handed out as frames.
    std::size_t Buffered() const { return end_ - begin_; }
    /// Bytes that the frame at the front still lacks to be whole (those of its header, until its
    /// header is whole); 0 when it is whole or can never become a frame.
    std::size_t Missing() const;
    /// The size of the buffer now.
    std::size_t Capacity() const { return capacity_; }
    /// The share of the frame budget that the buffer holds: its capacity beyond the heap's buffer.
    std::size_t Charged() const { return charged_.load(std::memory_order_relaxed); }
    /// What is wrong with the bytes once Next or Peek returned Malformed; nullptr before.
    const char* Error() const { return error_; }

private:
    /// Grows the buffer to at least `needed` bytes: false when the budget refuses (`refused` says by how much).
    bool Grow(std::size_t needed, std::size_t& refused);
    /// Back to the heap's buffer once the large pages are no longer needed.
    void ShrinkWhenDrained();
    void FreeLarge();

    std::uint8_t* buffer_ = nullptr;  // small_ or large_
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::unique_ptr<std::uint8_t[]> small_;  // of the heap, at most kFrameBufferBase
    std::size_t smallCapacity_ = 0;
    std::uint8_t* large_ = nullptr;  // pages of the system, reserved at the largest size
    // Read by other threads too: the frame budget looks for the holders of partial frames.
    std::atomic<std::size_t> charged_{0};
    const std::uint32_t process_;
    const char* error_ = nullptr;
};

}  // namespace ostrel_standin::frame
