/*
 * Holds the data behind the LightUpdate value, which pairs a light with a state, and the table of
 * its fields.
 */
#include "fenwari/LightUpdate.h"

#include "core/Records.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

class LightUpdateImpl : public detail::RecordBody {
public:
    // Both defaults are real enumerators, so an untouched body reads as LIGHT_OPEN_TRAY_BUTTON
    // being off.
    Light lightName = LIGHT_OPEN_TRAY_BUTTON;
    LightState state = LIGHTSTATE_OFF;
};

template <>
struct detail::RecordTraits<LightUpdateImpl> {
    static constexpr const char* kName = "LightUpdate";
    static constexpr auto Fields() {
        return std::make_tuple(Field("light_name", &LightUpdateImpl::lightName),
                               Field("state", &LightUpdateImpl::state));
    }
};

FENWARI_DEFINE_RECORD(LightUpdate)
FENWARI_DEFINE_FIELD(LightUpdate, LightName, lightName)
FENWARI_DEFINE_FIELD(LightUpdate, State, state)

}  // namespace quelt::iface::fenwari
