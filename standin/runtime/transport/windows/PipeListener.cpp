// The listening server of the transport on Windows: instances of one named pipe, each waiting for
// a client of this user, up to kMaxConnections (kMaxConnectionsPerPeerProcess of one process); a
// connected client is greeted and given its own registries, as SocketListener.cpp does for a Unix
// domain socket.
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "../Connection.h"
#include "../Endpoint.h"
#include "../EndpointIo.h"
#include "../ServedConnections.h"
#include "PeerLog.h"
#include "Pipes.h"
#include "ostrel_standin/Limits.h"
#include "ostrel_standin/Monitor.h"
#include "ostrel_standin/Socket.h"

namespace ostrel_standin {

using namespace endpoint_io;

struct EndpointServer::State {
    std::string serviceName;
    std::string path;
    RootRegistration root;
    HANDLE listening = INVALID_HANDLE_VALUE;  // the instance that waits for the next client
    HANDLE stopEvent = nullptr;
    HANDLE serving = nullptr;  // named after the service: held while this server serves
    std::thread acceptor;

    std::shared_ptr<ServedConnections> connections;

    ~State() {
        if (listening != INVALID_HANDLE_VALUE) CloseHandle(listening);
        if (stopEvent) CloseHandle(stopEvent);
        if (serving) CloseHandle(serving);
    }

    void AcceptLoop() {
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!overlapped.hEvent) {
            RuntimeLog(0, "%s: cannot wait for connections: %s", path.c_str(),
                       pipes::ErrorText(GetLastError()).c_str());
            return;
        }
        for (;;) {
            if (listening == INVALID_HANDLE_VALUE) {
                listening = pipes::CreateInstance(path, false);
                if (listening == INVALID_HANDLE_VALUE) {
                    PeerLog(PeerLine::PipeInstanceFailed, 0, "%s: cannot make a pipe instance: %s", path.c_str(),
                            pipes::ErrorText(GetLastError()).c_str());
                    if (WaitForSingleObject(stopEvent, 100) == WAIT_OBJECT_0) break;
                    continue;
                }
            }
            ResetEvent(overlapped.hEvent);
            bool connected = ConnectNamedPipe(listening, &overlapped) != 0;
            if (!connected) {
                const DWORD error = GetLastError();
                if (error == ERROR_PIPE_CONNECTED) {
                    connected = true;
                } else if (error == ERROR_IO_PENDING) {
                    HANDLE events[2] = {overlapped.hEvent, stopEvent};
                    const DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
                    if (woken != WAIT_OBJECT_0) {
                        CancelIoEx(listening, &overlapped);
                        DWORD ignored = 0;
                        GetOverlappedResult(listening, &overlapped, &ignored, TRUE);
                        break;
                    }
                    DWORD ignored = 0;
                    connected = GetOverlappedResult(listening, &overlapped, &ignored, FALSE) != 0;
                } else if (error != ERROR_NO_DATA) {
                    // Not a client that left: the instance is broken, a new one is made.
                    PeerLog(PeerLine::PipeWaitFailed, 0, "%s: cannot wait for a client: %s", path.c_str(),
                            pipes::ErrorText(error).c_str());
                    CloseHandle(listening);
                    listening = INVALID_HANDLE_VALUE;
                    if (WaitForSingleObject(stopEvent, 100) == WAIT_OBJECT_0) break;
                    continue;
                }
            }
            if (!connected) {
                // A client that came and went before it was accepted: the instance waits for the
                // next one (the pipe's name must not vanish meanwhile).
                DisconnectNamedPipe(listening);
                continue;
            }
            HANDLE pipe = listening;
            listening = INVALID_HANDLE_VALUE;
            // The next instance is there before this one is admitted: a client never finds none.
            listening = pipes::CreateInstance(path, false);
            try {
                Admit(pipe);
            } catch (const std::exception& error) {
                PeerLog(PeerLine::SetupFailed, 0, "%s: could not set up a connection: %s", path.c_str(), error.what());
            }
        }
        CloseHandle(overlapped.hEvent);
    }

    void Refuse(HANDLE pipe) {
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
    }

    void Admit(HANDLE pipe) {
        if (!pipes::ClientIsThisUser(pipe)) {
            PeerLog(PeerLine::RefusedUser, 0, "%s: refused a peer: not this server's user", path.c_str());
            Refuse(pipe);
            return;
        }
        ULONG process = 0;
        if (!GetNamedPipeClientProcessId(pipe, &process)) process = 0;
        if (!connections->HasRoom(process)) {
            Refuse(pipe);
            return;
        }
        // Never waits for the peer: this thread admits every peer.
        if (!pipes::WriteAtOnce(pipe, kGreeting, sizeof kGreeting)) {
            const DWORD error = GetLastError();
            TraceGreetingNotSent(
                path, process,
                error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED);
            Refuse(pipe);
            return;
        }
        connections->Adopt(std::make_shared<Connection>(pipe, true), root, process);
    }
};

EndpointServer::EndpointServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

EndpointServer::~EndpointServer() {
    Stop();
}

std::unique_ptr<EndpointServer> EndpointServer::Listen(const std::string& serviceName, const RootRegistration& root) {
    std::string error;
    const std::string path = SocketPath(serviceName, &error);
    if (path.empty()) {
        RuntimeLog(0, "cannot serve %s: %s", serviceName.c_str(), error.c_str());
        return nullptr;
    }
    auto state = std::make_shared<State>();
    state->serviceName = serviceName;
    state->path = path;
    state->root = root;
    state->connections = std::make_shared<ServedConnections>(path, !IsMonitorService(serviceName));

    // A server of this name, in this process or another, is left alone: its named object says it
    // serves (one of another user's is not even opened), and the first instance of the pipe cannot
    // be made while any instance exists.
    const std::string mark = "Local\\" + RuntimeDirectory() + "-" + serviceName + ".server";
    state->serving = CreateEventA(pipes::ThisUser().Attributes(), TRUE, FALSE, mark.c_str());
    if (!state->serving || GetLastError() == ERROR_ALREADY_EXISTS) {
        RuntimeLog(0, "cannot serve %s: a live server already listens on %s; left alone", serviceName.c_str(),
                   path.c_str());
        return nullptr;
    }
    state->listening = pipes::CreateInstance(path, true);
    if (state->listening == INVALID_HANDLE_VALUE) {
        const DWORD instanceError = GetLastError();
        if (instanceError == ERROR_ACCESS_DENIED || instanceError == ERROR_PIPE_BUSY)
            RuntimeLog(0, "cannot serve %s: a live server already listens on %s; left alone", serviceName.c_str(),
                       path.c_str());
        else
            RuntimeLog(0, "cannot serve %s on %s: %s", serviceName.c_str(), path.c_str(),
                       pipes::ErrorText(instanceError).c_str());
        return nullptr;
    }
    state->stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!state->stopEvent) {
        RuntimeLog(0, "cannot serve %s: %s", serviceName.c_str(), pipes::ErrorText(GetLastError()).c_str());
        return nullptr;
    }
    state->acceptor = std::thread([raw = state.get()] { raw->AcceptLoop(); });
    RuntimeLog(1, "serving %s on %s", serviceName.c_str(), path.c_str());
    return std::unique_ptr<EndpointServer>(new EndpointServer(std::move(state)));
}

void EndpointServer::Stop() {
    State& state = *state_;
    if (!state.connections->Stop()) return;
    SetEvent(state.stopEvent);
    if (state.acceptor.joinable()) state.acceptor.join();
    // No instance waits any more: the name is gone for new clients.
    if (state.listening != INVALID_HANDLE_VALUE) {
        CloseHandle(state.listening);
        state.listening = INVALID_HANDLE_VALUE;
    }

    state.connections->LoseAll();
    if (state.serving) {
        CloseHandle(state.serving);
        state.serving = nullptr;
    }
    RuntimeLog(1, "stopped serving %s", state.serviceName.c_str());
}

}  // namespace ostrel_standin
