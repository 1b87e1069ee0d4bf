#pragma once

#include <cstdint>

/// The wire protocol as data: the interfaces, which side implements each, and the method ids.
/// Ids form one sequence over all interfaces: per interface its release id, its add-ref id, then
/// one id per method in declaration order; id 0 is the version query of the root interface.
namespace quelt::iface::fenwari::protocol {

enum class Side { Server, Client };

struct InterfaceInfo {
    const char* name;  // as handed to the runtime, without the leading I
    std::int32_t releaseId;
    std::int32_t addRefId;
    std::int32_t firstMethodId;
    std::int32_t lastMethodId;
    Side implementedOn;
};

inline constexpr std::int32_t kRequestHeaderSize = 9;  // object id, module id, method id
inline constexpr std::int32_t kVersionQuery = 0;

inline constexpr InterfaceInfo kPeripherals{"Peripherals", 1, 2, 3, 7, Side::Server};
inline constexpr InterfaceInfo kServerSession{"ServerSession", 8, 9, 10, 20, Side::Server};
inline constexpr InterfaceInfo kButtonNotifications{"ButtonNotifications", 21, 22, 23, 23, Side::Client};
inline constexpr InterfaceInfo kPeripheralsStateNotifications{
    "PeripheralsStateNotifications", 24, 25, 26, 26, Side::Client};
inline constexpr InterfaceInfo kPeripheralsLightNotifications{
    "PeripheralsLightNotifications", 27, 28, 29, 29, Side::Client};
inline constexpr InterfaceInfo kConsole{"Console", 30, 31, 32, 39, Side::Server};
inline constexpr InterfaceInfo kPrimarySleepButtonNotifications{
    "PrimarySleepButtonNotifications", 40, 41, 42, 42, Side::Client};
inline constexpr InterfaceInfo kSnmpSettings{"SnmpSettings", 43, 44, 45, 54, Side::Client};
inline constexpr InterfaceInfo kWsdPrintSettings{"WsdPrintSettings", 55, 56, 57, 61, Side::Client};

inline constexpr const InterfaceInfo* kInterfaces[] = {&kPeripherals,
                                                       &kServerSession,
                                                       &kButtonNotifications,
                                                       &kPeripheralsStateNotifications,
                                                       &kPeripheralsLightNotifications,
                                                       &kConsole,
                                                       &kPrimarySleepButtonNotifications,
                                                       &kSnmpSettings,
                                                       &kWsdPrintSettings};

namespace peripherals {
inline constexpr std::int32_t kRegisterClient = 3;
inline constexpr std::int32_t kRegisterSnmpSettings = 4;
inline constexpr std::int32_t kUnregisterSnmpSettings = 5;
inline constexpr std::int32_t kRegisterWsdPrintSettings = 6;
inline constexpr std::int32_t kUnregisterWsdPrintSettings = 7;
}  // namespace peripherals

namespace server_session {
inline constexpr std::int32_t kRegisterButtonObserver = 10;
inline constexpr std::int32_t kSendButton = 11;
inline constexpr std::int32_t kUpdateLights = 12;
inline constexpr std::int32_t kSetFirstFlag = 13;
inline constexpr std::int32_t kSetSecondFlag = 14;
inline constexpr std::int32_t kSetThirdFlag = 15;
inline constexpr std::int32_t kRegisterConsoleObserver = 16;
inline constexpr std::int32_t kRegisterPeripheralsStateObserver = 17;
inline constexpr std::int32_t kRegisterPrimarySleepButtonObserver = 18;
inline constexpr std::int32_t kRegisterPeripheralsLightObserver = 19;
inline constexpr std::int32_t kSignalSession = 20;
}  // namespace server_session

namespace button_notifications {
inline constexpr std::int32_t kNotifyButton = 23;
}

namespace peripherals_state_notifications {
inline constexpr std::int32_t kNotifyPeripheralsState = 26;
}

namespace peripherals_light_notifications {
inline constexpr std::int32_t kNotifyLightUpdates = 29;
}

namespace console {
inline constexpr std::int32_t kGetAttributes = 32;
inline constexpr std::int32_t kSetAttributes = 33;
inline constexpr std::int32_t kSignalConsole = 34;
inline constexpr std::int32_t kGetVersion = 35;
inline constexpr std::int32_t kGetModel = 36;
inline constexpr std::int32_t kIsMultiTouchConsolePossible = 37;
inline constexpr std::int32_t kGetMultiTouchConsole = 38;
inline constexpr std::int32_t kSetMultiTouchConsole = 39;
}  // namespace console

namespace primary_sleep_button_notifications {
inline constexpr std::int32_t kNotifyPrimarySleepButton = 42;
}

namespace snmp_settings {
inline constexpr std::int32_t kGetEnabled = 45;
inline constexpr std::int32_t kGetJobMibEnabled = 46;
inline constexpr std::int32_t kGetV1V2cEnabled = 47;
inline constexpr std::int32_t kGetV1V2cWriteAccessEnabled = 48;
inline constexpr std::int32_t kGetV1V2cCommunities = 49;
inline constexpr std::int32_t kGetAuthorisations = 50;
inline constexpr std::int32_t kGetV3EngineId = 51;
inline constexpr std::int32_t kGetQueltMibEnabled = 52;
inline constexpr std::int32_t kGetMavrelMibEnabled = 53;
inline constexpr std::int32_t kGetPpmPpgMibEnabled = 54;
}  // namespace snmp_settings

namespace wsd_print_settings {
inline constexpr std::int32_t kGetEnabled = 57;
inline constexpr std::int32_t kGetMetaDataVersion = 58;
inline constexpr std::int32_t kGetEndPointReferenceAddress = 59;
inline constexpr std::int32_t kGetXAddress = 60;
inline constexpr std::int32_t kGetWsdInstanceId = 61;
}  // namespace wsd_print_settings

/// Every method by id, for tracing and tests: its interface and name.
struct MethodInfo {
    std::int32_t id;
    const InterfaceInfo* interface;
    const char* name;
};

inline constexpr MethodInfo kMethods[] = {
    {3, &kPeripherals, "registerClient"},
    {4, &kPeripherals, "registerSnmpSettings"},
    {5, &kPeripherals, "unregisterSnmpSettings"},
    {6, &kPeripherals, "registerWsdPrintSettings"},
    {7, &kPeripherals, "unregisterWsdPrintSettings"},
    {10, &kServerSession, "registerButtonObserver"},
    {11, &kServerSession, "sendButton"},
    {12, &kServerSession, "updateLights"},
    {13, &kServerSession, "setFirstFlag"},
    {14, &kServerSession, "setSecondFlag"},
    {15, &kServerSession, "setThirdFlag"},
    {16, &kServerSession, "registerConsoleObserver"},
    {17, &kServerSession, "registerPeripheralsStateObserver"},
    {18, &kServerSession, "registerPrimarySleepButtonObserver"},
    {19, &kServerSession, "registerPeripheralsLightObserver"},
    {20, &kServerSession, "signalSession"},
    {23, &kButtonNotifications, "notifyButton"},
    {26, &kPeripheralsStateNotifications, "notifyPeripheralsState"},
    {29, &kPeripheralsLightNotifications, "notifyLightUpdates"},
    {32, &kConsole, "getAttributes"},
    {33, &kConsole, "setAttributes"},
    {34, &kConsole, "signalConsole"},
    {35, &kConsole, "getVersion"},
    {36, &kConsole, "getModel"},
    {37, &kConsole, "isMultiTouchConsolePossible"},
    {38, &kConsole, "getMultiTouchConsole"},
    {39, &kConsole, "setMultiTouchConsole"},
    {42, &kPrimarySleepButtonNotifications, "notifyPrimarySleepButton"},
    {45, &kSnmpSettings, "getEnabled"},
    {46, &kSnmpSettings, "getJobMibEnabled"},
    {47, &kSnmpSettings, "getV1V2cEnabled"},
    {48, &kSnmpSettings, "getV1V2cWriteAccessEnabled"},
    {49, &kSnmpSettings, "getV1V2cCommunities"},
    {50, &kSnmpSettings, "getAuthorisations"},
    {51, &kSnmpSettings, "getV3EngineId"},
    {52, &kSnmpSettings, "getQueltMibEnabled"},
    {53, &kSnmpSettings, "getMavrelMibEnabled"},
    {54, &kSnmpSettings, "getPpmPpgMibEnabled"},
    {57, &kWsdPrintSettings, "getEnabled"},
    {58, &kWsdPrintSettings, "getMetaDataVersion"},
    {59, &kWsdPrintSettings, "getEndPointReferenceAddress"},
    {60, &kWsdPrintSettings, "getXAddress"},
    {61, &kWsdPrintSettings, "getWsdInstanceId"},
};

/// The interface that owns a method, release or add-ref id; nullptr for ids outside the protocol.
constexpr const InterfaceInfo* InterfaceOfId(std::int32_t id) {
    if (id == kVersionQuery) return &kPeripherals;
    for (const InterfaceInfo* info : kInterfaces)
        if (id >= info->releaseId && id <= info->lastMethodId) return info;
    return nullptr;
}

/// The method's name, "release", "addRef" or "versionQuery"; nullptr for ids outside the protocol.
constexpr const char* MethodName(std::int32_t id) {
    if (id == kVersionQuery) return "versionQuery";
    for (const MethodInfo& method : kMethods)
        if (method.id == id) return method.name;
    for (const InterfaceInfo* info : kInterfaces) {
        if (id == info->releaseId) return "release";
        if (id == info->addRefId) return "addRef";
    }
    return nullptr;
}

}  // namespace quelt::iface::fenwari::protocol
