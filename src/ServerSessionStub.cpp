/*
 * Receiving side of IServerSession: core_.Receive takes over the request and the handler, and the
 * callback turns the call id into one interface method. Void serves the methods without a result
 * and Reply the one that returns a console. A new session method needs an id, a proxy method and a
 * case here that agree on the marshallers.
 */
#include "fenwari/ServerSessionStub.h"

#include "core/StubDispatch.h"
#include "fenwari/ButtonNotificationsMarshaller.h"
#include "fenwari/ConsoleMarshaller.h"
#include "fenwari/PeripheralsLightNotificationsMarshaller.h"
#include "fenwari/PeripheralsStateNotificationsMarshaller.h"
#include "fenwari/PrimarySleepButtonNotificationsMarshaller.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::server_session;
using namespace wire;

namespace {
constexpr detail::StubLines kLines{65, 254, 272};
}

FENWARI_DEFINE_STUB_MEMBERS(ServerSession, kLines)

std::shared_ptr<ostrel::ByteStream> ServerSessionStub::Receive(std::shared_ptr<ostrel::ByteStream> request,
                                                               std::shared_ptr<ostrel::ConnectionHandler> handler) {
    using I = IServerSession;
    // The callback captures nothing, so the id, the arguments and the target object are all
    // reached through the call parameter.
    return core_.Receive(*this, std::move(request), std::move(handler), kLines, [](detail::Incoming<I>& call) {
        switch (call.Id()) {
            case ids::kRegisterButtonObserver:
                // The argument arrives as an interface pointer, so the implementation receives an
                // IButtonNotifications it can call like a local object.
                return call.Void<ButtonNotificationsMarshaller>(&I::registerButtonObserver);
            case ids::kSendButton: return call.Void<ButtonMarshaller>(&I::sendButton);
            case ids::kUpdateLights: return call.Void<LightUpdatesMarshaller>(&I::updateLights);
            case ids::kSetFirstFlag: return call.Void<BoolMarshaller>(&I::setFirstFlag);
            case ids::kSetSecondFlag: return call.Void<BoolMarshaller>(&I::setSecondFlag);
            case ids::kSetThirdFlag: return call.Void<BoolMarshaller>(&I::setThirdFlag);
            // The single marshaller encodes the result, since the method takes no arguments; in
            // the Void cases around it the marshaller decodes an argument instead.
            case ids::kRegisterConsoleObserver: return call.Reply<ConsoleMarshaller>(&I::registerConsoleObserver);
            case ids::kRegisterPeripheralsStateObserver:
                return call.Void<PeripheralsStateNotificationsMarshaller>(&I::registerPeripheralsStateObserver);
            case ids::kRegisterPrimarySleepButtonObserver:
                return call.Void<PrimarySleepButtonNotificationsMarshaller>(&I::registerPrimarySleepButtonObserver);
            case ids::kRegisterPeripheralsLightObserver:
                return call.Void<PeripheralsLightNotificationsMarshaller>(&I::registerPeripheralsLightObserver);
            case ids::kSignalSession: return call.Void(&I::signalSession);
            default: return call.Unsupported();
        }
    });
}

}  // namespace quelt::iface::fenwari
