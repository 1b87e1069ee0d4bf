#pragma once

/// @file
/// IPeripherals, the root object of the service, with Connect, through which a client starts.

#include <memory>
#include <string>

#include "fenwari/Export.h"
#include "fenwari/IServerSession.h"
#include "fenwari/ISnmpSettings.h"
#include "fenwari/IWsdPrintSettings.h"
#include "fenwari/detail/Cores.h"

/// @namespace quelt::iface
/// The interface libraries of the controller's services.

/// The interface library of the peripherals service: the interfaces with their proxies, stubs and
/// marshallers, the value records and enumerations that the calls carry, and their text forms.
namespace quelt::iface::fenwari {

/// The root object of the peripherals service. The server program implements it and publishes its
/// implementation with RegisterServer; a client reaches it through Connect, registers itself for
/// its session, and hands the service its SNMP and WSD settings providers and takes them back.
///
/// How every interface of the library behaves across the connection:
/// - A call on a proxy is a request and its reply: it blocks until the implementation in the other
///   process has returned, including any calls that the implementation makes back into the caller.
///   The library starts no thread; an implementation runs on the thread on which the runtime
///   delivers the request.
/// - Interface objects travel as std::shared_ptr. An object handed to the other side is held by
///   the library (through its stub) until the other side has let go of every reference it
///   received; a proxy sends that release when its last holder lets go of it. The library never
///   interprets names or values; it passes them through.
/// - Records and lists are passed by const reference and are valid only during the call; results
///   are returned by value.
/// - When the connection is lost, calls without a result return silently, and calls with a result
///   report the loss through the trace library and return the empty value (an empty pointer, false,
///   0, an empty string or list, a record with its defaults). The proxy stays usable.
struct FENWARI_API IPeripherals {
    /// Registers a client under a name of its choosing and returns its session, through which it
    /// registers its observers and reaches the console.
    virtual std::shared_ptr<IServerSession> registerClient(std::string clientName) = 0;
    /// Hands the service a provider of SNMP settings that the client implements; the server reads
    /// it through a proxy. Passing the same object to unregisterSnmpSettings sends the same object
    /// id, so the server receives the proxy it received first.
    virtual void registerSnmpSettings(std::string name, std::shared_ptr<ISnmpSettings> provider) = 0;
    /// Takes back a provider handed over with registerSnmpSettings: the server lets go of it.
    virtual void unregisterSnmpSettings(std::shared_ptr<ISnmpSettings> provider) = 0;
    /// As registerSnmpSettings, for a provider of WSD print settings.
    virtual void registerWsdPrintSettings(std::string name, std::shared_ptr<IWsdPrintSettings> provider) = 0;
    /// Takes back a provider handed over with registerWsdPrintSettings: the server lets go of it.
    virtual void unregisterWsdPrintSettings(std::shared_ptr<IWsdPrintSettings> provider) = 0;
    /// Destroys the root object.
    virtual ~IPeripherals();

    /// Connects to the service: the version query, then the proxy of the server's root; empty when
    /// the service cannot be reached or gives no answer. Blocks until the server has answered. A
    /// server of another interface version is reported through the trace library (its proxy is
    /// returned all the same). Each call asks the runtime for a connection and returns a new proxy;
    /// the proxy keeps its connection alive.
    static std::shared_ptr<IPeripherals> Connect();

protected:
    /// Publishes the implementation as the service's root object; only implementations may. The
    /// library holds the implementation until the next RegisterServer or until it is unloaded.
    static void RegisterServer(std::shared_ptr<IPeripherals> implementation);
    /// Withdraws the registration: no new clients. Connections made before go on as the runtime
    /// decides; the implementation stays held until the next RegisterServer.
    static void UnregisterServer();
};

FENWARI_INTERFACE_TRAITS(Peripherals)

}  // namespace quelt::iface::fenwari
