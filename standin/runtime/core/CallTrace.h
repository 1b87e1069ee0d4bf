#pragma once

// One trace line per call as it passes a connection end, when FENWARI_RUNTIME_TRACE is 2 or more.

#include <cstddef>
#include <cstdint>

#include "ostrel/ByteStream.h"

namespace ostrel_standin {

inline constexpr int kCallTraceLevel = 2;

bool CallTraceOn();

// `what` says where the call passed ("sent", "served"); `reply` is empty for no reply.
void TraceCall(const char* what, const quelt::proglibs::ostrel::ByteStream& request,
               const quelt::proglibs::ostrel::ByteStream* reply);

}  // namespace ostrel_standin
