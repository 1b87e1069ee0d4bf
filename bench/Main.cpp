// The benchmark suite's entry point; also the client process of the multi-process throughput case.

#include <benchmark/benchmark.h>

#include <cstring>

#include "Calls.h"
#include "Service.h"
#include "ostrel_standin/Frame.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], bench::kClientProcessFlag) == 0) return bench::RunClientProcess();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("frame_header_bytes", std::to_string(ostrel_standin::frame::kHeaderSize));
    bench::RegisterMarshalling();
    bench::RegisterCalls();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::SocketRig::TearDown();
    return 0;
}
