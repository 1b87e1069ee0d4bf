/*
 * Answers WSD print settings requests by calling the local implementation. Receive gives core_ a
 * dispatch function that selects a getter and its result marshaller by method id. Each marshaller
 * must be the one WsdPrintSettingsProxy decodes with, or the proxy misreads the reply.
 */
#include "fenwari/WsdPrintSettingsStub.h"

#include "core/StubDispatch.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::wsd_print_settings;
using namespace wire;

namespace {
constexpr detail::StubLines kLines{64, 164, 182};
}

FENWARI_DEFINE_STUB_MEMBERS(WsdPrintSettings, kLines)

std::shared_ptr<ostrel::ByteStream> WsdPrintSettingsStub::Receive(std::shared_ptr<ostrel::ByteStream> request,
                                                                  std::shared_ptr<ostrel::ConnectionHandler> handler) {
    using I = IWsdPrintSettings;
    return core_.Receive(*this, std::move(request), std::move(handler), kLines, [](detail::Incoming<I>& call) {
        switch (call.Id()) {
            case ids::kGetEnabled: return call.Reply<BoolMarshaller>(&I::getEnabled);
            case ids::kGetMetaDataVersion: return call.Reply<Int32Marshaller>(&I::getMetaDataVersion);
            case ids::kGetEndPointReferenceAddress:
                return call.Reply<StringMarshaller>(&I::getEndPointReferenceAddress);
            case ids::kGetXAddress: return call.Reply<StringMarshaller>(&I::getXAddress);
            case ids::kGetWsdInstanceId: return call.Reply<Int32Marshaller>(&I::getWsdInstanceId);
            // Ids without a case end here, so a new getter needs a case as well as a proxy method.
            default: return call.Unsupported();
        }
    });
}

}  // namespace quelt::iface::fenwari
