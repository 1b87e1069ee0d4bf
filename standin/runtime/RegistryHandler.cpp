/*
 * Holds the stubs and proxies of one end of a connection and routes requests to the stubs. A stub
 * is found by object id or by its implementation's identity and interface name, and is kept until
 * its references are released; proxies are held weakly. Dispatch reads the object id, calls the
 * stub and turns a failure into an empty reply. DropStubs closes the registry for good. mutex_
 * guards the maps, but stubs are called and dropped outside it.
 */
#include "ostrel_standin/RegistryHandler.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ostrel_standin {

using ostrel::ByteStream;
using ostrel::IProxy;
using ostrel::IStub;

int RuntimeTraceLevel() {
    // The environment is read at the first call and the level kept from then on. Unset or
    // non-numeric gives 0, so messages of level 0 appear without the variable and those of level 1
    // need it at 1 or more.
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
    // Longer messages are cut to 511 characters and the terminator.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "[ostrel] %s\n", line);
}

RegistryHandler::RegistryHandler(bool isServer) : isServer_(isServer) {}

RegistryHandler::~RegistryHandler() = default;

std::shared_ptr<ByteStream> RegistryHandler::Allocate(int size) {
    // A negative size would turn into a huge one in the cast, so it becomes an empty stream.
    return std::make_shared<ByteStream>(size > 0 ? static_cast<std::size_t>(size) : 0);
}

void RegistryHandler::Free(std::shared_ptr<ByteStream>) {}

bool RegistryHandler::IsServer() const {
    return isServer_;
}

std::uint8_t RegistryHandler::GetModuleId(const std::string& moduleName) {
    return moduleName == "fenwari" ? 1 : 0;
}

std::shared_ptr<IStub> RegistryHandler::GetStub(std::int32_t objectId) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto at = stubs_.find(objectId);
    return at == stubs_.end() ? nullptr : at->second.stub;
}

std::shared_ptr<IStub> RegistryHandler::GetOrCreateStub(const void* identity, const std::string& interfaceName,
                                                        const ostrel::StubFactory& factory) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) {
        // The peer is gone: the reference cannot reach anyone, so nothing is registered (a
        // registered stub would keep this end alive for ever).
        return factory ? factory(-1) : nullptr;
    }
    // The interface name is part of the key: one object passed under two interfaces gets two stubs
    // with separate ids and counts.
    auto known = byIdentity_.find(IdentityKey(identity, interfaceName));
    if (known != byIdentity_.end()) {
        auto& entry = stubs_.at(known->second);
        // The reference goes to the peer once more, and the peer will release it once more;
        // without this the stub would be dropped while still referred to.
        entry.stub->IncreaseReferenceCount();
        return entry.stub;
    }
    if (!factory) return nullptr;
    std::int32_t objectId = nextObjectId_++;
    if (nextObjectId_ <= 0) nextObjectId_ = 1;
    // Runs with mutex_ held, so a factory must not call back into this registry.
    std::shared_ptr<IStub> stub = factory(objectId);
    if (!stub) return nullptr;
    stubs_[objectId] = StubEntry{stub, identity, interfaceName};
    byIdentity_[IdentityKey(identity, interfaceName)] = objectId;
    return stub;
}

std::shared_ptr<IProxy> RegistryHandler::GetOrCreateProxy(std::int32_t objectId, const ostrel::ProxyFactory& factory) {
    // Object ids are never negative: a negative id is how an empty reference travels.
    if (objectId < 0 || !factory) return nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    auto at = proxies_.find(objectId);
    if (at != proxies_.end()) {
        // The entry may outlast its proxy. If the lock fails, the old proxy is gone or being
        // destroyed and the new one takes over its place.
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
    std::lock_guard<std::mutex> guard(mutex_);
    auto at = proxies_.find(objectId);
    // A proxy that is being destroyed must not remove a successor that arrived meanwhile.
    if (at != proxies_.end() && at->second.expired()) proxies_.erase(at);
}

void RegistryHandler::EraseLocked(std::unordered_map<std::int32_t, StubEntry>::iterator at) {
    auto key = byIdentity_.find(IdentityKey(at->second.identity, at->second.interfaceName));
    // Erased only while the key still leads to this id; a later stub for the same key keeps its
    // entry.
    if (key != byIdentity_.end() && key->second == at->first) byIdentity_.erase(key);
    stubs_.erase(at);
}

void RegistryHandler::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, std::int32_t count,
                                                 const std::string& interfaceName) {
    if (!stub) return;
    std::shared_ptr<IStub> dropped;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto at = stubs_.find(stub->GetObjectId());
        // The id alone is not enough: by now it could belong to a different stub, whose count must
        // not be touched.
        if (at == stubs_.end() || at->second.stub != stub) return;
        if (count <= 0) {
            // A release of nothing, or a negative one that would pin the object: ignored.
            RuntimeLog(1, "ignored release of %d references to %s %d", count, interfaceName.c_str(),
                       stub->GetObjectId());
            return;
        }
        // With three references, a release of two leaves one and the stub stays; a further release
        // of one brings it to zero and removes it.
        if (stub->DecreaseReferenceCount(count) <= 0) {
            dropped = std::move(at->second.stub);
            EraseLocked(at);
        }
    }
    // The stub (and maybe its implementation) goes outside the lock: its destructor may call out.
}

std::shared_ptr<ByteStream> RegistryHandler::Dispatch(std::shared_ptr<ByteStream> request) {
    if (!request) return nullptr;
    std::int32_t objectId = 0;
    try {
        // Read moves past the id, so the stub goes on with the bytes behind it. memcpy avoids an
        // unaligned access.
        std::memcpy(&objectId, request->Read(4), 4);
    } catch (const ostrel::StreamUnderflow&) {
        RuntimeLog(1, "request shorter than its object id");
        return nullptr;
    }
    // This copy keeps the stub alive during the call even if DropStubs or a release removes it
    // from the map meanwhile.
    std::shared_ptr<IStub> stub = GetStub(objectId);
    if (!stub) {
        RuntimeLog(1, "request for unknown object id %d", objectId);
        return nullptr;
    }
    // Exceptions end here: the caller gets no reply, and the thread that serves goes on.
    try {
        return stub->Receive(std::move(request), shared_from_this());
    } catch (const ostrel::StreamUnderflow&) {
        RuntimeLog(1, "truncated request for object id %d", objectId);
    } catch (const std::exception& error) {
        RuntimeLog(1, "request for object id %d failed: %s", objectId, error.what());
    } catch (...) {
        RuntimeLog(1, "request for object id %d failed", objectId);
    }
    return nullptr;
}

void RegistryHandler::InstallRoot(const RootRegistration& root) {
    if (!root.factory) return;
    std::shared_ptr<IStub> stub = root.factory(0, shared_from_this());
    if (!stub) return;
    // The factory has run without the lock, so the registry may have been closed meanwhile; a root
    // stored then would not be dropped again by DropStubs.
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) return;
    stubs_[0] = StubEntry{stub, root.identity, root.interfaceName};
    byIdentity_[IdentityKey(root.identity, root.interfaceName)] = 0;
}

void RegistryHandler::DropStubs() {
    std::unordered_map<std::int32_t, StubEntry> dropped;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Set under the lock, so GetOrCreateStub either registers before the swap, and its stub is
        // dropped here, or sees the closed registry.
        closed_ = true;
        dropped.swap(stubs_);
        byIdentity_.clear();
    }
    dropped.clear();
}

bool RegistryHandler::Closed() const {
    return closed_.load();
}

std::size_t RegistryHandler::LiveStubs() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return stubs_.size();
}

std::size_t RegistryHandler::LiveProxies() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::size_t live = 0;
    // Expired entries can still be in the map until RemoveProxy comes, so its size would count too
    // many.
    for (auto& entry : proxies_)
        if (!entry.second.expired()) ++live;
    return live;
}

}  // namespace ostrel_standin
