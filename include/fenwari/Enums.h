#pragma once

namespace quelt::iface::fenwari {

/// A front-panel button. Values outside the table travel unchanged and print as "unknown Button".
enum Button : int {
    BUTTON_OPEN_TRAY = 0,            ///< The open tray button.
    BUTTON_HO_STOP = 1,              ///< The HO stop button.
    BUTTON_GO = 2,                   ///< The go button.
    BUTTON_SLEEP = 3,                ///< The sleep button.
    BUTTON_SOFT_ON_OFF = 4,          ///< The soft on/off button.
    BUTTON_INITIAL_SOFT_ON_OFF = 5,  ///< The initial soft on/off event; its meaning is the service's.
};

/// A light that the service switches. Note that the soft on/off light (3) comes before the sleep
/// light (4), the other way round from Button.
enum Light : int {
    LIGHT_OPEN_TRAY_BUTTON = 0,     ///< The light of the open tray button.
    LIGHT_HO_STOP_BUTTON = 1,       ///< The light of the HO stop button.
    LIGHT_GO_BUTTON = 2,            ///< The light of the go button.
    LIGHT_SOFT_ON_OFF_BUTTON = 3,   ///< The light of the soft on/off button.
    LIGHT_SLEEP_BUTTON = 4,         ///< The light of the sleep button.
    LIGHT_USB = 5,                  ///< The USB light.
    LIGHT_ALERT_LAMP_RED = 6,       ///< The alert lamp, red.
    LIGHT_ALERT_LAMP_YELLOW = 7,    ///< The alert lamp, yellow.
    LIGHT_ALERT_LAMP_GREEN = 8,     ///< The alert lamp, green.
    LIGHT_LIGHT_GUIDE_RED = 9,      ///< The light guide, red.
    LIGHT_LIGHT_GUIDE_YELLOW = 10,  ///< The light guide, yellow.
    LIGHT_LIGHT_GUIDE_GREEN = 11,   ///< The light guide, green.
};

/// The state of a light.
enum LightState : int {
    LIGHTSTATE_OFF = 0,    ///< Off.
    LIGHTSTATE_ON = 1,     ///< On.
    LIGHTSTATE_BLINK = 2,  ///< Blinking.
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
