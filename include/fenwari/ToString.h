#pragma once

// Text forms of the values that cross the interface, and the conversions back for the
// enumerations. Every text form is written as in the classic locale, whatever the program's
// global locale is.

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

// The value's text form. Exported for exactly the types instantiated below; the 64-bit integer is
// std::int64_t, which is long on 64-bit Linux and long long on Windows. An interface pointer gives
// the held address as the standard stream writes an untyped pointer: with the GNU C++ library,
// on Linux and on Windows alike, "0" for an empty pointer and otherwise "0x" followed by the
// address in lower-case hexadecimal digits.
template <class T>
std::string ToString(const T& value);

// The enumerator whose name is exactly `text`. Any other text is reported as a fatal error and
// gives the enumerator with value 0.
template <class T>
T FromString(const std::string& text);

#define FENWARI_TO_STRING(...) extern template FENWARI_API std::string ToString<__VA_ARGS__>(const __VA_ARGS__&);
FENWARI_TO_STRING(unsigned char)
FENWARI_TO_STRING(int)
FENWARI_TO_STRING(std::int64_t)
FENWARI_TO_STRING(double)
FENWARI_TO_STRING(bool)
FENWARI_TO_STRING(std::string)
FENWARI_TO_STRING(std::shared_ptr<IPeripherals>)
FENWARI_TO_STRING(std::shared_ptr<IServerSession>)
FENWARI_TO_STRING(std::shared_ptr<IConsole>)
FENWARI_TO_STRING(std::shared_ptr<ISnmpSettings>)
FENWARI_TO_STRING(std::shared_ptr<IWsdPrintSettings>)
FENWARI_TO_STRING(std::shared_ptr<IButtonNotifications>)
FENWARI_TO_STRING(std::shared_ptr<IPeripheralsStateNotifications>)
FENWARI_TO_STRING(std::shared_ptr<IPeripheralsLightNotifications>)
FENWARI_TO_STRING(std::shared_ptr<IPrimarySleepButtonNotifications>)
FENWARI_TO_STRING(Button)
FENWARI_TO_STRING(Light)
FENWARI_TO_STRING(LightState)
FENWARI_TO_STRING(ErrorType)
FENWARI_TO_STRING(DateTime)
FENWARI_TO_STRING(LightUpdate)
FENWARI_TO_STRING(Error)
FENWARI_TO_STRING(Authorisation)
FENWARI_TO_STRING(Community)
FENWARI_TO_STRING(ConsoleAttributes)
FENWARI_TO_STRING(std::vector<Authorisation>)
FENWARI_TO_STRING(std::vector<Community>)
FENWARI_TO_STRING(std::vector<Error>)
FENWARI_TO_STRING(std::vector<LightUpdate>)
FENWARI_TO_STRING(StringList)
#undef FENWARI_TO_STRING

extern template FENWARI_API Button FromString<Button>(const std::string&);
extern template FENWARI_API Light FromString<Light>(const std::string&);
extern template FENWARI_API LightState FromString<LightState>(const std::string&);
extern template FENWARI_API ErrorType FromString<ErrorType>(const std::string&);

// The enumerator's name, or "unknown <Enumeration>" for a value outside the enumeration.
FENWARI_API std::ostream& operator<<(std::ostream& out, const Button& value);
FENWARI_API std::ostream& operator<<(std::ostream& out, const Light& value);
FENWARI_API std::ostream& operator<<(std::ostream& out, const LightState& value);
FENWARI_API std::ostream& operator<<(std::ostream& out, const ErrorType& value);

// Converts the whole text held by the stream (not just the next word) with FromString; the
// stream's read position and state are left as they are.
FENWARI_API std::istream& operator>>(std::istringstream& in, Button& value);
FENWARI_API std::istream& operator>>(std::istringstream& in, Light& value);
FENWARI_API std::istream& operator>>(std::istringstream& in, LightState& value);
FENWARI_API std::istream& operator>>(std::istringstream& in, ErrorType& value);

// "[" elements separated by ", " "]"; records as their toString, strings bare.
FENWARI_API std::ostream& operator<<(std::ostream& out, const std::vector<Authorisation>& list);
FENWARI_API std::ostream& operator<<(std::ostream& out, const std::vector<Community>& list);
FENWARI_API std::ostream& operator<<(std::ostream& out, const std::vector<Error>& list);
FENWARI_API std::ostream& operator<<(std::ostream& out, const std::vector<LightUpdate>& list);
FENWARI_API std::ostream& operator<<(std::ostream& out, const StringList& list);

}  // namespace quelt::iface::fenwari
