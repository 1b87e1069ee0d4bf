// Arbitrary bytes decoded by one of the value marshallers. The first byte picks the marshaller
// (the fifteen value and list marshallers, then the string primitive, modulo sixteen); the rest is
// decoded. Whatever decodes must have taken exactly SizeOf bytes, re-encode to exactly SizeOf
// bytes, and decode from that encoding to an equal value with the same encoding again.

#include <optional>

#include "Harness.h"
#include "fenwari/ToString.h"
#include "trace_standin/Capture.h"

using namespace fuzzing;

namespace {

// Text that does not name an enumerator is reported and gives 0; text that does converts back.
template <class E>
void CheckFromString(const std::string& text) {
    trace_standin::Capture capture;
    const E value = fw::FromString<E>(text);
    if (capture.Fatals().empty()) {
        if (fw::ToString(value) != text)
            Fail("FromString accepted \"%s\" as %s", text.c_str(), fw::ToString(value).c_str());
    } else if (static_cast<int>(value) != 0) {
        Fail("FromString rejected \"%s\" but gave %d", text.c_str(), static_cast<int>(value));
    }
}

template <class Marshaller>
void RoundTrip(const std::uint8_t* data, std::size_t size) {
    using Value = decltype(Marshaller::Decode(nullptr, nullptr));
    auto input = std::make_shared<ostrel::ByteStream>(data, size);
    std::optional<Value> decoded;
    try {
        decoded = Marshaller::Decode(input, nullptr);
    } catch (const ostrel::StreamUnderflow&) {
        return;  // fewer bytes than the encoding announces: nothing decoded
    }
    const Value& value = *decoded;
    const std::string text = fw::ToString(value);
    const std::size_t consumed = input->ReadPosition();
    const int sizeOf = Marshaller::SizeOf(value);
    if (sizeOf < 0 || static_cast<std::size_t>(sizeOf) != consumed)
        Fail("%s decoded from %zu bytes but SizeOf gives %d; input %s", text.c_str(), consumed, sizeOf,
             Hex(data, consumed).c_str());

    auto encoded = std::make_shared<ostrel::ByteStream>(static_cast<std::size_t>(sizeOf));
    Marshaller::Encode(encoded, value, nullptr);
    const Bytes first = BytesOf(*encoded);
    if (first.size() != static_cast<std::size_t>(sizeOf))
        Fail("%s: SizeOf %d, Encode wrote %zu bytes (%s)", text.c_str(), sizeOf, first.size(), Hex(first).c_str());

    std::optional<Value> again;
    try {
        again = Marshaller::Decode(encoded, nullptr);
    } catch (const ostrel::StreamUnderflow&) {
        Fail("%s: its own encoding %s does not decode", text.c_str(), Hex(first).c_str());
    }
    if (!(*again == value) || *again != value)
        Fail("decoded %s from %s; its encoding %s decodes to %s", text.c_str(), Hex(data, consumed).c_str(),
             Hex(first).c_str(), fw::ToString(*again).c_str());
    if (encoded->Remaining() != 0)
        Fail("%s: decoding its encoding %s left %zu bytes", text.c_str(), Hex(first).c_str(), encoded->Remaining());

    auto reencoded = std::make_shared<ostrel::ByteStream>(first.size());
    Marshaller::Encode(reencoded, *again, nullptr);
    if (BytesOf(*reencoded) != first)
        Fail("%s encodes as %s, then as %s", text.c_str(), Hex(first).c_str(), Hex(BytesOf(*reencoded)).c_str());

    // A copy is equal and ordered consistently with its original.
    const Value copy = value;
    if (!(copy == value) || copy < value || value < copy || !(copy <= value) || copy > value)
        Fail("a copy of %s compares unequal", text.c_str());

    if constexpr (std::is_same_v<Value, std::string>) {
        CheckFromString<fw::Button>(value);
        CheckFromString<fw::Light>(value);
        CheckFromString<fw::LightState>(value);
        CheckFromString<fw::ErrorType>(value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    trace_standin::Capture silence;
    VisitValueMarshaller(data[0] % kValueMarshallerCount, [&](auto* marshaller) {
        RoundTrip<std::remove_pointer_t<decltype(marshaller)>>(data + 1, size - 1);
    });
    return 0;
}
