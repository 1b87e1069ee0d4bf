#pragma once

// What fenwari-monitor shows, as a function of the batches it receives: no I/O, so that tests feed
// it batches and read its lines. It learns from the calls themselves who each connection is (the
// name a client registers under), within a bound, names each object by its interface, id and
// owner (an object of an interface that clients implement is the client's), and prints each call
// decoded when it ends, the calls made on its thread while it ran indented under it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "decoder/Decoder.h"
#include "ostrel_standin/Monitor.h"

namespace fenwari_tools::monitor_view {

// One filter: the values that a call must match one of (none: any call), and those it must match
// none of.
// A call's duration as the monitor's lines give it: 5.3us, 812us, 14ms.
std::string Duration(std::int64_t ns);

struct Filter {
    std::vector<std::string> only;
    std::vector<std::string> except;

    bool Empty() const { return only.empty() && except.empty(); }
    // Whether a call whose value is given in any of `forms` passes.
    bool Passes(const std::vector<std::string>& forms) const;
};

struct Options {
    bool json = false;
    bool wide = false;   // human lines as long as they need
    bool bytes = false;  // the captured bytes in hex
    std::size_t columns = 80;

    // ---- Filters: empty passes everything ----
    // A client by the name it registered under ("conn 7" before it has one), an interface with or
    // without its leading I, a method, a connection, a peer's process id.
    Filter client;
    Filter interfaceName;
    Filter method;
    Filter connection;
    Filter pid;
    std::int64_t slowerThanNs = -1;  // only the calls that took longer; -1 any
    bool problems = false;           // only the calls and events where something went wrong
};

class View {
public:
    // Connections and objects remembered; beyond them the oldest are forgotten.
    static constexpr std::size_t kMaxConnections = 1024;
    // Nested calls held until the call they ran in ends; beyond it the oldest are shown at once.
    static constexpr std::size_t kMaxHeld = 1024;

    explicit View(Options options) : options_(std::move(options)) {}

    // The lines for one batch, in order.
    std::vector<std::string> Take(const ostrel_standin::monitor::Batch& batch);
    // The held nested calls, shown now (the monitor stops).
    std::vector<std::string> Flush();

private:
    struct Connection {
        std::string client;  // the first name registered on it
        std::uint32_t process = 0;
    };
    struct Shown {
        ostrel_standin::monitor::Event event;
        calls::Request request;
        calls::Reply reply;
        int depth = 0;
        bool refused = false;      // a request refused unserved (at the nesting cap)
        std::string hiddenParent;  // the call it ran in, when the filters hide that one
    };

    // The connection of `event`, remembered within kMaxConnections (the oldest forgotten first).
    Connection& Remember(const ostrel_standin::monitor::Event& event);
    void Forget(std::uint64_t connection);
    void Learn(const ostrel_standin::monitor::Event& event, const calls::Request& request);
    std::string ClientOf(std::uint64_t connection) const;
    // "IButtonNotifications #7 of demo-watch", "IServerSession #3" (the service's).
    std::string ObjectName(std::uint64_t connection, std::int32_t objectId,
                           const quelt::iface::fenwari::protocol::InterfaceInfo* interface) const;
    std::string ValueText(std::uint64_t connection, const calls::Value& value) const;
    // Whether the filters of who (client, connection, pid) let the event's connection pass.
    bool PassesWho(const ostrel_standin::monitor::Event& event) const;
    bool Passes(const Shown& shown) const;
    // What went wrong in a call, for --problems and the JSON's "problem"; empty when nothing did.
    std::string Problem(const Shown& shown) const;
    // "ServerSession#3.updateLights": the called object and method.
    std::string Target(const calls::Request& request) const;
    void Emit(const Shown& shown, std::vector<std::string>& out);
    // `hidden`: the target of the call they ran in when the filters hide it, else empty.
    void EmitHeldUnder(std::uint64_t parent, int depth, std::vector<std::string>& out,
                       const std::string& hidden = std::string());
    std::string Human(const Shown& shown) const;
    // "cut by the copy: 65536 of the request's 80013 bytes captured", for the request and the reply.
    std::vector<std::string> Cuts(const Shown& shown) const;
    std::string Json(const Shown& shown) const;
    std::string Note(const ostrel_standin::monitor::Event& event) const;
    std::string NoteJson(const ostrel_standin::monitor::Event& event) const;
    std::string Fit(const std::string& prefix, const std::string& body, const std::string& suffix) const;

    const Options options_;
    std::map<std::uint64_t, Connection> connections_;
    std::deque<std::uint64_t> connectionOrder_;
    std::map<std::uint64_t, std::vector<Shown>> held_;  // by the id of the call they ran in
    std::size_t heldCount_ = 0;
    std::deque<std::uint64_t> heldOrder_;
};

}  // namespace fenwari_tools::monitor_view
