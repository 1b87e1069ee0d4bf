// Live connections through the real socket transport, driven by the input: library clients of a
// server of fakes in this process (calls, nested callbacks both ways, releases, losses from either
// end) and a raw peer below the runtime that sends frames of its own, in any order.
//
// The input is a list of operations, one byte each, some followed by bytes of their own:
//   0 s      connect client slot s (root, session, console)
//   1 s      registerWsdPrintSettings: the server calls back getXAddress while the client waits
//   2 s      registerButtonObserver: the server calls back notifyButton while the client waits
//   3 s      console.getVersion: 0x0602 unless the connection was lost
//   4 s n    registerClient with a name of n*257 bytes; the session proxy is kept
//   5 s      the client lets go of its kept proxies (releases)
//   6        the server calls the last observer and provider it was given (outside any call; the
//            raw peer is closed first, as it answers no call)
//   7        the server lets go of every proxy it holds (releases towards the clients)
//   8 s      the client disconnects
//   9 s      the server disconnects the client's connection
//   10 k c n bytes: the raw peer sends a frame of kind k, call id c, n payload bytes
//   11 n bytes: the raw peer sends n raw bytes
//   12       the raw peer closes
// Properties: nothing hangs (libFuzzer's timeout), crashes or leaks; a call on a connection that was
// not lost returns its result; every connection is let go of at the end.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "fenwari/IPeripherals.h"
#include "ostrel_standin/Frame.h"
#include "ostrel_standin/Socket.h"
#include "trace_standin/Capture.h"

using namespace fuzzing;
namespace fw = quelt::iface::fenwari;
namespace frame = ostrel_standin::frame;

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool Empty() const { return at >= size; }
    std::uint8_t Byte() { return at < size ? data[at++] : 0; }
};

struct Client {
    std::shared_ptr<fw::IPeripherals> root;
    std::shared_ptr<fw::IServerSession> session;
    std::shared_ptr<fw::IConsole> console;
    std::vector<std::shared_ptr<fw::IServerSession>> kept;
    HandlerPtr handler;
    bool lost = false;

    bool Live() const { return root && !lost; }
    void Reset() {
        kept.clear();
        console.reset();
        session.reset();
        if (handler) ostrel_standin::Disconnect(handler);
        root.reset();
        handler.reset();
        lost = false;
    }
};

// RegisterServer is for implementations of IPeripherals to call.
struct Registrar : FakePeripherals {
    static void Register(std::shared_ptr<fw::IPeripherals> implementation) {
        RegisterServer(std::move(implementation));
    }
};

struct Server {
    Fakes fakes;
    std::string directory;

    Server() {
        char pattern[] = "/tmp/fenwari-fuzz-XXXXXX";
        if (const char* made = mkdtemp(pattern)) directory = made;
        setenv("FENWARI_RUNTIME_DIR", directory.c_str(), 1);
        ostrel_standin::SetTransport(ostrel_standin::Transport::Socket);
        Registrar::Register(fakes.peripherals);
    }
};

Server& TheServer() {
    static Server* server = new Server;  // lives as long as the process: serving threads use it
    return *server;
}

class RawPeer {
public:
    ~RawPeer() { Close(); }

    void Send(const std::uint8_t* data, std::size_t size) {
        if (fd_ < 0 && !Open()) return;
        while (size > 0) {
            const ssize_t sent = send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent <= 0) break;  // a full or closed socket: the rest is dropped
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
        Drain();
    }

    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    bool Open() {
        const std::string path = ostrel_standin::SocketPath("FENWARI");
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            Close();
            return false;
        }
        return true;
    }

    // Takes what the server sent, so that its writes never wait for this peer.
    void Drain() {
        std::uint8_t chunk[4096];
        while (fd_ >= 0 && recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
        }
    }

    int fd_ = -1;
};

void CheckVersion(const Client& client, std::int32_t version) {
    if (version != 0x0602 && !client.lost)
        Fail("getVersion gave %d on a connection that was not lost", static_cast<int>(version));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Server& server = TheServer();
    trace_standin::Capture silence;  // fatal reports of lost connections are expected
    Input input{data, size};
    std::array<Client, 2> clients;
    Fakes clientFakes;
    RawPeer raw;
    int steps = 0;
    while (!input.Empty() && ++steps <= 64) {
        const std::uint8_t op = input.Byte() % 13;
        Client* client = nullptr;
        if (op <= 5 || op == 8 || op == 9) client = &clients[input.Byte() % clients.size()];
        switch (op) {
            case 0:
                if (client->root) break;
                client->root = fw::IPeripherals::Connect();
                if (!client->root) break;
                client->handler = dynamic_cast<ostrel::IProxy&>(*client->root).GetConnectionHandler();
                client->session = client->root->registerClient("fuzz");
                if (client->session) client->console = client->session->registerConsoleObserver();
                if (!client->console) Fail("a fresh connection gave no session or console");
                break;
            case 1:
                if (client->root) client->root->registerWsdPrintSettings("wsd", clientFakes.wsd);
                break;
            case 2:
                if (client->session) client->session->registerButtonObserver(clientFakes.button);
                break;
            case 3:
                if (client->console) CheckVersion(*client, client->console->getVersion());
                break;
            case 4: {
                const std::size_t length = input.Byte() * 257u;
                if (client->root && client->kept.size() < 8)
                    client->kept.push_back(client->root->registerClient(std::string(length, 'n')));
                break;
            }
            case 5: client->kept.clear(); break;
            case 6:
                // Not towards the raw peer, which answers nothing: closed first, its proxies see a
                // lost connection.
                raw.Close();
                if (auto& observer = server.fakes.session->buttonObserver) observer->notifyButton(fw::BUTTON_GO);
                if (!server.fakes.peripherals->wsdProviders.empty()) {
                    if (auto& provider = server.fakes.peripherals->wsdProviders.back()) provider->getXAddress();
                }
                break;
            case 7: server.fakes.Drop(); break;
            case 8:
                if (client->handler) {
                    ostrel_standin::Disconnect(client->handler);
                    client->lost = true;
                }
                break;
            case 9:
                // The server's end of this client's connection: the end of the last proxy that the
                // server holds of one of its objects, when it is this client's.
                if (client->Live() && !server.fakes.peripherals->wsdProviders.empty()) {
                    auto& provider = server.fakes.peripherals->wsdProviders.back();
                    if (auto* proxy = dynamic_cast<ostrel::IProxy*>(provider.get())) {
                        ostrel_standin::Disconnect(proxy->GetConnectionHandler());
                        for (Client& each : clients) each.lost = each.lost || each.root;  // whichever it was
                    }
                }
                break;
            case 10: {
                std::uint8_t header[frame::kHeaderSize];
                const auto kind = static_cast<frame::Kind>(input.Byte() % 4);
                const std::uint64_t callId = input.Byte();
                const std::size_t length = std::min<std::size_t>(input.Byte(), input.size - input.at);
                frame::EncodeHeader({callId, kind, static_cast<std::uint32_t>(length)}, header);
                Bytes bytes(header, header + sizeof header);
                bytes.insert(bytes.end(), input.data + input.at, input.data + input.at + length);
                input.at += length;
                raw.Send(bytes.data(), bytes.size());
                break;
            }
            case 11: {
                const std::size_t length = std::min<std::size_t>(input.Byte(), input.size - input.at);
                raw.Send(input.data + input.at, length);
                input.at += length;
                break;
            }
            case 12: raw.Close(); break;
        }
    }
    // Everything goes: the raw peer (its held callbacks return), the clients, what the server held.
    raw.Close();
    for (Client& client : clients) client.Reset();
    server.fakes.Drop();
    clientFakes.Drop();
    return 0;
}
