#pragma once

/// @file
/// The proxy of IServerSession, ServerSessionProxy: the session as the client reaches it in the
/// server.

#include "fenwari/IServerSession.h"

namespace quelt::iface::fenwari {

/// Stands in the client for its session in the server.
class FENWARI_API ServerSessionProxy final : public IServerSession,
                                             public ::quelt::proglibs::ostrel::IProxy,
                                             public ::quelt::proglibs::ostrel::NonCopyable {
public:
    void registerButtonObserver(std::shared_ptr<IButtonNotifications> observer) override;
    void sendButton(Button button) override;
    void updateLights(const std::vector<LightUpdate>& lightUpdates) override;
    void setFirstFlag(bool flag) override;
    void setSecondFlag(bool flag) override;
    void setThirdFlag(bool flag) override;
    std::shared_ptr<IConsole> registerConsoleObserver() override;
    void registerPeripheralsStateObserver(std::shared_ptr<IPeripheralsStateNotifications> observer) override;
    void registerPrimarySleepButtonObserver(std::shared_ptr<IPrimarySleepButtonNotifications> observer) override;
    void registerPeripheralsLightObserver(std::shared_ptr<IPeripheralsLightNotifications> observer) override;
    void signalSession() override;

    FENWARI_PROXY_MEMBERS(ServerSession)
};

}  // namespace quelt::iface::fenwari
