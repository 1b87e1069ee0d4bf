// The four measured calls as gRPC unary calls over a Unix socket, server and client in this
// process, and calls per second with several threads on one channel. Names match the socket
// transport's cases so that the report can set them side by side.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "AllocationCounter.h"
#include "Values.h"
#include "peripherals_bench.grpc.pb.h"

namespace bench {

namespace {

// Calls made before the first snapshot. A gRPC channel connects on first use, so without them the
// cost of connecting would be charged to the measured calls.
constexpr int kWarmUpCalls = 64;

// Divides the allocation totals by the number of calls, apart for the calling side, the serving
// side and the rest. For example, 640 caller allocations over 64 calls are reported as 10. With no
// calls the result is 0 instead of a division by zero.
void ReportAllocations(benchmark::State& state, const alloc::Totals& delta, std::uint64_t calls) {
    auto perCall = [calls](std::uint64_t count) { return calls ? double(count) / double(calls) : 0.0; };
    state.counters["allocs_call"] = perCall(delta.caller);
    state.counters["allocs_serve"] = perCall(delta.server);
    state.counters["allocs_other"] = perCall(delta.other);
}

class Service final : public fenwari_bench::Peripherals::Service {
public:
    // Builds the reply once, so that a handler only has to copy it.
    Service() {
        for (const fw::Community& community : EightCommunities()) {
            auto* added = communities_.add_communities();
            added->set_community_name(community.getCommunityName());
            added->set_readwrite(community.getReadwrite());
        }
    }

    grpc::Status SignalSession(grpc::ServerContext*, const fenwari_bench::Empty*, fenwari_bench::Empty*) override {
        // Comes first in each handler: gRPC picks the thread that runs it, so the role can be set
        // only from inside.
        alloc::MarkServing();
        return grpc::Status::OK;
    }
    grpc::Status UpdateLights(grpc::ServerContext*, const fenwari_bench::LightUpdates* request,
                              fenwari_bench::Empty*) override {
        alloc::MarkServing();
        // Makes the request count as used, though the handler does nothing with it.
        benchmark::DoNotOptimize(request->updates_size());
        return grpc::Status::OK;
    }
    grpc::Status GetVersion(grpc::ServerContext*, const fenwari_bench::Empty*, fenwari_bench::Version* reply) override {
        alloc::MarkServing();
        reply->set_version(12);
        return grpc::Status::OK;
    }
    grpc::Status GetV1V2cCommunities(grpc::ServerContext*, const fenwari_bench::Empty*,
                                     fenwari_bench::Communities* reply) override {
        alloc::MarkServing();
        *reply = communities_;
        return grpc::Status::OK;
    }

private:
    // Written only in the constructor. Handlers may run at the same time, but they just read it,
    // so no lock is needed.
    fenwari_bench::Communities communities_;
};

// Holds both ends of the connection for the whole process. Get builds it on first use, and
// TearDown must follow the last Get, because the once flag stays set and no second rig is made.
class Rig {
public:
    static Rig& Get() {
        static std::once_flag made;
        // Benchmark threads can arrive here together; one builds the rig while the others wait. If
        // the constructor throws, the flag stays unset and the next call tries again.
        std::call_once(made, [] { rig = new Rig(); });
        return *rig;
    }
    static void TearDown() {
        // Also right when no benchmark ran: the pointer is then null and delete does nothing.
        delete rig;
        rig = nullptr;
    }

    fenwari_bench::Peripherals::Stub& Stub() { return *stub_; }

private:
    Rig() {
        // An array rather than a pointer to a literal, because mkdtemp overwrites the six X
        // characters in place.
        char pattern[] = "/tmp/fenwari-bench-grpc-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made) throw std::runtime_error("cannot create a socket directory");
        directory_ = made;
        const std::string address = "unix:" + directory_ + "/peripherals.sock";
        grpc::ServerBuilder builder;
        builder.AddListeningPort(address, grpc::InsecureServerCredentials());
        builder.RegisterService(&service_);
        server_ = builder.BuildAndStart();
        // BuildAndStart reports failure, such as an address it cannot bind, by returning null.
        if (!server_) throw std::runtime_error("cannot start the gRPC server");
        channel_ = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
        stub_ = fenwari_bench::Peripherals::NewStub(channel_);
    }
    // Takes the client down first, then the server, and removes the socket's directory last, when
    // nothing uses it any more. The error_code overload keeps a failed removal from throwing out
    // of the destructor.
    ~Rig() {
        stub_.reset();
        channel_.reset();
        server_->Shutdown();
        server_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    static inline Rig* rig = nullptr;
    std::string directory_;
    // The builder is given only a pointer to it, so it must outlive server_; being declared
    // earlier, it is destroyed later.
    Service service_;
    std::unique_ptr<grpc::Server> server_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<fenwari_bench::Peripherals::Stub> stub_;
};

bool Check(const grpc::Status& status) {
    return status.ok();
}

// A case for Unary and RegisterCase: kName completes the benchmark's name, and Call makes one
// complete call and tells whether it succeeded.
struct SignalSession {
    static constexpr const char* kName = "signalSession";
    static bool Call(fenwari_bench::Peripherals::Stub& stub) {
        // A ClientContext serves one call only, so each call makes a new one.
        grpc::ClientContext context;
        fenwari_bench::Empty request;
        fenwari_bench::Empty reply;
        return Check(stub.SignalSession(&context, request, &reply));
    }
};

struct UpdateLights {
    static constexpr const char* kName = "updateLights_3";
    static bool Call(fenwari_bench::Peripherals::Stub& stub) {
        grpc::ClientContext context;
        // Filled inside the call, so that building the message is part of the measured cost.
        fenwari_bench::LightUpdates request;
        for (const fw::LightUpdate& update : ThreeLightUpdates()) {
            auto* added = request.add_updates();
            added->set_light_name(update.getLightName());
            added->set_state(update.getState());
        }
        fenwari_bench::Empty reply;
        return Check(stub.UpdateLights(&context, request, &reply));
    }
};

struct GetVersion {
    static constexpr const char* kName = "getVersion";
    static bool Call(fenwari_bench::Peripherals::Stub& stub) {
        grpc::ClientContext context;
        fenwari_bench::Empty request;
        fenwari_bench::Version reply;
        const bool ok = Check(stub.GetVersion(&context, request, &reply));
        benchmark::DoNotOptimize(reply.version());
        return ok;
    }
};

struct GetCommunities {
    static constexpr const char* kName = "getV1V2cCommunities_8";
    static bool Call(fenwari_bench::Peripherals::Stub& stub) {
        grpc::ClientContext context;
        fenwari_bench::Empty request;
        fenwari_bench::Communities reply;
        // A reply of the wrong length counts as a failed call; the size is looked at only if the
        // status is good.
        const bool ok = Check(stub.GetV1V2cCommunities(&context, request, &reply)) && reply.communities_size() == 8;
        benchmark::DoNotOptimize(reply);
        return ok;
    }
};

// Measures one case on one thread. The rig and the warm-up come before the first snapshot, so the
// difference covers the loop alone. Warm-up results are ignored, since a lasting failure shows
// again in the loop.
template <class Case>
void Unary(benchmark::State& state) {
    auto& stub = Rig::Get().Stub();
    alloc::ScopedRole caller(alloc::Role::Caller);
    for (int i = 0; i < kWarmUpCalls; ++i) Case::Call(stub);
    const alloc::Totals before = alloc::Snapshot();
    for (auto _ : state) {
        if (!Case::Call(stub)) {
            state.SkipWithError("the gRPC call failed");
            // SkipWithError does not leave the loop by itself.
            break;
        }
    }
    ReportAllocations(state, alloc::Snapshot() - before, state.iterations());
}

void ThreadsOnOneChannel(benchmark::State& state) {
    alloc::ScopedRole caller(alloc::Role::Caller);
    auto& stub = Rig::Get().Stub();
    // Static, but only thread 0 writes and reads it.
    static alloc::Totals before;
    bool first = true;
    for (auto _ : state) {
        // Taken inside the loop because entering it waits for all threads, which leaves their
        // set-up out of the count.
        if (first && state.thread_index() == 0) before = alloc::Snapshot();
        first = false;
        if (!SignalSession::Call(stub)) {
            state.SkipWithError("the gRPC call failed");
            break;
        }
    }
    // Each thread reports its own calls, and the library adds them up.
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // iterations() counts one thread's calls while the totals span all threads: 1000
        // iterations on 4 threads make 4000 calls.
        ReportAllocations(state, alloc::Snapshot() - before,
                          static_cast<std::uint64_t>(state.iterations()) * static_cast<std::uint64_t>(state.threads()));
    }
}

template <class Case>
void RegisterCase() {
    benchmark::RegisterBenchmark((std::string("grpc/") + Case::kName).c_str(), Unary<Case>);
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so anything left over is a mistake.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::RegisterCase<bench::SignalSession>();
    bench::RegisterCase<bench::UpdateLights>();
    bench::RegisterCase<bench::GetVersion>();
    bench::RegisterCase<bench::GetCommunities>();
    // Rates use wall-clock time, because the calling threads spend much of a call waiting, which
    // CPU time would leave out.
    benchmark::RegisterBenchmark("grpc/throughput/signalSession", bench::ThreadsOnOneChannel)
        ->Threads(1)
        ->Threads(4)
        ->Threads(16)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Nothing else deletes the rig; without this the socket directory would stay behind in /tmp.
    bench::Rig::TearDown();
    return 0;
}
