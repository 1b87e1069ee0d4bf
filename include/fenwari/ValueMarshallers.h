#pragma once

// Wire forms of the enumerations, records and lists: fields in declaration order with the
// primitive encodings; lists as an int32 count followed by the elements.

#include <memory>
#include <vector>

#include "fenwari/Authorisation.h"
#include "fenwari/Community.h"
#include "fenwari/ConsoleAttributes.h"
#include "fenwari/DateTime.h"
#include "fenwari/Enums.h"
#include "fenwari/Error.h"
#include "fenwari/Export.h"
#include "fenwari/LightUpdate.h"
#include "fenwari/StringList.h"
#include "ostrel/ostrel.h"

namespace quelt::iface::fenwari {

#define FENWARI_VALUE_MARSHALLER(Name, Parameter, Value)                                                   \
    class FENWARI_API Name {                                                                               \
    public:                                                                                                \
        static int SizeOf(Parameter value);                                                                \
        static void Encode(std::shared_ptr<::quelt::proglibs::ostrel::ByteStream> stream, Parameter value, \
                           std::shared_ptr<::quelt::proglibs::ostrel::ConnectionHandler> handler);         \
        static Value Decode(std::shared_ptr<::quelt::proglibs::ostrel::ByteStream> stream,                 \
                            std::shared_ptr<::quelt::proglibs::ostrel::ConnectionHandler> handler);        \
    };

FENWARI_VALUE_MARSHALLER(ButtonMarshaller, Button, Button)
FENWARI_VALUE_MARSHALLER(LightMarshaller, Light, Light)
FENWARI_VALUE_MARSHALLER(LightStateMarshaller, LightState, LightState)
FENWARI_VALUE_MARSHALLER(ErrorTypeMarshaller, ErrorType, ErrorType)
FENWARI_VALUE_MARSHALLER(DateTimeMarshaller, const DateTime&, DateTime)
FENWARI_VALUE_MARSHALLER(LightUpdateMarshaller, const LightUpdate&, LightUpdate)
FENWARI_VALUE_MARSHALLER(ConsoleAttributesMarshaller, const ConsoleAttributes&, ConsoleAttributes)
FENWARI_VALUE_MARSHALLER(ErrorMarshaller, const Error&, Error)
FENWARI_VALUE_MARSHALLER(AuthorisationMarshaller, const Authorisation&, Authorisation)
FENWARI_VALUE_MARSHALLER(CommunityMarshaller, const Community&, Community)
FENWARI_VALUE_MARSHALLER(LightUpdatesMarshaller, const std::vector<LightUpdate>&, std::vector<LightUpdate>)
FENWARI_VALUE_MARSHALLER(ErrorListMarshaller, const std::vector<Error>&, std::vector<Error>)
FENWARI_VALUE_MARSHALLER(AuthorisationsMarshaller, const std::vector<Authorisation>&, std::vector<Authorisation>)
FENWARI_VALUE_MARSHALLER(CommunitiesMarshaller, const std::vector<Community>&, std::vector<Community>)
FENWARI_VALUE_MARSHALLER(StringListMarshaller, const StringList&, StringList)

#undef FENWARI_VALUE_MARSHALLER

}  // namespace quelt::iface::fenwari
