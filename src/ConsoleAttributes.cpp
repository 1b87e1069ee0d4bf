/*
 * Holds the data behind the ConsoleAttributes value: nine display settings, each of which may be
 * absent. The Fields() table pairs every setting with its field name, and each setting has an
 * accessor line of its own at the end.
 */
#include "fenwari/ConsoleAttributes.h"

#include "core/Records.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

class ConsoleAttributesImpl : public detail::RecordBody {
public:
    // These members are OptionalValue rather than plain int, so a setting that was not given can
    // be told apart from one that was given as 0.
    detail::OptionalValue brightness;
    detail::OptionalValue contrast;
    detail::OptionalValue sharpness;
    detail::OptionalValue horizontalPosition;
    detail::OptionalValue verticalPosition;
    detail::OptionalValue horizontalSize;
    detail::OptionalValue verticalSize;
    detail::OptionalValue refreshRate;
    detail::OptionalValue debounceValue;
};

template <>
struct detail::RecordTraits<ConsoleAttributesImpl> {
    static constexpr const char* kName = "ConsoleAttributes";
    static constexpr auto Fields() {
        using B = ConsoleAttributesImpl;
        // A new setting needs three matching edits: the member, its entry in this table and its
        // accessor line below. The short alias B only keeps the member pointers readable.
        return std::make_tuple(Field("brightness", &B::brightness), Field("contrast", &B::contrast),
                               Field("sharpness", &B::sharpness), Field("horizontal_position", &B::horizontalPosition),
                               Field("vertical_position", &B::verticalPosition),
                               Field("horizontal_size", &B::horizontalSize), Field("vertical_size", &B::verticalSize),
                               Field("refresh_rate", &B::refreshRate), Field("debounce_value", &B::debounceValue));
    }
};

FENWARI_DEFINE_RECORD(ConsoleAttributes)
FENWARI_DEFINE_OPTIONAL_ATTRIBUTE(Brightness, brightness, 40)
FENWARI_DEFINE_OPTIONAL_ATTRIBUTE(Contrast, contrast, 66)
FENWARI_DEFINE_OPTIONAL_ATTRIBUTE(Sharpness, sharpness, 92)
FENWARI_DEFINE_OPTIONAL_ATTRIBUTE(HorizontalPosition, horizontalPosition, 118)
FENWARI_DEFINE_OPTIONAL_ATTRIBUTE(VerticalPosition, verticalPosition, 144)
FENWARI_DEFINE_OPTIONAL_ATTRIBUTE(HorizontalSize, horizontalSize, 170)
FENWARI_DEFINE_OPTIONAL_ATTRIBUTE(VerticalSize, verticalSize, 196)
FENWARI_DEFINE_OPTIONAL_ATTRIBUTE(RefreshRate, refreshRate, 222)
FENWARI_DEFINE_OPTIONAL_ATTRIBUTE(DebounceValue, debounceValue, 248)

}  // namespace quelt::iface::fenwari
