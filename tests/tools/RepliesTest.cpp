// What the simulated service renders of a remote provider's reply straight from its bytes: the
// same text as of the values the library decodes from them, and a problem wherever the library
// would find the reply truncated.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fenwari/ValueMarshallers.h"
#include "fenwari/testing/SimulatedService.h"
#include "ostrel/ostrel.h"
#include "service/Replies.h"

namespace {

using namespace quelt::iface::fenwari;
using quelt::iface::fenwari::testkit::SimulatedService;
namespace testkit = quelt::iface::fenwari::testkit;
using Bytes = std::vector<std::uint8_t>;
using Stream = std::shared_ptr<quelt::proglibs::ostrel::ByteStream>;

template <class Marshaller, class Value>
Bytes Encoded(const Value& value) {
    auto stream = std::make_shared<quelt::proglibs::ostrel::ByteStream>();
    Marshaller::Encode(stream, value, nullptr);
    return Bytes(stream->Data(), stream->Data() + stream->Size());
}

template <class Marshaller>
bool LibraryFindsItTruncated(const Bytes& bytes) {
    auto stream = std::make_shared<quelt::proglibs::ostrel::ByteStream>(bytes.data(), bytes.size());
    try {
        Marshaller::Decode(stream, nullptr);
    } catch (const quelt::proglibs::ostrel::StreamUnderflow&) {
        return true;
    }
    return false;
}

void Put32(Bytes& out, std::int32_t value) {
    const std::size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &value, 4);
}
Bytes StringBytes(const std::string& value) {
    Bytes out;
    Put32(out, static_cast<std::int32_t>(value.size()));
    out.resize(4 + value.size());
    if (!value.empty()) std::memcpy(out.data() + 4, value.data(), value.size());
    return out;
}

std::string Repeat(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

Community MakeCommunity(const std::string& name, bool readwrite) {
    Community community;
    community.setCommunityName(name);
    community.setReadwrite(readwrite);
    return community;
}

Authorisation MakeAuthorisation(const std::string& user, const std::string& password) {
    Authorisation authorisation;
    authorisation.setUser(user);
    authorisation.setPassword(password);
    authorisation.setReadwrite(true);
    return authorisation;
}

// Strings about the limit and well beyond the bytes kept: ASCII, characters of two, three and four
// bytes, bytes of no character, and one cut inside a character at the end of what is kept.
const std::vector<std::string> kStrings = {
    "",
    "public",
    std::string(SimulatedService::kValueLimit, 'a'),
    std::string(SimulatedService::kValueLimit + 1, 'a'),
    std::string(100000, 'c'),
    Repeat("\xc3\xa9", 300),
    Repeat("\xe2\x82\xac", 300),
    Repeat("\xf0\x9f\x98\x80", 100),
    std::string(1000, '\xff'),
    std::string(SimulatedService::kValueBytesKept - 1, 'x') + Repeat("\xf0\x9f\x98\x80", 10),
    Repeat("\x1b[2J", 100),
};

TEST(ReplyBytes, RenderAsTheDecodedValuesDo) {
    for (const auto& text : kStrings) {
        SCOPED_TRACE(testing::PrintToString(text.substr(0, 40)) + " of " + std::to_string(text.size()) + " bytes");
        const Bytes string = StringBytes(text);
        const auto fromString = testkit::StringText(string.data(), string.size());
        EXPECT_EQ(fromString.problem, nullptr);
        EXPECT_EQ(fromString.text, testkit::ValueText(text));

        // The string as the name of the first element and of every element of lists of a few
        // sizes about kListLimit.
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, SimulatedService::kListLimit,
                                 SimulatedService::kListLimit + 1, std::size_t{50}}) {
            std::vector<Community> communities;
            std::vector<Authorisation> authorisations;
            for (std::size_t i = 0; i < size; ++i) {
                communities.push_back(MakeCommunity(i % 2 ? text : "c" + std::to_string(i), i % 3 == 0));
                authorisations.push_back(MakeAuthorisation(i % 2 ? "u" : text, text));
            }
            const Bytes c = Encoded<CommunitiesMarshaller>(communities);
            const auto fromCommunities = testkit::CommunitiesText(c.data(), c.size());
            EXPECT_EQ(fromCommunities.problem, nullptr);
            EXPECT_EQ(fromCommunities.text, testkit::ListText(communities)) << size << " communities";
            const Bytes a = Encoded<AuthorisationsMarshaller>(authorisations);
            const auto fromAuthorisations = testkit::AuthorisationsText(a.data(), a.size());
            EXPECT_EQ(fromAuthorisations.problem, nullptr);
            EXPECT_EQ(fromAuthorisations.text, testkit::ListText(authorisations)) << size << " authorisations";
        }
    }
}

// A frame of millions of empty records renders as a few of them and the count.
TEST(ReplyBytes, AListThatFillsAFrameCostsOnlyItsText) {
    constexpr std::int32_t kCount = (16 << 20) / 5;
    Bytes bytes;
    bytes.reserve(4 + 5u * kCount);
    Put32(bytes, kCount);
    for (std::int32_t i = 0; i < kCount; ++i) {
        Put32(bytes, 0);
        bytes.push_back(static_cast<std::uint8_t>(i & 1));
    }
    const auto got = testkit::CommunitiesText(bytes.data(), bytes.size());
    ASSERT_EQ(got.problem, nullptr);
    std::vector<Community> first;
    for (std::size_t i = 0; i < SimulatedService::kListLimit; ++i) first.push_back(MakeCommunity("", i & 1));
    std::string expected = testkit::ListText(first);
    expected.insert(
        expected.size() - 1,
        ", ... " + std::to_string(kCount - static_cast<std::int32_t>(SimulatedService::kListLimit)) + " more");
    EXPECT_EQ(got.text, expected);
}

// Bytes that the library finds truncated are a problem, never read beyond; a count of 0 or less
// is the empty list for both; bytes after the value are ignored by both.
TEST(ReplyBytes, MalformedRepliesAreProblemsWhereTheLibraryFindsThemTruncated) {
    auto community = [](std::int32_t nameLength, const std::string& name, bool withFlag) {
        Bytes out;
        Put32(out, nameLength);
        out.insert(out.end(), name.begin(), name.end());
        if (withFlag) out.push_back(1);
        return out;
    };
    auto list = [](std::int32_t count, const std::vector<Bytes>& elements) {
        Bytes out;
        Put32(out, count);
        for (const auto& element : elements) out.insert(out.end(), element.begin(), element.end());
        return out;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        bool problem;
        const char* text;  // when there is none
    };
    const Case cases[] = {
        {"no bytes", {}, true, ""},
        {"a count cut short", {1, 0}, true, ""},
        {"fewer elements than counted", list(2, {community(1, "a", true)}), true, ""},
        {"far more counted than there are", list(0x7fffffff, {community(1, "a", true)}), true, ""},
        {"a name longer than the bytes", list(1, {community(100, "abc", true)}), true, ""},
        {"a name of negative length", list(1, {community(-1, "", true)}), true, ""},
        {"an element without its flag", list(1, {community(1, "a", false)}), true, ""},
        {"a negative count", list(-3, {}), false, "[]"},
        {"bytes after the list", list(1, {community(1, "a", true), {9, 9, 9}}), false,
         "[Community; community_name=a; readwrite=1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(LibraryFindsItTruncated<CommunitiesMarshaller>(c.bytes), c.problem) << "the case itself";
        const auto got = testkit::CommunitiesText(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(got.problem != nullptr, c.problem);
        EXPECT_EQ(got.text, c.text);
    }

    Bytes string = StringBytes("abcdef");
    string.pop_back();
    EXPECT_NE(testkit::StringText(string.data(), string.size()).problem, nullptr) << "a string beyond the bytes";
    Bytes negative;
    Put32(negative, -2);
    EXPECT_NE(testkit::StringText(negative.data(), negative.size()).problem, nullptr) << "a negative length";
    Bytes authorisation;
    Put32(authorisation, 1);
    const Bytes user = StringBytes("u");
    authorisation.insert(authorisation.end(), user.begin(), user.end());
    Put32(authorisation, 5);  // a password beyond the bytes: skipped, but still checked
    authorisation.insert(authorisation.end(), {'p', 'w', 1});
    ASSERT_TRUE(LibraryFindsItTruncated<AuthorisationsMarshaller>(authorisation));
    EXPECT_NE(testkit::AuthorisationsText(authorisation.data(), authorisation.size()).problem, nullptr);
}

}  // namespace
