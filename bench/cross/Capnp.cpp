// Cap'n Proto RPC (EzRpc) over a Unix socket: the server in a helper process, the client in the
// benchmark process, the same two calls as ours.

#include <benchmark/benchmark.h>
#include <capnp/ez-rpc.h>
#include <kj/async.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "Cross.h"
#include "peripherals_bench.capnp.h"

namespace bench::cross {

namespace {

constexpr std::int32_t kVersion = 12;
constexpr int kWarmUpCalls = 64;

class Peripherals final : public capnpbench::Peripherals::Server {
protected:
    kj::Promise<void> signalSession(SignalSessionContext) override { return kj::READY_NOW; }
    kj::Promise<void> getVersion(GetVersionContext context) override {
        context.getResults().setVersion(kVersion);
        return kj::READY_NOW;
    }
};

// A server of its own for each benchmark run, reached through the client that the run makes.
template <class Call>
void Calls(benchmark::State& state, Call call) {
    static std::atomic<int> runs{0};
    const std::string path = SocketIn("capnp-" + std::to_string(runs++) + ".sock");
    Helper server({kServeCapnpFlag, path});
    if (!server.Ready()) return state.SkipWithError("the Cap'n Proto server did not start");
    {
        capnp::EzRpcClient client("unix:" + path);
        auto peripherals = client.getMain<capnpbench::Peripherals>();
        auto& waitScope = client.getWaitScope();
        bool ok = true;
        for (int i = 0; ok && i < kWarmUpCalls; ++i) ok = call(peripherals, waitScope);
        for (auto _ : state) {
            if (!ok || !call(peripherals, waitScope)) {
                state.SkipWithError("the Cap'n Proto call failed");
                break;
            }
        }
    }
    server.Stop();
    ::unlink(path.c_str());
}

bool SignalSession(capnpbench::Peripherals::Client& peripherals, kj::WaitScope& waitScope) {
    peripherals.signalSessionRequest().send().wait(waitScope);
    return true;
}

bool GetVersion(capnpbench::Peripherals::Client& peripherals, kj::WaitScope& waitScope) {
    return peripherals.getVersionRequest().send().wait(waitScope).getVersion() == kVersion;
}

}  // namespace

int ServeCapnp(const std::string& path) {
    ::unlink(path.c_str());
    capnp::EzRpcServer server(kj::heap<Peripherals>(), "unix:" + path);
    auto& waitScope = server.getWaitScope();
    server.getPort().wait(waitScope);
    if (!WriteAll(1, &kReady, 1)) return 1;
    // The event loop serves on this thread until the input ends.
    std::thread([] {
        AwaitEndOfInput();
        ::_exit(0);
    }).detach();
    kj::NEVER_DONE.wait(waitScope);
}

void RegisterCapnp() {
    benchmark::RegisterBenchmark("cross/capnp/signalSession", Calls<decltype(&SignalSession)>, &SignalSession);
    benchmark::RegisterBenchmark("cross/capnp/getVersion", Calls<decltype(&GetVersion)>, &GetVersion);
}

}  // namespace bench::cross
