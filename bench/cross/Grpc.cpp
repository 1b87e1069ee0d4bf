// gRPC unary calls over a Unix socket: the server in a helper process, the client in the
// benchmark process, the same two calls as ours.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "Cross.h"
#include "peripherals_bench.grpc.pb.h"

namespace bench::cross {

namespace {

// Times two unary calls, one with an empty reply and one whose reply must carry the expected
// number. Each run starts a helper process that listens on a fresh socket path, waits for its
// ready byte, warms up a channel, times the calls one after another and stops the helper.
// ServeGrpc is the helper's side and serves until its standard input ends.
constexpr std::int32_t kVersion = 12;
constexpr int kWarmUpCalls = 64;

class Peripherals final : public fenwari_bench::Peripherals::Service {
public:
    grpc::Status SignalSession(grpc::ServerContext*, const fenwari_bench::Empty*, fenwari_bench::Empty*) override {
        return grpc::Status::OK;
    }
    grpc::Status GetVersion(grpc::ServerContext*, const fenwari_bench::Empty*, fenwari_bench::Version* reply) override {
        reply->set_version(kVersion);
        return grpc::Status::OK;
    }
};

// A ClientContext is good for one call only, so making it is part of the measured time.
bool SignalSession(fenwari_bench::Peripherals::Stub& stub) {
    grpc::ClientContext context;
    fenwari_bench::Empty request;
    fenwari_bench::Empty reply;
    return stub.SignalSession(&context, request, &reply).ok();
}

bool GetVersion(fenwari_bench::Peripherals::Stub& stub) {
    grpc::ClientContext context;
    fenwari_bench::Empty request;
    fenwari_bench::Version reply;
    return stub.GetVersion(&context, request, &reply).ok() && reply.version() == kVersion;
}

// A server of its own for each benchmark run, reached through a channel that the run makes.
void Calls(benchmark::State& state, bool (*call)(fenwari_bench::Peripherals::Stub&)) {
    static std::atomic<int> runs{0};
    const std::string path = SocketIn("grpc-" + std::to_string(runs++) + ".sock");
    Helper server({kServeGrpcFlag, path});
    if (!server.Ready()) return state.SkipWithError("the gRPC server did not start");
    {
        // The channel connects lazily, so the warm-up calls pay for the connection before timing
        // starts. The inner scope drops stub and channel before the server is stopped.
        auto channel = grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
        auto stub = fenwari_bench::Peripherals::NewStub(channel);
        bool ok = true;
        for (int i = 0; ok && i < kWarmUpCalls; ++i) ok = call(*stub);
        for (auto _ : state) {
            // A failed warm-up is reported here, on the first iteration, without another call.
            if (!ok || !call(*stub)) {
                state.SkipWithError("the gRPC call failed");
                break;
            }
        }
    }
    server.Stop();
    ::unlink(path.c_str());
}

}  // namespace

int ServeGrpc(const std::string& path) {
    Peripherals service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    // The ready byte goes out after the server listens, so a client that waited for it can connect
    // at once.
    if (!server || !WriteAll(1, &kReady, 1)) return 1;
    AwaitEndOfInput();
    server->Shutdown();
    return 0;
}

void RegisterGrpc() {
    benchmark::RegisterBenchmark("cross/grpc/signalSession", Calls, &SignalSession);
    benchmark::RegisterBenchmark("cross/grpc/getVersion", Calls, &GetVersion);
}

}  // namespace bench::cross
