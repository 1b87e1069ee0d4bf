#include "ostrel_standin/RegistryHandler.h"

#include "ostrel_standin/Census.h"
#include "ostrel_standin/Faults.h"
#include "ostrel_standin/Limits.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#if defined(__ELF__) && defined(__GNUC__)
// The pool pointer sits in the static TLS block: a plain offset from the thread pointer on every
// call, where the default model of a shared library calls into the dynamic linker.
#define OSTREL_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define OSTREL_FAST_TLS
#endif

#if defined(__SANITIZE_THREAD__)
#define OSTREL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OSTREL_THREAD_SANITIZER 1
#endif
#endif

namespace ostrel_standin {

using ostrel::ByteStream;
using ostrel::IProxy;
using ostrel::IStub;

namespace {

// Streams freed on a thread, kept for the next Allocate of the same size on that thread: a call
// allocates a request and a reply of the sizes its last call had, so in steady state both come
// from here and a call allocates no buffer. Bounded in count and in the size of each kept buffer;
// a full pool replaces its slots in turn. Freed with the thread.
class StreamPool {
public:
    StreamPool() {
        for (std::size_t& capacity : capacities_) capacity = kEmpty;
    }

    static constexpr std::size_t kSlots = kKeptStreams;
    static constexpr std::size_t kLargestKept = kLargestKeptStream;

    std::shared_ptr<ByteStream> Take(std::size_t capacity) {
        for (std::size_t i = 0; i < kSlots; ++i) {
            if (capacities_[i] == capacity && slots_[i]) {
                capacities_[i] = kEmpty;
                return std::move(slots_[i]);
            }
        }
        return nullptr;
    }

    // `stream` is the only reference to its buffer; it is emptied and kept.
    void Keep(std::shared_ptr<ByteStream>&& stream) {
        stream->Bytes().clear();
        stream->Rewind(0);
        std::size_t at = kSlots;
        for (std::size_t i = 0; i < kSlots && at == kSlots; ++i)
            if (!slots_[i]) at = i;
        if (at == kSlots) {
            at = next_;
            next_ = (next_ + 1) % kSlots;
        }
        capacities_[at] = stream->Capacity();
        // A replaced stream goes with the caller's reference, after the slot has its new one.
        slots_[at].swap(stream);
    }

private:
    static constexpr std::size_t kEmpty = ~std::size_t{0};
    std::size_t capacities_[kSlots];
    std::shared_ptr<ByteStream> slots_[kSlots];
    std::size_t next_ = 0;
};

// The stubs a thread found last, by object id modulo kSlots, each with the end it belongs to and
// the end's generation when it was found. The generation changes whenever a stub leaves the
// end's registry, so an entry whose generation is still the end's names a registered stub: a
// call to it takes neither the registry lock nor the map. Weak references: a cached stub goes
// as soon as its registration and its callers let go of it.
struct RecentStubs {
    static constexpr std::uint32_t kSlots = 8;
    struct Entry {
        std::uint64_t end = 0;
        std::int32_t objectId = 0;
        std::uint64_t generation = 0;
        std::weak_ptr<IStub> stub;
    };
    Entry entries[kSlots];

    Entry& For(std::int32_t objectId) { return entries[static_cast<std::uint32_t>(objectId) % kSlots]; }
};

struct ThreadState {
    StreamPool pool;
    RecentStubs stubs;
};

thread_local ThreadState* threadState OSTREL_FAST_TLS = nullptr;
// Set once the thread's state has been destroyed at thread exit: later frees are not kept and
// later lookups take the lock.
thread_local bool threadStateGone OSTREL_FAST_TLS = false;

#ifdef _WIN32
// MinGW-w64 may free a thread_local object's storage before its destructor runs at thread exit:
// the state is the thread's fiber-local value instead, freed by the system's callback.
void WINAPI FreeThreadState(void* state) {
    threadState = nullptr;
    threadStateGone = true;
    delete static_cast<ThreadState*>(state);
}

ThreadState* ThisThreadState() {
    if (ThreadState* state = threadState) return state;
    if (threadStateGone) return nullptr;
    static const DWORD slot = FlsAlloc(FreeThreadState);
    if (slot == FLS_OUT_OF_INDEXES) return nullptr;
    auto* state = new ThreadState;
    if (!FlsSetValue(slot, state)) {
        delete state;
        return nullptr;
    }
    threadState = state;
    return state;
}
#else
struct ThreadStateOwner {
    ThreadState state;
    ~ThreadStateOwner() {
        threadState = nullptr;
        threadStateGone = true;
    }
};

ThreadState* ThisThreadState() {
    if (ThreadState* state = threadState) return state;
    if (threadStateGone) return nullptr;
    static thread_local ThreadStateOwner owner;
    threadState = &owner.state;
    return threadState;
}
#endif

// Every end has a serial number of its own, never reused, so that an entry of a destroyed end
// cannot match a new end at the same address.
std::atomic<std::uint64_t> nextEndSerial{1};

std::atomic<int> requestCounting{0};
std::atomic<int> requestsInService{0};

// The hooks set, one bit each: every request reads this one word, whichever are set.
constexpr unsigned kFailureHookSet = 1;
constexpr unsigned kRequestHookSet = 2;
std::atomic<unsigned> hooksSet{0};

// Held while the hook runs (on a serving thread, with no lock of the runtime held): the hook's own
// locks come after it.
fenwari_locks::Mutex failureHookMutex;
DispatchFailureHook& FailureHook() FENWARI_REQUIRES(failureHookMutex) {
    static DispatchFailureHook* hook = new DispatchFailureHook;
    return *hook;
}

// Held only to take a copy of the request hook, which runs without it: the hook may wait, and a
// request that it serves may make a nested request that comes through the hook again.
fenwari_locks::Mutex requestHookMutex;
std::shared_ptr<const RequestHook>& TheRequestHook() FENWARI_REQUIRES(requestHookMutex) {
    static auto* hook = new std::shared_ptr<const RequestHook>;
    return *hook;
}

std::shared_ptr<const RequestHook> CurrentRequestHook() FENWARI_EXCLUDES(requestHookMutex) {
    fenwari_locks::Lock guard(requestHookMutex);
    return TheRequestHook();
}

// Counts a request in service while the census counts them.
class InService {
public:
    InService() : counted_(requestCounting.load(std::memory_order_relaxed) > 0) {
        if (counted_) requestsInService.fetch_add(1, std::memory_order_relaxed);
    }
    ~InService() {
        if (counted_) requestsInService.fetch_sub(1, std::memory_order_relaxed);
    }
    InService(const InService&) = delete;
    InService& operator=(const InService&) = delete;

private:
    const bool counted_;
};

void ReportFailure(const std::string& line) FENWARI_EXCLUDES(failureHookMutex) {
    fenwari_locks::Lock guard(failureHookMutex);
    if (FailureHook()) FailureHook()(line);
}

// Keeps a stream that nobody else holds. The last other owner may have let go on another thread
// just before; its release must happen before the buffer is reused here. The count is read
// relaxed: the acquire fence orders the reuse after that release. The thread sanitizer does not
// model fences, so under it a copy made and dropped (acquire and release on the count) says the
// same in terms it sees.
void GiveBack(std::shared_ptr<ByteStream>&& stream) {
    if (!stream || stream.use_count() != 1) return;
#if defined(OSTREL_THREAD_SANITIZER)
    { std::shared_ptr<ByteStream> synchronise = stream; }
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    if (stream->Bytes().capacity() > StreamPool::kLargestKept) return;
    if (ThreadState* state = ThisThreadState()) state->pool.Keep(std::move(stream));
}

}  // namespace

// Every end alive, for the census. An end leaves in its destructor, before its members go, so the
// census may read an end that is on its way out. The census takes each end's registry lock under
// this one.
struct RegistryHandler::LiveEnds {
    fenwari_locks::Mutex mutex FENWARI_ACQUIRED_BEFORE(RegistryHandler::mutex_);
    std::set<const RegistryHandler*> ends FENWARI_GUARDED_BY(mutex);

    static LiveEnds& Get() {
        static LiveEnds* table = new LiveEnds;  // never destroyed: ends in static storage leave during exit
        return *table;
    }

    // For an end's constructor and destructor, which the analysis does not look into.
    void Enter(const RegistryHandler* end) FENWARI_EXCLUDES(mutex) {
        fenwari_locks::Lock guard(mutex);
        ends.insert(end);
    }
    void Leave(const RegistryHandler* end) FENWARI_EXCLUDES(mutex) {
        fenwari_locks::Lock guard(mutex);
        ends.erase(end);
    }
};

int RuntimeTraceLevel() {
    static const int level = [] {
        const char* value = std::getenv("FENWARI_RUNTIME_TRACE");
        return value ? std::atoi(value) : 0;
    }();
    return level;
}

void RuntimeLog(int level, const char* format, ...) {
    if (RuntimeTraceLevel() < level) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "fenwari runtime: %s\n", line);
}

RegistryHandler::RegistryHandler(bool isServer)
    : isServer_(isServer), serial_(nextEndSerial.fetch_add(1, std::memory_order_relaxed)) {
    LiveEnds::Get().Enter(this);
}

RegistryHandler::~RegistryHandler() {
    LiveEnds::Get().Leave(this);
}

std::shared_ptr<ByteStream> RegistryHandler::Allocate(int size) {
    const std::size_t capacity = size > 0 ? static_cast<std::size_t>(size) : 0;
    if (ThreadState* state = ThisThreadState())
        if (auto kept = state->pool.Take(capacity)) return kept;
    return std::make_shared<ByteStream>(capacity);
}

void RegistryHandler::Free(std::shared_ptr<ByteStream> stream) {
    GiveBack(std::move(stream));
}

std::shared_ptr<ByteStream> RegistryHandler::Received(const void* data, std::size_t size) {
    if (ThreadState* state = ThisThreadState()) {
        if (auto kept = state->pool.Take(size)) {
            kept->Write(data, static_cast<unsigned>(size));
            return kept;
        }
    }
    return std::make_shared<ByteStream>(data, size);
}

void RegistryHandler::Recycle(std::shared_ptr<ByteStream> stream) {
    GiveBack(std::move(stream));
}

bool RegistryHandler::IsServer() const {
    return isServer_;
}

std::uint8_t RegistryHandler::GetModuleId(const std::string& moduleName) {
    return moduleName == "fenwari" ? 1 : 0;
}

std::shared_ptr<IStub> RegistryHandler::GetStub(std::int32_t objectId) {
    ThreadState* state = ThisThreadState();
    RecentStubs::Entry* recent = state ? &state->stubs.For(objectId) : nullptr;
    if (recent && recent->end == serial_ && recent->objectId == objectId &&
        recent->generation == generation_.load(std::memory_order_acquire)) {
        if (auto stub = recent->stub.lock()) return stub;
    }
    std::shared_ptr<IStub> stub;
    std::uint64_t generation = 0;
    {
        fenwari_locks::Lock guard(mutex_);
        auto at = stubs_.find(objectId);
        if (at == stubs_.end()) return nullptr;
        stub = at->second.stub;
        generation = generation_.load(std::memory_order_relaxed);
    }
    if (recent) {
        recent->end = serial_;
        recent->objectId = objectId;
        recent->generation = generation;
        recent->stub = stub;
    }
    return stub;
}

void RegistryHandler::ChangedLocked() {
    generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

std::shared_ptr<IStub> RegistryHandler::GetOrCreateStub(const void* identity, const std::string& interfaceName,
                                                        const ostrel::StubFactory& factory) {
    // A stub replaced once the ids have wrapped around goes after the lock: its destructor may call out.
    StubEntry replaced{};
    fenwari_locks::Lock guard(mutex_);
    if (closed_) {
        // The peer is gone: the reference cannot reach anyone, so nothing is registered (a
        // registered stub would keep this end alive for ever).
        return factory ? factory(-1) : nullptr;
    }
    auto known = byIdentity_.find(IdentityKey(identity, interfaceName));
    if (known != byIdentity_.end()) {
        auto& entry = stubs_.at(known->second);
        entry.stub->IncreaseReferenceCount();
        return entry.stub;
    }
    if (!factory) return nullptr;
    std::int32_t objectId = nextObjectId_++;
    if (nextObjectId_ <= 0) nextObjectId_ = 1;
    std::shared_ptr<IStub> stub = factory(objectId);
    if (!stub) return nullptr;
    StubEntry& entry = stubs_[objectId];
    if (entry.stub) {
        ChangedLocked();
        replaced = std::move(entry);
    }
    entry = StubEntry{stub, identity, interfaceName};
    byIdentity_[IdentityKey(identity, interfaceName)] = objectId;
    return stub;
}

std::shared_ptr<IProxy> RegistryHandler::GetOrCreateProxy(std::int32_t objectId, const ostrel::ProxyFactory& factory) {
    // Object ids are never negative: a negative id is how an empty reference travels.
    if (objectId < 0 || !factory) return nullptr;
    fenwari_locks::Lock guard(mutex_);
    auto at = proxies_.find(objectId);
    if (at != proxies_.end()) {
        if (auto live = at->second.lock()) {
            live->AddReference();
            return live;
        }
    }
    std::shared_ptr<IProxy> proxy = factory();
    if (proxy) proxies_[objectId] = proxy;
    return proxy;
}

void RegistryHandler::RemoveProxy(std::int32_t objectId) {
    fenwari_locks::Lock guard(mutex_);
    auto at = proxies_.find(objectId);
    // A proxy that is being destroyed must not remove a successor that arrived meanwhile.
    if (at != proxies_.end() && at->second.expired()) proxies_.erase(at);
}

void RegistryHandler::EraseLocked(std::unordered_map<std::int32_t, StubEntry>::iterator at) {
    auto key = byIdentity_.find(IdentityKey(at->second.identity, at->second.interfaceName));
    if (key != byIdentity_.end() && key->second == at->first) byIdentity_.erase(key);
    ChangedLocked();
    stubs_.erase(at);
}

void RegistryHandler::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, std::int32_t count,
                                                 const std::string& interfaceName) {
    if (!stub) return;
    std::shared_ptr<IStub> dropped;
    {
        fenwari_locks::Lock guard(mutex_);
        auto at = stubs_.find(stub->GetObjectId());
        if (at == stubs_.end() || at->second.stub != stub) return;
        if (count <= 0) {
            // A release of nothing, or a negative one that would pin the object: ignored.
            RuntimeLog(1, "ignored release of %d references to %s %d", count, interfaceName.c_str(),
                       stub->GetObjectId());
            return;
        }
        if (stub->DecreaseReferenceCount(count) <= 0) {
            dropped = std::move(at->second.stub);
            EraseLocked(at);
        }
    }
    // The stub (and maybe its implementation) goes outside the lock: its destructor may call out.
}

std::shared_ptr<ByteStream> RegistryHandler::Dispatch(std::shared_ptr<ByteStream> request) {
    if (!request) return nullptr;
    return Dispatch(shared_from_this(), std::move(request));
}

std::shared_ptr<ByteStream> RegistryHandler::Dispatch(std::shared_ptr<RegistryHandler> end,
                                                      std::shared_ptr<ByteStream> request) {
    if (!end || !request) return nullptr;
    std::int32_t objectId = 0;
    try {
        std::memcpy(&objectId, request->Read(4), 4);
    } catch (const ostrel::StreamUnderflow&) {
        RuntimeLog(1, "request shorter than its object id");
        return nullptr;
    }
    std::shared_ptr<IStub> stub = end->GetStub(objectId);
    if (!stub) {
        RuntimeLog(1, "request for unknown object id %d", objectId);
        return nullptr;
    }
    InService counted;
    const unsigned hooks = hooksSet.load(std::memory_order_relaxed);
    // The end is kept past the call only to name the object in a failure that a hook wants told.
    const std::shared_ptr<RegistryHandler> to = (hooks & kFailureHookSet) ? end : nullptr;
    try {
        if (hooks & kRequestHookSet) {
            if (auto hook = CurrentRequestHook()) {
                ServedRequest served;
                served.objectId = objectId;
                // The module id (one byte) and the method id follow the object id.
                const std::size_t at = request->ReadPosition();
                if (request->Size() >= at + 5) std::memcpy(&served.methodId, request->Data() + at + 1, 4);
                served.end = end;
                return (*hook)(served, [&] { return stub->Receive(std::move(request), std::move(end)); });
            }
        }
        return stub->Receive(std::move(request), std::move(end));
    } catch (const ostrel::StreamUnderflow&) {
        RuntimeLog(1, "truncated request for object id %d", objectId);
    } catch (const std::exception& error) {
        RuntimeLog(1, "request for object id %d failed: %s", objectId, error.what());
        if (to) ReportFailure(to->Describe(objectId) + " threw while serving a request: " + error.what());
    } catch (...) {
        RuntimeLog(1, "request for object id %d failed", objectId);
        if (to) ReportFailure(to->Describe(objectId) + " threw while serving a request (not a std::exception)");
    }
    return nullptr;
}

void RegistryHandler::InstallRoot(const RootRegistration& root) {
    if (!root.factory) return;
    std::shared_ptr<IStub> stub = root.factory(0, shared_from_this());
    if (!stub) return;
    fenwari_locks::Lock guard(mutex_);
    if (closed_) return;
    ChangedLocked();
    stubs_[0] = StubEntry{stub, root.identity, root.interfaceName};
    byIdentity_[IdentityKey(root.identity, root.interfaceName)] = 0;
}

void RegistryHandler::DropStubs() {
    std::unordered_map<std::int32_t, StubEntry> dropped;
    {
        fenwari_locks::Lock guard(mutex_);
        closed_ = true;
        dropped.swap(stubs_);
        byIdentity_.clear();
        ChangedLocked();
    }
    dropped.clear();
}

bool RegistryHandler::Closed() const {
    return closed_.load();
}

std::string RegistryHandler::Line(const std::string& interfaceName, std::int32_t objectId) const {
    return interfaceName + " #" + std::to_string(objectId) + (isServer_ ? " on a server end" : " on a client end");
}

std::string RegistryHandler::Describe(std::int32_t objectId) const {
    fenwari_locks::Lock guard(mutex_);
    auto at = stubs_.find(objectId);
    return Line(at != stubs_.end() ? at->second.interfaceName : "an object", objectId);
}

std::vector<std::string> RegistryHandler::Registered() const {
    std::vector<std::string> lines;
    fenwari_locks::Lock guard(mutex_);
    for (const auto& [id, entry] : stubs_) lines.push_back(Line(entry.interfaceName, id));
    return lines;
}

Census TakeCensus() {
    Census census;
    auto& ends = RegistryHandler::LiveEnds::Get();
    {
        fenwari_locks::Lock guard(ends.mutex);
        census.ends = ends.ends.size();
        for (const RegistryHandler* end : ends.ends)
            for (auto& line : end->Registered()) census.registered.push_back(std::move(line));
    }
    census.stubs = census.registered.size();
    census.requestsInService = requestsInService.load();
    return census;
}

void CountRequests(bool on) {
    requestCounting.fetch_add(on ? 1 : -1);
}

void SetDispatchFailureHook(DispatchFailureHook hook) {
    fenwari_locks::Lock guard(failureHookMutex);
    if (hook)
        hooksSet.fetch_or(kFailureHookSet);
    else
        hooksSet.fetch_and(~kFailureHookSet);
    FailureHook() = std::move(hook);
}

void SetRequestHook(RequestHook hook) {
    fenwari_locks::Lock guard(requestHookMutex);
    if (hook) {
        TheRequestHook() = std::make_shared<const RequestHook>(std::move(hook));
        hooksSet.fetch_or(kRequestHookSet);
    } else {
        hooksSet.fetch_and(~kRequestHookSet);
        TheRequestHook().reset();
    }
}

std::vector<std::pair<std::int32_t, std::shared_ptr<IProxy>>> RegistryHandler::Proxies() const {
    std::vector<std::pair<std::int32_t, std::shared_ptr<IProxy>>> live;
    fenwari_locks::Lock guard(mutex_);
    for (const auto& [id, weak] : proxies_)
        if (auto proxy = weak.lock()) live.emplace_back(id, std::move(proxy));
    return live;
}

std::size_t RegistryHandler::LiveStubs() const {
    fenwari_locks::Lock guard(mutex_);
    return stubs_.size();
}

std::size_t RegistryHandler::LiveProxies() const {
    fenwari_locks::Lock guard(mutex_);
    std::size_t live = 0;
    for (auto& entry : proxies_)
        if (!entry.second.expired()) ++live;
    return live;
}

}  // namespace ostrel_standin
