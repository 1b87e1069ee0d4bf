/*
 * Writes one log line per call when tracing is on, in one of three forms. A request too short for
 * a header is logged by size alone; otherwise an installed describer supplies the text, and
 * without one the line gives names and sizes.
 */
#include "CallTrace.h"

#include <atomic>
#include <cstring>
#include <string>

#include "fenwari/Protocol.h"
#include "ostrel_standin/Monitor.h"
#include "ostrel_standin/RegistryHandler.h"

namespace ostrel_standin {

namespace protocol = quelt::iface::fenwari::protocol;

namespace {
std::atomic<CallDescriber> describer{nullptr};
}

// Storing null brings back the plain line of names and sizes.
void SetCallDescriber(CallDescriber describe) {
    describer.store(describe);
}

bool CallTraceOn() {
    return RuntimeTraceLevel() >= kCallTraceLevel;
}

void TraceCall(const char* what, const quelt::proglibs::ostrel::ByteStream& request,
               const quelt::proglibs::ostrel::ByteStream* reply) {
    if (!CallTraceOn()) return;
    // The longest text, with a 20-digit size, takes 32 characters and so fits.
    char replyText[48];
    if (reply)
        std::snprintf(replyText, sizeof replyText, "reply %zu bytes", reply->Size());
    else
        std::snprintf(replyText, sizeof replyText, "no reply");
    if (request.Size() < static_cast<std::size_t>(protocol::kRequestHeaderSize)) {
        RuntimeLog(kCallTraceLevel, "%s a request of %zu bytes without a header, %s", what, request.Size(), replyText);
        return;
    }
    std::int32_t objectId = 0;
    std::int32_t methodId = 0;
    // The object id is in bytes 0 to 3 and the method id in bytes 5 to 8. Copying avoids a
    // misaligned 32-bit read at offset 5.
    std::memcpy(&objectId, request.Data(), 4);
    std::memcpy(&methodId, request.Data() + 5, 4);
    const protocol::InterfaceInfo* interface = protocol::InterfaceOfId(methodId);
    if (const CallDescriber describe = describer.load()) {
        // The last argument tells a missing reply from an empty one, as both have size 0.
        const std::string call = describe(request.Data(), request.Size(), reply ? reply->Data() : nullptr,
                                          reply ? reply->Size() : 0, reply != nullptr);
        // RuntimeLog formats into 512 bytes, so a long description is cut short.
        RuntimeLog(kCallTraceLevel, "%s object %d %s: %s", what, objectId, interface ? interface->name : "?",
                   call.c_str());
        return;
    }
    const char* method = protocol::MethodName(methodId);
    RuntimeLog(kCallTraceLevel, "%s object %d %s.%s (method %d): request %zu bytes, %s", what, objectId,
               interface ? interface->name : "?", method ? method : "?", methodId, request.Size(), replyText);
}

}  // namespace ostrel_standin
