/*
 * Turns each WSD print settings getter into a request to the remote object and returns the value
 * decoded from the reply.
 */
#include "fenwari/WsdPrintSettingsProxy.h"

#include "core/ProxyCall.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::wsd_print_settings;
using namespace wire;

// The destructor defined here releases the remote references and swallows any exception from that,
// since a destructor must not throw.
FENWARI_DEFINE_PROXY_MEMBERS(WsdPrintSettings)

bool WsdPrintSettingsProxy::getEnabled() {
    // The line and name in braces serve only the report of a lost or truncated reply.
    return core_.Call<BoolMarshaller>(ids::kGetEnabled, {88, "getEnabled"});
}

std::int32_t WsdPrintSettingsProxy::getMetaDataVersion() {
    return core_.Call<Int32Marshaller>(ids::kGetMetaDataVersion, {104, "getMetaDataVersion"});
}

std::string WsdPrintSettingsProxy::getEndPointReferenceAddress() {
    return core_.Call<StringMarshaller>(ids::kGetEndPointReferenceAddress, {120, "getEndPointReferenceAddress"});
}

std::string WsdPrintSettingsProxy::getXAddress() {
    return core_.Call<StringMarshaller>(ids::kGetXAddress, {136, "getXAddress"});
}

std::int32_t WsdPrintSettingsProxy::getWsdInstanceId() {
    return core_.Call<Int32Marshaller>(ids::kGetWsdInstanceId, {152, "getWsdInstanceId"});
}

}  // namespace quelt::iface::fenwari
