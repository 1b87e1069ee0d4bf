/*
 * Turns the testkit's values into text for test messages: an object or its proxy, a snapshot of
 * the service, and the settings read from a provider. The stream operators share three small
 * helpers, so that flags read true or false, strings are quoted and cut, and lists stand in
 * brackets. Nothing here keeps state between calls.
 */
#include "fenwari/testing/Printers.h"

#include <sstream>

#include "fenwari/testing/SimulatedService.h"
#include "ostrel_standin/Socket.h"
#include "service/Text.h"

namespace quelt::iface::fenwari {

namespace testkit::detail {

// The connection is looked at when the text is made, so one proxy can read as connected in one
// message and as lost in the next. For "SnmpSettings" and a null object the result is "null
// ISnmpSettings".
std::string ObjectText(const char* interfaceName, const void* object, const quelt::proglibs::ostrel::IProxy* proxy) {
    const std::string name = std::string("I") + interfaceName;
    if (!object) return "null " + name;
    if (!proxy) return name + " object of this process";
    return name + (ostrel_standin::IsConnected(proxy->GetConnectionHandler()) ? " proxy (connected)"
                                                                              : " proxy (connection lost)");
}

}  // namespace testkit::detail

namespace testkit {

namespace {

const char* YesNo(bool value) {
    return value ? "true" : "false";
}

// The quotes go on after the cut, so a shortened value still has its closing quote.
std::string Quoted(const std::string& text) {
    return "\"" + Shortened(text, SimulatedService::kValueLimit) + "\"";
}

std::string Names(const std::vector<std::string>& names) {
    return "[" + Join(names, ", ") + "]";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ServiceSnapshot& state) {
    std::vector<std::string> lit;
    // Only lights that are on or blinking are listed; with every light off the list is empty.
    for (const auto& [light, lightState] : state.lights)
        if (lightState != LIGHTSTATE_OFF) lit.push_back(ToString(light) + "=" + ToString(lightState));
    return out << "{lights on or blinking " << Names(lit) << ", errors " << state.errors << ", clients "
               << Names(state.clients) << ", attributes " << state.attributes << ", multi-touch "
               << YesNo(state.multiTouch) << ", snmp providers " << Names(state.snmpProviders) << ", wsd providers "
               << Names(state.wsdProviders) << "}";
}

// Flags go through YesNo because a stream without boolalpha would print 1 and 0.
std::ostream& operator<<(std::ostream& out, const SnmpSettingsValues& values) {
    return out << "{enabled=" << YesNo(values.enabled) << ", jobMibEnabled=" << YesNo(values.jobMibEnabled)
               << ", v1v2cEnabled=" << YesNo(values.v1v2cEnabled)
               << ", v1v2cWriteAccessEnabled=" << YesNo(values.v1v2cWriteAccessEnabled)
               << ", communities=" << values.communities << ", authorisations=" << values.authorisations
               << ", v3EngineId=" << Quoted(values.v3EngineId) << ", queltMibEnabled=" << YesNo(values.queltMibEnabled)
               << ", mavrelMibEnabled=" << YesNo(values.mavrelMibEnabled)
               << ", ppmPpgMibEnabled=" << YesNo(values.ppmPpgMibEnabled) << "}";
}

std::ostream& operator<<(std::ostream& out, const WsdPrintSettingsValues& values) {
    return out << "{enabled=" << YesNo(values.enabled) << ", metaDataVersion=" << values.metaDataVersion
               << ", endPointReferenceAddress=" << Quoted(values.endPointReferenceAddress)
               << ", xAddress=" << Quoted(values.xAddress) << ", wsdInstanceId=" << values.wsdInstanceId << "}";
}

}  // namespace testkit

}  // namespace quelt::iface::fenwari
