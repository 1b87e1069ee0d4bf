// Arbitrary bytes as a request to one of the nine stubs. The first byte picks the stub (its
// interface's position in the protocol table, modulo nine); the rest is the request as the runtime
// hands it to Receive, after the object id. The stub sits on the end of an in-process pair that
// implements its interface, next to stubs of the other fakes, so that interface references in the
// request and calls back through them go through real registries.

#include <cstring>

#include "Harness.h"
#include "ostrel_standin/InProcess.h"
#include "trace_standin/Capture.h"

using namespace fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t index = data[0] % kInterfaceCount;
    const protocol::InterfaceInfo& info = *protocol::kInterfaces[index];
    const std::uint8_t* body = data + 1;
    const std::size_t length = size - 1;

    trace_standin::Capture silence;  // reports are expected; printing them would slow the fuzzer down
    std::weak_ptr<ostrel_standin::InProcessEnd> serverEnd;
    std::weak_ptr<ostrel_standin::InProcessEnd> clientEnd;
    {
        auto pair = ostrel_standin::InProcessPair::Make();
        serverEnd = pair.server;
        clientEnd = pair.client;
        Fakes fakes;
        const auto ids = RegisterFakes(pair.server, pair.client, fakes);
        HandlerPtr end =
            info.implementedOn == protocol::Side::Server ? HandlerPtr(pair.server) : HandlerPtr(pair.client);
        std::shared_ptr<ostrel::IStub> stub = end->GetStub(ids[index]);
        if (!stub) Fail("no %sStub registered under id %d", info.name, ids[index]);

        std::shared_ptr<ostrel::ByteStream> reply;
        bool truncated = false;
        try {
            reply = stub->Receive(std::make_shared<ostrel::ByteStream>(body, length), end);
        } catch (const ostrel::StreamUnderflow&) {
            // The request ended early: the runtime's dispatcher sends no reply.
            truncated = true;
        }
        stub.reset();

        if (reply && reply->Size() != reply->Capacity())
            Fail("%sStub wrote a reply of %zu bytes into a buffer allocated for %zu", info.name, reply->Size(),
                 reply->Capacity());

        // The implementation runs once for a request of one of its methods that decoded completely,
        // and never for anything else.
        std::int32_t methodId = 0;
        const bool hasMethodId = length >= 5;
        if (hasMethodId) std::memcpy(&methodId, body + 1, 4);
        const bool isMethod = hasMethodId && methodId >= info.firstMethodId && methodId <= info.lastMethodId;
        const std::size_t calls = CallsTo(fakes, index);
        const std::size_t expected = isMethod && !truncated ? 1 : 0;
        if (calls != expected)
            Fail("%sStub: method id %d reached the implementation %zu times (expected %zu), request %s", info.name,
                 methodId, calls, expected, Hex(body, length).c_str());

        // Once the fakes let go of what arrived, no proxy may be left on either end.
        fakes.Drop();
        if (pair.server->LiveProxies() != 0 || pair.client->LiveProxies() != 0)
            Fail("%zu proxies on the server end and %zu on the client end outlived their holders",
                 pair.server->LiveProxies(), pair.client->LiveProxies());
        pair.client->Disconnect();
    }
    if (!serverEnd.expired() || !clientEnd.expired()) Fail("a connection end outlived the input");
    return 0;
}
