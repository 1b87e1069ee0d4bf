/*
 * Defines the marshallers of four enumerations, each forwarding to detail::EnumWire for its own
 * type, so they share one encoding and pass their values by copy.
 */
#include "core/ValueWire.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

FENWARI_FORWARD_VALUE_MARSHALLER(ButtonMarshaller, Button, Button, detail::EnumWire<Button>)
FENWARI_FORWARD_VALUE_MARSHALLER(LightMarshaller, Light, Light, detail::EnumWire<Light>)
FENWARI_FORWARD_VALUE_MARSHALLER(LightStateMarshaller, LightState, LightState, detail::EnumWire<LightState>)
FENWARI_FORWARD_VALUE_MARSHALLER(ErrorTypeMarshaller, ErrorType, ErrorType, detail::EnumWire<ErrorType>)

}  // namespace quelt::iface::fenwari
