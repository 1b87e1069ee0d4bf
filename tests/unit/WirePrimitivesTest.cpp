/*
 * Checks the byte layout of the wire primitives in both directions. The encoding tests compare
 * whole byte sequences and the size promised beforehand, while the decoding tests read
 * hand-written bytes through one stream, so each read must leave the position exactly where the
 * next value starts. The last tests feed short or lying input and expect the stream itself to
 * throw.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/Primitives.h"
#include "support/RecordingHandler.h"

namespace {

using namespace quelt::iface::fenwari::wire;
using testing_support::Bytes;
using testing_support::BytesOf;
using testing_support::StreamOf;

// Encodes into a fresh stream and also checks that SizeOf announced the number of bytes really
// written, so each comparison below tests both.
template <class M, class T>
Bytes Encoded(const T& value) {
    auto stream = std::make_shared<ostrel::ByteStream>();
    M::Encode(stream, value);
    EXPECT_EQ(static_cast<int>(stream->Size()), M::SizeOf(value));
    return BytesOf(*stream);
}

TEST(WirePrimitives, EncodeToTheDocumentedBytes) {
    EXPECT_EQ(Encoded<BoolMarshaller>(true), (Bytes{0x01}));
    EXPECT_EQ(Encoded<BoolMarshaller>(false), (Bytes{0x00}));
    EXPECT_EQ(Encoded<UInt8Marshaller>(std::uint8_t{0xAB}), (Bytes{0xAB}));
    EXPECT_EQ(Encoded<Int32Marshaller>(3), (Bytes{0x03, 0, 0, 0}));
    // Two's complement, low byte first: -2 is 0xFFFFFFFE, so FE leads.
    EXPECT_EQ(Encoded<Int32Marshaller>(-2), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Encoded<Int64Marshaller>(std::int64_t{-1}), Bytes(8, 0xFF));
    EXPECT_EQ(Encoded<DoubleMarshaller>(1.0), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    EXPECT_EQ(Encoded<StringMarshaller>(std::string()), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Encoded<StringMarshaller>(std::string("abc")), (Bytes{3, 0, 0, 0, 'a', 'b', 'c'}));
    // The explicit length 3 keeps the zero byte; built from the literal alone, the string would
    // end after 'a'.
    EXPECT_EQ(Encoded<StringMarshaller>(std::string("a\0b", 3)), (Bytes{3, 0, 0, 0, 'a', 0, 'b'}));
}

TEST(WirePrimitives, RequestHeaderIsObjectModuleMethod) {
    auto stream = std::make_shared<ostrel::ByteStream>();
    EncodeHeader(stream, 5, 1, 3);
    EXPECT_EQ(BytesOf(*stream), (Bytes{5, 0, 0, 0, 1, 3, 0, 0, 0}));
}

TEST(WirePrimitives, DecodeBackWhatWasEncoded) {
    // Sixteen bytes: two bools, the int32 7, count 2 with "hi", and a count of 0.
    auto stream = StreamOf({0x02, 0x00, 7, 0, 0, 0, 2, 0, 0, 0, 'h', 'i', 0, 0, 0, 0});
    EXPECT_TRUE(BoolMarshaller::Decode(stream));  // any non-zero byte is true
    EXPECT_FALSE(BoolMarshaller::Decode(stream));
    EXPECT_EQ(Int32Marshaller::Decode(stream), 7);
    EXPECT_EQ(StringMarshaller::Decode(stream), "hi");
    EXPECT_EQ(StringMarshaller::Decode(stream), "");
    EXPECT_EQ(stream->Remaining(), 0u);
    for (double value : {0.0, -1.5, std::numeric_limits<double>::max()}) {
        auto s = std::make_shared<ostrel::ByteStream>();
        DoubleMarshaller::Encode(s, value);
        EXPECT_EQ(DoubleMarshaller::Decode(s), value);
    }
}

TEST(WirePrimitives, EmptyStringReadsNothingAfterItsCount) {
    auto stream = StreamOf({0, 0, 0, 0});
    EXPECT_EQ(StringMarshaller::Decode(stream), "");
    EXPECT_EQ(stream->ReadPosition(), 4u);
}

// Reads past the end stop in the stream, whatever a count claims.
TEST(WirePrimitives, MalformedInputFailsInsideTheStream) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"int32 with 3 bytes", {1, 2, 3}},
        {"string count beyond the bytes left", {5, 0, 0, 0, 'a', 'b'}},
        {"negative string count", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
        {"huge string count", {0xFF, 0xFF, 0xFF, 0x7F}},
        {"string count truncated", {1, 0}},
    };
    for (const auto& c : cases) {
        auto stream = StreamOf(c.bytes);
        EXPECT_THROW(
            {
                if (c.bytes.size() == 3)
                    Int32Marshaller::Decode(stream);
                else
                    StringMarshaller::Decode(stream);
            },
            ostrel::StreamUnderflow)
            << c.name;
        // A failed read may consume the count, but must not move the position past the end.
        EXPECT_LE(stream->ReadPosition(), c.bytes.size()) << c.name;
    }
    auto empty = std::make_shared<ostrel::ByteStream>();
    EXPECT_THROW(BoolMarshaller::Decode(empty), ostrel::StreamUnderflow);
}

}  // namespace
