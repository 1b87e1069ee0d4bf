#pragma once

/// @file
/// The ConsoleAttributes record: the console's optional display and input attributes.

#include <string>

#include "fenwari/Export.h"
#include "fenwari/detail/Record.h"

// The five members of one optional attribute. The getter of an unset attribute is a usage error:
// it reports it and throws std::bad_cast.
#define FENWARI_OPTIONAL_ATTRIBUTE(Name)                                                        \
    /** Whether Name is set. */                                                                 \
    bool has##Name() const;                                                                     \
    /** The value of Name; when it is unset, reports a usage error and throws std::bad_cast. */ \
    int get##Name() const;                                                                      \
    /** The value of Name, or `fallback` when it is unset. */                                   \
    int getOrDefault##Name(int fallback) const;                                                 \
    /** Sets Name to `value`. */                                                                \
    void set##Name(int value);                                                                  \
    /** Makes Name unset. */                                                                    \
    void clear##Name();

namespace quelt::iface::fenwari {

class ConsoleAttributesImpl;

/// The display and input settings of the operator console. Every attribute is optional; a new
/// record has all of them unset.
class FENWARI_API ConsoleAttributes {
public:
    FENWARI_OPTIONAL_ATTRIBUTE(Brightness)
    FENWARI_OPTIONAL_ATTRIBUTE(Contrast)
    FENWARI_OPTIONAL_ATTRIBUTE(Sharpness)
    FENWARI_OPTIONAL_ATTRIBUTE(HorizontalPosition)
    FENWARI_OPTIONAL_ATTRIBUTE(VerticalPosition)
    FENWARI_OPTIONAL_ATTRIBUTE(HorizontalSize)
    FENWARI_OPTIONAL_ATTRIBUTE(VerticalSize)
    FENWARI_OPTIONAL_ATTRIBUTE(RefreshRate)
    FENWARI_OPTIONAL_ATTRIBUTE(DebounceValue)

    FENWARI_RECORD_MEMBERS(ConsoleAttributes)
};

FENWARI_RECORD_OPERATORS(ConsoleAttributes)

}  // namespace quelt::iface::fenwari

#undef FENWARI_OPTIONAL_ATTRIBUTE
