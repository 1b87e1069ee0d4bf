/*
 * Answers requests made to an SNMP settings object on this side of a connection. Receive passes
 * the request, the connection and a dispatch function to core_, and the dispatch function maps the
 * method id to one getter and the marshaller for its result. The getters take no arguments, so a
 * case names nothing else.
 */
#include "fenwari/SnmpSettingsStub.h"

#include "core/StubDispatch.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::snmp_settings;
using namespace wire;

namespace {
// The macro below and Receive share this one constant, so both work with the same three values.
constexpr detail::StubLines kLines{64, 249, 267};
}

FENWARI_DEFINE_STUB_MEMBERS(SnmpSettings, kLines)

std::shared_ptr<ostrel::ByteStream> SnmpSettingsStub::Receive(std::shared_ptr<ostrel::ByteStream> request,
                                                              std::shared_ptr<ostrel::ConnectionHandler> handler) {
    using I = ISnmpSettings;
    // Both pointers are moved into core_ and are empty here afterwards. The lambda captures
    // nothing and reaches the request only through call.
    return core_.Receive(*this, std::move(request), std::move(handler), kLines, [](detail::Incoming<I>& call) {
        switch (call.Id()) {
            case ids::kGetEnabled: return call.Reply<BoolMarshaller>(&I::getEnabled);
            case ids::kGetJobMibEnabled: return call.Reply<BoolMarshaller>(&I::getJobMibEnabled);
            case ids::kGetV1V2cEnabled: return call.Reply<BoolMarshaller>(&I::getV1V2cEnabled);
            case ids::kGetV1V2cWriteAccessEnabled: return call.Reply<BoolMarshaller>(&I::getV1V2cWriteAccessEnabled);
            case ids::kGetV1V2cCommunities: return call.Reply<CommunitiesMarshaller>(&I::getV1V2cCommunities);
            case ids::kGetAuthorisations: return call.Reply<AuthorisationsMarshaller>(&I::getAuthorisations);
            case ids::kGetV3EngineId: return call.Reply<StringMarshaller>(&I::getV3EngineId);
            case ids::kGetQueltMibEnabled: return call.Reply<BoolMarshaller>(&I::getQueltMibEnabled);
            case ids::kGetMavrelMibEnabled: return call.Reply<BoolMarshaller>(&I::getMavrelMibEnabled);
            case ids::kGetPpmPpgMibEnabled: return call.Reply<BoolMarshaller>(&I::getPpmPpgMibEnabled);
            // An id with no case above reaches no getter.
            default: return call.Unsupported();
        }
    });
}

}  // namespace quelt::iface::fenwari
