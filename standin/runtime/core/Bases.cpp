// Out-of-line constructors and destructors of the runtime's abstract bases, so that their type
// information lives in the runtime, as it does with the controller's own library.
#include "ostrel/ConnectionHandler.h"
#include "ostrel/Connector.h"
#include "ostrel/IProxy.h"
#include "ostrel/IStub.h"

namespace quelt::proglibs::ostrel {

IStub::IStub() = default;
IStub::~IStub() = default;
IProxy::IProxy() = default;
IProxy::~IProxy() = default;
ConnectionHandler::ConnectionHandler() = default;
ConnectionHandler::~ConnectionHandler() = default;
IReceiver::IReceiver() = default;
IReceiver::~IReceiver() = default;
Ipc::IServerListener::IServerListener() = default;
Ipc::IServerListener::~IServerListener() = default;

}  // namespace quelt::proglibs::ostrel
