#pragma once

namespace quelt::iface::fenwari {

/// A front-panel button. Values outside the table travel unchanged and print as "unknown Button".
enum Button : int {
    BUTTON_OPEN_TRAY = 0,
    BUTTON_HO_STOP = 1,
    BUTTON_GO = 2,
    BUTTON_SLEEP = 3,
    BUTTON_SOFT_ON_OFF = 4,
    BUTTON_INITIAL_SOFT_ON_OFF = 5,
};

/// A light that the service switches. Note that the soft on/off light (3) comes before the sleep
/// light (4), the other way round from Button.
enum Light : int {
    LIGHT_OPEN_TRAY_BUTTON = 0,
    LIGHT_HO_STOP_BUTTON = 1,
    LIGHT_GO_BUTTON = 2,
    LIGHT_SOFT_ON_OFF_BUTTON = 3,
    LIGHT_SLEEP_BUTTON = 4,
    LIGHT_USB = 5,
    LIGHT_ALERT_LAMP_RED = 6,
    LIGHT_ALERT_LAMP_YELLOW = 7,
    LIGHT_ALERT_LAMP_GREEN = 8,
    LIGHT_LIGHT_GUIDE_RED = 9,
    LIGHT_LIGHT_GUIDE_YELLOW = 10,
    LIGHT_LIGHT_GUIDE_GREEN = 11,
};

enum LightState : int {
    LIGHTSTATE_OFF = 0,
    LIGHTSTATE_ON = 1,
    LIGHTSTATE_BLINK = 2,
};

/// The kind of a reported peripheral error.
enum ErrorType : int {
    ERRORTYPE_PE = 0,
    ERRORTYPE_MORPE = 1,
    ERRORTYPE_MRE = 2,
    ERRORTYPE_ORE = 3,
    ERRORTYPE_WARNING = 4,
};

}  // namespace quelt::iface::fenwari
