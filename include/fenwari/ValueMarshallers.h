#pragma once

/// @file
/// Wire forms of the enumerations, records and lists: fields in declaration order with the
/// primitive encodings; lists as an int32 count followed by the elements.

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

// A value marshaller: the three static functions through which one value type travels.
#define FENWARI_VALUE_MARSHALLER(Name, Parameter, Value)                                                   \
    class FENWARI_API Name {                                                                               \
    public:                                                                                                \
        /** The bytes that the value takes on the wire. */                                                 \
        static int SizeOf(Parameter value);                                                                \
        /** Writes the value at the stream's position. */                                                  \
        static void Encode(std::shared_ptr<::quelt::proglibs::ostrel::ByteStream> stream, Parameter value, \
                           std::shared_ptr<::quelt::proglibs::ostrel::ConnectionHandler> handler);         \
        /** Reads a value from the stream's position. Values are not validated: an enumeration keeps any   \
            number it is sent. */                                                                          \
        static Value Decode(std::shared_ptr<::quelt::proglibs::ostrel::ByteStream> stream,                 \
                            std::shared_ptr<::quelt::proglibs::ostrel::ConnectionHandler> handler);        \
    };

/// A Button on the wire: its value as int32.
FENWARI_VALUE_MARSHALLER(ButtonMarshaller, Button, Button)
/// A Light on the wire: its value as int32.
FENWARI_VALUE_MARSHALLER(LightMarshaller, Light, Light)
/// A LightState on the wire: its value as int32.
FENWARI_VALUE_MARSHALLER(LightStateMarshaller, LightState, LightState)
/// An ErrorType on the wire: its value as int32.
FENWARI_VALUE_MARSHALLER(ErrorTypeMarshaller, ErrorType, ErrorType)
/// A DateTime on the wire: its six fields as int32, day first.
FENWARI_VALUE_MARSHALLER(DateTimeMarshaller, const DateTime&, DateTime)
/// A LightUpdate on the wire: the light, then its state.
FENWARI_VALUE_MARSHALLER(LightUpdateMarshaller, const LightUpdate&, LightUpdate)
/// ConsoleAttributes on the wire: per attribute a presence byte, followed by the int32 value when set.
FENWARI_VALUE_MARSHALLER(ConsoleAttributesMarshaller, const ConsoleAttributes&, ConsoleAttributes)
/// An Error on the wire: its type, code, MRI and message.
FENWARI_VALUE_MARSHALLER(ErrorMarshaller, const Error&, Error)
/// An Authorisation on the wire: user, password (in clear) and the read-write flag.
FENWARI_VALUE_MARSHALLER(AuthorisationMarshaller, const Authorisation&, Authorisation)
/// A Community on the wire: its name and the read-write flag.
FENWARI_VALUE_MARSHALLER(CommunityMarshaller, const Community&, Community)
/// A list of LightUpdate records on the wire: an int32 count, then the records.
FENWARI_VALUE_MARSHALLER(LightUpdatesMarshaller, const std::vector<LightUpdate>&, std::vector<LightUpdate>)
/// A list of Error records on the wire: an int32 count, then the records.
FENWARI_VALUE_MARSHALLER(ErrorListMarshaller, const std::vector<Error>&, std::vector<Error>)
/// A list of Authorisation records on the wire: an int32 count, then the records.
FENWARI_VALUE_MARSHALLER(AuthorisationsMarshaller, const std::vector<Authorisation>&, std::vector<Authorisation>)
/// A list of Community records on the wire: an int32 count, then the records.
FENWARI_VALUE_MARSHALLER(CommunitiesMarshaller, const std::vector<Community>&, std::vector<Community>)
/// A StringList on the wire: an int32 count, then the strings (each an int32 length and its bytes).
FENWARI_VALUE_MARSHALLER(StringListMarshaller, const StringList&, StringList)

#undef FENWARI_VALUE_MARSHALLER

}  // namespace quelt::iface::fenwari
