#pragma once

/// @file
/// The IPC runtime's declarations that the interface library builds on, in one header: the
/// platform's headers, which the controller's runtime provides and the stand-in implements.

/// @namespace quelt
/// The controller's software.

/// @namespace quelt::proglibs
/// The program libraries of the controller, the IPC runtime among them.

/// @namespace quelt::proglibs::ostrel
/// The IPC runtime: connections (ConnectionHandler) and the connector (Connector) that makes them,
/// the byte streams that calls travel in (ByteStream), and the runtime's view of proxies (IProxy)
/// and stubs (IStub).

#include "ostrel/ByteStream.h"
#include "ostrel/ConnectionHandler.h"
#include "ostrel/Connector.h"
#include "ostrel/IProxy.h"
#include "ostrel/IStub.h"
#include "ostrel/NonCopyable.h"
