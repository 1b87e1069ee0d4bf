// Arbitrary bytes through the socket transport's frame decoder, as they would arrive from a peer.
// Byte 0 seeds the sizes of the pieces in which the bytes arrive, byte 1 says how often the rest is
// repeated (1 + byte 1 modulo 64, so that small inputs also fill more than one read chunk); the
// rest, repeated, is the byte stream. Pieces go in through ReadArea/Commit, as the socket reads
// them, or through Feed. After each piece every frame is taken out and compared with the stream.

#include <algorithm>
#include <cstring>

#include "Harness.h"
#include "ostrel_standin/Frame.h"

using namespace fuzzing;
namespace frame = ostrel_standin::frame;

namespace {

class Pieces {
public:
    explicit Pieces(std::uint8_t seed) : state_(0x9e3779b9u * (seed + 1u)) {}

    std::uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }

    // Mostly small pieces around the header size, sometimes up to more than a read chunk.
    std::size_t Size(std::uint32_t random) const {
        switch (random & 3) {
            case 0: return 1 + (random >> 2) % 8;
            case 1: return 1 + (random >> 2) % (frame::kHeaderSize + 8);
            case 2: return 1 + (random >> 2) % 4096;
            default: return 1 + (random >> 2) % (frame::Decoder::kReadChunk + 4096);
        }
    }

private:
    std::uint32_t state_;
};

class Model {
public:
    explicit Model(const Bytes& stream) : stream_(stream) {}

    void Arrived(std::size_t n) { fed_ += n; }
    bool Malformed() const { return malformed_; }

    // Takes every complete frame out of the decoder and checks each against the stream.
    void Drain(frame::Decoder& decoder) {
        for (;;) {
            const std::size_t available = fed_ - consumed_;
            if (decoder.Buffered() != available)
                Fail("decoder holds %zu bytes, %zu arrived and were not taken", decoder.Buffered(), available);
            if (decoder.Capacity() > 2 * (fed_ + frame::Decoder::kReadChunk))
                Fail("a buffer of %zu bytes after %zu bytes arrived", decoder.Capacity(), fed_);
            const bool ready = decoder.Ready();
            frame::Header header;
            const std::uint8_t* payload = nullptr;
            const frame::Decoder::Status status = decoder.Next(header, payload);
            if (ready != (status != frame::Decoder::Status::NeedMore))
                Fail("Ready() said %d, Next gave status %d", ready, static_cast<int>(status));
            const std::uint8_t* at = stream_.data() + consumed_;
            frame::Header reference;
            const char* invalid = available >= frame::kHeaderSize ? frame::DecodeHeader(at, reference) : nullptr;

            if (status == frame::Decoder::Status::NeedMore) {
                if (malformed_) Fail("more bytes wanted after a malformed frame");
                if (available >= frame::kHeaderSize && (invalid || available >= frame::FrameSize(reference)))
                    Fail("more bytes wanted with %zu bytes of %s", available,
                         invalid ? "an invalid header" : "a complete frame");
                return;
            }
            if (status == frame::Decoder::Status::Malformed) {
                if (!decoder.Error()) Fail("malformed without an error text");
                // A valid header is malformed only as a complete callback of call id 0.
                const bool ofZero = available >= frame::kHeaderSize && !invalid && reference.callback &&
                                    available >= frame::FrameSize(reference) &&
                                    std::all_of(at + frame::kHeaderSize, at + frame::kHeaderSize + frame::kParentSize,
                                                [](std::uint8_t byte) { return byte == 0; });
                if (!malformed_ && (available < frame::kHeaderSize || !(invalid || ofZero)))
                    Fail("malformed at %zu bytes that start a valid frame: %s", available,
                         Hex(at, available < frame::kHeaderSize ? available : frame::kHeaderSize).c_str());
                malformed_ = true;
                return;
            }
            if (malformed_) Fail("a frame after a malformed one");
            if (available < frame::FrameSize(header))
                Fail("a frame of %u bytes out of %zu bytes", header.length, available);
            std::uint8_t encoded[frame::kHeaderSize];
            frame::EncodeHeader(header, encoded);
            if (std::memcmp(encoded, at, frame::kHeaderSize) != 0)
                Fail("header %s decoded as one that encodes as %s", Hex(at, frame::kHeaderSize).c_str(),
                     Hex(encoded, frame::kHeaderSize).c_str());
            const auto kind = static_cast<std::uint8_t>(header.kind);
            if (kind < 1 || kind > 3 || header.callId == 0 || header.length > frame::kMaxPayload ||
                (header.kind == frame::Kind::EmptyReply && header.length != 0))
                Fail("accepted header %s", Hex(at, frame::kHeaderSize).c_str());
            const std::uint8_t* body = at + frame::kHeaderSize;
            if (header.callback) {
                std::uint8_t parent[frame::kParentSize];
                frame::EncodeParent(header.parent, parent);
                if (header.parent == 0 || std::memcmp(parent, body, frame::kParentSize) != 0)
                    Fail("a callback's call id decoded as %llu", static_cast<unsigned long long>(header.parent));
                body += frame::kParentSize;
            }
            if (header.length != 0 && std::memcmp(payload, body, header.length) != 0)
                Fail("the payload of a %u-byte frame differs from the bytes that arrived", header.length);
            consumed_ += frame::FrameSize(header);
        }
    }

private:
    const Bytes& stream_;
    std::size_t fed_ = 0;
    std::size_t consumed_ = 0;
    bool malformed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    Pieces pieces(data[0]);
    const std::size_t repeats = 1 + data[1] % 64;
    Bytes stream;
    stream.reserve((size - 2) * repeats);
    for (std::size_t i = 0; i < repeats; ++i) stream.insert(stream.end(), data + 2, data + size);

    frame::Decoder decoder;
    Model model(stream);
    std::size_t offset = 0;
    while (offset < stream.size() && !model.Malformed()) {
        const std::uint32_t random = pieces.Next();
        std::size_t n = std::min(pieces.Size(random), stream.size() - offset);
        if (random & 0x80000000u) {
            decoder.Feed(stream.data() + offset, n);
        } else {
            std::size_t room = 0;
            std::uint8_t* area = decoder.ReadArea(room);
            if (room < frame::Decoder::kReadChunk) Fail("a read area of %zu bytes", room);
            n = std::min(room, n);
            std::memcpy(area, stream.data() + offset, n);
            decoder.Commit(n);
        }
        offset += n;
        model.Arrived(n);
        model.Drain(decoder);
    }
    if (model.Malformed() && offset < stream.size()) {
        // Malformed is final: more bytes change nothing.
        const std::size_t n = std::min<std::size_t>(64, stream.size() - offset);
        decoder.Feed(stream.data() + offset, n);
        model.Arrived(n);
        model.Drain(decoder);
    }
    return 0;
}
