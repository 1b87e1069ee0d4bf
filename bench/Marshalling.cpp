// Encode followed by Decode of every record and of lists of them, against copying the same bytes
// into and out of a preallocated buffer with memcpy.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Calls.h"
#include "Report.h"
#include "Values.h"

namespace bench {

namespace {

namespace ostrel = quelt::proglibs::ostrel;

// Gives the encoded bytes as a vector of their own, independent of the stream. The null argument
// stands where Export in Service.cpp passes a connection end; these values are encoded without
// one.
template <class Marshaller, class Value>
std::vector<std::uint8_t> Encoded(const Value& value) {
    auto stream = std::make_shared<ostrel::ByteStream>(static_cast<std::size_t>(Marshaller::SizeOf(value)));
    Marshaller::Encode(stream, value, nullptr);
    return std::vector<std::uint8_t>(stream->Data(), stream->Data() + stream->Size());
}

// One stream, reused: cleared before each Encode (its capacity stays), read from the start by Decode.
template <class Marshaller, class Value>
void EncodeDecode(benchmark::State& state, const Value& value) {
    const auto size = static_cast<std::size_t>(Marshaller::SizeOf(value));
    auto stream = std::make_shared<ostrel::ByteStream>(size);
    // Checks one round trip before timing. The temporary vector lives until the end of the whole
    // condition, so its data stays valid throughout Decode. The length comes from SizeOf, which
    // therefore has to agree with what Encode writes.
    if (Marshaller::Decode(std::make_shared<ostrel::ByteStream>(Encoded<Marshaller>(value).data(), size), nullptr) !=
        value) {
        state.SkipWithError("the value does not survive Encode and Decode");
        return;
    }
    alloc::ScopedRole caller(alloc::Role::Caller);
    // Taken after the stream and the check above, whose allocations would otherwise be spread over
    // the iterations.
    const std::uint64_t before = alloc::ThisThread();
    for (auto _ : state) {
        stream->Bytes().clear();
        stream->Rewind(0);
        Marshaller::Encode(stream, value, nullptr);
        auto decoded = Marshaller::Decode(stream, nullptr);
        // Keeps the compiler from dropping the unused result. The decoded value is destroyed at
        // the end of each iteration, so its release is timed too.
        benchmark::DoNotOptimize(decoded);
    }
    state.counters["allocs_op"] = PerCall(alloc::ThisThread() - before, state.iterations());
    // The size counts once per iteration although the bytes are written and read: 1000 iterations
    // of 20 bytes report 20000. Copy counts the same way, which keeps the two rates comparable.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetLabel(std::to_string(size) + " B");
}

// The same bytes copied into a preallocated buffer and out of it again.
void Copy(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
    const std::size_t size = bytes.size();
    std::vector<std::uint8_t> buffer(size);
    std::vector<std::uint8_t> out(size);
    for (auto _ : state) {
        std::memcpy(buffer.data(), bytes.data(), size);
        benchmark::ClobberMemory();
        std::memcpy(out.data(), buffer.data(), size);
        benchmark::DoNotOptimize(out.data());
        // With the pointer handed to DoNotOptimize, this makes the contents of out observable, so
        // the second copy cannot be removed.
        benchmark::ClobberMemory();
    }
    // A constant, as the loop body allocates nothing; both vectors are made before it.
    state.counters["allocs_op"] = 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.SetLabel(std::to_string(size) + " B");
}

template <class Marshaller, class Value>
void RegisterPair(const std::string& name, const Value& value) {
    // The library keeps its own copy of the extra arguments, so the caller's temporaries may be
    // gone when the benchmark runs.
    benchmark::RegisterBenchmark(("marshal/" + name).c_str(), EncodeDecode<Marshaller, Value>, value);
    benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), Copy, Encoded<Marshaller>(value));
}

// T is deduced from the return type of make, so passing the sample function alone selects the
// element type.
template <class Marshaller, class T>
void RegisterLists(const std::string& name, T (*make)(int)) {
    // The length becomes part of the name, as in marshal/ErrorList/16.
    for (std::size_t n : {1, 16, 256}) {
        const std::vector<T> list = ListOf<T>(n, make);
        // Strings are copied into fw::StringList first, while other element types are passed as
        // the vector itself.
        if constexpr (std::is_same_v<T, std::string>) {
            RegisterPair<Marshaller>(name + "/" + std::to_string(n), fw::StringList(list.begin(), list.end()));
        } else {
            RegisterPair<Marshaller>(name + "/" + std::to_string(n), list);
        }
    }
}

}  // namespace

// Has to run before RunSpecifiedBenchmarks in main. The samples are built and encoded here, at
// registration, outside any timing.
void RegisterMarshalling() {
    RegisterPair<fw::DateTimeMarshaller>("DateTime", SampleDateTime());
    RegisterPair<fw::LightUpdateMarshaller>("LightUpdate", SampleLightUpdate(5));
    RegisterPair<fw::ConsoleAttributesMarshaller>("ConsoleAttributes", SampleConsoleAttributes());
    RegisterPair<fw::ErrorMarshaller>("Error", SampleError(3));
    RegisterPair<fw::AuthorisationMarshaller>("Authorisation", SampleAuthorisation(1));
    RegisterPair<fw::CommunityMarshaller>("Community", SampleCommunity(2));
    RegisterLists<fw::LightUpdatesMarshaller>("LightUpdates", SampleLightUpdate);
    RegisterLists<fw::ErrorListMarshaller>("ErrorList", SampleError);
    RegisterLists<fw::AuthorisationsMarshaller>("Authorisations", SampleAuthorisation);
    RegisterLists<fw::CommunitiesMarshaller>("Communities", SampleCommunity);
    RegisterLists<fw::StringListMarshaller>("StringList", SampleString);
}

}  // namespace bench
