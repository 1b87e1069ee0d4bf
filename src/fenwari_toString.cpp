/*
 * Turns the interface's values into text and enumeration names back into values. Each enumeration
 * has an EnumText table in which a name's position is its value: WriteEnum goes from number to
 * name, ParseEnum searches the same table the other way. ToString streams its argument through the
 * stream operators, while FromString and the extraction operators end in ParseEnum. A new
 * enumeration needs a table, its operators, an entry in FENWARI_TO_STRING_TYPES and a FromString
 * instantiation.
 */
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>

#include "core/Report.h"
#include "core/TextForm.h"
#include "fenwari/Authorisation.h"
#include "fenwari/Community.h"
#include "fenwari/ConsoleAttributes.h"
#include "fenwari/DateTime.h"
#include "fenwari/Error.h"
#include "fenwari/LightUpdate.h"
#include "fenwari/StringList.h"
#include "fenwari/ToString.h"

namespace quelt::iface::fenwari {

namespace {

// Per enumeration: its name, the names of its values in value order, and how FromString reports a
// text that names none of them.
template <class E>
struct EnumText;

template <>
struct EnumText<Button> {
    static constexpr const char* kType = "Button";
    // The position is the value: BUTTON_GO stands at index 2, so 2 is written as that name and the
    // name parses to 2. A name put in the middle would shift the ones behind it.
    static constexpr const char* kNames[] = {"BUTTON_OPEN_TRAY", "BUTTON_HO_STOP",     "BUTTON_GO",
                                             "BUTTON_SLEEP",     "BUTTON_SOFT_ON_OFF", "BUTTON_INITIAL_SOFT_ON_OFF"};
    // ParseEnum passes this as a format, with the rejected text for %s.
    static constexpr const char* kRejected = "Value is not a Button: %s";
    static constexpr int kLine = 373;
};

template <>
struct EnumText<Light> {
    static constexpr const char* kType = "Light";
    // Twelve names cover the values 0 to 11; 12 would be written as "unknown Light". The order
    // differs from Button's: here 3 is the soft on/off button and 4 the sleep button, there it is
    // the other way round, so the numbers cannot be exchanged between the two.
    static constexpr const char* kNames[] = {
        "LIGHT_OPEN_TRAY_BUTTON",   "LIGHT_HO_STOP_BUTTON",     "LIGHT_GO_BUTTON",
        "LIGHT_SOFT_ON_OFF_BUTTON", "LIGHT_SLEEP_BUTTON",       "LIGHT_USB",
        "LIGHT_ALERT_LAMP_RED",     "LIGHT_ALERT_LAMP_YELLOW",  "LIGHT_ALERT_LAMP_GREEN",
        "LIGHT_LIGHT_GUIDE_RED",    "LIGHT_LIGHT_GUIDE_YELLOW", "LIGHT_LIGHT_GUIDE_GREEN"};
    static constexpr const char* kRejected = "Value is not a Light: %s";
    static constexpr int kLine = 450;
};

template <>
struct EnumText<LightState> {
    static constexpr const char* kType = "LightState";
    static constexpr const char* kNames[] = {"LIGHTSTATE_OFF", "LIGHTSTATE_ON", "LIGHTSTATE_BLINK"};
    static constexpr const char* kRejected = "Value is not a LightState: %s";
    static constexpr int kLine = 482;
};

template <>
struct EnumText<ErrorType> {
    static constexpr const char* kType = "ErrorType";
    static constexpr const char* kNames[] = {"ERRORTYPE_PE", "ERRORTYPE_MORPE", "ERRORTYPE_MRE", "ERRORTYPE_ORE",
                                             "ERRORTYPE_WARNING"};
    static constexpr const char* kRejected = "Value is not a ErrorType: %s";
    static constexpr int kLine = 524;
};

template <class E>
std::ostream& WriteEnum(std::ostream& out, E value) {
    const auto& names = EnumText<E>::kNames;
    const int number = static_cast<int>(value);
    // The check is made on the signed number, so a negative value is caught as well. The fallback
    // text names the type but not the number, and ParseEnum does not accept it back.
    if (number >= 0 && number < static_cast<int>(std::size(names))) return out << names[number];
    return out << "unknown " << EnumText<E>::kType;
}

// The whole text, byte for byte: no trimming, no other case, no numbers.
template <class E>
E ParseEnum(const std::string& text) {
    const auto& names = EnumText<E>::kNames;
    for (std::size_t i = 0; i < std::size(names); ++i)
        if (text == names[i]) return static_cast<E>(i);
    detail::FatalFormat({"src\\fenwari_toString", EnumText<E>::kLine, "quelt::iface::fenwari::FromString"},
                        EnumText<E>::kRejected, text);
    // Reached only if FatalFormat returns; the result is then the first name's value, for a Button
    // BUTTON_OPEN_TRAY.
    return static_cast<E>(0);
}

template <class E>
std::istream& ExtractEnum(std::istringstream& in, E& value) {
    // Takes the stream's whole buffer, whatever has been read from it already, and moves neither
    // the read position nor the stream's state. "BUTTON_GO 1" is therefore rejected, not read as
    // BUTTON_GO with a rest.
    value = ParseEnum<E>(in.str());
    return in;
}

template <class List>
std::ostream& WriteList(std::ostream& out, const List& list) {
    out << '[';
    // Empty before the first element and a comma after it, so no element needs a special case: an
    // empty list gives "[]", two elements give "[a, b]".
    const char* separator = "";
    for (const auto& element : list) {
        out << separator << element;
        separator = ", ";
    }
    return out << ']';
}

}  // namespace

template <class T>
std::string ToString(const T& value) {
    detail::ClassicStream out;
    out << value;
    return out.str();
}

// Compiles only for a type that has an EnumText table, so structures and lists cannot be parsed
// back.
template <class T>
T FromString(const std::string& text) {
    return ParseEnum<T>(text);
}

// The template bodies are in this source file, so a type that is not in the list compiles
// elsewhere but fails to link. The macro is variadic because a type with a comma in its template
// arguments would otherwise arrive as several arguments.
#define FENWARI_DEFINE_TO_STRING(...) template FENWARI_API std::string ToString<__VA_ARGS__>(const __VA_ARGS__&);
FENWARI_TO_STRING_TYPES(FENWARI_DEFINE_TO_STRING)
#undef FENWARI_DEFINE_TO_STRING

template FENWARI_API Button FromString<Button>(const std::string&);
template FENWARI_API Light FromString<Light>(const std::string&);
template FENWARI_API LightState FromString<LightState>(const std::string&);
template FENWARI_API ErrorType FromString<ErrorType>(const std::string&);

std::ostream& operator<<(std::ostream& out, const Button& value) {
    return WriteEnum(out, value);
}
std::ostream& operator<<(std::ostream& out, const Light& value) {
    return WriteEnum(out, value);
}
std::ostream& operator<<(std::ostream& out, const LightState& value) {
    return WriteEnum(out, value);
}
std::ostream& operator<<(std::ostream& out, const ErrorType& value) {
    return WriteEnum(out, value);
}

// Takes an istringstream because ExtractEnum needs str(), which a plain istream lacks. The result
// is a plain istream, so these operators cannot be chained.
std::istream& operator>>(std::istringstream& in, Button& value) {
    return ExtractEnum(in, value);
}
std::istream& operator>>(std::istringstream& in, Light& value) {
    return ExtractEnum(in, value);
}
std::istream& operator>>(std::istringstream& in, LightState& value) {
    return ExtractEnum(in, value);
}
std::istream& operator>>(std::istringstream& in, ErrorType& value) {
    return ExtractEnum(in, value);
}

// Argument-dependent lookup finds the list operators from ToString through the element type's
// namespace, as the vector itself belongs to std.
std::ostream& operator<<(std::ostream& out, const std::vector<Authorisation>& list) {
    return WriteList(out, list);
}
std::ostream& operator<<(std::ostream& out, const std::vector<Community>& list) {
    return WriteList(out, list);
}
std::ostream& operator<<(std::ostream& out, const std::vector<Error>& list) {
    return WriteList(out, list);
}
std::ostream& operator<<(std::ostream& out, const std::vector<LightUpdate>& list) {
    return WriteList(out, list);
}
std::ostream& operator<<(std::ostream& out, const StringList& list) {
    return WriteList(out, list);
}

}  // namespace quelt::iface::fenwari
