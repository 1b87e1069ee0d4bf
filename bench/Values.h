#pragma once

// The values that the benchmarks send: one sample of every record, lists of them, and the
// payloads of the four measured calls.

#include <cstddef>
#include <string>
#include <vector>

#include "fenwari/ValueMarshallers.h"

namespace bench {

namespace fw = quelt::iface::fenwari;

fw::DateTime SampleDateTime();
fw::LightUpdate SampleLightUpdate(int i = 0);
fw::ConsoleAttributes SampleConsoleAttributes();
fw::Error SampleError(int i = 0);
fw::Authorisation SampleAuthorisation(int i = 0);
fw::Community SampleCommunity(int i = 0);
std::string SampleString(int i = 0);

template <class T>
std::vector<T> ListOf(std::size_t n, T (*make)(int)) {
    std::vector<T> list;
    list.reserve(n);
    for (std::size_t i = 0; i < n; ++i) list.push_back(make(static_cast<int>(i)));
    return list;
}

// The arguments and results of the measured calls.
const std::vector<fw::LightUpdate>& ThreeLightUpdates();
const std::vector<fw::Community>& EightCommunities();

// Payload bytes of each measured call's request and reply as the library encodes them (request
// header included, transport framing excluded).
struct CallSizes {
    std::size_t request;
    std::size_t reply;
};
CallSizes SignalSessionSizes();
CallSizes UpdateLightsSizes();
CallSizes GetVersionSizes();
CallSizes GetCommunitiesSizes();

}  // namespace bench
