/*
 * Defines the IConsole destructor and the console marshaller, with the interface's proxy and stub
 * both included.
 */
#include "fenwari/ConsoleMarshaller.h"

#include "core/InterfaceMarshalling.h"
#include "fenwari/ConsoleProxy.h"
#include "fenwari/ConsoleStub.h"

namespace quelt::iface::fenwari {

IConsole::~IConsole() = default;

FENWARI_DEFINE_INTERFACE_MARSHALLER(Console)

}  // namespace quelt::iface::fenwari
