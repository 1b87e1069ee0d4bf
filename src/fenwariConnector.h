#pragma once

#include <memory>
#include <string>

#include "fenwari/IPeripherals.h"
#include "ostrel/ostrel.h"

namespace quelt::iface::fenwari {

// The library's one door to the runtime: connects clients to the service and publishes a server's
// root implementation. One process-wide instance, always owned by a shared pointer.
class IPeripheralsConnector : public ::quelt::proglibs::ostrel::Connector {
public:
    IPeripheralsConnector();
    ~IPeripheralsConnector() override;

    // A fresh connection, its version query and the proxy of the server's root; empty when the
    // runtime has no connection or the query gets no complete answer.
    std::shared_ptr<IPeripherals> Connect(const std::string& text);
    // Stores the implementation (replacing any earlier one) and registers the service with a root
    // stub factory for it.
    void RegisterServer(std::shared_ptr<IPeripherals> implementation, bool flag);

private:
    std::shared_ptr<IPeripherals> implementation_;
};

namespace detail {
// The interface version that the root stub answers the version query with.
const std::string& ServerVersion();
}  // namespace detail

}  // namespace quelt::iface::fenwari
