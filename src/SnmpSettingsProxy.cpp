/*
 * Calling side of ISnmpSettings, which only reads settings: every method sends an id without
 * arguments and decodes one reply. Each getter is a call of its own, so values fetched one after
 * another are not a single snapshot and may change in between.
 */
#include "fenwari/SnmpSettingsProxy.h"

#include "core/ProxyCall.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::snmp_settings;
using detail::arg;
using namespace wire;

FENWARI_DEFINE_PROXY_MEMBERS(SnmpSettings)

bool SnmpSettingsProxy::getEnabled() {
    // Seven of the getters decode a bool in this same way, so a wrong id would still compile and
    // return another setting's value.
    return core_.Call<BoolMarshaller>(ids::kGetEnabled, {88, "getEnabled"});
}

bool SnmpSettingsProxy::getJobMibEnabled() {
    return core_.Call<BoolMarshaller>(ids::kGetJobMibEnabled, {104, "getJobMibEnabled"});
}

bool SnmpSettingsProxy::getV1V2cEnabled() {
    return core_.Call<BoolMarshaller>(ids::kGetV1V2cEnabled, {120, "getV1V2cEnabled"});
}

bool SnmpSettingsProxy::getV1V2cWriteAccessEnabled() {
    return core_.Call<BoolMarshaller>(ids::kGetV1V2cWriteAccessEnabled, {136, "getV1V2cWriteAccessEnabled"});
}

std::vector<Community> SnmpSettingsProxy::getV1V2cCommunities() {
    // The reply is decoded as a whole list of Community records and returned by value, so the
    // caller owns its vector.
    return core_.Call<CommunitiesMarshaller>(ids::kGetV1V2cCommunities, {152, "getV1V2cCommunities"});
}

std::vector<Authorisation> SnmpSettingsProxy::getAuthorisations() {
    return core_.Call<AuthorisationsMarshaller>(ids::kGetAuthorisations, {168, "getAuthorisations"});
}

std::string SnmpSettingsProxy::getV3EngineId() {
    return core_.Call<StringMarshaller>(ids::kGetV3EngineId, {184, "getV3EngineId"});
}

bool SnmpSettingsProxy::getQueltMibEnabled() {
    return core_.Call<BoolMarshaller>(ids::kGetQueltMibEnabled, {200, "getQueltMibEnabled"});
}

bool SnmpSettingsProxy::getMavrelMibEnabled() {
    return core_.Call<BoolMarshaller>(ids::kGetMavrelMibEnabled, {216, "getMavrelMibEnabled"});
}

bool SnmpSettingsProxy::getPpmPpgMibEnabled() {
    return core_.Call<BoolMarshaller>(ids::kGetPpmPpgMibEnabled, {232, "getPpmPpgMibEnabled"});
}

}  // namespace quelt::iface::fenwari
