/*
 * Calling side of IServerSession, the session that registerClient returns. Buttons, lights and
 * flags are sent as plain values, while observers are sent as interface pointers through their own
 * marshallers. Apart from registerConsoleObserver, the methods give the caller no result.
 */
#include "fenwari/ServerSessionProxy.h"

#include "core/ProxyCall.h"
#include "fenwari/ButtonNotificationsMarshaller.h"
#include "fenwari/ConsoleMarshaller.h"
#include "fenwari/PeripheralsLightNotificationsMarshaller.h"
#include "fenwari/PeripheralsStateNotificationsMarshaller.h"
#include "fenwari/PrimarySleepButtonNotificationsMarshaller.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

namespace ids = protocol::server_session;
using detail::arg;
using namespace wire;

FENWARI_DEFINE_PROXY_MEMBERS(ServerSession)

void ServerSessionProxy::registerButtonObserver(std::shared_ptr<IButtonNotifications> observer) {
    // Each observer type has its own marshaller, and ServerSessionStub has to name the same one
    // for this id.
    core_.CallVoid(ids::kRegisterButtonObserver, arg<ButtonNotificationsMarshaller>(observer));
}

void ServerSessionProxy::sendButton(Button button) {
    core_.CallVoid(ids::kSendButton, arg<ButtonMarshaller>(button));
}

void ServerSessionProxy::updateLights(const std::vector<LightUpdate>& lightUpdates) {
    core_.CallVoid(ids::kUpdateLights, arg<LightUpdatesMarshaller>(lightUpdates));
}

void ServerSessionProxy::setFirstFlag(bool flag) {
    // The three flag methods send the same payload, one bool, so only the id tells them apart. A
    // swapped id would still compile and decode, but would set another flag.
    core_.CallVoid(ids::kSetFirstFlag, arg<BoolMarshaller>(flag));
}

void ServerSessionProxy::setSecondFlag(bool flag) {
    core_.CallVoid(ids::kSetSecondFlag, arg<BoolMarshaller>(flag));
}

void ServerSessionProxy::setThirdFlag(bool flag) {
    core_.CallVoid(ids::kSetThirdFlag, arg<BoolMarshaller>(flag));
}

std::shared_ptr<IConsole> ServerSessionProxy::registerConsoleObserver() {
    // Unlike the other register methods, this one takes no observer: it sends no arguments and
    // returns the IConsole decoded from the reply.
    return core_.Call<ConsoleMarshaller>(ids::kRegisterConsoleObserver, {185, "registerConsoleObserver"});
}

void ServerSessionProxy::registerPeripheralsStateObserver(std::shared_ptr<IPeripheralsStateNotifications> observer) {
    core_.CallVoid(ids::kRegisterPeripheralsStateObserver, arg<PeripheralsStateNotificationsMarshaller>(observer));
}

void ServerSessionProxy::registerPrimarySleepButtonObserver(
    std::shared_ptr<IPrimarySleepButtonNotifications> observer) {
    core_.CallVoid(ids::kRegisterPrimarySleepButtonObserver, arg<PrimarySleepButtonNotificationsMarshaller>(observer));
}

void ServerSessionProxy::registerPeripheralsLightObserver(std::shared_ptr<IPeripheralsLightNotifications> observer) {
    core_.CallVoid(ids::kRegisterPeripheralsLightObserver, arg<PeripheralsLightNotificationsMarshaller>(observer));
}

void ServerSessionProxy::signalSession() {
    // Carries no arguments, so the id is the whole message.
    core_.CallVoid(ids::kSignalSession);
}

}  // namespace quelt::iface::fenwari
