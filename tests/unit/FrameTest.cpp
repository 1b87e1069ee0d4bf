#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FrameBudget.h"
#include "ostrel_standin/Frame.h"
#include "ostrel_standin/Limits.h"

namespace {

using namespace ostrel_standin::frame;
using ostrel_standin::FrameBytesHeld;
using ostrel_standin::FrameBytesHeldBy;
using ostrel_standin::kFrameBufferBase;
using ostrel_standin::kMaxFrameBytesHeld;
namespace frame_budget = ostrel_standin::frame_budget;
using Bytes = std::vector<std::uint8_t>;

Bytes Encode(const Header& header, const Bytes& payload = {}) {
    std::uint8_t raw[kHeaderSize];
    EncodeHeader(header, raw);
    Bytes bytes(raw, raw + kHeaderSize);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

struct Frame {
    Header header;
    Bytes payload;
};

// Everything the decoder yields for the bytes fed so far.
std::vector<Frame> Drain(Decoder& decoder, Decoder::Status& last) {
    std::vector<Frame> frames;
    Header header;
    const std::uint8_t* payload = nullptr;
    while ((last = decoder.Next(header, payload)) == Decoder::Status::Frame)
        frames.push_back({header, Bytes(payload, payload + header.length)});
    return frames;
}

TEST(Frames, HeaderLayoutIsLittleEndianWithMagic) {
    const Bytes bytes = Encode({0x0102030405060708ull, Kind::Reply, 0x00A0B0C0u});
    EXPECT_EQ(bytes, (Bytes{'F', 'W', 2, 0, 0xC0, 0xB0, 0xA0, 0x00, 8, 7, 6, 5, 4, 3, 2, 1}));
    Header back;
    EXPECT_EQ(DecodeHeader(bytes.data(), back), nullptr);
    EXPECT_EQ(back.callId, 0x0102030405060708ull);
    EXPECT_EQ(back.kind, Kind::Reply);
    EXPECT_EQ(back.length, 0x00A0B0C0u);
}

TEST(Frames, RejectsMalformedHeaders) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    auto with = [](std::size_t at, std::uint8_t value, Header header = {7, Kind::Request, 3}) {
        Bytes bytes = Encode(header);
        bytes[at] = value;
        return bytes;
    };
    const Case cases[] = {
        {"bad magic", with(0, 'X')},
        {"bad second magic byte", with(1, 0)},
        {"kind 0", with(2, 0)},
        {"kind 4", with(2, 4)},
        {"a reserved flag", with(3, 2)},
        {"a reply marked as a callback", with(3, 1, {7, Kind::Reply, 8})},
        {"a callback without room for its call id", with(3, 1, {7, Kind::Request, 7})},
        {"one past the cap", Encode({7, Kind::Request, kMaxPayload + 1})},
        {"largest length", Encode({7, Kind::Reply, 0xFFFFFFFFu})},
        {"empty reply with payload", Encode({7, Kind::EmptyReply, 1})},
        {"call id 0", Encode({0, Kind::Request, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Header header;
        EXPECT_NE(DecodeHeader(c.bytes.data(), header), nullptr);

        // The decoder stops for good at the first malformed header, whatever follows.
        Decoder decoder;
        decoder.Feed(c.bytes.data(), c.bytes.size());
        const Bytes good = Encode({9, Kind::Request, 0});
        decoder.Feed(good.data(), good.size());
        Decoder::Status last;
        EXPECT_TRUE(Drain(decoder, last).empty());
        EXPECT_EQ(last, Decoder::Status::Malformed);
        EXPECT_NE(decoder.Error(), nullptr);
        EXPECT_TRUE(decoder.Ready());
        const std::uint8_t* payload = nullptr;
        EXPECT_EQ(decoder.Next(header, payload), Decoder::Status::Malformed);
    }
}

// A callback: its flag, the call id it is a callback of before the payload, and the payload
// without it; a callback of call id 0 is malformed once complete.
TEST(Frames, ACallbackCarriesTheCallItBelongsTo) {
    Header header{5, Kind::Request, 3};
    header.parent = 0x1122334455667788ull;
    std::uint8_t parent[kParentSize];
    EncodeParent(header.parent, parent);
    Bytes bytes = Encode(header);
    EXPECT_EQ(bytes[3], 1);
    EXPECT_EQ(bytes[4], 3 + kParentSize);
    bytes.insert(bytes.end(), parent, parent + kParentSize);
    bytes.insert(bytes.end(), {'a', 'b', 'c'});
    const Bytes plain = Encode({6, Kind::Request, 1}, {'z'});
    bytes.insert(bytes.end(), plain.begin(), plain.end());

    Decoder decoder;
    decoder.Feed(bytes.data(), bytes.size() - plain.size() - 1);
    EXPECT_FALSE(decoder.Ready()) << "the callback's last byte is missing";
    decoder.Feed(bytes.data() + bytes.size() - plain.size() - 1, plain.size() + 1);
    Decoder::Status last;
    const std::vector<Frame> frames = Drain(decoder, last);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].header.parent, 0x1122334455667788ull);
    EXPECT_EQ(frames[0].header.length, 3u);
    EXPECT_EQ(frames[0].payload, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(frames[1].header.parent, 0u);
    EXPECT_EQ(frames[1].payload, (Bytes{'z'}));
    EXPECT_EQ(last, Decoder::Status::NeedMore);

    Bytes ofZero = Encode(header);
    ofZero.insert(ofZero.end(), kParentSize + 3, 0);
    Decoder refused;
    refused.Feed(ofZero.data(), ofZero.size());
    Drain(refused, last);
    EXPECT_EQ(last, Decoder::Status::Malformed);
    EXPECT_STREQ(refused.Error(), "a callback of call id 0");
}

TEST(Frames, AcceptsTheLimits) {
    Header header;
    EXPECT_EQ(DecodeHeader(Encode({1, Kind::Request, kMaxPayload}).data(), header), nullptr);
    EXPECT_EQ(DecodeHeader(Encode({~0ull, Kind::EmptyReply, 0}).data(), header), nullptr);
    EXPECT_EQ(header.callId, ~0ull);
}

// However the bytes are cut up on the way, the same frames come out, in order.
TEST(Frames, ReassemblesFramesFromAnySplit) {
    Bytes stream;
    std::vector<Frame> sent;
    for (std::uint32_t i = 0; i < 40; ++i) {
        Bytes payload(i * 37 % 300, static_cast<std::uint8_t>(i));
        if (!payload.empty()) payload[0] = 0;  // zero bytes are payload like any other
        const Kind kind = i % 3 == 0 ? Kind::Request : i % 3 == 1 ? Kind::Reply : Kind::EmptyReply;
        if (kind == Kind::EmptyReply) payload.clear();
        Header header{1000u + i, kind, static_cast<std::uint32_t>(payload.size())};
        sent.push_back({header, payload});
        Bytes bytes = Encode(header, payload);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{17}, stream.size()}) {
        SCOPED_TRACE(chunk);
        Decoder decoder;
        std::vector<Frame> got;
        Decoder::Status last = Decoder::Status::NeedMore;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            decoder.Feed(stream.data() + at, std::min(chunk, stream.size() - at));
            auto frames = Drain(decoder, last);
            got.insert(got.end(), frames.begin(), frames.end());
            ASSERT_EQ(last, Decoder::Status::NeedMore);
        }
        ASSERT_EQ(got.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(got[i].header.callId, sent[i].header.callId);
            EXPECT_EQ(got[i].header.kind, sent[i].header.kind);
            EXPECT_EQ(got[i].payload, sent[i].payload);
        }
        EXPECT_EQ(decoder.Buffered(), 0u);
        EXPECT_FALSE(decoder.Ready());
    }
}

TEST(Frames, ReadyOnlyForCompleteFrames) {
    Decoder decoder;
    const Bytes bytes = Encode({5, Kind::Reply, 4}, {1, 2, 3, 4});
    decoder.Feed(bytes.data(), kHeaderSize + 3);
    EXPECT_FALSE(decoder.Ready());
    decoder.Feed(bytes.data() + kHeaderSize + 3, 1);
    EXPECT_TRUE(decoder.Ready());
}

// A header that claims the largest payload allocates nothing for it: the buffer grows only with
// the bytes that actually arrive.
TEST(Frames, NeverAllocatesTheClaimedLength) {
    Decoder decoder;
    const Bytes header = Encode({3, Kind::Request, kMaxPayload});
    decoder.Feed(header.data(), header.size());
    const Bytes some(100, 0xAB);
    decoder.Feed(some.data(), some.size());
    Header out;
    const std::uint8_t* payload = nullptr;
    EXPECT_EQ(decoder.Next(out, payload), Decoder::Status::NeedMore);
    EXPECT_LE(decoder.Capacity(), 2 * Decoder::kReadChunk);

    // Fed up to the full claim, it hands out the whole frame.
    const Bytes rest(kMaxPayload - some.size(), 0xCD);
    decoder.Feed(rest.data(), rest.size());
    ASSERT_EQ(decoder.Next(out, payload), Decoder::Status::Frame);
    EXPECT_EQ(out.length, kMaxPayload);
    EXPECT_EQ(payload[0], 0xAB);
    EXPECT_EQ(payload[kMaxPayload - 1], 0xCD);
    EXPECT_LE(decoder.Capacity(), kHeaderSize + kMaxPayload + Decoder::kReadChunk);
}

// Reading straight into the buffer as a socket read does.
TEST(Frames, ReadAreaAndCommit) {
    Decoder decoder;
    const Bytes bytes = Encode({77, Kind::Request, 3}, {'a', 0, 'b'});
    std::size_t room = 0;
    std::uint8_t* area = decoder.ReadArea(room);
    ASSERT_GE(room, Decoder::kReadChunk);
    std::memcpy(area, bytes.data(), bytes.size());
    decoder.Commit(bytes.size());
    Decoder::Status last;
    auto frames = Drain(decoder, last);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header.callId, 77u);
    EXPECT_EQ(frames[0].payload, (Bytes{'a', 0, 'b'}));
}

// A frame larger than the base buffer, a payload whose bytes say where they are.
Bytes LargeFrame(std::uint64_t callId, std::uint32_t length = 3 * static_cast<std::uint32_t>(kFrameBufferBase)) {
    Bytes payload(length);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    return Encode({callId, Kind::Request, length}, payload);
}

// Once a large frame is taken out and little is left behind it, the buffer is back at the base
// size and its share of the frame budget given back, with the bytes behind the frame kept; while
// what is behind is itself large, the buffer stays until that is taken out too. Skip shrinks at
// once (a connection that goes idle after it reads nothing more); after Next, the next ReadArea.
TEST(Frames, ShrinksBackToTheBaseAfterALargeFrame) {
    const Bytes small = Encode({9, Kind::Reply, 4}, {1, 2, 3, 4});
    const Bytes large = LargeFrame(8);
    struct Case {
        const char* name;
        Bytes behind;  // fed right behind the first large frame
        bool takeOutWithSkip;
        bool shrunkAtOnce;
    };
    const Case cases[] = {
        {"nothing behind, Skip", {}, true, true},
        {"nothing behind, Next", {}, false, false},
        {"a small frame behind", small, true, true},
        {"half a small frame behind", Bytes(small.begin(), small.begin() + 10), true, true},
        {"most of a large frame behind", Bytes(large.begin(), large.end() - 1), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t heldBefore = FrameBytesHeld();
        {
            Decoder decoder;
            Bytes bytes = LargeFrame(7);
            bytes.insert(bytes.end(), c.behind.begin(), c.behind.end());
            ASSERT_TRUE(decoder.Feed(bytes.data(), bytes.size()));
            ASSERT_GT(decoder.Capacity(), kFrameBufferBase);
            EXPECT_EQ(decoder.Charged(), decoder.Capacity() - kFrameBufferBase);
            EXPECT_EQ(FrameBytesHeld(), heldBefore + decoder.Charged());

            Header header;
            const std::uint8_t* payload = nullptr;
            ASSERT_EQ(decoder.Peek(header, payload), Decoder::Status::Frame);
            EXPECT_EQ(header.callId, 7u);
            EXPECT_EQ(payload[header.length - 1], static_cast<std::uint8_t>((header.length - 1) * 7));
            if (c.takeOutWithSkip) {
                decoder.Skip();
            } else {
                ASSERT_EQ(decoder.Next(header, payload), Decoder::Status::Frame);
            }
            EXPECT_EQ(decoder.Capacity() <= kFrameBufferBase, c.shrunkAtOnce);
            EXPECT_EQ(decoder.Buffered(), c.behind.size());

            // The rest of what is behind arrives; every frame comes out whole, and then the
            // buffer is at the base size.
            Bytes rest;
            if (c.behind.size() == large.size() - 1) rest.push_back(large.back());
            if (c.behind.size() == 10) rest.assign(small.begin() + 10, small.end());
            ASSERT_TRUE(decoder.Feed(rest.data(), rest.size()));
            Decoder::Status last;
            const auto frames = Drain(decoder, last);
            EXPECT_EQ(last, Decoder::Status::NeedMore);
            if (!c.behind.empty()) {
                ASSERT_EQ(frames.size(), 1u);
                const Bytes& expected = c.behind.size() < large.size() / 2 ? small : large;
                EXPECT_EQ(frames[0].payload, Bytes(expected.begin() + kHeaderSize, expected.end()));
            }
            std::size_t room = 0;
            ASSERT_NE(decoder.ReadArea(room), nullptr);
            EXPECT_GE(room, Decoder::kReadChunk);
            EXPECT_LE(decoder.Capacity(), kFrameBufferBase);
            EXPECT_EQ(decoder.Charged(), 0u);
            EXPECT_EQ(FrameBytesHeld(), heldBefore);
        }
        EXPECT_EQ(FrameBytesHeld(), heldBefore);
    }
}

// A decoder let go in the middle of a large frame gives its share back, whether released (a lost
// connection) or destroyed.
TEST(Frames, ALargeBufferGivesItsShareBackWhenReleasedOrDestroyed) {
    const std::size_t heldBefore = FrameBytesHeld();
    const Bytes large = LargeFrame(3);
    auto decoder = std::make_unique<Decoder>();
    ASSERT_TRUE(decoder->Feed(large.data(), large.size() - 1));
    EXPECT_GT(FrameBytesHeld(), heldBefore);
    decoder->Release();
    EXPECT_EQ(FrameBytesHeld(), heldBefore);
    EXPECT_EQ(decoder->Buffered(), 0u);
    ASSERT_TRUE(decoder->Feed(large.data(), large.size() - 1));
    EXPECT_GT(FrameBytesHeld(), heldBefore);
    decoder.reset();
    EXPECT_EQ(FrameBytesHeld(), heldBefore);
}

// With the frame budget all but spent, a buffer that would grow beyond the base is refused
// (nothing buffered is lost, nothing is taken) and grows once the budget is back; small frames and
// small requests take nothing from it, large requests hold their size until their stream goes.
TEST(Frames, TheFrameBudgetRefusesWhatDoesNotFit) {
    const std::size_t spare = 64 * 1024;
    const std::size_t spent = kMaxFrameBytesHeld - FrameBytesHeld() - spare;
    ASSERT_TRUE(frame_budget::Take(spent));
    EXPECT_FALSE(frame_budget::Take(spare + 1));

    Decoder decoder;
    const Bytes small = Encode({2, Kind::Reply, 4}, {1, 2, 3, 4});
    ASSERT_TRUE(decoder.Feed(small.data(), small.size()));
    const Bytes large = LargeFrame(5);
    EXPECT_FALSE(decoder.Feed(large.data(), large.size()));
    const std::size_t buffered = decoder.Buffered();
    std::size_t refused = 0;
    EXPECT_EQ(decoder.ReadArea(refused), nullptr);
    EXPECT_GT(refused, spare);
    EXPECT_EQ(decoder.Buffered(), buffered);
    EXPECT_LE(decoder.Capacity(), kFrameBufferBase);
    EXPECT_EQ(FrameBytesHeld(), kMaxFrameBytesHeld - spare);

    {
        frame_budget::RequestHold smallRequest(ostrel_standin::kLargestKeptStream);
        EXPECT_TRUE(smallRequest);
        frame_budget::RequestHold largeRequest(spare + 1);
        EXPECT_FALSE(largeRequest);
        frame_budget::RequestHold fits(spare);
        ASSERT_TRUE(fits);
        const Bytes bytes(spare, 0x5A);
        auto stream = fits.Stream(bytes.data());
        EXPECT_EQ(stream->Size(), spare);
        EXPECT_EQ(FrameBytesHeld(), kMaxFrameBytesHeld);
        stream.reset();
        EXPECT_EQ(FrameBytesHeld(), kMaxFrameBytesHeld - spare);
    }

    frame_budget::Give(spent);
    Decoder::Status last;
    ASSERT_TRUE(decoder.Feed(large.data() + (buffered - small.size()), large.size() - (buffered - small.size())));
    const auto frames = Drain(decoder, last);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].payload, Bytes(large.begin() + kHeaderSize, large.end()));
}

// A decoder's buffer and a large request are charged to the peer process they were made for: a
// process at its share is refused them (nothing taken, nothing lost), another process's grow; all
// comes back to the process when they go.
TEST(Frames, ADecoderIsChargedToItsPeerProcess) {
    constexpr std::uint32_t kProcess = 0x7D000001;
    constexpr std::uint32_t kOther = 0x7D000002;
    const std::size_t before = FrameBytesHeld();
    const Bytes large = LargeFrame(5);
    {
        Decoder decoder(kProcess);
        ASSERT_TRUE(decoder.Feed(large.data(), large.size() - 1));
        EXPECT_GT(decoder.Charged(), 0u);
        EXPECT_EQ(FrameBytesHeldBy(kProcess), decoder.Charged());
        EXPECT_EQ(FrameBytesHeld(), before + decoder.Charged());
        frame_budget::RequestHold hold(10000, kProcess);
        ASSERT_TRUE(hold);
        EXPECT_EQ(FrameBytesHeldBy(kProcess), decoder.Charged() + 10000);
    }
    EXPECT_EQ(FrameBytesHeldBy(kProcess), 0u);

    const std::size_t spent = ostrel_standin::kMaxFrameBytesOfOneProcess - 5000;
    ASSERT_TRUE(frame_budget::Take(spent, kProcess));
    Decoder refused(kProcess);
    EXPECT_FALSE(refused.Feed(large.data(), large.size()));
    EXPECT_LE(refused.Capacity(), kFrameBufferBase);
    EXPECT_EQ(FrameBytesHeldBy(kProcess), spent) << "the refusal took nothing";
    EXPECT_FALSE(frame_budget::RequestHold(5001, kProcess));
    Decoder other(kOther);
    EXPECT_TRUE(other.Feed(large.data(), large.size())) << "another process is not held to the first's share";
    EXPECT_TRUE(frame_budget::RequestHold(5001, kOther));
    frame_budget::Give(spent, kProcess);
    other.Release();
    refused.Release();
    EXPECT_EQ(FrameBytesHeldBy(kOther), 0u);
    EXPECT_EQ(FrameBytesHeld(), before);
}

}  // namespace
