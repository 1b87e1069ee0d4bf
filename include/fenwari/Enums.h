#pragma once

/// @file
/// The four enumerations that cross the interface: Button, Light, LightState and ErrorType.
///
/// Each is a plain enumeration with int as its underlying type. What a value means to the panel
/// or the operator is the service's to decide; the library guarantees only this:
/// - a value travels unchanged as its number, an int32 on the wire (ButtonMarshaller and the
///   other value marshallers of ValueMarshallers.h); the library checks no range, so a number
///   outside the enumeration, sent or received, arrives as that same number;
/// - the text form (ToString, operator<<) of a value is the enumerator's name, such as
///   "LIGHTSTATE_BLINK", and "unknown <Enumeration>" (for example "unknown LightState") for a
///   number outside it;
/// - FromString and operator>> take back exactly an enumerator's name; any other text is
///   reported through the trace library as a fatal error and gives the enumerator with value 0.

namespace quelt::iface::fenwari {

/// A front-panel button, as a client reports it (IServerSession::sendButton) and the server notifies
/// it (IButtonNotifications::notifyButton). What a press does is the service's to decide. Values
/// outside the table travel unchanged and print as "unknown Button".
enum Button : int {
    BUTTON_OPEN_TRAY = 0,    ///< The open tray button. Text form "BUTTON_OPEN_TRAY".
    BUTTON_HO_STOP = 1,      ///< The HO stop button. Text form "BUTTON_HO_STOP".
    BUTTON_GO = 2,           ///< The go button. Text form "BUTTON_GO".
    BUTTON_SLEEP = 3,        ///< The sleep button. Text form "BUTTON_SLEEP".
    BUTTON_SOFT_ON_OFF = 4,  ///< The soft on/off button. Text form "BUTTON_SOFT_ON_OFF".
    /// The initial soft on/off event; its meaning is the service's. Text form
    /// "BUTTON_INITIAL_SOFT_ON_OFF".
    BUTTON_INITIAL_SOFT_ON_OFF = 5,
};

/// A light that the service switches, named in a LightUpdate. Note that the soft on/off light (3)
/// comes before the sleep light (4), the other way round from Button. Which lamp a value drives is
/// the service's to decide; values outside the table travel unchanged and print as "unknown Light".
enum Light : int {
    LIGHT_OPEN_TRAY_BUTTON = 0,     ///< The light of the open tray button. Text form "LIGHT_OPEN_TRAY_BUTTON".
    LIGHT_HO_STOP_BUTTON = 1,       ///< The light of the HO stop button. Text form "LIGHT_HO_STOP_BUTTON".
    LIGHT_GO_BUTTON = 2,            ///< The light of the go button. Text form "LIGHT_GO_BUTTON".
    LIGHT_SOFT_ON_OFF_BUTTON = 3,   ///< The light of the soft on/off button. Text form "LIGHT_SOFT_ON_OFF_BUTTON".
    LIGHT_SLEEP_BUTTON = 4,         ///< The light of the sleep button. Text form "LIGHT_SLEEP_BUTTON".
    LIGHT_USB = 5,                  ///< The USB light. Text form "LIGHT_USB".
    LIGHT_ALERT_LAMP_RED = 6,       ///< The alert lamp, red. Text form "LIGHT_ALERT_LAMP_RED".
    LIGHT_ALERT_LAMP_YELLOW = 7,    ///< The alert lamp, yellow. Text form "LIGHT_ALERT_LAMP_YELLOW".
    LIGHT_ALERT_LAMP_GREEN = 8,     ///< The alert lamp, green. Text form "LIGHT_ALERT_LAMP_GREEN".
    LIGHT_LIGHT_GUIDE_RED = 9,      ///< The light guide, red. Text form "LIGHT_LIGHT_GUIDE_RED".
    LIGHT_LIGHT_GUIDE_YELLOW = 10,  ///< The light guide, yellow. Text form "LIGHT_LIGHT_GUIDE_YELLOW".
    LIGHT_LIGHT_GUIDE_GREEN = 11,   ///< The light guide, green. Text form "LIGHT_LIGHT_GUIDE_GREEN".
};

/// The state of a light, named in a LightUpdate. What a state looks like on the panel (a blinking
/// light's rhythm and colour, for one) is the service's to decide: the library passes the number
/// through. Values outside the table travel unchanged and print as "unknown LightState".
enum LightState : int {
    LIGHTSTATE_OFF = 0,    ///< Off. Text form "LIGHTSTATE_OFF".
    LIGHTSTATE_ON = 1,     ///< On. Text form "LIGHTSTATE_ON".
    LIGHTSTATE_BLINK = 2,  ///< Blinking. Text form "LIGHTSTATE_BLINK".
};

/// The kind of a reported peripheral error (Error::getErrorType). The kinds and what each means to
/// the operator, such as whether printing stops, are the service's to define: the library gives
/// them no meaning and passes the number through. Values outside the table travel unchanged and
/// print as "unknown ErrorType".
enum ErrorType : int {
    ERRORTYPE_PE = 0,       ///< The kind PE; its meaning is the service's. Text form "ERRORTYPE_PE".
    ERRORTYPE_MORPE = 1,    ///< The kind MORPE; its meaning is the service's. Text form "ERRORTYPE_MORPE".
    ERRORTYPE_MRE = 2,      ///< The kind MRE; its meaning is the service's. Text form "ERRORTYPE_MRE".
    ERRORTYPE_ORE = 3,      ///< The kind ORE; its meaning is the service's. Text form "ERRORTYPE_ORE".
    ERRORTYPE_WARNING = 4,  ///< A warning; its weight is the service's. Text form "ERRORTYPE_WARNING".
};

}  // namespace quelt::iface::fenwari
