#pragma once

// The descriptors that the process may have open, which bound the connections of a listening
// server (kDescriptorReserve).

#include <cstddef>

namespace ostrel_standin {

// Raises the process's soft limit of open descriptors to its hard limit (POSIX RLIMIT_NOFILE; no
// such limit on Windows) and says how many the process may have open now: SIZE_MAX for no bound.
std::size_t RaiseDescriptorLimit();

}  // namespace ostrel_standin
