// Arbitrary bytes through the call decoder of the monitor. The first byte picks what follows
// (modulo three): a request; a reply to the method id that the second byte picks (-1 to 62, every
// id of the protocol and one beyond each end), then its bytes; or one value of the kind that the
// second byte picks, then its bytes.
// Nothing may escape as an exception, the one-line and JSON forms hold no control byte, and a
// message that decodes without a problem, cut short, is truncated: the least size that the decoder
// names is more than the cut and never more than the whole message, and exactly the whole message
// when the cut is its last byte.

#include <cstdlib>
#include <string>

#include "Decoder.h"
#include "Harness.h"

using namespace fuzzing;
namespace calls = fenwari_tools::calls;

namespace {

// The number of value kinds: None to the last reference kind.
constexpr int kKindCount = static_cast<int>(protocol::ValueKind::WsdPrintSettingsRef) + 1;

void OneLine(const std::string& text, const char* what) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) Fail("%s holds the control byte %02x: %s", what, byte, text.c_str());
    }
}

// A decodable message of `size` bytes, decoded from its first `cut` bytes by `decode`, is truncated
// and needs at least more than `cut` bytes but no more than `size`; one byte short, exactly `size`.
template <class Decode>
void CutShort(std::size_t size, std::size_t cut, const std::uint8_t* data, Decode decode) {
    const std::string problem = decode(cut);
    const std::string head = "truncated: " + std::to_string(cut) + " of at least ";
    unsigned long long needed = 0;
    if (problem.compare(0, head.size(), head) == 0) needed = std::strtoull(problem.c_str() + head.size(), nullptr, 10);
    if (needed <= cut || needed > size || (cut + 1 == size && needed != size))
        Fail("%zu bytes decode, the first %zu give \"%s\"; input %s", size, cut, problem.c_str(),
             Hex(data, size).c_str());
}

// CutShort at the last byte, half way and at a place that the input picks.
template <class Decode>
void CutsShort(std::size_t size, std::uint8_t pick, const std::uint8_t* data, Decode decode) {
    if (size == 0) return;
    for (std::size_t cut : {size - 1, size / 2, pick * 31u % size}) CutShort(size, cut, data, decode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t mode = data[0] % 3;
    const std::uint8_t pick = data[1];
    const std::uint8_t* bytes = data + 2;
    const std::size_t length = size - 2;
    try {
        if (mode == 0) {
            const calls::Request request = calls::DecodeRequest(data + 1, size - 1);
            OneLine(calls::DescribeRequest(request), "the request's line");
            OneLine(calls::ToJson(request), "the request's JSON");
            if (request.problem.empty())
                CutsShort(size - 1, pick, data + 1,
                          [&](std::size_t cut) { return calls::DecodeRequest(data + 1, cut).problem; });
        } else if (mode == 1) {
            const std::int32_t methodId = pick % 64 - 1;
            const calls::Reply reply = calls::DecodeReply(methodId, bytes, length);
            OneLine(calls::DescribeReply(reply), "the reply's line");
            OneLine(calls::ToJson(reply), "the reply's JSON");
            if (reply.problem.empty())
                CutsShort(length, pick, bytes,
                          [&](std::size_t cut) { return calls::DecodeReply(methodId, bytes, cut).problem; });
        } else {
            const auto kind = static_cast<protocol::ValueKind>(pick % kKindCount);
            std::string problem;
            calls::DecodeValue(kind, bytes, length, problem);
            if (problem.empty())
                CutsShort(length, pick, bytes, [&](std::size_t cut) {
                    calls::DecodeValue(kind, bytes, cut, problem);
                    return problem;
                });
        }
    } catch (...) {
        Fail("the decoder threw on %s", Hex(data, size).c_str());
    }
    return 0;
}
