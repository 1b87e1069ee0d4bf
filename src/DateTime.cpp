/*
 * Holds the data behind the DateTime value as six separate integers, with the table that ties each
 * one to its field name.
 */
#include "fenwari/DateTime.h"

#include "core/Records.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

class DateTimeImpl : public detail::RecordBody {
public:
    // Every part starts at 0, so an untouched body has day 0 and month 0, which is no calendar
    // date.
    int day = 0;
    int month = 0;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

template <>
struct detail::RecordTraits<DateTimeImpl> {
    static constexpr const char* kName = "DateTime";
    static constexpr auto Fields() {
        // The entries run day, month, year and then the time, the same order as the members.
        return std::make_tuple(Field("day", &DateTimeImpl::day), Field("month", &DateTimeImpl::month),
                               Field("year", &DateTimeImpl::year), Field("hour", &DateTimeImpl::hour),
                               Field("minute", &DateTimeImpl::minute), Field("second", &DateTimeImpl::second));
    }
};

FENWARI_DEFINE_RECORD(DateTime)
FENWARI_DEFINE_FIELD(DateTime, Day, day)
FENWARI_DEFINE_FIELD(DateTime, Month, month)
FENWARI_DEFINE_FIELD(DateTime, Year, year)
FENWARI_DEFINE_FIELD(DateTime, Hour, hour)
FENWARI_DEFINE_FIELD(DateTime, Minute, minute)
FENWARI_DEFINE_FIELD(DateTime, Second, second)

}  // namespace quelt::iface::fenwari
