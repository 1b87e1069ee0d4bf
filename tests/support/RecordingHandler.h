#pragma once

// A connection handler that records what the library asks of it and answers from a script, for
// byte-exact tests of proxies, stubs and marshallers without a connection.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/ostrel.h"

namespace testing_support {

namespace ostrel = quelt::proglibs::ostrel;
using Bytes = std::vector<std::uint8_t>;

inline Bytes BytesOf(const ostrel::ByteStream& stream) {
    return Bytes(stream.Data(), stream.Data() + stream.Size());
}

inline std::shared_ptr<ostrel::ByteStream> StreamOf(const Bytes& bytes) {
    return std::make_shared<ostrel::ByteStream>(bytes.data(), bytes.size());
}

class RecordingHandler : public ostrel::ConnectionHandler {
public:
    explicit RecordingHandler(bool isServer = false, std::uint8_t moduleId = 1)
        : isServer_(isServer), moduleId_(moduleId) {}

    struct Release {
        std::shared_ptr<ostrel::IStub> stub;
        std::int32_t count;
        std::string interfaceName;
    };

    // What happened, in order.
    std::vector<int> allocated;                              // sizes passed to Allocate
    std::vector<std::shared_ptr<ostrel::ByteStream>> sent;   // requests passed to Send
    std::vector<std::shared_ptr<ostrel::ByteStream>> freed;  // streams passed to Free (empty ones too)
    std::vector<std::string> events;                         // "Allocate", "Send", "Free", "RemoveProxy 5", ...
    std::vector<Release> releases;
    std::vector<std::int32_t> removedProxies;
    std::vector<std::string> moduleNames;

    // Script: replies handed out by Send in order; an empty pointer means a lost connection.
    std::deque<std::shared_ptr<ostrel::ByteStream>> replies;
    void QueueReply(const Bytes& bytes) { replies.push_back(StreamOf(bytes)); }
    void QueueLost() { replies.push_back(nullptr); }

    // Registries: stubs by id, by identity plus name, proxies by id (not owned).
    std::map<std::int32_t, std::shared_ptr<ostrel::IStub>> stubs;
    std::map<std::pair<const void*, std::string>, std::int32_t> stubIds;
    std::map<std::int32_t, std::weak_ptr<ostrel::IProxy>> proxies;
    std::int32_t nextObjectId = 1;

    // Stubs hold their handler: tests break that cycle when they are done.
    void DropStubs() {
        stubs.clear();
        stubIds.clear();
        releases.clear();
    }

    std::shared_ptr<ostrel::ByteStream> Allocate(int size) override {
        allocated.push_back(size);
        events.push_back("Allocate " + std::to_string(size));
        return std::make_shared<ostrel::ByteStream>(static_cast<std::size_t>(size < 0 ? 0 : size));
    }
    std::shared_ptr<ostrel::ByteStream> Send(std::shared_ptr<ostrel::ByteStream> request, bool) override {
        events.push_back("Send");
        sent.push_back(request);
        if (replies.empty()) return std::make_shared<ostrel::ByteStream>();
        auto reply = replies.front();
        replies.pop_front();
        return reply;
    }
    void Free(std::shared_ptr<ostrel::ByteStream> stream) override {
        events.push_back(stream ? "Free" : "Free empty");
        freed.push_back(std::move(stream));
    }
    bool IsServer() const override { return isServer_; }
    std::uint8_t GetModuleId(const std::string& name) override {
        moduleNames.push_back(name);
        return moduleId_;
    }
    std::shared_ptr<ostrel::IStub> GetStub(std::int32_t objectId) override {
        auto at = stubs.find(objectId);
        return at == stubs.end() ? nullptr : at->second;
    }
    std::shared_ptr<ostrel::IStub> GetOrCreateStub(const void* identity, const std::string& name,
                                                   const ostrel::StubFactory& factory) override {
        auto known = stubIds.find({identity, name});
        if (known != stubIds.end()) {
            stubs[known->second]->IncreaseReferenceCount();
            return stubs[known->second];
        }
        std::int32_t id = nextObjectId++;
        auto stub = factory(id);
        stubs[id] = stub;
        stubIds[{identity, name}] = id;
        return stub;
    }
    std::shared_ptr<ostrel::IProxy> GetOrCreateProxy(std::int32_t objectId,
                                                     const ostrel::ProxyFactory& factory) override {
        if (auto live = proxies[objectId].lock()) {
            live->AddReference();
            return live;
        }
        auto proxy = factory();
        proxies[objectId] = proxy;
        return proxy;
    }
    void RemoveProxy(std::int32_t objectId) override {
        events.push_back("RemoveProxy " + std::to_string(objectId));
        removedProxies.push_back(objectId);
    }
    void DecreaseStubReferenceCount(std::shared_ptr<ostrel::IStub> stub, std::int32_t count,
                                    const std::string& name) override {
        events.push_back("DecreaseStubReferenceCount");
        releases.push_back({stub, count, name});
    }

private:
    bool isServer_;
    std::uint8_t moduleId_;
};

}  // namespace testing_support
