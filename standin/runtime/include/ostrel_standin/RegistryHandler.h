#pragma once

/// @file
/// RegistryHandler, the part of a connection end of the stand-in runtime that every transport
/// shares, what a server publishes (RootRegistration), and the runtime's diagnostics.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fenwari_locks/Locks.h"
#include "ostrel/ostrel.h"

namespace ostrel_standin {

struct Census;
Census TakeCensus();

namespace ostrel = quelt::proglibs::ostrel;

/// What a server publishes: the factory of each connection's root stub (object id 0) and the
/// identity under which encoding the root object finds that stub again.
struct RootRegistration {
    /// Makes the root stub of each connection.
    ostrel::RootStubFactory factory;
    /// The root object's identity (its implementation's address).
    const void* identity = nullptr;
    /// The root object's interface name.
    std::string interfaceName;
};

/// The part of a connection end that every transport shares: buffers, the stub registry (by object
/// id and by identity plus interface name), the non-owning proxy registry and request routing.
/// Transports supply Send. The registries' lock is held while a stub or proxy factory runs and while
/// a stub's or proxy's reference count changes (the library's proxy lock and the trace lock are
/// taken under it, never the other way); a stub that leaves goes after it.
class RegistryHandler : public ostrel::ConnectionHandler, public std::enable_shared_from_this<RegistryHandler> {
public:
    /// An end without stubs or proxies, of the server (`isServer`) or of the client.
    explicit RegistryHandler(bool isServer);
    /// Leaves the census of live ends (TakeCensus); the stubs go with the registry.
    ~RegistryHandler() override;

    std::shared_ptr<ostrel::ByteStream> Allocate(int size) override;
    /// Gives a stream back to the calling thread's kept streams (at most kKeptStreams, of at most
    /// kLargestKeptStream bytes) or frees it.
    void Free(std::shared_ptr<ostrel::ByteStream> stream) override;
    bool IsServer() const override;
    std::uint8_t GetModuleId(const std::string& moduleName) override;
    std::shared_ptr<ostrel::IStub> GetStub(std::int32_t objectId) override FENWARI_EXCLUDES(mutex_);
    std::shared_ptr<ostrel::IStub> GetOrCreateStub(const void* identity, const std::string& interfaceName,
                                                   const ostrel::StubFactory& factory) override
        FENWARI_EXCLUDES(mutex_);
    std::shared_ptr<ostrel::IProxy> GetOrCreateProxy(std::int32_t objectId,
                                                     const ostrel::ProxyFactory& factory) override
        FENWARI_EXCLUDES(mutex_);
    void RemoveProxy(std::int32_t objectId) override FENWARI_EXCLUDES(mutex_);
    /// Applies a release of `count` references received from the other side: a stub whose count
    /// reaches 0 leaves the registry; a release of no or of negative references is ignored.
    void DecreaseStubReferenceCount(std::shared_ptr<ostrel::IStub> stub, std::int32_t count,
                                    const std::string& interfaceName) override FENWARI_EXCLUDES(mutex_);

    /// Routes one request by its leading object id to a stub and returns the stub's reply. Unknown
    /// ids, truncated requests and exceptions from the stub give no reply.
    std::shared_ptr<ostrel::ByteStream> Dispatch(std::shared_ptr<ostrel::ByteStream> request);
    /// The same for a request to `end`, which the stub receives as its handler: a caller that
    /// already holds a reference to the end hands it on instead of having one made.
    static std::shared_ptr<ostrel::ByteStream> Dispatch(std::shared_ptr<RegistryHandler> end,
                                                        std::shared_ptr<ostrel::ByteStream> request);

    /// A stream for a transport's own use, from the calling thread's kept streams as Allocate takes
    /// them: it holds `size` received bytes, read from the start (like ByteStream(data, size)).
    static std::shared_ptr<ostrel::ByteStream> Received(const void* data, std::size_t size);
    /// Gives a stream that is done with back to the calling thread's kept streams, as Free does.
    static void Recycle(std::shared_ptr<ostrel::ByteStream> stream);

    /// Makes this connection's root stub at object id 0 (server ends).
    void InstallRoot(const RootRegistration& root) FENWARI_EXCLUDES(mutex_);

    /// The connection is gone: every stub is released and no new one is registered.
    void DropStubs() FENWARI_EXCLUDES(mutex_);
    /// True once DropStubs has run: the connection is gone.
    bool Closed() const;

    /// The stubs registered now.
    std::size_t LiveStubs() const FENWARI_EXCLUDES(mutex_);
    /// The proxies registered now that are still alive.
    std::size_t LiveProxies() const FENWARI_EXCLUDES(mutex_);
    /// Those proxies with their object ids, for a test kit that names what a program still holds;
    /// the caller holds them until it lets go of the list (whose last release may send a release).
    std::vector<std::pair<std::int32_t, std::shared_ptr<ostrel::IProxy>>> Proxies() const FENWARI_EXCLUDES(mutex_);
    /// The registered objects, one line each ("Console #4 on a server end").
    std::vector<std::string> Registered() const FENWARI_EXCLUDES(mutex_);
    /// The line of Registered for the object `objectId`.
    std::string Describe(std::int32_t objectId) const FENWARI_EXCLUDES(mutex_);

private:
    // Every end alive, for the census (RegistryHandler.cpp): its lock is taken before an end's.
    struct LiveEnds;
    friend Census TakeCensus();

    struct StubEntry {
        std::shared_ptr<ostrel::IStub> stub;
        const void* identity;
        std::string interfaceName;
    };
    using IdentityKey = std::pair<const void*, std::string>;

    void EraseLocked(std::unordered_map<std::int32_t, StubEntry>::iterator at) FENWARI_REQUIRES(mutex_);
    /// "Console #4 on a server end".
    std::string Line(const std::string& interfaceName, std::int32_t objectId) const;
    /// A registered stub left or was replaced: the stubs that threads keep from their last
    /// lookups are found again under the lock.
    void ChangedLocked() FENWARI_REQUIRES(mutex_);

    const bool isServer_;
    const std::uint64_t serial_;
    std::atomic<std::uint64_t> generation_{0};  // changed under the lock; read without it on every call
    mutable fenwari_locks::Mutex mutex_;
    std::unordered_map<std::int32_t, StubEntry> stubs_ FENWARI_GUARDED_BY(mutex_);
    std::map<IdentityKey, std::int32_t> byIdentity_ FENWARI_GUARDED_BY(mutex_);
    std::unordered_map<std::int32_t, std::weak_ptr<ostrel::IProxy>> proxies_ FENWARI_GUARDED_BY(mutex_);
    std::int32_t nextObjectId_ FENWARI_GUARDED_BY(mutex_) = 1;
    std::atomic<bool> closed_{false};  // set under the lock; read without it on every call
};

/// FENWARI_RUNTIME_TRACE as read at the first use: 1 for diagnostics, 2 for every call as well.
int RuntimeTraceLevel();

/// Writes a runtime diagnostic to standard error when FENWARI_RUNTIME_TRACE is at least `level`.
void RuntimeLog(int level, const char* format, ...)
#if defined(__MINGW32__)
    /// The C99 forms (%zu): MinGW-w64's C++ library selects the C99 printf.
    __attribute__((format(gnu_printf, 2, 3)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

}  // namespace ostrel_standin
