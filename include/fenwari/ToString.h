#pragma once

/// @file
/// Text forms of the values that cross the interface, and the conversions back for the
/// enumerations. Every text form is written as in the classic locale, whatever the program's
/// global locale is.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "fenwari/Enums.h"
#include "fenwari/Export.h"

namespace quelt::iface::fenwari {

struct IPeripherals;
struct IServerSession;
struct IConsole;
struct ISnmpSettings;
struct IWsdPrintSettings;
struct IButtonNotifications;
struct IPeripheralsStateNotifications;
struct IPeripheralsLightNotifications;
struct IPrimarySleepButtonNotifications;

class DateTime;
class LightUpdate;
class Error;
class Authorisation;
class Community;
class ConsoleAttributes;
class StringList;

/// The value's text form. Exported for exactly the types instantiated below; the 64-bit integer is
/// std::int64_t, which is long on 64-bit Linux and long long on Windows. An interface pointer gives
/// the held address as the standard stream writes an untyped pointer: with the GNU C++ library,
/// on Linux and on Windows alike, "0" for an empty pointer and otherwise "0x" followed by the
/// address in lower-case hexadecimal digits.
template <class T>
std::string ToString(const T& value);

/// The enumerator whose name is exactly `text`. Any other text is reported as a fatal error and
/// gives the enumerator with value 0.
template <class T>
T FromString(const std::string& text);

/// Every type that ToString is instantiated and exported for, as a list macro: X(type) for each.
/// ToString of any other type does not link.
#define FENWARI_TO_STRING_TYPES(X)                       \
    X(unsigned char)                                     \
    X(int)                                               \
    X(std::int64_t)                                      \
    X(double)                                            \
    X(bool)                                              \
    X(std::string)                                       \
    X(std::shared_ptr<IPeripherals>)                     \
    X(std::shared_ptr<IServerSession>)                   \
    X(std::shared_ptr<IConsole>)                         \
    X(std::shared_ptr<ISnmpSettings>)                    \
    X(std::shared_ptr<IWsdPrintSettings>)                \
    X(std::shared_ptr<IButtonNotifications>)             \
    X(std::shared_ptr<IPeripheralsStateNotifications>)   \
    X(std::shared_ptr<IPeripheralsLightNotifications>)   \
    X(std::shared_ptr<IPrimarySleepButtonNotifications>) \
    X(Button)                                            \
    X(Light)                                             \
    X(LightState)                                        \
    X(ErrorType)                                         \
    X(DateTime)                                          \
    X(LightUpdate)                                       \
    X(Error)                                             \
    X(Authorisation)                                     \
    X(Community)                                         \
    X(ConsoleAttributes)                                 \
    X(std::vector<Authorisation>)                        \
    X(std::vector<Community>)                            \
    X(std::vector<Error>)                                \
    X(std::vector<LightUpdate>)                          \
    X(StringList)

/// @cond explicit_instantiations
#define FENWARI_DECLARE_TO_STRING(...) \
    extern template FENWARI_API std::string ToString<__VA_ARGS__>(const __VA_ARGS__&);
FENWARI_TO_STRING_TYPES(FENWARI_DECLARE_TO_STRING)
#undef FENWARI_DECLARE_TO_STRING

extern template FENWARI_API Button FromString<Button>(const std::string&);
extern template FENWARI_API Light FromString<Light>(const std::string&);
extern template FENWARI_API LightState FromString<LightState>(const std::string&);
extern template FENWARI_API ErrorType FromString<ErrorType>(const std::string&);
/// @endcond

///@{
/// The enumerator's name, or "unknown <Enumeration>" for a value outside the enumeration.
FENWARI_API std::ostream& operator<<(std::ostream& out, const Button& value);
FENWARI_API std::ostream& operator<<(std::ostream& out, const Light& value);
FENWARI_API std::ostream& operator<<(std::ostream& out, const LightState& value);
FENWARI_API std::ostream& operator<<(std::ostream& out, const ErrorType& value);
///@}

///@{
/// Converts the whole text held by the stream (not just the next word) with FromString; the
/// stream's read position and state are left as they are.
FENWARI_API std::istream& operator>>(std::istringstream& in, Button& value);
FENWARI_API std::istream& operator>>(std::istringstream& in, Light& value);
FENWARI_API std::istream& operator>>(std::istringstream& in, LightState& value);
FENWARI_API std::istream& operator>>(std::istringstream& in, ErrorType& value);
///@}

///@{
/// "[" elements separated by ", " "]"; records as their toString, strings bare.
FENWARI_API std::ostream& operator<<(std::ostream& out, const std::vector<Authorisation>& list);
FENWARI_API std::ostream& operator<<(std::ostream& out, const std::vector<Community>& list);
FENWARI_API std::ostream& operator<<(std::ostream& out, const std::vector<Error>& list);
FENWARI_API std::ostream& operator<<(std::ostream& out, const std::vector<LightUpdate>& list);
FENWARI_API std::ostream& operator<<(std::ostream& out, const StringList& list);
///@}

}  // namespace quelt::iface::fenwari
