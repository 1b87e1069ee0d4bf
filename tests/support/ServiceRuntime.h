#pragma once

// Test surroundings for whole-service tests: a trace level that is restored afterwards, a way to
// make the library let go of the last server it was given, and a scripted server that answers the
// version query under the service's name.

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fenwari/IPeripherals.h"
#include "fenwari/testing/Loopback.h"
#include "ostrel/ostrel.h"
#include "ostrel_standin/Socket.h"
#include "support/IsolatedRuntime.h"
#include "support/RecordingHandler.h"
#include "trace_standin/Capture.h"

namespace testing_support {

// Makes the library let go of the last server it was given (the kit's ReleaseServer).
inline void ForgetServer() {
    quelt::iface::fenwari::testkit::ReleaseServer();
}

class TraceLevel {
public:
    explicit TraceLevel(int level) : previous_(trace_standin::TraceLevel()) { trace_standin::SetTraceLevel(level); }
    ~TraceLevel() { trace_standin::SetTraceLevel(previous_); }
    TraceLevel(const TraceLevel&) = delete;
    TraceLevel& operator=(const TraceLevel&) = delete;

private:
    int previous_;
};

// The reply to the version query: the root's object id, then the version string.
inline Bytes VersionReply(std::int32_t rootId, const std::string& version) {
    Bytes bytes(8);
    const auto length = static_cast<std::int32_t>(version.size());
    std::memcpy(bytes.data(), &rootId, 4);
    std::memcpy(bytes.data() + 4, &length, 4);
    bytes.insert(bytes.end(), version.begin(), version.end());
    return bytes;
}

// A service published under the library's service name by a connector of the test's own, whose
// root answers every request from a script (no answer: no reply).
class ScriptedServer {
public:
    using Answer = std::function<std::shared_ptr<ostrel::ByteStream>()>;

    explicit ScriptedServer(Answer answer) : root_(std::make_shared<Root>(std::move(answer))) {
        auto root = root_;
        connector_->RegisterServerImpl(
            "FENWARI", false, "Peripherals", root.get(),
            [root](unsigned, std::shared_ptr<ostrel::ConnectionHandler>) -> std::shared_ptr<ostrel::IStub> {
                return root;
            },
            {"fenwari"});
    }
    ~ScriptedServer() { connector_->UnregisterServerImpl(); }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    static Answer Replying(const Bytes& bytes) {
        return [bytes] { return StreamOf(bytes); };
    }
    static Answer Silent() {
        return [] { return std::shared_ptr<ostrel::ByteStream>(); };
    }

    // Every request the root received, whole (object id included).
    std::vector<Bytes> Requests() const { return root_->Requests(); }

private:
    class Root : public ostrel::IStub {
    public:
        explicit Root(Answer answer) : answer_(std::move(answer)) {}
        std::int32_t GetObjectId() const override { return 0; }
        const void* GetObjectPointer() const override { return this; }
        std::shared_ptr<ostrel::ByteStream> Receive(std::shared_ptr<ostrel::ByteStream> request,
                                                    std::shared_ptr<ostrel::ConnectionHandler>) override {
            std::lock_guard<std::mutex> guard(mutex_);
            requests_.push_back(BytesOf(*request));
            return answer_();
        }
        void IncreaseReferenceCount() override {}
        std::int32_t DecreaseReferenceCount(std::int32_t) override { return 1; }
        bool IsGenerated() const override { return false; }
        std::vector<Bytes> Requests() const {
            std::lock_guard<std::mutex> guard(mutex_);
            return requests_;
        }

    private:
        Answer answer_;
        mutable std::mutex mutex_;
        std::vector<Bytes> requests_;
    };

    std::shared_ptr<ostrel::Connector> connector_ = std::make_shared<ostrel::Connector>();
    std::shared_ptr<Root> root_;
};

}  // namespace testing_support
