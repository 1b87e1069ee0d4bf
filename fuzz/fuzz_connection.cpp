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
#include <mutex>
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

// The server's objects. Their serves run on serving threads, for several connections at once, so
// their state is under a lock, and no callback is made with it held (a raw peer may never answer).
struct Shared {
    std::mutex mutex;
    std::shared_ptr<fw::IButtonNotifications> observer;
    std::vector<std::shared_ptr<fw::IWsdPrintSettings>> providers;
    std::vector<std::shared_ptr<fw::ISnmpSettings>> snmp;

    template <class Value>
    void Keep(std::vector<Value>& into, Value value) {
        std::lock_guard<std::mutex> guard(mutex);
        if (into.size() >= 64) into.erase(into.begin());
        into.push_back(std::move(value));
    }
    void Drop() {
        std::vector<std::shared_ptr<fw::IWsdPrintSettings>> providersGone;
        std::vector<std::shared_ptr<fw::ISnmpSettings>> snmpGone;
        std::shared_ptr<fw::IButtonNotifications> observerGone;
        {
            std::lock_guard<std::mutex> guard(mutex);
            providersGone.swap(providers);
            snmpGone.swap(snmp);
            observerGone.swap(observer);
        }
    }
};

struct ServerConsole : fw::IConsole {
    fw::ConsoleAttributes getAttributes() override { return MakeConsoleAttributes(); }
    void setAttributes(const fw::ConsoleAttributes&) override {}
    void signalConsole() override {}
    std::int32_t getVersion() override { return 0x0602; }
    std::int32_t getModel() override { return -17; }
    bool isMultiTouchConsolePossible() override { return true; }
    bool getMultiTouchConsole() override { return false; }
    bool setMultiTouchConsole(bool value) override { return !value; }
};

struct ServerSession : fw::IServerSession {
    explicit ServerSession(Shared& shared) : shared_(shared) {}
    void registerButtonObserver(std::shared_ptr<fw::IButtonNotifications> observer) override {
        if (observer) observer->notifyButton(fw::BUTTON_GO);
        std::lock_guard<std::mutex> guard(shared_.mutex);
        shared_.observer.swap(observer);  // the one it replaces goes after the lock
    }
    void sendButton(fw::Button) override {}
    void updateLights(const std::vector<fw::LightUpdate>&) override {}
    void setFirstFlag(bool) override {}
    void setSecondFlag(bool) override {}
    void setThirdFlag(bool) override {}
    std::shared_ptr<fw::IConsole> registerConsoleObserver() override { return console_; }
    void registerPeripheralsStateObserver(std::shared_ptr<fw::IPeripheralsStateNotifications> observer) override {
        if (observer) observer->notifyPeripheralsState({MakeError(fw::ERRORTYPE_MRE, "E42", "mri", "jam")});
    }
    void registerPrimarySleepButtonObserver(std::shared_ptr<fw::IPrimarySleepButtonNotifications> observer) override {
        if (observer) observer->notifyPrimarySleepButton();
    }
    void registerPeripheralsLightObserver(std::shared_ptr<fw::IPeripheralsLightNotifications> observer) override {
        if (observer) observer->notifyLightUpdates({MakeLightUpdate(fw::LIGHT_USB, fw::LIGHTSTATE_BLINK)});
    }
    void signalSession() override {}

private:
    Shared& shared_;
    std::shared_ptr<fw::IConsole> console_ = std::make_shared<ServerConsole>();
};

struct ServerPeripherals : fw::IPeripherals {
    Shared shared;

    std::shared_ptr<fw::IServerSession> registerClient(std::string) override {
        return std::make_shared<ServerSession>(shared);
    }
    void registerSnmpSettings(std::string, std::shared_ptr<fw::ISnmpSettings> provider) override {
        if (provider) provider->getV1V2cCommunities();
        shared.Keep(shared.snmp, std::move(provider));
    }
    void unregisterSnmpSettings(std::shared_ptr<fw::ISnmpSettings>) override {}
    void registerWsdPrintSettings(std::string, std::shared_ptr<fw::IWsdPrintSettings> provider) override {
        if (provider) provider->getXAddress();
        shared.Keep(shared.providers, std::move(provider));
    }
    void unregisterWsdPrintSettings(std::shared_ptr<fw::IWsdPrintSettings>) override {}

    static void Register(std::shared_ptr<fw::IPeripherals> implementation) {
        RegisterServer(std::move(implementation));
    }

    // The last provider and observer it was given.
    std::shared_ptr<fw::IWsdPrintSettings> LastProvider() {
        std::lock_guard<std::mutex> guard(shared.mutex);
        return shared.providers.empty() ? nullptr : shared.providers.back();
    }
    std::shared_ptr<fw::IButtonNotifications> Observer() {
        std::lock_guard<std::mutex> guard(shared.mutex);
        return shared.observer;
    }
};

struct Server {
    std::shared_ptr<ServerPeripherals> peripherals = std::make_shared<ServerPeripherals>();
    std::string directory;

    Server() {
        char pattern[] = "/tmp/fenwari-fuzz-XXXXXX";
        if (const char* made = mkdtemp(pattern)) directory = made;
        setenv("FENWARI_RUNTIME_DIR", directory.c_str(), 1);
        ostrel_standin::SetTransport(ostrel_standin::Transport::Socket);
        ServerPeripherals::Register(peripherals);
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
            case 6: {
                // Not towards the raw peer, which answers nothing: closed first, its proxies see a
                // lost connection.
                raw.Close();
                if (auto observer = server.peripherals->Observer()) observer->notifyButton(fw::BUTTON_GO);
                if (auto provider = server.peripherals->LastProvider()) provider->getXAddress();
                break;
            }
            case 7: server.peripherals->shared.Drop(); break;
            case 8:
                if (client->handler) {
                    ostrel_standin::Disconnect(client->handler);
                    client->lost = true;
                }
                break;
            case 9:
                // The server's end of the connection of the last provider it was given (this
                // client's or another's).
                if (client->Live()) {
                    if (auto provider = server.peripherals->LastProvider()) {
                        if (auto* proxy = dynamic_cast<ostrel::IProxy*>(provider.get())) {
                            ostrel_standin::Disconnect(proxy->GetConnectionHandler());
                            for (Client& each : clients) each.lost = each.lost || each.root;  // whichever it was
                        }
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
    server.peripherals->shared.Drop();
    clientFakes.Drop();
    return 0;
}
