// Arbitrary bytes as the reply to one proxy method. The first byte picks the method (its position in
// the protocol's method list, modulo 43) and whether the connection is lost during the call (an odd
// quotient of that division); the rest is the reply that the connection returns. A method with a
// result must give what its result marshaller decodes from the reply, or, when the reply is missing
// or too short, report the lost reply once and give the empty result; a method without result must
// not look at its reply.

#include <cstring>
#include <optional>

#include "Harness.h"
#include "ostrel_standin/RegistryHandler.h"
#include "trace_standin/Capture.h"

using namespace fuzzing;

namespace {

// A connection end whose next call gets the scripted reply and every later call (releases) an empty
// one. Registries are the runtime's own.
class ScriptedEnd : public ostrel_standin::RegistryHandler {
public:
    using RegistryHandler::RegistryHandler;

    void Script(std::shared_ptr<ostrel::ByteStream> reply) {
        scripted_ = true;
        reply_ = std::move(reply);
    }
    const std::vector<Bytes>& Requests() const { return requests_; }

    std::shared_ptr<ostrel::ByteStream> Send(std::shared_ptr<ostrel::ByteStream> request, bool) override {
        if (!request) Fail("Send without a request");
        if (request->Size() != request->Capacity())
            Fail("a request of %zu bytes in a buffer allocated for %zu: %s", request->Size(), request->Capacity(),
                 Hex(BytesOf(*request)).c_str());
        requests_.push_back(BytesOf(*request));
        if (scripted_) {
            scripted_ = false;
            return std::move(reply_);
        }
        return std::make_shared<ostrel::ByteStream>();
    }

private:
    bool scripted_ = false;
    std::shared_ptr<ostrel::ByteStream> reply_;
    std::vector<Bytes> requests_;
};

struct ReplyCheck {
    const protocol::MethodInfo& method;
    HandlerPtr end;
    const std::uint8_t* reply;
    std::size_t size;
    bool lost;
    const trace_standin::Capture& capture;

    std::size_t LostReports() const {
        const std::string text = std::string("The connection was lost unexpectedly during method call but '") +
                                 method.interface->name + "." + method.name + "' has a return value or out params!";
        std::size_t count = 0;
        for (const auto& record : capture.Fatals())
            if (record.text == text) ++count;
        return count;
    }

    void Void() const {
        const auto fatals = capture.Fatals();
        if (!fatals.empty())
            Fail("%s.%s without result reported \"%s\"", method.interface->name, method.name,
                 fatals.front().text.c_str());
    }

    template <class Marshaller, class R>
    void Result(const R& result) const {
        std::optional<R> expected;
        if (!lost) {
            trace_standin::Capture aside;  // reports of this second decoding are not the call's
            try {
                expected = Marshaller::Decode(std::make_shared<ostrel::ByteStream>(reply, size), end);
            } catch (const ostrel::StreamUnderflow&) {
            }
        }
        const std::size_t reports = LostReports();
        if (!expected) {
            if (reports != 1 || !(result == R()))
                Fail("%s.%s with %s reply %s: %zu lost-reply reports, %s result", method.interface->name, method.name,
                     lost ? "a lost" : "a short", Hex(reply, size).c_str(), reports,
                     result == R() ? "empty" : "non-empty");
        } else if (reports != 0 || !(result == *expected)) {
            Fail("%s.%s with reply %s: %zu lost-reply reports, result %s the reply's", method.interface->name,
                 method.name, Hex(reply, size).c_str(), reports, result == *expected ? "equal to" : "unlike");
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t index = data[0] % kProxyMethodCount;
    const bool lost = (data[0] / kProxyMethodCount) % 2 == 1;
    const protocol::MethodInfo& method = protocol::kMethods[index];
    const std::uint8_t* reply = data + 1;
    const std::size_t length = size - 1;

    trace_standin::Capture capture;
    std::weak_ptr<ScriptedEnd> serverEnd;
    std::weak_ptr<ScriptedEnd> clientEnd;
    {
        auto server = std::make_shared<ScriptedEnd>(true);
        auto client = std::make_shared<ScriptedEnd>(false);
        serverEnd = server;
        clientEnd = client;
        Fakes fakes;
        {
            // Object ids as a real peer would hand them out; the fakes themselves are not needed here.
            const std::array<std::int32_t, kInterfaceCount> ids = {1, 2, 1, 2, 3, 3, 4, 5, 6};
            Proxies proxies = Proxies::Make(server, client, ids);
            auto& caller = method.interface->implementedOn == protocol::Side::Server ? client : server;
            caller->Script(lost ? nullptr : std::make_shared<ostrel::ByteStream>(reply, length));
            capture.Clear();

            ReplyCheck check{method, caller, reply, length, lost, capture};
            CallProxyMethod(index, proxies, fakes, check);

            const auto& sent = caller->Requests();
            std::int32_t methodId = -1;
            if (!sent.empty() && sent.front().size() >= 9) std::memcpy(&methodId, sent.front().data() + 5, 4);
            if (methodId != method.id)
                Fail("%s.%s sent method id %d first, not %d", method.interface->name, method.name, methodId, method.id);
        }
        if (server->LiveProxies() != 0 || client->LiveProxies() != 0)
            Fail("%s.%s: %zu proxies on the server end and %zu on the client end outlived their holders",
                 method.interface->name, method.name, server->LiveProxies(), client->LiveProxies());
        server->DropStubs();
        client->DropStubs();
    }
    if (!serverEnd.expired() || !clientEnd.expired()) Fail("a connection end outlived the input");
    return 0;
}
