/*
 * Makes fixed sample records from an index and derives from them the payload sizes of the measured
 * calls. The same index gives the same value, so separate runs and processes work on equal data.
 * The size functions measure the very lists that the calls pass or return, so changing a sample
 * changes the sizes with it.
 */
#include "Values.h"

#include "fenwari/Protocol.h"

namespace bench {

namespace {
constexpr std::size_t kHeader = quelt::iface::fenwari::protocol::kRequestHeaderSize;
}

fw::DateTime SampleDateTime() {
    fw::DateTime value;
    value.setDay(28);
    value.setMonth(2);
    value.setYear(2024);
    value.setHour(23);
    value.setMinute(59);
    value.setSecond(30);
    return value;
}

// The pair repeats every 12 indices, since 3 divides 12: index 13 gives light 1 and state 1, as
// index 1 does. A negative index would give negative enum values.
fw::LightUpdate SampleLightUpdate(int i) {
    fw::LightUpdate value;
    value.setLightName(static_cast<fw::Light>(i % 12));
    value.setState(static_cast<fw::LightState>(i % 3));
    return value;
}

fw::ConsoleAttributes SampleConsoleAttributes() {
    fw::ConsoleAttributes value;
    value.setBrightness(70);
    value.setContrast(40);
    value.setRefreshRate(60);
    value.setDebounceValue(-2);
    return value;
}

// Index 5 gives error type 0, code "E1005" and tray 2.
fw::Error SampleError(int i) {
    fw::Error value;
    value.setErrorType(static_cast<fw::ErrorType>(i % 5));
    value.setCode("E" + std::to_string(1000 + i));
    value.setMri("mri-" + std::to_string(i));
    value.setMessage("paper jam in tray " + std::to_string(i % 4 + 1));
    return value;
}

fw::Authorisation SampleAuthorisation(int i) {
    fw::Authorisation value;
    value.setUser("operator" + std::to_string(i));
    value.setPassword("s3cret-pass-" + std::to_string(i));
    value.setReadwrite(i % 2 == 0);
    return value;
}

fw::Community SampleCommunity(int i) {
    fw::Community value;
    value.setCommunityName("public-" + std::to_string(i));
    value.setReadwrite(i % 2 == 1);
    return value;
}

std::string SampleString(int i) {
    return "/var/spool/queue-" + std::to_string(i);
}

const std::vector<fw::LightUpdate>& ThreeLightUpdates() {
    // Built on the first call, thread-safely, then shared; later calls cost no allocation.
    static const std::vector<fw::LightUpdate> updates = ListOf<fw::LightUpdate>(3, SampleLightUpdate);
    return updates;
}

const std::vector<fw::Community>& EightCommunities() {
    static const std::vector<fw::Community> communities = ListOf<fw::Community>(8, SampleCommunity);
    return communities;
}

CallSizes SignalSessionSizes() {
    // Header only: the cross-process benchmarks add their own list bytes to this request size.
    return {kHeader, 0};
}

CallSizes UpdateLightsSizes() {
    return {kHeader + static_cast<std::size_t>(fw::LightUpdatesMarshaller::SizeOf(ThreeLightUpdates())), 0};
}

CallSizes GetVersionSizes() {
    // The reply is one 32-bit integer.
    return {kHeader, 4};
}

CallSizes GetCommunitiesSizes() {
    return {kHeader, static_cast<std::size_t>(fw::CommunitiesMarshaller::SizeOf(EightCommunities()))};
}

}  // namespace bench
