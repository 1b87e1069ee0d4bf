#pragma once

/// @file
/// The LightUpdate record: one light's new state.

#include <string>

#include "fenwari/Enums.h"
#include "fenwari/Export.h"
#include "fenwari/detail/Record.h"

namespace quelt::iface::fenwari {

class LightUpdateImpl;

/// One light's new state.
class FENWARI_API LightUpdate {
public:
    ///@{
    /// The light.
    Light getLightName() const;
    void setLightName(Light value);
    ///@}
    ///@{
    /// Its new state.
    LightState getState() const;
    void setState(LightState value);
    ///@}

    FENWARI_RECORD_MEMBERS(LightUpdate)
};

FENWARI_RECORD_OPERATORS(LightUpdate)

}  // namespace quelt::iface::fenwari
