#pragma once

/// @file
/// GoogleMock classes of the nine interfaces, and GoogleTest printers of the lists that cross them.
/// A failed expectation then shows a list in the library's text form,
/// `[LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK]`, in place of GoogleTest's
/// element-by-element form:
///
///     auto session = std::make_shared<testkit::MockServerSession>();
///     EXPECT_CALL(*session, updateLights(ElementsAre(MakeLightUpdate(LIGHT_USB, LIGHTSTATE_BLINK))));
///     session->updateLights({MakeLightUpdate(LIGHT_USB, LIGHTSTATE_BLINK)});
///
/// A mock may stand behind the library's real stubs: publish a MockPeripherals (see Loopback.h), and
/// the sessions, consoles and providers it returns answer the client's calls. GoogleMock checks a
/// mock's expectations when the mock is destroyed, so a test lets go of every reference to it (the
/// library keeps a published root until ReleaseServer) or checks them earlier with
/// `testing::Mock::VerifyAndClearExpectations`. The lists' printers are in Printers.h, which every
/// header of the kit includes.

#include <gmock/gmock.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fenwari/Authorisation.h"
#include "fenwari/Community.h"
#include "fenwari/ConsoleAttributes.h"
#include "fenwari/Enums.h"
#include "fenwari/Error.h"
#include "fenwari/IButtonNotifications.h"
#include "fenwari/IConsole.h"
#include "fenwari/IPeripherals.h"
#include "fenwari/IPeripheralsLightNotifications.h"
#include "fenwari/IPeripheralsStateNotifications.h"
#include "fenwari/IPrimarySleepButtonNotifications.h"
#include "fenwari/IServerSession.h"
#include "fenwari/ISnmpSettings.h"
#include "fenwari/IWsdPrintSettings.h"
#include "fenwari/LightUpdate.h"
#include "fenwari/StringList.h"
#include "fenwari/ToString.h"
#include "fenwari/testing/Printers.h"

namespace quelt::iface::fenwari::testkit {

/// A mock of IPeripherals, the service's root. Once published, the library holds it until
/// ReleaseServer (or a loopback's end), and its expectations are checked only after that.
class MockPeripherals : public IPeripherals {
public:
    MOCK_METHOD(std::shared_ptr<IServerSession>, registerClient, (std::string clientName), (override));
    MOCK_METHOD(void, registerSnmpSettings, (std::string name, std::shared_ptr<ISnmpSettings> provider), (override));
    MOCK_METHOD(void, unregisterSnmpSettings, (std::shared_ptr<ISnmpSettings> provider), (override));
    MOCK_METHOD(void, registerWsdPrintSettings, (std::string name, std::shared_ptr<IWsdPrintSettings> provider),
                (override));
    MOCK_METHOD(void, unregisterWsdPrintSettings, (std::shared_ptr<IWsdPrintSettings> provider), (override));
};

/// A mock of IServerSession, a client's session.
class MockServerSession : public IServerSession {
public:
    MOCK_METHOD(void, registerButtonObserver, (std::shared_ptr<IButtonNotifications> observer), (override));
    MOCK_METHOD(void, sendButton, (Button button), (override));
    MOCK_METHOD(void, updateLights, (const std::vector<LightUpdate>& lightUpdates), (override));
    MOCK_METHOD(void, setFirstFlag, (bool flag), (override));
    MOCK_METHOD(void, setSecondFlag, (bool flag), (override));
    MOCK_METHOD(void, setThirdFlag, (bool flag), (override));
    MOCK_METHOD(std::shared_ptr<IConsole>, registerConsoleObserver, (), (override));
    MOCK_METHOD(void, registerPeripheralsStateObserver, (std::shared_ptr<IPeripheralsStateNotifications> observer),
                (override));
    MOCK_METHOD(void, registerPrimarySleepButtonObserver, (std::shared_ptr<IPrimarySleepButtonNotifications> observer),
                (override));
    MOCK_METHOD(void, registerPeripheralsLightObserver, (std::shared_ptr<IPeripheralsLightNotifications> observer),
                (override));
    MOCK_METHOD(void, signalSession, (), (override));
};

/// A mock of IConsole, the operator console.
class MockConsole : public IConsole {
public:
    MOCK_METHOD(ConsoleAttributes, getAttributes, (), (override));
    MOCK_METHOD(void, setAttributes, (const ConsoleAttributes& attributes), (override));
    MOCK_METHOD(void, signalConsole, (), (override));
    MOCK_METHOD(std::int32_t, getVersion, (), (override));
    MOCK_METHOD(std::int32_t, getModel, (), (override));
    MOCK_METHOD(bool, isMultiTouchConsolePossible, (), (override));
    MOCK_METHOD(bool, getMultiTouchConsole, (), (override));
    MOCK_METHOD(bool, setMultiTouchConsole, (bool multiTouch), (override));
};

/// A mock of ISnmpSettings, a client's provider of SNMP settings.
class MockSnmpSettings : public ISnmpSettings {
public:
    MOCK_METHOD(bool, getEnabled, (), (override));
    MOCK_METHOD(bool, getJobMibEnabled, (), (override));
    MOCK_METHOD(bool, getV1V2cEnabled, (), (override));
    MOCK_METHOD(bool, getV1V2cWriteAccessEnabled, (), (override));
    MOCK_METHOD(std::vector<Community>, getV1V2cCommunities, (), (override));
    MOCK_METHOD(std::vector<Authorisation>, getAuthorisations, (), (override));
    MOCK_METHOD(std::string, getV3EngineId, (), (override));
    MOCK_METHOD(bool, getQueltMibEnabled, (), (override));
    MOCK_METHOD(bool, getMavrelMibEnabled, (), (override));
    MOCK_METHOD(bool, getPpmPpgMibEnabled, (), (override));
};

/// A mock of IWsdPrintSettings, a client's provider of WSD print settings.
class MockWsdPrintSettings : public IWsdPrintSettings {
public:
    MOCK_METHOD(bool, getEnabled, (), (override));
    MOCK_METHOD(std::int32_t, getMetaDataVersion, (), (override));
    MOCK_METHOD(std::string, getEndPointReferenceAddress, (), (override));
    MOCK_METHOD(std::string, getXAddress, (), (override));
    MOCK_METHOD(std::int32_t, getWsdInstanceId, (), (override));
};

/// A mock of IButtonNotifications, a client's observer of front-panel buttons.
class MockButtonNotifications : public IButtonNotifications {
public:
    MOCK_METHOD(void, notifyButton, (Button button), (override));
};

/// A mock of IPrimarySleepButtonNotifications, a client's observer of the primary sleep button.
class MockPrimarySleepButtonNotifications : public IPrimarySleepButtonNotifications {
public:
    MOCK_METHOD(void, notifyPrimarySleepButton, (), (override));
};

/// A mock of IPeripheralsStateNotifications, a client's observer of the open errors.
class MockPeripheralsStateNotifications : public IPeripheralsStateNotifications {
public:
    MOCK_METHOD(void, notifyPeripheralsState, (const std::vector<Error>& errors), (override));
};

/// A mock of IPeripheralsLightNotifications, a client's observer of light changes.
class MockPeripheralsLightNotifications : public IPeripheralsLightNotifications {
public:
    MOCK_METHOD(void, notifyLightUpdates, (const std::vector<LightUpdate>& lightUpdates), (override));
};

}  // namespace quelt::iface::fenwari::testkit
