#pragma once

// Pieces for tests of the socket transport: a private runtime directory, a test server whose root
// object answers a few test methods, a client that calls them, and a WSD print settings provider.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on
#else
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Primitives.h"
#include "fenwari/IWsdPrintSettings.h"
#include "fenwari/Protocol.h"
#include "fenwari/WsdPrintSettingsMarshaller.h"
#include "fenwari/testing/SimulatedService.h"
#include "ostrel/ostrel.h"
#include "ostrel_standin/Frame.h"
#include "ostrel_standin/RegistryHandler.h"
#include "ostrel_standin/Socket.h"
#include "support/Fakes.h"
#include "support/IsolatedRuntime.h"
#include "support/Wait.h"

namespace socket_test {

using testing_support::IsolatedRuntime;
using testing_support::WaitFor;

namespace ostrel = quelt::proglibs::ostrel;
namespace fenwari = quelt::iface::fenwari;
namespace wire = quelt::iface::fenwari::wire;
using Bytes = std::vector<std::uint8_t>;
using StreamPtr = std::shared_ptr<ostrel::ByteStream>;
using HandlerPtr = std::shared_ptr<ostrel::ConnectionHandler>;

inline const std::string kService = "FENWARI";

// Everything written to standard error while the object lives (the runtime's diagnostics).
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        char pattern[] = "/tmp/fenwari-stderr-XXXXXX";
        file_ = mkstemp(pattern);
        if (file_ >= 0) unlink(pattern);
        saved_ = dup(2);
        if (file_ >= 0) dup2(file_, 2);
    }
    ~StderrCapture() { Restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // What was written so far, the capture going on (the file's offset, shared with stderr, is left alone).
    std::string SoFar() const {
        std::fflush(stderr);
        std::string text;
        char chunk[4096];
        ssize_t got;
#ifdef _WIN32
        // No positioned read: the offset is put back (a line written meanwhile may be cut).
        const long end = _lseek(file_, 0, SEEK_CUR);
        _lseek(file_, 0, SEEK_SET);
        while (file_ >= 0 && (got = _read(file_, chunk, sizeof chunk)) > 0)
            text.append(chunk, static_cast<std::size_t>(got));
        _lseek(file_, end, SEEK_SET);
#else
        for (off_t at = 0; file_ >= 0 && (got = pread(file_, chunk, sizeof chunk, at)) > 0; at += got)
            text.append(chunk, static_cast<std::size_t>(got));
#endif
        return text;
    }

    std::string Text() {
        Restore();
        std::string text;
        if (file_ < 0) return text;
        lseek(file_, 0, SEEK_SET);
        char chunk[4096];
        ssize_t got;
        while ((got = read(file_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
        return text;
    }

private:
    void Restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    int file_ = -1;
    int saved_ = -1;
};

// A stub whose methods are one function; counts how many are alive.
class FunctionStub : public ostrel::IStub {
public:
    using Body = std::function<StreamPtr(std::int32_t methodId, StreamPtr request, HandlerPtr handler)>;

    FunctionStub(std::int32_t objectId, const void* identity, Body body, std::shared_ptr<std::atomic<int>> alive)
        : objectId_(objectId), identity_(identity), body_(std::move(body)), alive_(std::move(alive)) {
        if (alive_) ++*alive_;
    }
    ~FunctionStub() override {
        if (alive_) --*alive_;
    }

    std::int32_t GetObjectId() const override { return objectId_; }
    const void* GetObjectPointer() const override { return identity_; }
    StreamPtr Receive(StreamPtr request, HandlerPtr handler) override {
        wire::UInt8Marshaller::Decode(request);
        const std::int32_t methodId = wire::Int32Marshaller::Decode(request);
        return body_(methodId, std::move(request), std::move(handler));
    }
    void IncreaseReferenceCount() override {}
    std::int32_t DecreaseReferenceCount(std::int32_t) override { return 0; }
    bool IsGenerated() const override { return false; }

private:
    std::int32_t objectId_;
    const void* identity_;
    Body body_;
    std::shared_ptr<std::atomic<int>> alive_;
};

inline StreamPtr MakeRequest(ostrel::ConnectionHandler& handler, std::int32_t objectId, std::int32_t methodId,
                             const Bytes& arguments = {}) {
    auto request = handler.Allocate(9 + static_cast<int>(arguments.size()));
    wire::EncodeHeader(request, objectId, handler.GetModuleId("fenwari"), methodId);
    if (!arguments.empty()) request->Write(arguments.data(), static_cast<unsigned>(arguments.size()));
    return request;
}

inline Bytes Int32Bytes(std::int32_t value) {
    Bytes bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

inline Bytes Rest(ostrel::ByteStream& stream) {
    return Bytes(stream.Data() + stream.ReadPosition(), stream.Data() + stream.Size());
}

// The five settings of a WSD print settings provider.
using WsdValues = quelt::iface::fenwari::testkit::WsdPrintSettingsValues;

inline void EncodeValues(const StreamPtr& stream, const WsdValues& values) {
    wire::BoolMarshaller::Encode(stream, values.enabled);
    wire::Int32Marshaller::Encode(stream, values.metaDataVersion);
    wire::StringMarshaller::Encode(stream, values.endPointReferenceAddress);
    wire::StringMarshaller::Encode(stream, values.xAddress);
    wire::Int32Marshaller::Encode(stream, values.wsdInstanceId);
}

inline int SizeOfValues(const WsdValues& values) {
    return 1 + 4 + wire::StringMarshaller::SizeOf(values.endPointReferenceAddress) +
           wire::StringMarshaller::SizeOf(values.xAddress) + 4;
}

inline WsdValues DecodeValues(const StreamPtr& stream) {
    WsdValues values;
    values.enabled = wire::BoolMarshaller::Decode(stream);
    values.metaDataVersion = wire::Int32Marshaller::Decode(stream);
    values.endPointReferenceAddress = wire::StringMarshaller::Decode(stream);
    values.xAddress = wire::StringMarshaller::Decode(stream);
    values.wsdInstanceId = wire::Int32Marshaller::Decode(stream);
    return values;
}

// A client's provider: the shared fake answering `values`, with a count of its calls, optional
// hooks inside getEnabled (to hold a call) and getWsdInstanceId (to nest calls) and a count of
// live providers.
class FakeWsdProvider : public testing_support::FakeWsdPrintSettings {
public:
    explicit FakeWsdProvider(const WsdValues& values, std::shared_ptr<std::atomic<int>> alive = nullptr)
        : alive_(std::move(alive)) {
        enabled = values.enabled;
        metaDataVersion = values.metaDataVersion;
        endPoint = values.endPointReferenceAddress;
        xAddress = values.xAddress;
        instanceId = values.wsdInstanceId;
        onCall = [this](const char* method) {
            ++calls;
            if (blockEnabled && std::strcmp(method, "getEnabled") == 0) blockEnabled();
        };
        if (alive_) ++*alive_;
    }
    ~FakeWsdProvider() override {
        if (alive_) --*alive_;
    }

    std::int32_t getWsdInstanceId() override {
        const std::int32_t fixed = testing_support::FakeWsdPrintSettings::getWsdInstanceId();
        return instanceHook ? instanceHook() : fixed;
    }

    std::atomic<int> calls{0};
    std::function<std::int32_t()> instanceHook;
    std::function<void()> blockEnabled;

private:
    std::shared_ptr<std::atomic<int>> alive_;
};

// Methods of the test server's root object (object id 0).
namespace root {
inline constexpr std::int32_t kEcho = 100;          // reply: the arguments as they came
inline constexpr std::int32_t kTakeProvider = 101;  // argument: a WSD provider reference
inline constexpr std::int32_t kReadProvider = 102;  // reply: the five settings read from it
inline constexpr std::int32_t kHold = 103;          // waits until the server lets it go
inline constexpr std::int32_t kRelay = 104;         // reply: the provider's getWsdInstanceId
inline constexpr std::int32_t kMakeSecret = 105;    // reply: object id of a new server object
inline constexpr std::int32_t kSecretMethod = 200;  // on a secret object: counted
}  // namespace root

// The state of a test server, shared with its stubs: a call that is still running when the
// server is gone finds it intact.
class TestServerCore : public std::enable_shared_from_this<TestServerCore> {
public:
    // What the server knows of one client connection.
    struct Session {
        std::mutex mutex;
        std::shared_ptr<fenwari::IWsdPrintSettings> provider;
        std::weak_ptr<ostrel::ConnectionHandler> handler;
        std::atomic<int> secretCalls{0};  // calls on the objects made by kMakeSecret
    };

    // The root stub of a new connection.
    std::shared_ptr<ostrel::IStub> MakeRoot(unsigned objectId, const HandlerPtr& handler) {
        if (onRootMade) onRootMade();
        auto session = std::make_shared<Session>();
        session->handler = handler;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            sessions_.push_back(session);
            ++rootsMade_;
        }
        return std::make_shared<FunctionStub>(
            static_cast<std::int32_t>(objectId), this,
            [core = shared_from_this(), session](std::int32_t methodId, StreamPtr request, HandlerPtr h) {
                return core->Root(session, methodId, std::move(request), std::move(h));
            },
            rootsAlive_);
    }

    int RootsMade() {
        std::lock_guard<std::mutex> guard(mutex_);
        return rootsMade_;
    }
    int RootsAlive() const { return rootsAlive_->load(); }

    // The session of the n-th connection (in order of connection).
    std::shared_ptr<Session> SessionAt(std::size_t n) {
        std::lock_guard<std::mutex> guard(mutex_);
        return n < sessions_.size() ? sessions_[n].lock() : nullptr;
    }
    std::shared_ptr<fenwari::IWsdPrintSettings> ProviderAt(std::size_t n) {
        auto session = SessionAt(n);
        if (!session) return nullptr;
        std::lock_guard<std::mutex> guard(session->mutex);
        return session->provider;
    }

    // Drops the server's proxies of the clients' providers (each proxy sends its release).
    void ForgetProviders() {
        std::vector<std::shared_ptr<Session>> sessions;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (auto& weak : sessions_)
                if (auto session = weak.lock()) sessions.push_back(session);
        }
        for (auto& session : sessions) {
            std::shared_ptr<fenwari::IWsdPrintSettings> provider;
            std::lock_guard<std::mutex> guard(session->mutex);
            provider.swap(session->provider);
        }
    }

    int HoldsEntered() {
        std::lock_guard<std::mutex> guard(mutex_);
        return holdsEntered_;
    }
    // Runs as each kHold call arrives, before it waits.
    std::function<void()> onHold;
    // Runs as the root of each connection is made, before anything else.
    std::function<void()> onRootMade;

    void ReleaseHolds() {
        std::lock_guard<std::mutex> guard(mutex_);
        holdsReleased_ = true;
        holdGate_.notify_all();
    }

private:
    StreamPtr Root(const std::shared_ptr<Session>& session, std::int32_t methodId, StreamPtr request,
                   HandlerPtr handler) {
        switch (methodId) {
            case root::kEcho: {
                Bytes rest = Rest(*request);
                auto reply = handler->Allocate(static_cast<int>(rest.size()));
                if (!rest.empty()) reply->Write(rest.data(), static_cast<unsigned>(rest.size()));
                return reply;
            }
            case root::kTakeProvider: {
                auto provider = fenwari::WsdPrintSettingsMarshaller::Decode(request, handler);
                std::lock_guard<std::mutex> guard(session->mutex);
                session->provider = provider;
                return handler->Allocate(0);
            }
            case root::kReadProvider: {
                auto provider = Provider(session);
                if (!provider) return nullptr;
                WsdValues values;
                values.enabled = provider->getEnabled();
                values.metaDataVersion = provider->getMetaDataVersion();
                values.endPointReferenceAddress = provider->getEndPointReferenceAddress();
                values.xAddress = provider->getXAddress();
                values.wsdInstanceId = provider->getWsdInstanceId();
                auto reply = handler->Allocate(SizeOfValues(values));
                EncodeValues(reply, values);
                return reply;
            }
            case root::kHold: {
                if (onHold) onHold();
                std::unique_lock<std::mutex> lock(mutex_);
                ++holdsEntered_;
                holdGate_.wait(lock, [this] { return holdsReleased_; });
                return handler->Allocate(0);
            }
            case root::kRelay: {
                auto provider = Provider(session);
                if (!provider) return nullptr;
                const std::int32_t value = provider->getWsdInstanceId();
                auto reply = handler->Allocate(4);
                wire::Int32Marshaller::Encode(reply, value);
                return reply;
            }
            case root::kMakeSecret: {
                auto identity = std::make_shared<int>(0);
                auto stub = handler->GetOrCreateStub(
                    identity.get(), "Secret", [session, identity](int id) -> std::shared_ptr<ostrel::IStub> {
                        return std::make_shared<FunctionStub>(
                            id, identity.get(),
                            [session, identity](std::int32_t, StreamPtr, HandlerPtr h) {
                                ++session->secretCalls;
                                return h->Allocate(0);
                            },
                            nullptr);
                    });
                auto reply = handler->Allocate(4);
                wire::Int32Marshaller::Encode(reply, stub ? stub->GetObjectId() : -1);
                return reply;
            }
            default: return nullptr;
        }
    }

    static std::shared_ptr<fenwari::IWsdPrintSettings> Provider(const std::shared_ptr<Session>& session) {
        std::lock_guard<std::mutex> guard(session->mutex);
        return session->provider;
    }

    std::mutex mutex_;
    std::vector<std::weak_ptr<Session>> sessions_;
    int rootsMade_ = 0;
    std::shared_ptr<std::atomic<int>> rootsAlive_ = std::make_shared<std::atomic<int>>(0);
    std::condition_variable holdGate_;
    int holdsEntered_ = 0;
    bool holdsReleased_ = false;
};

// A server published through a runtime connector; its root answers the test methods above.
class TestServer {
public:
    using Session = TestServerCore::Session;

    TestServer() : core_(std::make_shared<TestServerCore>()), connector_(std::make_shared<ostrel::Connector>()) {}
    ~TestServer() { Stop(); }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    void Start() {
        connector_->RegisterServerImpl(
            kService, false, "TestRoot", core_.get(),
            [core = core_](unsigned objectId, HandlerPtr handler) { return core->MakeRoot(objectId, handler); },
            {"fenwari"});
    }
    void Stop() {
        core_->ReleaseHolds();
        connector_.reset();
    }
    void Unregister() { connector_->UnregisterServerImpl(); }

    int RootsMade() { return core_->RootsMade(); }
    int RootsAlive() const { return core_->RootsAlive(); }
    std::shared_ptr<Session> SessionAt(std::size_t n) { return core_->SessionAt(n); }
    std::shared_ptr<fenwari::IWsdPrintSettings> ProviderAt(std::size_t n) { return core_->ProviderAt(n); }
    void ForgetProviders() { core_->ForgetProviders(); }
    int HoldsEntered() { return core_->HoldsEntered(); }
    void ReleaseHolds() { core_->ReleaseHolds(); }
    // Runs as each kHold call arrives, before it waits. Set before Start.
    void OnHold(std::function<void()> hook) { core_->onHold = std::move(hook); }
    void OnRootMade(std::function<void()> hook) { core_->onRootMade = std::move(hook); }

private:
    std::shared_ptr<TestServerCore> core_;
    std::shared_ptr<ostrel::Connector> connector_;
};

// A client connection to the test server.
class TestClient {
public:
    TestClient() : connector_(std::make_shared<ostrel::Connector>()) {
        handler = connector_->ConnectImpl(kService, "", {"fenwari"});
    }

    StreamPtr Call(std::int32_t objectId, std::int32_t methodId, const Bytes& arguments = {}) {
        return handler->Send(MakeRequest(*handler, objectId, methodId, arguments), true);
    }

    // Hands a provider to the server as the library encodes a reference: its stub's object id.
    bool GiveProvider(const std::shared_ptr<fenwari::IWsdPrintSettings>& provider) {
        auto request = MakeRequest(*handler, 0, root::kTakeProvider);
        fenwari::WsdPrintSettingsMarshaller::Encode(request, provider, handler);
        return handler->Send(request, true) != nullptr;
    }

    // Asks the server to read this client's provider: the server calls back inside the call.
    bool ReadThroughServer(WsdValues& values) {
        auto reply = Call(0, root::kReadProvider);
        if (!reply) return false;
        values = DecodeValues(reply);
        return true;
    }

    std::int32_t Relay() {
        auto reply = Call(0, root::kRelay);
        return reply ? wire::Int32Marshaller::Decode(reply) : -1;
    }

    ostrel_standin::RegistryHandler* Registry() const {
        return dynamic_cast<ostrel_standin::RegistryHandler*>(handler.get());
    }

    HandlerPtr handler;

private:
    std::shared_ptr<ostrel::Connector> connector_;
};

#ifdef _WIN32

// A plain pipe to the service, below the runtime: for feeding it bytes of our own.
class RawPeer {
public:
    // Waits for a free instance while all are busy, as the runtime's client does.
    explicit RawPeer(const std::string& name) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            pipe_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
            if (pipe_ != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) return;
            WaitNamedPipeA(name.c_str(), 200);
        }
    }
    explicit RawPeer(HANDLE pipe) : pipe_(pipe) {}
    ~RawPeer() {
        if (Connected()) CloseHandle(pipe_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    using Native = HANDLE;

    bool Connected() const { return pipe_ != INVALID_HANDLE_VALUE && pipe_ != nullptr; }
    HANDLE Handle() const { return pipe_; }

    // A pipe has no half close: the whole end goes (Connected is false after).
    void CloseWrite() {
        if (Connected()) CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }
    // Breaks the connection from this end while other threads may use it.
    void Shutdown() {
        CancelIoEx(pipe_, nullptr);
        DisconnectNamedPipe(pipe_);
    }
    // True when bytes wait to be read, within the guard.
    bool WaitReadable(int guardMs = 20000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr)) return false;
            if (available > 0) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    bool Write(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const DWORD n = Transfer(const_cast<std::uint8_t*>(bytes.data()) + done,
                                     static_cast<DWORD>(bytes.size() - done), true, 20000);
            if (n == 0) return false;
            done += n;
        }
        return true;
    }

    // Reads up to `size` bytes, waiting at most the guard; empty at end of stream.
    Bytes Read(std::size_t size, int guardMs = 20000) {
        Bytes bytes;
        while (bytes.size() < size) {
            std::uint8_t chunk[4096];
            const DWORD n = Transfer(chunk, static_cast<DWORD>(std::min(sizeof chunk, size - bytes.size())), false,
                                     static_cast<DWORD>(guardMs));
            if (n == 0) break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

    // True when the other side closed the connection (reading everything it still sends).
    bool ClosedByPeer(int guardMs = 20000) {
        for (;;) {
            std::uint8_t chunk[4096];
            DWORD error = 0;
            if (Transfer(chunk, sizeof chunk, false, static_cast<DWORD>(guardMs), &error) > 0) continue;
            return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
        }
    }

private:
    // One overlapped transfer within `timeoutMs`: the bytes moved, 0 on failure (`error` set).
    DWORD Transfer(std::uint8_t* data, DWORD size, bool write, DWORD timeoutMs, DWORD* error = nullptr) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        const BOOL started = write ? WriteFile(pipe_, data, size, nullptr, &overlapped)
                                   : ReadFile(pipe_, data, size, nullptr, &overlapped);
        DWORD moved = 0;
        DWORD failure = started ? ERROR_SUCCESS : GetLastError();
        if (started || failure == ERROR_IO_PENDING) {
            if (WaitForSingleObject(overlapped.hEvent, timeoutMs) != WAIT_OBJECT_0) CancelIoEx(pipe_, &overlapped);
            failure = GetOverlappedResult(pipe_, &overlapped, &moved, TRUE) ? ERROR_SUCCESS : GetLastError();
        }
        CloseHandle(overlapped.hEvent);
        if (error) *error = failure;
        return moved;
    }

    HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

// A plain pipe server below the runtime: for a fake service.
class RawListener {
public:
    explicit RawListener(const std::string& name) : name_(name) { next_ = Instance(); }
    ~RawListener() {
        if (next_ != INVALID_HANDLE_VALUE) CloseHandle(next_);
    }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    bool Ok() const { return next_ != INVALID_HANDLE_VALUE; }

    // The next client's end, waiting at most the guard; INVALID_HANDLE_VALUE when none came.
    HANDLE Accept(int guardMs = 20000) {
        HANDLE pipe = next_;
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        bool connected = ConnectNamedPipe(pipe, &overlapped) != 0 || GetLastError() == ERROR_PIPE_CONNECTED;
        if (!connected && GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(guardMs)) != WAIT_OBJECT_0)
                CancelIoEx(pipe, &overlapped);
            DWORD ignored = 0;
            connected = GetOverlappedResult(pipe, &overlapped, &ignored, TRUE) != 0;
        }
        CloseHandle(overlapped.hEvent);
        next_ = Instance();
        if (connected) return pipe;
        CloseHandle(pipe);
        return INVALID_HANDLE_VALUE;
    }

private:
    HANDLE Instance() {
        return CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, nullptr);
    }

    std::string name_;
    HANDLE next_ = INVALID_HANDLE_VALUE;
};

// True when a service listens at `endpoint`.
inline bool EndpointExists(const std::string& endpoint) {
    if (WaitNamedPipeA(endpoint.c_str(), 1)) return true;
    return GetLastError() != ERROR_FILE_NOT_FOUND;
}

#else

// A plain socket to the service, below the runtime: for feeding it bytes of our own.
class RawPeer {
public:
    explicit RawPeer(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    explicit RawPeer(int fd) : fd_(fd) {}
    ~RawPeer() {
        if (fd_ >= 0) close(fd_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    using Native = int;

    bool Connected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // Breaks the connection from this end while other threads may use it.
    void Shutdown() { shutdown(fd_, SHUT_RDWR); }
    // True when bytes wait to be read, within the guard.
    bool WaitReadable(int guardMs = 20000) {
        pollfd watch{fd_, POLLIN, 0};
        return poll(&watch, 1, guardMs) == 1;
    }

    bool Write(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    void CloseWrite() { shutdown(fd_, SHUT_WR); }

    // Reads up to `size` bytes, waiting at most the guard; empty at end of stream.
    Bytes Read(std::size_t size, int guardMs = 20000) {
        Bytes bytes;
        while (bytes.size() < size) {
            pollfd watch{fd_, POLLIN, 0};
            if (poll(&watch, 1, guardMs) <= 0) break;
            std::uint8_t chunk[4096];
            const ssize_t n = recv(fd_, chunk, std::min(sizeof chunk, size - bytes.size()), 0);
            if (n <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

    // True when the other side closed the connection (reading everything it still sends).
    bool ClosedByPeer(int guardMs = 20000) {
        for (;;) {
            pollfd watch{fd_, POLLIN, 0};
            if (poll(&watch, 1, guardMs) <= 0) return false;
            std::uint8_t chunk[4096];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }

private:
    int fd_ = -1;
};

// A plain socket server below the runtime: for a fake service.
class RawListener {
public:
    explicit RawListener(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd_ >= 0 &&
            (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 4) != 0)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawListener() {
        if (fd_ >= 0) close(fd_);
    }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    bool Ok() const { return fd_ >= 0; }

    // The next client's end, waiting at most the guard; -1 when none came.
    int Accept(int guardMs = 20000) {
        pollfd watch{fd_, POLLIN, 0};
        if (poll(&watch, 1, guardMs) != 1) return -1;
        return accept(fd_, nullptr, nullptr);
    }

private:
    int fd_ = -1;
};

// True when a service listens at `endpoint`.
inline bool EndpointExists(const std::string& endpoint) {
    return access(endpoint.c_str(), F_OK) == 0;
}

#endif

inline Bytes FrameBytes(ostrel_standin::frame::Kind kind, std::uint64_t callId, const Bytes& payload) {
    std::uint8_t header[ostrel_standin::frame::kHeaderSize];
    ostrel_standin::frame::EncodeHeader({callId, kind, static_cast<std::uint32_t>(payload.size())}, header);
    Bytes bytes(header, header + sizeof header);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// What this process spends, for the tests of what peers can make it spend: its threads, and its
// open descriptors (handles on Windows).
#ifdef _WIN32
inline int ThreadsOfThisProcess() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    int threads = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (bool more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
    CloseHandle(snapshot);
    return threads;
}
inline int DescriptorsOfThisProcess() {
    DWORD count = 0;
    GetProcessHandleCount(GetCurrentProcess(), &count);
    return static_cast<int>(count);
}
#else
inline int EntriesOf(const char* directory) {
    int count = 0;
    if (DIR* dir = opendir(directory)) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}
inline int ThreadsOfThisProcess() {
    return EntriesOf("/proc/self/task");
}
inline int DescriptorsOfThisProcess() {
    return EntriesOf("/proc/self/fd") - 1;  // without the one that reads the directory
}
#endif

// A registerClient request with a name of `nameLength` bytes: what the flooding peers send.
inline Bytes FloodRequest(std::int32_t nameLength = 5) {
    const std::int32_t method = quelt::iface::fenwari::protocol::peripherals::kRegisterClient;
    Bytes request = {0, 0, 0, 0, 1};
    request.insert(request.end(), reinterpret_cast<const std::uint8_t*>(&method),
                   reinterpret_cast<const std::uint8_t*>(&method) + 4);
    request.insert(request.end(), reinterpret_cast<const std::uint8_t*>(&nameLength),
                   reinterpret_cast<const std::uint8_t*>(&nameLength) + 4);
    request.resize(request.size() + static_cast<std::size_t>(nameLength), 'f');
    return request;
}

#ifdef _WIN32
// A peer below the runtime that sends one request again and again, as fast as the pipe takes it,
// and reads nothing until told to. A pipe cannot be written without waiting, and a write cancelled for
// want of room may have gone in part: a thread of its own writes, and waits where the pipe is full.
class ThreadedFloodingPeer {
public:
    // Threads of its own that the peer runs: its writer.
    static constexpr int kThreads = 1;

    explicit ThreadedFloodingPeer(Bytes request)
        : raw_(ostrel_standin::SocketPath("FENWARI")), request_(std::move(request)) {}
    ~ThreadedFloodingPeer() {
        stop_ = true;
        if (raw_.Connected()) CancelIoEx(raw_.Handle(), nullptr);
        if (writer_.joinable()) writer_.join();
    }

    bool Connect() { return raw_.Connected() && raw_.Read(8).size() == 8; }

    // Starts the writing; false once a write failed or the bound was passed.
    bool Flood() {
        if (!writer_.joinable())
            writer_ = std::thread([this] {
                while (!stop_) {
                    const Bytes frame = FrameBytes(ostrel_standin::frame::Kind::Request, framesStarted + 1, request_);
                    ++framesStarted;
                    if (!raw_.Write(frame)) {
                        failed_ = true;
                        return;
                    }
                    written += frame.size();
                    if (written > kGiveUpAt) {
                        failed_ = true;
                        return;
                    }
                }
            });
        return !failed_;
    }

    // Floods until the server takes no more for a while; false when it never stalls.
    bool FloodUntilStalled() {
        if (!Flood()) return false;
        std::size_t last = written;
        int still = 0;
        for (int i = 0; i < 400 && !failed_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::size_t now = written;
            still = now == last ? still + 1 : 0;
            last = now;
            if (still >= 10) return true;
        }
        return false;
    }

    // Sends the rest of the frame under way and reads a reply to every frame (a session reference
    // each).
    bool FinishAndReadReplies() {
        stop_ = true;
        std::atomic<std::size_t> target{~std::size_t{0}};
        std::atomic<std::size_t> got{0};
        std::thread reader([&] {
            const auto until = std::chrono::steady_clock::now() + testing_support::kPatience;
            while (got < target && std::chrono::steady_clock::now() < until) {
                DWORD available = 0;
                if (!PeekNamedPipe(raw_.Handle(), nullptr, 0, nullptr, &available, nullptr)) return;
                if (available == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                got += raw_.Read(available).size();
            }
        });
        writer_.join();
        target = framesStarted * (ostrel_standin::frame::kHeaderSize + 4);
        reader.join();
        return !failed_ && got == target;
    }

    static constexpr std::size_t kGiveUpAt = 256u * 1024u * 1024u;
    std::atomic<std::size_t> written{0};
    std::atomic<std::uint64_t> framesStarted{0};

private:
    RawPeer raw_;
    Bytes request_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::thread writer_;
};
using FloodingPeer = ThreadedFloodingPeer;
#else
// A peer below the runtime that sends one request again and again, as fast as the socket takes it,
// and reads nothing until told to.
class FloodingPeer {
public:
    // Threads of its own that the peer runs.
    static constexpr int kThreads = 0;

    explicit FloodingPeer(Bytes request) : raw_(ostrel_standin::SocketPath("FENWARI")), request_(std::move(request)) {}

    bool Connect() {
        return raw_.Connected() && raw_.Read(8).size() == 8 &&
               fcntl(raw_.Fd(), F_SETFL, fcntl(raw_.Fd(), F_GETFL) | O_NONBLOCK) == 0;
    }

    // Writes frames until the socket takes no more (false past a bound or on an error); what is
    // left of a frame the socket took only part of waits for the next round.
    bool Flood() {
        for (;;) {
            if (partial_.empty())
                partial_ = FrameBytes(ostrel_standin::frame::Kind::Request, ++framesStarted, request_);
            const ssize_t sent = send(raw_.Fd(), partial_.data(), partial_.size(), MSG_NOSIGNAL);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (sent <= 0) return false;
            written += static_cast<std::size_t>(sent);
            partial_.erase(partial_.begin(), partial_.begin() + sent);
            if (!partial_.empty()) return true;
            if (written > kGiveUpAt) return false;
        }
    }

    // Floods until the server takes no more for a while (nothing goes in ten looks 20 ms apart: a
    // slow server is not a stalled one); false when it never stalls.
    bool FloodUntilStalled() {
        int still = 0;
        for (int i = 0; i < 1000; ++i) {
            const std::size_t last = written;
            if (!Flood()) return false;
            still = written == last ? still + 1 : 0;
            if (still >= 10) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Sends the rest of the last frame and reads a reply to every frame (a session reference each).
    bool FinishAndReadReplies() {
        if (fcntl(raw_.Fd(), F_SETFL, fcntl(raw_.Fd(), F_GETFL) & ~O_NONBLOCK) != 0) return false;
        std::thread rest([&] { raw_.Write(partial_); });
        const std::size_t replyBytes = framesStarted * (ostrel_standin::frame::kHeaderSize + 4);
        const bool all = raw_.Read(replyBytes).size() == replyBytes;
        rest.join();
        return all;
    }

    static constexpr std::size_t kGiveUpAt = 1024u * 1024u * 1024u;
    std::size_t written = 0;
    std::uint64_t framesStarted = 0;

private:
    RawPeer raw_;
    Bytes request_;
    Bytes partial_;
};
#endif

}  // namespace socket_test
