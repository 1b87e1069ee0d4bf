#pragma once

/// @file
/// Records built in one expression, for tests: `MakeLightUpdate(LIGHT_USB, LIGHTSTATE_BLINK)`.

#include <string>

#include "fenwari/Authorisation.h"
#include "fenwari/Community.h"
#include "fenwari/DateTime.h"
#include "fenwari/Error.h"
#include "fenwari/LightUpdate.h"
#include "fenwari/testing/Printers.h"

namespace quelt::iface::fenwari::testkit {

namespace fw = quelt::iface::fenwari;

/// A DateTime of the given date and time.
inline fw::DateTime MakeDateTime(int day, int month, int year, int hour, int minute, int second) {
    fw::DateTime value;
    value.setDay(day);
    value.setMonth(month);
    value.setYear(year);
    value.setHour(hour);
    value.setMinute(minute);
    value.setSecond(second);
    return value;
}

/// A LightUpdate that puts `light` in `state`.
inline fw::LightUpdate MakeLightUpdate(fw::Light light, fw::LightState state) {
    fw::LightUpdate value;
    value.setLightName(light);
    value.setState(state);
    return value;
}

/// An Error of `type` with its `code`, `mri` and `message`.
inline fw::Error MakeError(fw::ErrorType type, const std::string& code, const std::string& mri,
                           const std::string& message) {
    fw::Error value;
    value.setErrorType(type);
    value.setCode(code);
    value.setMri(mri);
    value.setMessage(message);
    return value;
}

/// An Authorisation of `user` with `password`, read-write if `readwrite` and read-only if not.
inline fw::Authorisation MakeAuthorisation(const std::string& user, const std::string& password, bool readwrite) {
    fw::Authorisation value;
    value.setUser(user);
    value.setPassword(password);
    value.setReadwrite(readwrite);
    return value;
}

/// A Community named `name`, read-write if `readwrite` and read-only if not.
inline fw::Community MakeCommunity(const std::string& name, bool readwrite) {
    fw::Community value;
    value.setCommunityName(name);
    value.setReadwrite(readwrite);
    return value;
}

}  // namespace quelt::iface::fenwari::testkit
