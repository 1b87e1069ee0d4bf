/*
 * Defines the IServerSession destructor and the session marshaller, with the interface's proxy and
 * stub both included.
 */
#include "fenwari/ServerSessionMarshaller.h"

#include "core/InterfaceMarshalling.h"
#include "fenwari/ServerSessionProxy.h"
#include "fenwari/ServerSessionStub.h"

namespace quelt::iface::fenwari {

IServerSession::~IServerSession() = default;

FENWARI_DEFINE_INTERFACE_MARSHALLER(ServerSession)

}  // namespace quelt::iface::fenwari
