#pragma once

/// @file
/// The wire protocol as data (namespace quelt::iface::fenwari::protocol): the interfaces, the
/// method ids and the kinds of the values that each method carries, for tracing, tests and
/// decoding.

#include <cstddef>
#include <cstdint>

/// The wire protocol as data: the interfaces, which side implements each, and the method ids.
/// Ids form one sequence over all interfaces: per interface its release id, its add-ref id, then
/// one id per method in declaration order; id 0 is the version query of the root interface.
namespace quelt::iface::fenwari::protocol {

/// The side of a connection that implements an interface.
enum class Side {
    Server,  ///< The server program.
    Client,  ///< A client program.
};

/// One interface of the protocol.
struct InterfaceInfo {
    const char* name;            ///< As handed to the runtime, without the leading I.
    std::int32_t releaseId;      ///< The id of its release call.
    std::int32_t addRefId;       ///< The id of its add-ref call.
    std::int32_t firstMethodId;  ///< The id of its first method.
    std::int32_t lastMethodId;   ///< The id of its last method.
    Side implementedOn;          ///< The side whose stubs serve it.
};

/// The bytes of a request's header: object id (int32), module id (uint8), method id (int32).
inline constexpr std::int32_t kRequestHeaderSize = 9;
/// The id of the version query, which the root interface answers.
inline constexpr std::int32_t kVersionQuery = 0;

///@{
/// The interfaces, in id order.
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
///@}

/// Every interface, in id order.
inline constexpr const InterfaceInfo* kInterfaces[] = {&kPeripherals,
                                                       &kServerSession,
                                                       &kButtonNotifications,
                                                       &kPeripheralsStateNotifications,
                                                       &kPeripheralsLightNotifications,
                                                       &kConsole,
                                                       &kPrimarySleepButtonNotifications,
                                                       &kSnmpSettings,
                                                       &kWsdPrintSettings};

/// The method ids of IPeripherals, each named after its method.
namespace peripherals {
///@{
/// The id of the IPeripherals method of the same name.
inline constexpr std::int32_t kRegisterClient = 3;
inline constexpr std::int32_t kRegisterSnmpSettings = 4;
inline constexpr std::int32_t kUnregisterSnmpSettings = 5;
inline constexpr std::int32_t kRegisterWsdPrintSettings = 6;
inline constexpr std::int32_t kUnregisterWsdPrintSettings = 7;
///@}
}  // namespace peripherals

/// The method ids of IServerSession, each named after its method.
namespace server_session {
///@{
/// The id of the IServerSession method of the same name.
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
///@}
}  // namespace server_session

/// The method ids of IButtonNotifications, each named after its method.
namespace button_notifications {
///@{
/// The id of the IButtonNotifications method of the same name.
inline constexpr std::int32_t kNotifyButton = 23;
///@}
}  // namespace button_notifications

/// The method ids of IPeripheralsStateNotifications, each named after its method.
namespace peripherals_state_notifications {
///@{
/// The id of the IPeripheralsStateNotifications method of the same name.
inline constexpr std::int32_t kNotifyPeripheralsState = 26;
///@}
}  // namespace peripherals_state_notifications

/// The method ids of IPeripheralsLightNotifications, each named after its method.
namespace peripherals_light_notifications {
///@{
/// The id of the IPeripheralsLightNotifications method of the same name.
inline constexpr std::int32_t kNotifyLightUpdates = 29;
///@}
}  // namespace peripherals_light_notifications

/// The method ids of IConsole, each named after its method.
namespace console {
///@{
/// The id of the IConsole method of the same name.
inline constexpr std::int32_t kGetAttributes = 32;
inline constexpr std::int32_t kSetAttributes = 33;
inline constexpr std::int32_t kSignalConsole = 34;
inline constexpr std::int32_t kGetVersion = 35;
inline constexpr std::int32_t kGetModel = 36;
inline constexpr std::int32_t kIsMultiTouchConsolePossible = 37;
inline constexpr std::int32_t kGetMultiTouchConsole = 38;
inline constexpr std::int32_t kSetMultiTouchConsole = 39;
///@}
}  // namespace console

/// The method ids of IPrimarySleepButtonNotifications, each named after its method.
namespace primary_sleep_button_notifications {
///@{
/// The id of the IPrimarySleepButtonNotifications method of the same name.
inline constexpr std::int32_t kNotifyPrimarySleepButton = 42;
///@}
}  // namespace primary_sleep_button_notifications

/// The method ids of ISnmpSettings, each named after its method.
namespace snmp_settings {
///@{
/// The id of the ISnmpSettings method of the same name.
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
///@}
}  // namespace snmp_settings

/// The method ids of IWsdPrintSettings, each named after its method.
namespace wsd_print_settings {
///@{
/// The id of the IWsdPrintSettings method of the same name.
inline constexpr std::int32_t kGetEnabled = 57;
inline constexpr std::int32_t kGetMetaDataVersion = 58;
inline constexpr std::int32_t kGetEndPointReferenceAddress = 59;
inline constexpr std::int32_t kGetXAddress = 60;
inline constexpr std::int32_t kGetWsdInstanceId = 61;
///@}
}  // namespace wsd_print_settings

/// A type of value that travels on the wire, as an argument or a result: each primitive, enumeration,
/// record and list, and one reference kind per interface (a reference travels as the object id alone,
/// so the kind says which interface it names).
enum class ValueKind : std::uint8_t {
    None,                                ///< No value: the result of a method without one.
    Bool,                                ///< bool: one byte, any value other than 0 is true.
    Int32,                               ///< std::int32_t: four bytes, little-endian.
    String,                              ///< std::string: an int32 byte count, then the bytes.
    Button,                              ///< The Button enumeration, as int32.
    Light,                               ///< The Light enumeration, as int32.
    LightState,                          ///< The LightState enumeration, as int32.
    ErrorType,                           ///< The ErrorType enumeration, as int32.
    DateTime,                            ///< A DateTime record.
    LightUpdate,                         ///< A LightUpdate record.
    Error,                               ///< An Error record.
    Authorisation,                       ///< An Authorisation record.
    Community,                           ///< A Community record.
    ConsoleAttributes,                   ///< A ConsoleAttributes record.
    LightUpdates,                        ///< A list of LightUpdate records.
    Errors,                              ///< A list of Error records.
    Authorisations,                      ///< A list of Authorisation records.
    Communities,                         ///< A list of Community records.
    StringList,                          ///< A StringList.
    PeripheralsRef,                      ///< A reference to an IPeripherals.
    ServerSessionRef,                    ///< A reference to an IServerSession.
    ButtonNotificationsRef,              ///< A reference to an IButtonNotifications.
    PeripheralsStateNotificationsRef,    ///< A reference to an IPeripheralsStateNotifications.
    PeripheralsLightNotificationsRef,    ///< A reference to an IPeripheralsLightNotifications.
    ConsoleRef,                          ///< A reference to an IConsole.
    PrimarySleepButtonNotificationsRef,  ///< A reference to an IPrimarySleepButtonNotifications.
    SnmpSettingsRef,                     ///< A reference to an ISnmpSettings.
    WsdPrintSettingsRef,                 ///< A reference to an IWsdPrintSettings.
};

/// The interface that a reference kind names; nullptr for every other kind.
constexpr const InterfaceInfo* ReferencedInterface(ValueKind kind) {
    switch (kind) {
        case ValueKind::PeripheralsRef: return &kPeripherals;
        case ValueKind::ServerSessionRef: return &kServerSession;
        case ValueKind::ButtonNotificationsRef: return &kButtonNotifications;
        case ValueKind::PeripheralsStateNotificationsRef: return &kPeripheralsStateNotifications;
        case ValueKind::PeripheralsLightNotificationsRef: return &kPeripheralsLightNotifications;
        case ValueKind::ConsoleRef: return &kConsole;
        case ValueKind::PrimarySleepButtonNotificationsRef: return &kPrimarySleepButtonNotifications;
        case ValueKind::SnmpSettingsRef: return &kSnmpSettings;
        case ValueKind::WsdPrintSettingsRef: return &kWsdPrintSettings;
        default: return nullptr;
    }
}

/// The kind's name: the type's name ("Bool", "LightUpdates", "StringList"), for a reference the name of
/// the interface it names ("ServerSession"), "None" for no value.
constexpr const char* KindName(ValueKind kind) {
    if (const InterfaceInfo* info = ReferencedInterface(kind)) return info->name;
    switch (kind) {
        case ValueKind::None: return "None";
        case ValueKind::Bool: return "Bool";
        case ValueKind::Int32: return "Int32";
        case ValueKind::String: return "String";
        case ValueKind::Button: return "Button";
        case ValueKind::Light: return "Light";
        case ValueKind::LightState: return "LightState";
        case ValueKind::ErrorType: return "ErrorType";
        case ValueKind::DateTime: return "DateTime";
        case ValueKind::LightUpdate: return "LightUpdate";
        case ValueKind::Error: return "Error";
        case ValueKind::Authorisation: return "Authorisation";
        case ValueKind::Community: return "Community";
        case ValueKind::ConsoleAttributes: return "ConsoleAttributes";
        case ValueKind::LightUpdates: return "LightUpdates";
        case ValueKind::Errors: return "Errors";
        case ValueKind::Authorisations: return "Authorisations";
        case ValueKind::Communities: return "Communities";
        case ValueKind::StringList: return "StringList";
        default: return "?";
    }
}

/// One parameter of a method: its name as the interface declares it and the kind of its value.
struct ParameterInfo {
    const char* name;  ///< As in the interface's declaration; nullptr for an unused slot.
    ValueKind kind;    ///< How the argument travels.
};

/// The most parameters a method can have in the table.
inline constexpr std::size_t kMaxParameters = 4;

/// Every method by id, for tracing, tests and decoding: its interface, name, result and parameters.
struct MethodInfo {
    std::int32_t id;                                ///< The method id on the wire.
    const InterfaceInfo* interface;                 ///< The interface that declares the method.
    const char* name;                               ///< As declared in the interface.
    ValueKind result = ValueKind::None;             ///< What the reply holds; None for a void method.
    ParameterInfo parameters[kMaxParameters] = {};  ///< The arguments in wire order; then unused slots.

    /// The number of parameters: the slots before the first unused one.
    constexpr std::size_t ParameterCount() const {
        std::size_t count = 0;
        while (count < kMaxParameters && parameters[count].name != nullptr) ++count;
        return count;
    }
};

/// The argument of every release call: how many references the caller gives back.
inline constexpr ParameterInfo kReleaseArgument{"count", ValueKind::Int32};

/// The reply to the version query, in wire order: the root object, then the server's version.
inline constexpr ParameterInfo kVersionReply[] = {{"root", ValueKind::PeripheralsRef}, {"version", ValueKind::String}};

/// Every method of the protocol, in id order.
inline constexpr MethodInfo kMethods[] = {
    {3, &kPeripherals, "registerClient", ValueKind::ServerSessionRef, {{"clientName", ValueKind::String}}},
    {4,
     &kPeripherals,
     "registerSnmpSettings",
     ValueKind::None,
     {{"name", ValueKind::String}, {"provider", ValueKind::SnmpSettingsRef}}},
    {5, &kPeripherals, "unregisterSnmpSettings", ValueKind::None, {{"provider", ValueKind::SnmpSettingsRef}}},
    {6,
     &kPeripherals,
     "registerWsdPrintSettings",
     ValueKind::None,
     {{"name", ValueKind::String}, {"provider", ValueKind::WsdPrintSettingsRef}}},
    {7, &kPeripherals, "unregisterWsdPrintSettings", ValueKind::None, {{"provider", ValueKind::WsdPrintSettingsRef}}},
    {10, &kServerSession, "registerButtonObserver", ValueKind::None, {{"observer", ValueKind::ButtonNotificationsRef}}},
    {11, &kServerSession, "sendButton", ValueKind::None, {{"button", ValueKind::Button}}},
    {12, &kServerSession, "updateLights", ValueKind::None, {{"lightUpdates", ValueKind::LightUpdates}}},
    {13, &kServerSession, "setFirstFlag", ValueKind::None, {{"flag", ValueKind::Bool}}},
    {14, &kServerSession, "setSecondFlag", ValueKind::None, {{"flag", ValueKind::Bool}}},
    {15, &kServerSession, "setThirdFlag", ValueKind::None, {{"flag", ValueKind::Bool}}},
    {16, &kServerSession, "registerConsoleObserver", ValueKind::ConsoleRef},
    {17,
     &kServerSession,
     "registerPeripheralsStateObserver",
     ValueKind::None,
     {{"observer", ValueKind::PeripheralsStateNotificationsRef}}},
    {18,
     &kServerSession,
     "registerPrimarySleepButtonObserver",
     ValueKind::None,
     {{"observer", ValueKind::PrimarySleepButtonNotificationsRef}}},
    {19,
     &kServerSession,
     "registerPeripheralsLightObserver",
     ValueKind::None,
     {{"observer", ValueKind::PeripheralsLightNotificationsRef}}},
    {20, &kServerSession, "signalSession"},
    {23, &kButtonNotifications, "notifyButton", ValueKind::None, {{"button", ValueKind::Button}}},
    {26, &kPeripheralsStateNotifications, "notifyPeripheralsState", ValueKind::None, {{"errors", ValueKind::Errors}}},
    {29,
     &kPeripheralsLightNotifications,
     "notifyLightUpdates",
     ValueKind::None,
     {{"lightUpdates", ValueKind::LightUpdates}}},
    {32, &kConsole, "getAttributes", ValueKind::ConsoleAttributes},
    {33, &kConsole, "setAttributes", ValueKind::None, {{"attributes", ValueKind::ConsoleAttributes}}},
    {34, &kConsole, "signalConsole"},
    {35, &kConsole, "getVersion", ValueKind::Int32},
    {36, &kConsole, "getModel", ValueKind::Int32},
    {37, &kConsole, "isMultiTouchConsolePossible", ValueKind::Bool},
    {38, &kConsole, "getMultiTouchConsole", ValueKind::Bool},
    {39, &kConsole, "setMultiTouchConsole", ValueKind::Bool, {{"multiTouch", ValueKind::Bool}}},
    {42, &kPrimarySleepButtonNotifications, "notifyPrimarySleepButton"},
    {45, &kSnmpSettings, "getEnabled", ValueKind::Bool},
    {46, &kSnmpSettings, "getJobMibEnabled", ValueKind::Bool},
    {47, &kSnmpSettings, "getV1V2cEnabled", ValueKind::Bool},
    {48, &kSnmpSettings, "getV1V2cWriteAccessEnabled", ValueKind::Bool},
    {49, &kSnmpSettings, "getV1V2cCommunities", ValueKind::Communities},
    {50, &kSnmpSettings, "getAuthorisations", ValueKind::Authorisations},
    {51, &kSnmpSettings, "getV3EngineId", ValueKind::String},
    {52, &kSnmpSettings, "getQueltMibEnabled", ValueKind::Bool},
    {53, &kSnmpSettings, "getMavrelMibEnabled", ValueKind::Bool},
    {54, &kSnmpSettings, "getPpmPpgMibEnabled", ValueKind::Bool},
    {57, &kWsdPrintSettings, "getEnabled", ValueKind::Bool},
    {58, &kWsdPrintSettings, "getMetaDataVersion", ValueKind::Int32},
    {59, &kWsdPrintSettings, "getEndPointReferenceAddress", ValueKind::String},
    {60, &kWsdPrintSettings, "getXAddress", ValueKind::String},
    {61, &kWsdPrintSettings, "getWsdInstanceId", ValueKind::Int32},
};

/// The method with this id; nullptr for the version query, release and add-ref ids and ids outside
/// the protocol.
constexpr const MethodInfo* FindMethod(std::int32_t id) {
    for (const MethodInfo& method : kMethods)
        if (method.id == id) return &method;
    return nullptr;
}

/// Whether the method table matches the interfaces: ids ascending, each inside its interface's
/// method range, every method id of every interface present, and parameters without gaps.
constexpr bool MethodTableIsConsistent() {
    std::size_t expected = 0;
    for (const InterfaceInfo* info : kInterfaces)
        expected += static_cast<std::size_t>(info->lastMethodId - info->firstMethodId + 1);
    if (expected != sizeof kMethods / sizeof kMethods[0]) return false;
    std::int32_t previous = kVersionQuery;
    for (const MethodInfo& method : kMethods) {
        if (method.id <= previous) return false;
        if (method.id < method.interface->firstMethodId || method.id > method.interface->lastMethodId) return false;
        for (std::size_t i = method.ParameterCount(); i < kMaxParameters; ++i)
            if (method.parameters[i].name != nullptr || method.parameters[i].kind != ValueKind::None) return false;
        for (std::size_t i = 0; i < method.ParameterCount(); ++i)
            if (method.parameters[i].kind == ValueKind::None) return false;
        previous = method.id;
    }
    return true;
}
static_assert(MethodTableIsConsistent(), "kMethods must list every method id once, in order, with its interface");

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
