#pragma once

namespace bench {

// The argument that starts this executable as a client process of the throughput benchmark.
inline constexpr const char* kClientProcessFlag = "--fenwari-bench-client-process";

void RegisterCalls();
void RegisterMarshalling();
// The client process's main: connects, then makes as many calls as each command asks for.
int RunClientProcess();

}  // namespace bench
