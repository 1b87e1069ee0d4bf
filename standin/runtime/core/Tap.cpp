#include "Tap.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "PeerLog.h"
#include "fenwari_locks/Locks.h"
#include "ostrel/IStub.h"
#include "ostrel_standin/Limits.h"
#include "ostrel_standin/Socket.h"

namespace ostrel_standin {

std::string MonitorService(const std::string& serviceName) {
    return serviceName + ".monitor";
}

// The name must be longer than the suffix, so "a.monitor" (9 characters against 8) matches and a
// bare ".monitor" does not.
bool IsMonitorService(const std::string& serviceName) {
    const std::string suffix = MonitorService("");
    return serviceName.size() > suffix.size() &&
           serviceName.compare(serviceName.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// On unless the variable is exactly "off": unset, empty or "OFF" all leave it on.
bool MonitorEndpointOn() {
    const char* setting = std::getenv("FENWARI_RUNTIME_MONITOR");
    return !setting || std::string(setting) != "off";
}

namespace monitor {

// What a batch encodes to before its events: magic, version, lost count, event count.
constexpr std::size_t kBatchHeaderSize = 4 + 4 + 8 + 4;
// What an event encodes to beyond its bytes: its fixed fields and three byte-run lengths.
constexpr std::size_t kEventMinSize = 4 + 8 + 8 + 8 + 4 + 8 + 8 + 4 + 4 + 4 + 4 + 4;

namespace {

class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    template <class T>
    void Put(T value) {
        // Little-endian on every platform the runtime runs on; written byte by byte all the same.
        for (std::size_t i = 0; i < sizeof(T); ++i)
            out_.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i)));
    }
    // Writes a 32-bit count and then the bytes, so an empty run still costs four bytes.
    void Bytes(const void* data, std::size_t size) {
        Put(static_cast<std::uint32_t>(size));
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        out_.insert(out_.end(), bytes, bytes + size);
    }

private:
    // Held by reference: the vector must outlive the Writer.
    std::vector<std::uint8_t>& out_;
};

// Keeps at_ <= size_ throughout, so size_ - at_ cannot wrap; comparing that difference also avoids
// the overflow that at_ plus an untrusted length could have.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    // On a short read it returns false and leaves both the value and the position unchanged.
    template <class T>
    bool Get(T& value) {
        if (size_ - at_ < sizeof(T)) return false;
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<std::uint64_t>(data_[at_ + i]) << (8 * i);
        value = static_cast<T>(bits);
        at_ += sizeof(T);
        return true;
    }
    bool Bytes(std::vector<std::uint8_t>& out, std::size_t most) {
        std::uint32_t size = 0;
        // The claimed size is checked against the cap and the bytes left before anything is
        // allocated for it.
        if (!Get(size) || size > most || size_ - at_ < size) return false;
        out.assign(data_ + at_, data_ + at_ + size);
        at_ += size;
        return true;
    }
    bool Done() const { return at_ == size_; }
    std::size_t Left() const { return size_ - at_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr std::uint8_t kMagic[4] = {'F', 'W', 'M', 'N'};
// Decode accepts exactly this number, so a change of the layout needs a new one.
constexpr std::uint32_t kVersion = 1;
}  // namespace

// The order and widths here must match Decode and the two size constants: 20 bytes of header, then
// at least 68 for each event.
std::vector<std::uint8_t> Encode(const Batch& batch) {
    std::vector<std::uint8_t> out(kMagic, kMagic + 4);
    Writer put(out);
    put.Put(kVersion);
    put.Put(batch.lost);
    put.Put(static_cast<std::uint32_t>(batch.events.size()));
    for (const Event& event : batch.events) {
        put.Put(static_cast<std::uint8_t>(event.kind));
        put.Put(static_cast<std::uint8_t>(event.replied ? 1 : 0));
        put.Put(std::uint16_t{0});
        put.Put(event.id);
        put.Put(event.parent);
        put.Put(event.connection);
        put.Put(event.peerProcess);
        put.Put(event.startNs);
        put.Put(event.durationNs);
        // The full length travels beside the kept bytes, which carry their own count, so a reader
        // can tell that a request was cut.
        put.Put(event.requestLength);
        put.Bytes(event.request.data(), event.request.size());
        put.Put(event.replyLength);
        put.Bytes(event.reply.data(), event.reply.size());
        put.Bytes(event.text.data(), event.text.size());
    }
    return out;
}

bool Decode(const std::uint8_t* data, std::size_t size, Batch& batch, std::string& error) {
    batch = Batch();
    if (size < kBatchHeaderSize || std::memcmp(data, kMagic, 4) != 0) {
        error = "not a monitor batch (" + std::to_string(size) + " bytes)";
        return false;
    }
    Reader in(data + 4, size - 4);
    std::uint32_t version = 0;
    std::uint32_t count = 0;
    in.Get(version);
    if (version != kVersion) {
        error = "a monitor batch of version " + std::to_string(version) + ", not " + std::to_string(kVersion);
        return false;
    }
    in.Get(batch.lost);
    in.Get(count);
    if (count > in.Left() / kEventMinSize) {
        error = "a monitor batch claims " + std::to_string(count) + " events in " + std::to_string(size) + " bytes";
        return false;
    }
    batch.events.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        Event event;
        std::uint8_t kind = 0;
        std::uint8_t replied = 0;
        std::uint16_t reserved = 0;
        std::vector<std::uint8_t> text;
        const bool ok = in.Get(kind) && in.Get(replied) && in.Get(reserved) && in.Get(event.id) &&
                        in.Get(event.parent) && in.Get(event.connection) && in.Get(event.peerProcess) &&
                        in.Get(event.startNs) && in.Get(event.durationNs) && in.Get(event.requestLength) &&
                        in.Bytes(event.request, kMonitorMaxCallBytes) && in.Get(event.replyLength) &&
                        in.Bytes(event.reply, kMonitorMaxCallBytes) && in.Bytes(text, kMonitorCallBytes);
        if (!ok || kind < static_cast<std::uint8_t>(Kind::Served) ||
            kind > static_cast<std::uint8_t>(Kind::Malformed)) {
            error = "event " + std::to_string(i) + " of a monitor batch is malformed";
            return false;
        }
        event.kind = static_cast<Kind>(kind);
        event.replied = replied != 0;
        event.text.assign(text.begin(), text.end());
        batch.events.push_back(std::move(event));
    }
    if (!in.Done()) {
        error = std::to_string(in.Left()) + " bytes left over after a monitor batch";
        return false;
    }
    return true;
}

}  // namespace monitor

namespace tap {

namespace detail {
std::atomic<bool> attached{false};
}

namespace {

using quelt::proglibs::ostrel::ByteStream;
using quelt::proglibs::ostrel::ConnectionHandler;
using quelt::proglibs::ostrel::IStub;

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}
// Durations use this clock because the system clock may be set back or forward during a call.
std::int64_t Steady() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Push, Take and Detach keep bytes_ equal to the sum of this over the queue, so an event must not
// change while it is queued.
std::size_t Weight(const monitor::Event& event) {
    return event.request.size() + event.reply.size() + event.text.size();
}

// What happened since the monitor's last batch, bounded; the oldest goes first when it is full.
// Its lock is the last one taken: nothing is called out to under it (the events that a monitor's
// going drops go after it). `attached` changes under it, and is read without it before a push.
class Buffer {
public:
    void Push(monitor::Event&& event) FENWARI_EXCLUDES(mutex_) {
        fenwari_locks::Lock guard(mutex_);
        if (!detail::attached.load(std::memory_order_relaxed)) return;
        const std::size_t weight = Weight(event);
        while (!events_.empty() && (events_.size() >= kMonitorEvents || bytes_ + weight > kMonitorBytes)) {
            bytes_ -= Weight(events_.front());
            events_.pop_front();
            ++lost_;
        }
        bytes_ += weight;
        events_.push_back(std::move(event));
    }

    // The oldest events, up to a batch's bytes, with the count of those dropped before them.
    monitor::Batch Take() FENWARI_EXCLUDES(mutex_) {
        monitor::Batch batch;
        fenwari_locks::Lock guard(mutex_);
        std::size_t size = monitor::kBatchHeaderSize;
        while (!events_.empty()) {
            const std::size_t weight = Weight(events_.front()) + monitor::kEventMinSize;
            if (!batch.events.empty() && size + weight > kMonitorBatchBytes) break;
            size += weight;
            bytes_ -= Weight(events_.front());
            batch.events.push_back(std::move(events_.front()));
            events_.pop_front();
        }
        batch.lost = std::exchange(lost_, 0);
        return batch;
    }

    // A monitor attaches (false when one is attached already) or goes; its going forgets the rest.
    bool Attach() FENWARI_EXCLUDES(mutex_) {
        fenwari_locks::Lock guard(mutex_);
        if (detail::attached.load(std::memory_order_relaxed)) return false;
        detail::attached.store(true, std::memory_order_relaxed);
        return true;
    }
    void Detach() FENWARI_EXCLUDES(mutex_) {
        std::deque<monitor::Event> dropped;
        {
            fenwari_locks::Lock guard(mutex_);
            detail::attached.store(false, std::memory_order_relaxed);
            dropped.swap(events_);
            bytes_ = 0;
            lost_ = 0;
        }
    }

private:
    fenwari_locks::Mutex mutex_;
    std::deque<monitor::Event> events_ FENWARI_GUARDED_BY(mutex_);
    std::size_t bytes_ FENWARI_GUARDED_BY(mutex_) = 0;   // of the events' captured bytes
    std::uint64_t lost_ FENWARI_GUARDED_BY(mutex_) = 0;  // dropped since the last batch
};

Buffer& TheBuffer() {
    static Buffer* buffer = new Buffer;  // never destroyed: calls may pass during exit
    return *buffer;
}

// Starts at 1, which leaves 0 as the parent of an event outside any recorded call.
std::atomic<std::uint64_t> nextId{1};
thread_local std::uint64_t current = 0;  // the call this thread is in, for nesting

// The bytes kept of each request and reply: what the attached monitor asked for.
std::atomic<std::size_t> snapBytes{kMonitorCallBytes};

void Capture(const ByteStream* stream, std::uint32_t& length, std::vector<std::uint8_t>& bytes) {
    if (!stream) return;
    length = static_cast<std::uint32_t>(stream->Size());
    const std::size_t kept = std::min<std::size_t>(stream->Size(), snapBytes.load(std::memory_order_relaxed));
    bytes.assign(stream->Data(), stream->Data() + kept);
}

std::atomic<std::int64_t> askDeadlineMs{kMonitorAskDeadline.count()};

// The connections to the monitor service that have not asked for a batch yet: each is closed when
// its deadline passes first, so that a peer that says nothing holds neither the monitor's place
// nor a connection. One thread watches them while there are any. Nothing is called out to under
// its lock: the connections are closed after it.
class Doorkeeper {
public:
    // Watches a new connection; `asked` is set by its first request.
    void Expect(std::weak_ptr<ConnectionHandler> connection, std::shared_ptr<std::atomic<bool>> asked)
        FENWARI_EXCLUDES(mutex_) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(askDeadlineMs.load());
        fenwari_locks::Lock guard(mutex_);
        waiting_.push_back({std::move(connection), std::move(asked), deadline});
        changed_.notify_one();
        if (watching_) return;
        try {
            std::thread([this] { Watch(); }).detach();
            watching_ = true;
        } catch (const std::system_error&) {
            // Without a thread the silent ones stay until they go; the next connection tries again.
            RuntimeLog(0, "the monitor service cannot watch its connections' first requests: no thread");
        }
    }

private:
    struct Waiting {
        std::weak_ptr<ConnectionHandler> connection;
        std::shared_ptr<std::atomic<bool>> asked;
        std::chrono::steady_clock::time_point deadline;
    };

    void Watch() FENWARI_EXCLUDES(mutex_) {
        for (;;) {
            std::vector<std::shared_ptr<ConnectionHandler>> silent;
            std::int64_t deadlineMs = 0;
            {
                fenwari_locks::UniqueLock lock(mutex_);
                const auto now = std::chrono::steady_clock::now();
                auto next = std::chrono::steady_clock::time_point::max();
                for (auto at = waiting_.begin(); at != waiting_.end();) {
                    const bool gone = at->asked->load() || at->connection.expired();
                    if (!gone && at->deadline > now) {
                        next = std::min(next, at->deadline);
                        ++at;
                        continue;
                    }
                    if (!gone)
                        if (auto connection = at->connection.lock()) silent.push_back(std::move(connection));
                    at = waiting_.erase(at);
                }
                if (silent.empty()) {
                    if (waiting_.empty()) {
                        watching_ = false;
                        return;
                    }
                    lock.WaitUntil(changed_, next);
                    continue;
                }
                deadlineMs = askDeadlineMs.load();
            }
            for (const auto& connection : silent) {
                if (!IsConnected(connection)) continue;  // went by itself
                PeerLog(PeerLine::SilentMonitor, 0,
                        "a connection to the monitor service asked for nothing within %lld ms: closed",
                        static_cast<long long>(deadlineMs));
                Disconnect(connection);
            }
        }
    }

    fenwari_locks::Mutex mutex_;
    std::condition_variable changed_;
    std::vector<Waiting> waiting_ FENWARI_GUARDED_BY(mutex_);
    bool watching_ FENWARI_GUARDED_BY(mutex_) = false;
};

Doorkeeper& TheDoorkeeper() {
    static Doorkeeper* doorkeeper = new Doorkeeper;  // never destroyed: its thread may outlive main
    return *doorkeeper;
}

// The root of one connection to the monitor service. The first connection that asks while no
// monitor is attached is the monitor until it goes; the requests of any other get the empty reply.
class Root final : public IStub {
public:
    explicit Root(std::shared_ptr<std::atomic<bool>> asked) : asked_(std::move(asked)) {}
    ~Root() override {
        bool attached;
        {
            fenwari_locks::Lock guard(mutex_);
            attached = attached_;
        }
        if (attached) TheBuffer().Detach();
    }

    std::int32_t GetObjectId() const override { return 0; }
    const void* GetObjectPointer() const override { return this; }
    std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                        std::shared_ptr<ConnectionHandler> handler) override {
        if (!Attached()) return nullptr;
        // The bytes to capture of each call, after the request's header.
        constexpr std::size_t kHeader = 9;
        if (request && request->Size() >= kHeader + 4) {
            std::uint32_t snap = 0;
            for (std::size_t i = 0; i < 4; ++i)
                snap |= static_cast<std::uint32_t>(request->Data()[kHeader + i]) << (8 * i);
            snapBytes.store(std::min<std::size_t>(snap, kMonitorMaxCallBytes), std::memory_order_relaxed);
        }
        const std::vector<std::uint8_t> bytes = monitor::Encode(TheBuffer().Take());
        auto reply = handler->Allocate(static_cast<int>(bytes.size()));
        reply->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
        return reply;
    }
    void IncreaseReferenceCount() override {}
    std::int32_t DecreaseReferenceCount(std::int32_t) override { return 1; }
    bool IsGenerated() const override { return false; }

private:
    // Whether this connection is the monitor: it attaches at a request while no other is.
    bool Attached() FENWARI_EXCLUDES(mutex_) {
        bool attached;
        bool refusedFirst = false;
        {
            fenwari_locks::Lock guard(mutex_);
            asked_->store(true);
            if (!attached_) {
                attached_ = TheBuffer().Attach();
                if (attached_) snapBytes.store(kMonitorCallBytes, std::memory_order_relaxed);
                refusedFirst = !attached_ && !refused_;
                refused_ = refused_ || !attached_;
            }
            attached = attached_;
        }
        if (refusedFirst)
            PeerLog(PeerLine::SecondMonitor, 0, "a second monitor connected: refused (one monitor at a time)");
        return attached;
    }

    const std::shared_ptr<std::atomic<bool>> asked_;
    fenwari_locks::Mutex mutex_;  // taken before the buffer's
    bool attached_ FENWARI_GUARDED_BY(mutex_) = false;
    bool refused_ FENWARI_GUARDED_BY(mutex_) = false;  // said once per connection
};

}  // namespace

Call::Call(bool watched, monitor::Kind kind, std::uint64_t connection, std::uint32_t peerProcess,
           const ByteStream* request) {
    if (!watched || !On()) return;
    event_ = std::make_unique<monitor::Event>();
    event_->kind = kind;
    event_->id = nextId.fetch_add(1, std::memory_order_relaxed);
    event_->parent = current;
    event_->connection = connection;
    event_->peerProcess = peerProcess;
    event_->startNs = Now();
    startSteady_ = Steady();
    Capture(request, event_->requestLength, event_->request);
    // Done after parent is read. For call 7 inside call 5, parent and previous_ are 5 and current
    // becomes 7 until the destructor restores 5; calls must therefore end on their own thread,
    // innermost first.
    previous_ = std::exchange(current, event_->id);
}

// The duration runs to destruction, not to Replied, and a call that got no reply is pushed as
// well.
Call::~Call() {
    if (!event_) return;
    current = previous_;
    event_->durationNs = Steady() - startSteady_;
    TheBuffer().Push(std::move(*event_));
}

void Call::Replied(const ByteStream* reply) {
    if (!event_ || !reply) return;
    event_->replied = true;
    Capture(reply, event_->replyLength, event_->reply);
}

void Call::Say(const std::string& text) {
    if (event_) event_->text = text;
}

void Note(monitor::Kind kind, std::uint64_t connection, std::uint32_t peerProcess, const std::string& text,
          const ByteStream* request) {
    if (!On()) return;
    monitor::Event event;
    event.kind = kind;
    event.id = nextId.fetch_add(1, std::memory_order_relaxed);
    event.parent = current;
    event.connection = connection;
    event.peerProcess = peerProcess;
    event.startNs = Now();
    event.text = text.substr(0, kMonitorCallBytes);
    Capture(request, event.requestLength, event.request);
    TheBuffer().Push(std::move(event));
}

RootRegistration MonitorRoot() {
    RootRegistration root;
    root.factory = [](unsigned, std::shared_ptr<ConnectionHandler> connection) -> std::shared_ptr<IStub> {
        auto asked = std::make_shared<std::atomic<bool>>(false);
        auto stub = std::make_shared<Root>(asked);
        TheDoorkeeper().Expect(connection, std::move(asked));
        return stub;
    };
    root.interfaceName = "Monitor";
    return root;
}

}  // namespace tap

void SetMonitorAskDeadlineForTesting(std::chrono::milliseconds deadline) {
    tap::askDeadlineMs.store(deadline.count());
}

}  // namespace ostrel_standin
