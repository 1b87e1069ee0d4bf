// A client of the peripherals service whose SNMP and WSD providers answer every list and string
// getter with a reply that fills a whole frame, for the panel's memory test
// (tests/scripts/panel_memory_test.sh). The replies are made once as bytes and answered by a stub
// of its own, so that this process does not hold the millions of records they stand for.
//
//   fenwari_large_answers tiny NAME   lists of as many empty records as fit a frame
//   fenwari_large_answers huge NAME   lists of four records whose strings fill a frame
//   fenwari_large_answers lights NAME a client that, on each SIGUSR1, sends an updateLights whose
//                                     list fills a frame and then prints "sent NAME N"
//   fenwari_large_answers bound N     prints SimulatedService::PanelResidentBytes(N) in KiB
//
// With a provider (or its session) registered it prints "registered NAME" and runs until it is ended.

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fenwari/IPeripherals.h"
#include "fenwari/Protocol.h"
#include "fenwari/testing/Fakes.h"
#include "fenwari/testing/SimulatedService.h"
#include "ostrel/ostrel.h"
#include "ostrel_standin/Frame.h"
#include "ostrel_standin/Limits.h"

namespace {

namespace fw = quelt::iface::fenwari;
namespace ostrel = quelt::proglibs::ostrel;
namespace protocol = fw::protocol;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFrame = ostrel_standin::frame::kMaxPayload;
static_assert(fw::testkit::SimulatedService::kLargeRequestBytesAtOnce == ostrel_standin::kMaxLargeRequestBytesInService,
              "the panel's bound counts the runtime's large requests in service");

void Put32(Bytes& out, std::uint32_t value) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    out.insert(out.end(), bytes, bytes + 4);
}
void PutString(Bytes& out, std::size_t size, char fill) {
    Put32(out, static_cast<std::uint32_t>(size));
    out.insert(out.end(), size, static_cast<std::uint8_t>(fill));
}

// A list of records of `strings` strings and one bool each that fills a frame: as many empty
// records as fit (tiny), or four records whose first strings take the frame (huge).
Bytes List(bool tiny, int strings) {
    Bytes out;
    out.reserve(kFrame);
    const std::size_t fixed = 4u * static_cast<std::size_t>(strings) + 1u;  // a record's counts and bool
    const std::size_t count = tiny ? (kFrame - 4) / fixed : 4;
    Put32(out, static_cast<std::uint32_t>(count));
    const std::size_t head = tiny ? 0 : (kFrame - 4) / count - fixed;
    for (std::size_t i = 0; i < count; ++i) {
        PutString(out, head, 'n');
        for (int s = 1; s < strings; ++s) PutString(out, 0, 'p');
        out.push_back(1);
    }
    return out;
}
Bytes String() {
    Bytes out;
    out.reserve(kFrame);
    PutString(out, kFrame - 4, 's');
    return out;
}
Bytes Bool() {
    return Bytes{1};
}
Bytes Int() {
    Bytes out;
    Put32(out, 7);
    return out;
}

// Answers each method id with fixed bytes, and a release as the library's stubs do.
class RawStub : public ostrel::IStub, public std::enable_shared_from_this<RawStub> {
public:
    RawStub(std::int32_t objectId, const void* identity, const protocol::InterfaceInfo& info,
            std::shared_ptr<const std::map<std::int32_t, Bytes>> replies)
        : objectId_(objectId), identity_(identity), info_(info), replies_(std::move(replies)) {}

    std::int32_t GetObjectId() const override { return objectId_; }
    const void* GetObjectPointer() const override { return identity_; }
    std::shared_ptr<ostrel::ByteStream> Receive(std::shared_ptr<ostrel::ByteStream> request,
                                                std::shared_ptr<ostrel::ConnectionHandler> handler) override {
        const auto* ids = static_cast<const std::uint8_t*>(request->Read(5));
        std::int32_t methodId;
        std::memcpy(&methodId, ids + 1, 4);
        if (methodId == info_.releaseId) {
            std::int32_t count;
            std::memcpy(&count, request->Read(4), 4);
            handler->Free(std::move(request));
            handler->DecreaseStubReferenceCount(shared_from_this(), count, info_.name);
            return handler->Allocate(0);
        }
        handler->Free(std::move(request));
        const auto at = replies_->find(methodId);
        if (at == replies_->end()) return nullptr;
        auto reply = handler->Allocate(static_cast<int>(at->second.size()));
        reply->Write(at->second.data(), static_cast<unsigned>(at->second.size()));
        return reply;
    }
    void IncreaseReferenceCount() override { ++count_; }
    std::int32_t DecreaseReferenceCount(std::int32_t n) override { return count_ -= n; }
    bool IsGenerated() const override { return false; }

private:
    const std::int32_t objectId_;
    const void* const identity_;
    const protocol::InterfaceInfo& info_;
    const std::shared_ptr<const std::map<std::int32_t, Bytes>> replies_;
    std::int32_t count_ = 1;
};

// Makes `identity` reach the other side as a RawStub: the library's marshaller finds the stub
// registered for it and sends its object id.
void Stand(const std::shared_ptr<ostrel::ConnectionHandler>& handler, const void* identity,
           const protocol::InterfaceInfo& info, std::shared_ptr<const std::map<std::int32_t, Bytes>> replies) {
    handler->GetOrCreateStub(identity, info.name, [identity, &info, replies](int objectId) {
        return std::make_shared<RawStub>(objectId, identity, info, replies);
    });
}

// Registers a client and sends, on each SIGUSR1, the largest list of light updates that fits a
// request's frame (each update takes 8 bytes on the wire, the list's count 4).
int Lights(const char* name) {
    sigset_t go;
    sigemptyset(&go);
    sigaddset(&go, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &go, nullptr);  // before the runtime's threads start, which inherit it
    auto root = fw::IPeripherals::Connect();
    if (!root) {
        std::fprintf(stderr, "fenwari_large_answers: no service\n");
        return 3;
    }
    auto session = root->registerClient(name);
    if (!session) {
        std::fprintf(stderr, "fenwari_large_answers: no session\n");
        return 3;
    }
    const std::size_t count = (kFrame - protocol::kRequestHeaderSize - 4) / 8;
    std::vector<fw::LightUpdate> updates(count);
    for (std::size_t i = 0; i < count; ++i) {
        updates[i].setLightName(static_cast<fw::Light>(i % 4));
        updates[i].setState(i % 2 ? fw::LIGHTSTATE_ON : fw::LIGHTSTATE_OFF);
    }
    std::printf("registered %s\n", name);
    std::fflush(stdout);
    for (int sent = 1;; ++sent) {
        int signal = 0;
        if (sigwait(&go, &signal) != 0) return 4;
        session->updateLights(updates);
        std::printf("sent %s %d\n", name, sent);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "bound" && argc == 3) {
        const auto connections = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
        std::printf("%zu\n", fw::testkit::SimulatedService::PanelResidentBytes(connections) / 1024);
        return 0;
    }
    if ((mode != "tiny" && mode != "huge" && mode != "lights") || argc != 3) {
        std::fprintf(stderr, "usage: fenwari_large_answers tiny|huge|lights NAME | bound CONNECTIONS\n");
        return 2;
    }
    if (mode == "lights") return Lights(argv[2]);
    const bool tiny = mode == "tiny";
    namespace snmp = protocol::snmp_settings;
    namespace wsd = protocol::wsd_print_settings;
    const Bytes strings = String();
    auto snmpReplies = std::make_shared<const std::map<std::int32_t, Bytes>>(std::map<std::int32_t, Bytes>{
        {snmp::kGetEnabled, Bool()},
        {snmp::kGetJobMibEnabled, Bool()},
        {snmp::kGetV1V2cEnabled, Bool()},
        {snmp::kGetV1V2cWriteAccessEnabled, Bool()},
        {snmp::kGetV1V2cCommunities, List(tiny, 1)},
        {snmp::kGetAuthorisations, List(tiny, 2)},
        {snmp::kGetV3EngineId, strings},
        {snmp::kGetQueltMibEnabled, Bool()},
        {snmp::kGetMavrelMibEnabled, Bool()},
        {snmp::kGetPpmPpgMibEnabled, Bool()},
    });
    auto wsdReplies = std::make_shared<const std::map<std::int32_t, Bytes>>(std::map<std::int32_t, Bytes>{
        {wsd::kGetEnabled, Bool()},
        {wsd::kGetMetaDataVersion, Int()},
        {wsd::kGetEndPointReferenceAddress, strings},
        {wsd::kGetXAddress, strings},
        {wsd::kGetWsdInstanceId, Int()},
    });

    auto root = fw::IPeripherals::Connect();
    if (!root) {
        std::fprintf(stderr, "fenwari_large_answers: no service\n");
        return 3;
    }
    auto handler = std::dynamic_pointer_cast<ostrel::IProxy>(root)->GetConnectionHandler();
    auto snmpProvider = std::make_shared<fw::testkit::FakeSnmpSettings>();
    auto wsdProvider = std::make_shared<fw::testkit::FakeWsdPrintSettings>();
    Stand(handler, snmpProvider.get(), protocol::kSnmpSettings, snmpReplies);
    Stand(handler, wsdProvider.get(), protocol::kWsdPrintSettings, wsdReplies);
    root->registerSnmpSettings(argv[2], snmpProvider);
    root->registerWsdPrintSettings(argv[2], wsdProvider);
    std::printf("registered %s\n", argv[2]);
    std::fflush(stdout);
    for (;;) pause();
}
