/*
 * Checks the byte layout of the value marshallers and how they behave on damaged or oversized
 * input. Fixed and generated long cases pair a value with bytes assembled by hand, and one
 * type-erased record lets the same loops encode, measure, decode and truncate values of different
 * types. Typed tests then overwrite the count in front of a list, and a counting allocator shows
 * how much memory the decoder asks for. Seeded random values finish with round trips in which a
 * marker after the encoding reveals a decoder that stops early or reads too far.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/Primitives.h"
#include "core/ValueWire.h"
#include "fenwari/ToString.h"
#include "fenwari/ValueMarshallers.h"
#include "support/RecordingHandler.h"
#include "support/ValueBuilders.h"

namespace {

using namespace quelt::iface::fenwari;
using namespace testing_support;
namespace ostrel = quelt::proglibs::ostrel;

// Shifting the unsigned copy keeps negative values well defined: -2 becomes 0xFFFFFFFE and is laid
// out as FE FF FF FF. Expected bytes are built here rather than by the marshaller under test, so
// the two can disagree.
Bytes Le32(std::int32_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
            static_cast<std::uint8_t>(u >> 24)};
}

// The prefix counts bytes and no terminator follows, so embedded zeros survive: a zero byte
// followed by 'x' gives 02 00 00 00 00 78. The empty string is just four zero bytes.
Bytes Str(const std::string& text) {
    Bytes bytes = Le32(static_cast<std::int32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// Parts are joined in the order given, with nothing between them. Callers that accumulate pass
// their own buffer as the first part and assign the result back, which is fine because the result
// is a separate buffer.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One value with its exact encoding, checked in both directions.
struct WireCase {
    std::string name;
    Bytes expected;
    // The marshaller and value types are hidden behind these callables, which is what lets cases
    // for different types share one vector.
    std::function<Bytes()> encode;
    std::function<int()> sizeOf;
    // Returns whether the decoded value equals the original. It reads from the caller's stream, so
    // the caller can check afterwards where decoding stopped.
    std::function<bool(std::shared_ptr<ostrel::ByteStream>)> decodesBack;
};

// M has to be named by the caller because it appears in no parameter, while T is deduced from the
// value.
template <class M, class T>
WireCase Case(std::string name, T value, Bytes expected) {
    // Each closure captures its own copy of the value, so a case stays usable after the locals it
    // was built from are gone. A null handler is passed in both directions, so these cases also
    // need the marshallers to work without one.
    return WireCase{
        std::move(name), std::move(expected),
        [value] {
            auto stream = std::make_shared<ostrel::ByteStream>();
            M::Encode(stream, value, nullptr);
            return BytesOf(*stream);
        },
        [value] { return M::SizeOf(value); },
        [value](std::shared_ptr<ostrel::ByteStream> stream) { return M::Decode(stream, nullptr) == value; }};
}

// With one attribute set, the encoding is seven zero presence bytes, 01, the value 3C 00 00 00 and
// a last zero: 13 bytes. An absent attribute costs one byte and carries no value.
ConsoleAttributes RefreshRate60() {
    ConsoleAttributes value;
    value.setRefreshRate(60);
    return value;
}

// Setting only the two outer attributes gives 1 + 4 + 7 + 1 + 4 = 17 bytes. The four different
// bytes in 0x01020304 expose a wrong byte order, which a value such as -1 cannot.
ConsoleAttributes FirstAndLast() {
    ConsoleAttributes value;
    value.setBrightness(-1);
    value.setDebounceValue(0x01020304);
    return value;
}

// Enum cases include numbers such as -1 and 0x12345678 to pin down that the raw 32-bit value
// travels unchanged instead of being mapped to a known enumerator. List cases cover empty lists as
// well as filled ones, since an empty list still writes its four-byte count.
std::vector<WireCase> Cases() {
    // The parentheses matter: they make one byte with value 0, whereas braces would make the two
    // bytes 1 and 0. It stands for a false flag in the encodings below.
    const Bytes zero(1, 0);
    return {
        Case<ButtonMarshaller>("button 9", static_cast<Button>(9), {0x09, 0, 0, 0}),
        Case<ButtonMarshaller>("button -1", static_cast<Button>(-1), {0xFF, 0xFF, 0xFF, 0xFF}),
        Case<LightMarshaller>("light", LIGHT_LIGHT_GUIDE_GREEN, {0x0B, 0, 0, 0}),
        Case<LightStateMarshaller>("light state", LIGHTSTATE_BLINK, {0x02, 0, 0, 0}),
        Case<ErrorTypeMarshaller>("error type", static_cast<ErrorType>(0x12345678), {0x78, 0x56, 0x34, 0x12}),
        Case<DateTimeMarshaller>("date", MakeDateTime(1, 2, 2024, -2, 5, 6),
                                 Cat({Le32(1), Le32(2), Le32(2024), Le32(-2), Le32(5), Le32(6)})),
        Case<LightUpdateMarshaller>("light update", MakeLightUpdate(LIGHT_USB, LIGHTSTATE_BLINK),
                                    {0x05, 0, 0, 0, 0x02, 0, 0, 0}),
        Case<ConsoleAttributesMarshaller>("new attributes", ConsoleAttributes(), Bytes(9, 0)),
        Case<ConsoleAttributesMarshaller>("refresh rate 60", RefreshRate60(),
                                          {0, 0, 0, 0, 0, 0, 0, 0x01, 0x3C, 0, 0, 0, 0}),
        Case<ConsoleAttributesMarshaller>("first and last", FirstAndLast(),
                                          Cat({{0x01}, Le32(-1), Bytes(7, 0), {0x01}, Le32(0x01020304)})),
        Case<ErrorMarshaller>("empty warning", MakeError(ERRORTYPE_WARNING, "", "", ""),
                              Cat({{0x04, 0, 0, 0}, Bytes(12, 0)})),
        Case<ErrorMarshaller>("error", MakeError(ERRORTYPE_MRE, "c", "mr", std::string("\0x", 2)),
                              Cat({Le32(2), Str("c"), Str("mr"), Str(std::string("\0x", 2))})),
        Case<AuthorisationMarshaller>("authorisation", MakeAuthorisation("u", "pw", true),
                                      {1, 0, 0, 0, 'u', 2, 0, 0, 0, 'p', 'w', 0x01}),
        Case<AuthorisationMarshaller>("authorisation empty", Authorisation(), Cat({Le32(0), Le32(0), zero})),
        Case<CommunityMarshaller>("community", MakeCommunity("ab", true), {0x02, 0, 0, 0, 0x61, 0x62, 0x01}),
        Case<LightUpdatesMarshaller>("no light updates", std::vector<LightUpdate>(), Le32(0)),
        Case<LightUpdatesMarshaller>("two light updates",
                                     std::vector<LightUpdate>{MakeLightUpdate(LIGHT_GO_BUTTON, LIGHTSTATE_ON),
                                                              MakeLightUpdate(LIGHT_USB, LIGHTSTATE_OFF)},
                                     Cat({Le32(2), Le32(2), Le32(1), Le32(5), Le32(0)})),
        Case<ErrorListMarshaller>("one error", std::vector<Error>{MakeError(ERRORTYPE_ORE, "x", "", "m")},
                                  Cat({Le32(1), Le32(3), Str("x"), Str(""), Str("m")})),
        Case<AuthorisationsMarshaller>("no authorisations", std::vector<Authorisation>(), {0, 0, 0, 0}),
        Case<AuthorisationsMarshaller>(
            "authorisations",
            std::vector<Authorisation>{MakeAuthorisation("a", "b", false), MakeAuthorisation("", "c", true)},
            Cat({Le32(2), Str("a"), Str("b"), zero, Str(""), Str("c"), {0x01}})),
        Case<CommunitiesMarshaller>("communities",
                                    std::vector<Community>{MakeCommunity("public", false), MakeCommunity("", true)},
                                    Cat({Le32(2), Str("public"), zero, Str(""), {0x01}})),
        Case<StringListMarshaller>("no strings", StringList(), Le32(0)),
        Case<StringListMarshaller>("strings", StringList{"a", "", "bc"}, Cat({Le32(3), Str("a"), Str(""), Str("bc")})),
    };
}

// Encoding and decoding are each compared with the handwritten bytes, so a mistake made the same
// way in both directions still shows up.
TEST(ValueMarshallers, EncodeToTheDocumentedBytesAndBack) {
    for (const auto& c : Cases()) {
        EXPECT_EQ(c.encode(), c.expected) << c.name;
        EXPECT_EQ(c.sizeOf(), static_cast<int>(c.expected.size())) << c.name;
        // Decoding starts from the expected bytes and not from the encoder's output, which keeps
        // the two checks independent.
        auto stream = StreamOf(c.expected);
        EXPECT_TRUE(c.decodesBack(stream)) << c.name;
        // Equality alone would not notice unread trailing bytes, so the stream must also be used
        // up.
        EXPECT_EQ(stream->Remaining(), 0u) << c.name;
    }
}

// A decoder reads exactly one encoding, so every shorter prefix of one runs out of bytes.
TEST(ValueMarshallers, EveryTruncatedEncodingUnderflows) {
    for (const auto& c : Cases()) {
        // The full length is left out because it decodes successfully. For a four-byte enum the
        // cuts are 0, 1, 2 and 3 bytes, the first being an empty stream.
        for (std::size_t length = 0; length < c.expected.size(); ++length) {
            // A failed decode may already have moved the read position, so each cut gets a fresh
            // stream.
            auto stream = StreamOf(Bytes(c.expected.begin(), c.expected.begin() + length));
            EXPECT_THROW(c.decodesBack(stream), ostrel::StreamUnderflow) << c.name << " cut to " << length;
        }
    }
}

// The encoder writes 01 for a present attribute, but the decoder has to accept other non-zero
// bytes too. Here 02 introduces the value 5 and FF introduces -9, with seven absent attributes
// between them.
TEST(ValueMarshallers, AnyNonZeroPresenceByteCountsAsSet) {
    auto stream = StreamOf(Cat({{0x02}, Le32(5), Bytes(7, 0), {0xFF}, Le32(-9)}));
    const ConsoleAttributes value = ConsoleAttributesMarshaller::Decode(stream, nullptr);
    EXPECT_EQ(stream->Remaining(), 0u);
    // ASSERT ends the test here if the attribute is missing, so the getter below is not called on
    // an unset attribute.
    ASSERT_TRUE(value.hasBrightness());
    EXPECT_EQ(value.getBrightness(), 5);
    ASSERT_TRUE(value.hasDebounceValue());
    EXPECT_EQ(value.getDebounceValue(), -9);
    EXPECT_FALSE(value.hasContrast());
    EXPECT_FALSE(value.hasRefreshRate());
}

// Placed directly after an encoding and read back as an integer. If the decoder stops early or
// runs over, this read starts at the wrong offset and yields another number or underflows.
constexpr std::int32_t kMarker = 0x5A5A5A5A;

// Long lists and long strings, built so that the encodings run across many writer buffers and
// the decoders' read-ahead windows end inside counts, inside string bytes and between elements.
// Each expected encoding is put together field by field, independently of the marshallers.
std::string Text(std::size_t length, char seed) {
    std::string text(length, '\0');
    // The sum wraps when narrowed to a byte. Because 13 is odd, the pattern takes 256 different
    // values before repeating, zero included, so shifted or dropped bytes change the text. Text(3,
    // 'a') gives 97, 110, 123.
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(seed + i * 13);
    return text;
}

std::vector<WireCase> LongCases() {
    std::vector<WireCase> cases;
    {
        StringList strings;
        Bytes bytes;
        // 511, 512 and 513 put string ends just before, on and just after a 512-byte boundary,
        // while 1024 and 5000 span several. The ten strings hold 7566 bytes, so with ten prefixes
        // and the count the encoding is 7610 bytes.
        for (std::size_t length : {0, 1, 511, 512, 513, 3, 1024, 5000, 0, 2}) {
            strings.push_back(Text(length, 'a'));
            bytes = Cat({bytes, Str(strings.back())});
        }
        cases.push_back(Case<StringListMarshaller>("strings around the buffer size", strings,
                                                   Cat({Le32(static_cast<std::int32_t>(strings.size())), bytes})));
    }
    // Nothing but length prefixes: 4 + 1000 * 4 = 4004 bytes, so the decoder meets a long run of
    // elements at their smallest size.
    cases.push_back(
        Case<StringListMarshaller>("1000 empty strings", StringList(1000), Cat({Le32(1000), Bytes(4000, 0)})));
    {
        std::vector<LightUpdate> updates;
        Bytes bytes = Le32(1000);
        for (int i = 0; i < 1000; ++i) {
            // The light cycles through 0 to 11, while the state climbs to 6993, far past the named
            // values, so neighbouring elements differ. For i = 13 the element is 1 followed by 91.
            updates.push_back(MakeLightUpdate(static_cast<Light>(i % 12), static_cast<LightState>(i * 7)));
            bytes = Cat({bytes, Le32(i % 12), Le32(i * 7)});
        }
        cases.push_back(Case<LightUpdatesMarshaller>("1000 light updates", updates, bytes));
    }
    {
        std::vector<Error> errors;
        Bytes bytes = Le32(300);
        for (int i = 0; i < 300; ++i) {
            // The three lengths vary at different rates, so field boundaries keep landing at new
            // offsets. For i = 4 the lengths are 4, 28 and 4, making 4 + 8 + 32 + 8 = 52 bytes.
            // Each third message is empty, starting with the first.
            errors.push_back(MakeError(static_cast<ErrorType>(i), Text(i % 40, 'c'), Text((i * 7) % 600, 'm'),
                                       i % 3 == 0 ? "" : Text(i, 't')));
            bytes = Cat({bytes, Le32(i), Str(errors.back().getCode()), Str(errors.back().getMri()),
                         Str(errors.back().getMessage())});
        }
        cases.push_back(Case<ErrorListMarshaller>("300 errors", errors, bytes));
    }
    {
        std::vector<Authorisation> users;
        std::vector<Community> communities;
        Bytes userBytes = Le32(200);
        Bytes communityBytes = Le32(200);
        for (int i = 0; i < 200; ++i) {
            // The single flag byte shifts later fields off four-byte alignment, so length prefixes
            // can start at any offset within a word.
            users.push_back(MakeAuthorisation(Text(i % 9, 'u'), Text((i * 11) % 530, 'p'), i % 2 == 0));
            userBytes = Cat({userBytes,
                             Str(users.back().getUser()),
                             Str(users.back().getPassword()),
                             {static_cast<std::uint8_t>(i % 2 == 0)}});
            // Name lengths repeat every 17 elements and flags every 3, so a given pairing of the
            // two returns only after 51 elements.
            communities.push_back(MakeCommunity(Text(i % 17, 'n'), i % 3 == 0));
            communityBytes = Cat(
                {communityBytes, Str(communities.back().getCommunityName()), {static_cast<std::uint8_t>(i % 3 == 0)}});
        }
        cases.push_back(Case<AuthorisationsMarshaller>("200 authorisations", users, userBytes));
        cases.push_back(Case<CommunitiesMarshaller>("200 communities", communities, communityBytes));
    }
    return cases;
}

TEST(ValueMarshallers, LongListsKeepEveryByte) {
    for (const auto& c : LongCases()) {
        EXPECT_EQ(c.encode(), c.expected) << c.name;
        EXPECT_EQ(c.sizeOf(), static_cast<int>(c.expected.size())) << c.name;
        // More data follows the list here, as it would inside a larger message. A decoder that
        // reads ahead must still leave the stream position right after its own last byte.
        Bytes followed = Cat({c.expected, Le32(kMarker)});
        auto stream = StreamOf(followed);
        EXPECT_TRUE(c.decodesBack(stream)) << c.name;
        EXPECT_EQ(wire::Int32Marshaller::Decode(stream), kMarker) << c.name;
        // Cut anywhere, the list runs out of bytes; a few hundred cuts per list, the ends included.
        const std::size_t step = c.expected.size() / 300 + 1;
        // The step is at least 1, so the loop also advances on short encodings. For the 7610-byte
        // string list it is 7610 / 300 + 1 = 26, which keeps the number of decodes near 300
        // instead of thousands.
        for (std::size_t length = 0; length < c.expected.size();
             length += (length + 3 >= c.expected.size() ? 1 : step)) {
            auto cut = StreamOf(Bytes(c.expected.begin(), c.expected.begin() + static_cast<std::ptrdiff_t>(length)));
            EXPECT_THROW(c.decodesBack(cut), ostrel::StreamUnderflow) << c.name << " cut to " << length;
        }
    }
}

// Lists of every kind, with one valid element of each.
template <class M>
struct ListKind;
// The primary template is declared without a body, so a marshaller added to ListMarshallerTypes
// without its own specialisation fails to compile.
template <>
struct ListKind<LightUpdatesMarshaller> {
    static LightUpdate Element() { return MakeLightUpdate(LIGHT_USB, LIGHTSTATE_ON); }
};
template <>
struct ListKind<ErrorListMarshaller> {
    static Error Element() { return MakeError(ERRORTYPE_MRE, "c", "m", "t"); }
};
template <>
struct ListKind<AuthorisationsMarshaller> {
    static Authorisation Element() { return MakeAuthorisation("u", "p", true); }
};
template <>
struct ListKind<CommunitiesMarshaller> {
    static Community Element() { return MakeCommunity("public", true); }
};
template <>
struct ListKind<StringListMarshaller> {
    // The empty string is the smallest element, four zero bytes, which is the hardest case for a
    // decoder that estimates how many elements can still follow.
    static std::string Element() { return ""; }
};

// The fixture holds no state; it exists so that the typed tests below run once for each marshaller
// in the type list.
template <class M>
class ListMarshallers : public ::testing::Test {};
using ListMarshallerTypes = ::testing::Types<LightUpdatesMarshaller, ErrorListMarshaller, AuthorisationsMarshaller,
                                             CommunitiesMarshaller, StringListMarshaller>;
TYPED_TEST_SUITE(ListMarshallers, ListMarshallerTypes);

// The bytes of `count` followed by `present` encoded elements.
template <class M>
Bytes CountThenElements(std::int32_t count, int present) {
    using List = decltype(M::Decode(nullptr, nullptr));
    // The list type comes from the return type of Decode inside decltype, which is never
    // evaluated, so the null arguments there are never used.
    List elements;
    for (int i = 0; i < present; ++i) elements.push_back(ListKind<M>::Element());
    auto stream = std::make_shared<ostrel::ByteStream>();
    // Encoding the real elements first guarantees at least the four count bytes that are
    // overwritten below, even when present is 0.
    M::Encode(stream, elements, nullptr);
    Bytes bytes = BytesOf(*stream);
    const Bytes head = Le32(count);
    // Only the count is replaced and the length stays the same. For strings with count -1 and two
    // elements the result is FF FF FF FF followed by eight zero bytes.
    std::copy(head.begin(), head.end(), bytes.begin());
    return bytes;
}

TYPED_TEST(ListMarshallers, CountOfZeroOrLessReadsNothingMore) {
    // The smallest int is included because negating it overflows, and converting it to an unsigned
    // size gives a huge number.
    for (std::int32_t count : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
        Bytes bytes = CountThenElements<TypeParam>(count, 2);
        auto stream = StreamOf(bytes);
        EXPECT_TRUE(TypeParam::Decode(stream, nullptr).empty()) << count;
        // Two encoded elements follow the count, so stopping at 4 shows that they were left
        // untouched for whatever reads next.
        EXPECT_EQ(stream->ReadPosition(), 4u) << count;
    }
}

// A count far beyond the bytes received reads the elements that are there and then ends in the
// stream's underflow, without allocating for the claimed count first.
TYPED_TEST(ListMarshallers, CountBeyondTheBytesEndsInUnderflow) {
    // 3 is just one more than the two elements present. The largest int would overflow 32-bit
    // arithmetic if it were multiplied by an element size.
    for (std::int32_t count : {3, 5'000'000, std::numeric_limits<std::int32_t>::max()}) {
        const Bytes bytes = CountThenElements<TypeParam>(count, 2);
        auto stream = StreamOf(bytes);
        EXPECT_THROW(TypeParam::Decode(stream, nullptr), ostrel::StreamUnderflow) << count;
        // The exception comes only after the two real elements have been consumed, so the position
        // is at the very end and not back at the count.
        EXPECT_EQ(stream->ReadPosition(), bytes.size()) << count;
    }
}

// Records the largest single allocation a list makes.
template <class T>
struct CountingAllocator {
    using value_type = T;
    // Counted in elements, not bytes, and shared by all containers using this allocator with the
    // same T. A test has to reset it before the decode it wants to measure.
    static inline std::size_t largest = 0;
    // Declaring the converting constructor below suppresses the implicit default one, which a
    // default-constructed vector needs.
    CountingAllocator() = default;
    // Containers may rebind the allocator to an internal type and convert between the two. The
    // counter is not carried over, since each T has its own.
    template <class U>
    CountingAllocator(const CountingAllocator<U>&) {}
    T* allocate(std::size_t n) {
        largest = std::max(largest, n);
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
    // Instances hold no state, so memory obtained through one can be released through another, and
    // containers may hand over buffers when moved.
    friend bool operator==(const CountingAllocator&, const CountingAllocator&) { return true; }
    friend bool operator!=(const CountingAllocator&, const CountingAllocator&) { return false; }
};

TEST(ListWire, GrowsWithTheElementsNotWithTheCount) {
    using Counted = std::vector<LightUpdate, CountingAllocator<LightUpdate>>;
    using Wire = detail::ListWire<Counted, LightUpdateMarshaller>;
    // Claims five million elements but carries three, 4 + 3 * 8 = 28 bytes in total.
    auto stream = StreamOf(Cat({Le32(5'000'000), Le32(1), Le32(1), Le32(2), Le32(2), Le32(3), Le32(0)}));
    CountingAllocator<LightUpdate>::largest = 0;
    EXPECT_THROW(Wire::Decode(stream), ostrel::StreamUnderflow);
    EXPECT_GE(CountingAllocator<LightUpdate>::largest, 1u);  // the three elements went into the list
    // Growing to hold three elements one at a time typically asks for 1, 2 and then 4 (or 3), so 8
    // leaves room for different growth policies.
    EXPECT_LE(CountingAllocator<LightUpdate>::largest, 8u);  // a list reserved from the count asks for millions

    // The same decoder with a truthful count, to show that cautious growth still produces the
    // complete list.
    stream = StreamOf(Cat({Le32(2), Le32(1), Le32(1), Le32(2), Le32(2)}));
    const Counted decoded = Wire::Decode(stream);
    // ASSERT is needed because the next line indexes the second element.
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[1], MakeLightUpdate(LIGHT_GO_BUTTON, LIGHTSTATE_BLINK));
}

// The in-place list decoder may reserve ahead, but never for more elements than the bytes that
// arrived can hold at the smallest element size (4 bytes for a string); short of that, the list
// grows as the elements arrive (doubling, so to at most twice the elements decoded).
TEST(ListWire, GrowsOnlyWithTheElementsReceived) {
    using Counted = std::vector<std::string, CountingAllocator<std::string>>;
    using Wire = detail::ListWire<Counted, detail::StringElement>;
    // 11 is one more than the ten strings present, so even a plausible count has to end in
    // underflow.
    for (std::int32_t count : {11, 5'000'000, std::numeric_limits<std::int32_t>::max()}) {
        auto stream = StreamOf(Cat({Le32(count), Bytes(40, 0)}));  // ten empty strings
        CountingAllocator<std::string>::largest = 0;
        EXPECT_THROW(Wire::Decode(stream), ostrel::StreamUnderflow) << count;
        // Doubling from 1 to hold ten strings reaches 16, which is within the limit of 22, while a
        // reservation from either of the large counts is not.
        EXPECT_LE(CountingAllocator<std::string>::largest, 2u * 11) << count;
    }
    // A short, an empty and a 600-byte string follow each other, so the decoder has to find its
    // place again after a long one.
    auto stream = StreamOf(Cat({Le32(3), Str("ab"), Str(""), Str(std::string(600, 'x'))}));
    const Counted decoded = Wire::Decode(stream);
    EXPECT_EQ(decoded, Counted({"ab", "", std::string(600, 'x')}));
    EXPECT_EQ(stream->Remaining(), 0u);
}

// Round trips over generated values -----------------------------------------------------------

class Generator {
public:
    // One draw in four picks an edge value, giving each of the five a chance of about 1 in 20.
    // Uniform draws over the whole range would almost never hit them.
    int Int() {
        static constexpr int kEdges[] = {0, 1, -1, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
        if (Below(4) == 0) return kEdges[Below(std::size(kEdges))];
        return std::uniform_int_distribution<int>(std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max())(random_);
    }
    bool Bool() { return Below(2) == 1; }
    // Any bytes, zero and 0xFF more often than the rest.
    std::string String() {
        // Lengths run from 0 to 23, so empty strings occur as well.
        std::string text(Below(24), '\0');
        for (char& c : text) {
            const auto pick = Below(8);
            c = pick == 0 ? '\0' : pick == 1 ? '\xff' : static_cast<char>(Below(256));
        }
        return text;
    }
    // Mostly named values, sometimes any int.
    template <class E>
    E Enum(int named) {
        // One draw in five may be any int; the others fall in 0 to named - 1, so Enum<Light>(12)
        // mostly gives 0 to 11.
        return static_cast<E>(Below(5) == 0 ? Int() : static_cast<int>(Below(static_cast<std::size_t>(named))));
    }
    // n must be at least 1. With 0, n - 1 wraps round and the result could be any size_t, which
    // callers would then use as an index or a length.
    std::size_t Below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    // The order in which function arguments are evaluated is unspecified, so which draw lands in
    // which field can differ between compilers even with the fixed seed.
    DateTime MakeDate() { return MakeDateTime(Int(), Int(), Int(), Int(), Int(), Int()); }
    LightUpdate MakeUpdate() { return MakeLightUpdate(Enum<Light>(12), Enum<LightState>(3)); }
    Error MakeErr() { return MakeError(Enum<ErrorType>(5), String(), String(), String()); }
    Authorisation MakeUser() { return MakeAuthorisation(String(), String(), Bool()); }
    Community MakeComm() { return MakeCommunity(String(), Bool()); }

    template <class T, class F>
    std::vector<T> List(F make) {
        // Zero to five default-constructed elements are made first and then overwritten, so T must
        // be default constructible.
        std::vector<T> list(Below(6));
        for (auto& element : list) element = (this->*make)();
        return list;
    }
    StringList Strings() {
        StringList list;
        // The length is drawn once, in the loop initialiser; drawing it in the condition would
        // change the target on each pass.
        for (std::size_t n = Below(6); n > 0; --n) list.push_back(String());
        return list;
    }

private:
    // A fixed seed makes a failing run repeatable with the same build.
    std::mt19937 random_{0x5EED};
};

// Decode(Encode(v)) == v, exactly SizeOf(v) bytes written, the decoder stops where the encoding
// ends, and the handler is passed along but never used.
template <class M, class T>
void ExpectRoundTrip(const T& value) {
    // Adds the value's text to any failure below, since generated values have no case name.
    SCOPED_TRACE(ToString(value));
    auto handler = std::make_shared<RecordingHandler>();
    auto stream = std::make_shared<ostrel::ByteStream>();
    M::Encode(stream, value, handler);
    // Has to come before the marker is written, because the stream then holds only the value. On
    // failure ASSERT leaves just this helper, and the caller goes on with its next value.
    ASSERT_EQ(static_cast<int>(stream->Size()), M::SizeOf(value));
    wire::Int32Marshaller::Encode(stream, kMarker);
    const T decoded = M::Decode(stream, handler);
    EXPECT_TRUE(decoded == value);
    EXPECT_EQ(wire::Int32Marshaller::Decode(stream), kMarker);
    EXPECT_EQ(stream->Remaining(), 0u);
    // Checked after both directions, so a callback made while encoding or decoding would be
    // caught.
    EXPECT_TRUE(handler->events.empty());
}

TEST(ValueMarshallers, RoundTripGeneratedValues) {
    Generator g;
    // One generator runs through the whole loop, so adding, removing or reordering a line below
    // changes the values drawn by the later ones.
    for (int i = 0; i < 300; ++i) {
        ExpectRoundTrip<ButtonMarshaller>(g.Enum<Button>(6));
        ExpectRoundTrip<LightMarshaller>(g.Enum<Light>(12));
        ExpectRoundTrip<LightStateMarshaller>(g.Enum<LightState>(3));
        ExpectRoundTrip<ErrorTypeMarshaller>(g.Enum<ErrorType>(5));
        ExpectRoundTrip<DateTimeMarshaller>(g.MakeDate());
        ExpectRoundTrip<LightUpdateMarshaller>(g.MakeUpdate());
        ExpectRoundTrip<ErrorMarshaller>(g.MakeErr());
        ExpectRoundTrip<AuthorisationMarshaller>(g.MakeUser());
        ExpectRoundTrip<CommunityMarshaller>(g.MakeComm());
        ExpectRoundTrip<LightUpdatesMarshaller>(g.List<LightUpdate>(&Generator::MakeUpdate));
        ExpectRoundTrip<ErrorListMarshaller>(g.List<Error>(&Generator::MakeErr));
        ExpectRoundTrip<AuthorisationsMarshaller>(g.List<Authorisation>(&Generator::MakeUser));
        ExpectRoundTrip<CommunitiesMarshaller>(g.List<Community>(&Generator::MakeComm));
        ExpectRoundTrip<StringListMarshaller>(g.Strings());
    }
}

TEST(ValueMarshallers, RoundTripEveryPresencePattern) {
    using Setter = void (ConsoleAttributes::*)(int);
    // A setter's position here is its bit number in the pattern below.
    const Setter setters[] = {&ConsoleAttributes::setBrightness,       &ConsoleAttributes::setContrast,
                              &ConsoleAttributes::setSharpness,        &ConsoleAttributes::setHorizontalPosition,
                              &ConsoleAttributes::setVerticalPosition, &ConsoleAttributes::setHorizontalSize,
                              &ConsoleAttributes::setVerticalSize,     &ConsoleAttributes::setRefreshRate,
                              &ConsoleAttributes::setDebounceValue};
    Generator g;
    // Nine attributes, each present or absent, give 2^9 = 512 combinations, few enough to try them
    // all.
    for (unsigned pattern = 0; pattern < 512; ++pattern) {
        ConsoleAttributes value;
        for (unsigned bit = 0; bit < 9; ++bit)
            if (pattern & (1u << bit)) (value.*setters[bit])(g.Int());
        // One presence byte per attribute plus four bytes for each one set. Pattern 257 sets the
        // first and last: 9 + 4 * 2 = 17. The size depends on the pattern alone, so an attribute
        // set to 0 still takes its four bytes.
        EXPECT_EQ(ConsoleAttributesMarshaller::SizeOf(value),
                  9 + 4 * static_cast<int>(std::bitset<9>(pattern).count()));
        ExpectRoundTrip<ConsoleAttributesMarshaller>(value);
    }
}

}  // namespace
