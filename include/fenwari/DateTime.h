#pragma once

/// @file
/// The DateTime record: a date and a time of day.

#include <string>

#include "fenwari/Export.h"
#include "fenwari/detail/Record.h"

namespace quelt::iface::fenwari {

class DateTimeImpl;

/// A date and a time of day as six plain integers; nothing checks or normalises them.
class FENWARI_API DateTime {
public:
    ///@{
    /// The day of the month.
    int getDay() const;
    void setDay(int value);
    ///@}
    ///@{
    /// The month.
    int getMonth() const;
    void setMonth(int value);
    ///@}
    ///@{
    /// The year.
    int getYear() const;
    void setYear(int value);
    ///@}
    ///@{
    /// The hour.
    int getHour() const;
    void setHour(int value);
    ///@}
    ///@{
    /// The minute.
    int getMinute() const;
    void setMinute(int value);
    ///@}
    ///@{
    /// The second.
    int getSecond() const;
    void setSecond(int value);
    ///@}

    FENWARI_RECORD_MEMBERS(DateTime)
};

FENWARI_RECORD_OPERATORS(DateTime)

}  // namespace quelt::iface::fenwari
