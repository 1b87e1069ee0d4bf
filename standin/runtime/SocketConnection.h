#pragma once

// One connected socket: carries out what its ConnectionModel decides (reads, writes, serves,
// wakes callers, watches and closes the socket). Frames are those of ostrel_standin/Frame.h.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ServingThreads.h"
#include "ostrel_standin/ConnectionModel.h"
#include "ostrel_standin/Frame.h"
#include "ostrel_standin/RegistryHandler.h"

namespace ostrel_standin {

class SocketConnection final : public Watched, public std::enable_shared_from_this<SocketConnection> {
public:
    SocketConnection(int fd, bool isServer);
    ~SocketConnection() override;
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    const std::string& Label() const { return label_; }

    // Has the socket watched; requests are then routed to `owner`'s registries. On failure the
    // connection is lost (and `onLost` called).
    bool Start(std::weak_ptr<RegistryHandler> owner, std::function<void()> onLost);

    // Sends a request and waits for its reply: nullptr for no reply or a lost connection.
    std::shared_ptr<quelt::proglibs::ostrel::ByteStream> Call(std::shared_ptr<quelt::proglibs::ostrel::ByteStream> request);

    // The connection is gone: every waiting call returns the empty reply, later calls get it at
    // once, the socket and buffers are released as soon as no thread reads or writes them, and the
    // stubs of this end are released.
    void Lose(const char* why);
    // Loses the connection and waits a little for the serves of other threads to end.
    void Close(const char* why);
    // Waits until no other thread serves a request of this connection (a serve that does not
    // return is given up on at the deadline).
    void AwaitServes(std::chrono::steady_clock::time_point deadline);

    void Fired() override;
    void Work() override;
    bool GuardTick() override;

private:
    using Actions = ConnectionModel::Actions;
    using Next = ConnectionModel::Next;
    using Stream = std::shared_ptr<quelt::proglibs::ostrel::ByteStream>;
    struct Waiter;

    // Reads frames while holding the read role until a transition says otherwise.
    Next Read(bool pool, std::uint64_t callId);
    void Serve(bool pool, std::uint64_t callId, Stream request, std::size_t length);
    bool WriteFrame(frame::Kind kind, std::uint64_t callId, const quelt::proglibs::ostrel::ByteStream* payload,
                    bool* holding);
    // Carries out a transition's actions with the lock held; what must run without it (a pool
    // thread to start, the loss's callbacks) is done by Finish after the lock is let go.
    void Apply(const Actions& actions);
    void Finish(const Actions& actions, const char* why);
    bool Buffered() const { return model_.RoleFree() && decoder_.Ready(); }

    const int fd_;
    const std::uint64_t id_;
    const std::string label_;
    std::weak_ptr<RegistryHandler> owner_;
    std::function<void()> onLost_;

    std::mutex mutex_;
    ConnectionModel model_;
    std::uint64_t nextCallId_ = 1;
    bool watched_ = false;
    std::condition_variable servesDone_;
    frame::Decoder decoder_;  // used only by the holder of the read role
    std::mutex writeMutex_;
};

}  // namespace ostrel_standin
