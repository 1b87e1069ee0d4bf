// The call decoder on what a monitor's copy holds: the first bytes of a message whose length is
// known, out-of-range enumerations inside records, and the JSON escapes that keep a line one line.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder/Decoder.h"
#include "fenwari/LightUpdate.h"
#include "fenwari/ToString.h"
#include "support/ServiceRig.h"
#include "support/WireBytes.h"

namespace {

using namespace testing_support;
using wire_bytes::Header;
using wire_bytes::Int32;
using wire_bytes::Text;
using wire_bytes::operator+;
namespace calls = fenwari_tools::calls;
namespace protocol = quelt::iface::fenwari::protocol;
namespace fw = quelt::iface::fenwari;

Bytes Light(std::int32_t light, std::int32_t state) {
    return Int32(light) + Int32(state);
}

// The first `captured` bytes, in a buffer of exactly that size so that a read past them is one
// that a sanitizer sees.
struct Copy {
    Copy(const Bytes& whole, std::size_t captured) : size(captured), bytes(std::make_unique<std::uint8_t[]>(captured)) {
        std::memcpy(bytes.get(), whole.data(), captured);
    }
    std::size_t size;
    std::unique_ptr<std::uint8_t[]> bytes;
};

TEST(CallDecoderCopy, DecodesWhatACutCopyHoldsAndSaysWhatIsMissing) {
    namespace ids = protocol::server_session;
    const Bytes lights = Header(ids::kUpdateLights) + Int32(3) + Light(fw::LIGHT_USB, fw::LIGHTSTATE_ON) +
                         Light(fw::LIGHT_GO_BUTTON, fw::LIGHTSTATE_OFF) + Light(fw::LIGHT_USB, fw::LIGHTSTATE_BLINK);
    // "ü" is two bytes: a copy that ends between them keeps neither.
    const Bytes name = Header(protocol::peripherals::kRegisterClient) + Text("ab\xC3\xBC" + std::string(20, 'x'));
    const Bytes provider = Header(protocol::peripherals::kRegisterSnmpSettings) + Text("snmp") + Int32(100);
    const struct {
        const char* name;
        const Bytes& whole;
        std::size_t captured;
        std::string line;
    } cases[] = {
        {"a list cut after its first element", lights, 9 + 4 + 8 + 3,
         "updateLights [LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_ON, \xE2\x80\xA6"
         "and 2 more not captured] (captured 24 of 37 bytes)"},
        {"a list cut before its first element", lights, 9 + 4,
         "updateLights [\xE2\x80\xA6"
         "and 3 more not captured] (captured 13 of 37 bytes)"},
        {"a list cut inside its count", lights, 11, "updateLights \xE2\x80\xA6not captured (captured 11 of 37 bytes)"},
        {"a string cut inside a character", name, 9 + 4 + 3,
         "registerClient \"ab\"\xE2\x80\xA6"
         "and 22 more bytes not captured (captured 16 of 37 bytes)"},
        {"the arguments after a cut one", provider, 9 + 4 + 2,
         "registerSnmpSettings \"sn\"\xE2\x80\xA6"
         "and 2 more bytes not captured, \xE2\x80\xA6not captured (captured 15 "
         "of 21 bytes)"},
        {"a copy that ends where an argument begins", provider, 9 + 8,
         "registerSnmpSettings \"snmp\", \xE2\x80\xA6not captured (captured 17 of 21 bytes)"},
        {"a header cut short", provider, 7, "request (captured 7 of 21 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Copy copy(c.whole, c.captured);
        const calls::Request request = calls::DecodeRequest(copy.bytes.get(), copy.size, c.whole.size());
        EXPECT_EQ(request.problem, "") << "a cut copy is not malformed";
        EXPECT_TRUE(request.cut);
        EXPECT_EQ(request.captured, c.captured);
        EXPECT_EQ(request.length, c.whole.size());
        EXPECT_EQ(calls::DescribeRequest(request), c.line);
        const std::string json = calls::ToJson(request);
        EXPECT_NE(json.find(",\"captured\":" + std::to_string(c.captured) +
                            ",\"length\":" + std::to_string(c.whole.size()) + "}"),
                  std::string::npos)
            << json;
        if (!request.arguments.empty()) {
            EXPECT_TRUE(request.arguments.back().value.cut);
        }
        EXPECT_EQ(json.find("\"problem\""), std::string::npos) << json;
    }
}

// Whatever the place of the cut, the copy of a well-formed message is never malformed.
TEST(CallDecoderCopy, EveryCutOfAWellFormedMessageIsACopyNotAProblem) {
    namespace ids = protocol::server_session;
    const Bytes requests[] = {
        Header(ids::kUpdateLights) + Int32(2) + Light(fw::LIGHT_USB, fw::LIGHTSTATE_ON) + Light(40, 2),
        Header(protocol::peripherals::kRegisterSnmpSettings) + Text("n\xC3\xBC") + Int32(100),
        Header(protocol::peripherals_state_notifications::kNotifyPeripheralsState) + Int32(2) +
            Int32(fw::ERRORTYPE_PE) + Text("E1") + Text("") + Text("jam") + Int32(77) + Text("") + Text("m") + Text(""),
        Header(protocol::console::kSetAttributes) + Bytes{1, 60, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0},
        Header(protocol::kServerSession.releaseId) + Int32(2),
    };
    for (const Bytes& whole : requests) {
        ASSERT_EQ(calls::DecodeRequest(whole.data(), whole.size()).problem, "") << "the whole message";
        for (std::size_t captured = 0; captured < whole.size(); ++captured) {
            SCOPED_TRACE(testing::Message() << "method " << calls::DecodeRequest(whole.data(), whole.size()).method
                                            << ", " << captured << " of " << whole.size() << " bytes");
            const Copy copy(whole, captured);
            const calls::Request request = calls::DecodeRequest(copy.bytes.get(), copy.size, whole.size());
            EXPECT_EQ(request.problem, "");
            EXPECT_TRUE(request.cut);
        }
    }
    const Bytes reply = Int32(2) + Text("u") + Text("secret") + Bytes{1} + Text("v\xE2\x82\xAC") + Text("") + Bytes{0};
    for (std::size_t captured = 0; captured < reply.size(); ++captured) {
        const Copy copy(reply, captured);
        const calls::Reply cut =
            calls::DecodeReply(protocol::snmp_settings::kGetAuthorisations, copy.bytes.get(), copy.size, reply.size());
        EXPECT_EQ(cut.problem, "") << captured;
        EXPECT_TRUE(cut.result.cut) << captured;
    }
}

TEST(CallDecoderCopy, ACutCopyOfBytesThatAreWrongIsStillMalformed) {
    const struct {
        const char* name;
        Bytes captured;
        std::uint64_t length;
        std::string problem;
    } cases[] = {
        {"a negative string length in the copy", Header(protocol::peripherals::kRegisterClient) + Int32(-1) + Bytes{1},
         100, "negative string length -1"},
        // The list's count needs more bytes than the whole message has: no copy could hold it.
        {"a list claiming more than the whole message",
         Header(protocol::server_session::kUpdateLights) + Int32(1000) + Bytes(8, 0), 100,
         "truncated: 100 of at least 8013 bytes"},
        {"an unknown method id", Header(99), 100, "unknown method id 99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const calls::Request request = calls::DecodeRequest(c.captured.data(), c.captured.size(), c.length);
        EXPECT_EQ(request.problem, c.problem);
        EXPECT_TRUE(request.cut);
    }
}

TEST(CallDecoderCopy, DecodesACutReplyAndAWholeOneAsBefore) {
    const Bytes reply = Int32(2) + Text("u") + Text("secret") + Bytes{1} + Text("v") + Text("x") + Bytes{0};
    const Copy copy(reply, 20);
    const calls::Reply cut =
        calls::DecodeReply(protocol::snmp_settings::kGetAuthorisations, copy.bytes.get(), copy.size, reply.size());
    EXPECT_EQ(cut.problem, "");
    EXPECT_TRUE(cut.result.cut);
    EXPECT_EQ(calls::DescribeReply(cut),
              "-> [Authorisation; user=u; password=***; readwrite=1, \xE2\x80\xA6"
              "and 1 more not captured] (captured 20 of 31 bytes)");
    // Given its whole length, the whole reply is no copy.
    const calls::Reply whole =
        calls::DecodeReply(protocol::snmp_settings::kGetAuthorisations, reply.data(), reply.size(), reply.size());
    EXPECT_FALSE(whole.cut);
    EXPECT_EQ(whole.problem, "");
    EXPECT_EQ(calls::ToJson(whole).find("captured"), std::string::npos);
}

TEST(CallDecoderText, AnEnumerationOutsideItsRangeKeepsItsNumberInsideRecordsToo) {
    namespace ids = protocol::server_session;
    const struct {
        Bytes bytes;
        std::string line;
    } cases[] = {
        {Header(ids::kUpdateLights) + Int32(1) + Light(42, -1),
         "updateLights [LightUpdate; light_name=unknown Light (42); state=unknown LightState (-1)]"},
        {Header(protocol::peripherals_state_notifications::kNotifyPeripheralsState) + Int32(1) + Int32(77) + Text("E") +
             Text("") + Text("m"),
         "notifyPeripheralsState [Error; error_type=unknown ErrorType (77); code=E; mri=; message=m]"},
        {Header(ids::kSendButton) + Int32(99), "sendButton unknown Button (99)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(calls::DescribeRequest(calls::DecodeRequest(c.bytes.data(), c.bytes.size())), c.line);
}

// The records with enumerations are written by the decoder: in range, exactly as the library does.
TEST(CallDecoderText, RecordsInRangeReadAsTheLibraryWritesThem) {
    const std::vector<fw::LightUpdate> lights = {MakeLightUpdate(fw::LIGHT_USB, fw::LIGHTSTATE_BLINK),
                                                 MakeLightUpdate(fw::LIGHT_GO_BUTTON, fw::LIGHTSTATE_OFF)};
    const std::vector<fw::Error> errors = {MakeError(fw::ERRORTYPE_PE, "E1", "m", "paper jam")};
    const Bytes lightBytes =
        Int32(2) + Light(fw::LIGHT_USB, fw::LIGHTSTATE_BLINK) + Light(fw::LIGHT_GO_BUTTON, fw::LIGHTSTATE_OFF);
    const Bytes errorBytes = Int32(1) + Int32(fw::ERRORTYPE_PE) + Text("E1") + Text("m") + Text("paper jam");
    std::string problem;
    EXPECT_EQ(calls::DecodeValue(protocol::ValueKind::LightUpdates, lightBytes.data(), lightBytes.size(), problem).text,
              fw::ToString(lights));
    EXPECT_EQ(calls::DecodeValue(protocol::ValueKind::Errors, errorBytes.data(), errorBytes.size(), problem).text,
              fw::ToString(errors));
    EXPECT_EQ(problem, "");
}

}  // namespace
