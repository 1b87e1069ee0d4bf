/*
 * Defines the marshallers for lists of records and for lists of strings. They all build on
 * detail::ListWire and differ in the container and in how one element is handled: RecordElement
 * for records, StringElement for strings.
 */
#include "core/ValueWire.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

namespace {
using LightUpdatesWire = detail::ListWire<std::vector<LightUpdate>, detail::RecordElement<LightUpdate>>;
using ErrorListWire = detail::ListWire<std::vector<Error>, detail::RecordElement<Error>>;
using AuthorisationsWire = detail::ListWire<std::vector<Authorisation>, detail::RecordElement<Authorisation>>;
using CommunitiesWire = detail::ListWire<std::vector<Community>, detail::RecordElement<Community>>;
using StringListWire = detail::ListWire<StringList, detail::StringElement>;
}  // namespace

// The wire types are passed as aliases because the preprocessor splits macro arguments at commas
// inside angle brackets: a ListWire with its two template arguments written out here would count
// as two macro arguments.
FENWARI_FORWARD_VALUE_MARSHALLER(LightUpdatesMarshaller, const std::vector<LightUpdate>&, std::vector<LightUpdate>,
                                 LightUpdatesWire)
FENWARI_FORWARD_VALUE_MARSHALLER(ErrorListMarshaller, const std::vector<Error>&, std::vector<Error>, ErrorListWire)
FENWARI_FORWARD_VALUE_MARSHALLER(AuthorisationsMarshaller, const std::vector<Authorisation>&,
                                 std::vector<Authorisation>, AuthorisationsWire)
FENWARI_FORWARD_VALUE_MARSHALLER(CommunitiesMarshaller, const std::vector<Community>&, std::vector<Community>,
                                 CommunitiesWire)
FENWARI_FORWARD_VALUE_MARSHALLER(StringListMarshaller, const StringList&, StringList, StringListWire)

}  // namespace quelt::iface::fenwari
