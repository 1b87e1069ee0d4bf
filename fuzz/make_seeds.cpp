// Writes the seed corpora of the fuzz targets: valid requests, replies, values and frames, made by
// the library itself. Proxies of all nine interfaces call every method over a pair of connection
// ends joined back to back, with the fakes behind real stubs; each request and reply on the way is
// kept. Usage: fenwari_fuzz_seeds DIRECTORY (one subdirectory per target is filled).

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "Harness.h"
#include "ostrel_standin/Frame.h"
#include "ostrel_standin/RegistryHandler.h"
#include "trace_standin/Capture.h"

using namespace fuzzing;
namespace frame = ostrel_standin::frame;

namespace {

// One call as it crossed the pair. `answered` tells an empty reply from none at all: both leave
// `reply` empty, but only a call that got a reply stream sets the flag.
struct Exchange {
    Bytes request;
    bool answered = false;
    Bytes reply;
};

// One end of a pair that routes each request straight into the other end's registry and records it.
class LoopbackEnd : public ostrel_standin::RegistryHandler {
public:
    using RegistryHandler::RegistryHandler;

    // Weak, because the two ends point at each other and shared pointers would keep both alive for
    // good.
    std::weak_ptr<LoopbackEnd> peer;
    // Not owned, and null turns recording off. Both ends write to the same vector, so calls in
    // either direction share one order.
    std::vector<Exchange>* log = nullptr;

    // Serves the call synchronously inside the sender's stack: the other end's Dispatch may call
    // back through this end before it returns. Without a peer or a request the result is null and
    // nothing is recorded.
    std::shared_ptr<ostrel::ByteStream> Send(std::shared_ptr<ostrel::ByteStream> request, bool) override {
        auto other = peer.lock();
        if (!other || !request) return nullptr;
        // Recorded in the order sent: a call comes before the calls made back while it is served.
        const std::size_t slot = log ? log->size() : 0;
        // The entry is later found again by its index, not through a reference, because nested
        // calls made during Dispatch append to the same vector and may reallocate it.
        if (log) log->push_back(Exchange{BytesOf(*request), false, {}});
        auto reply = other->Dispatch(std::make_shared<ostrel::ByteStream>(request->Data(), request->Size()));
        if (reply) {
            if (log) {
                (*log)[slot].answered = true;
                (*log)[slot].reply = BytesOf(*reply);
            }
            // The caller must decode from the first byte, so the stream goes back to its start
            // before it is handed over.
            reply->Rewind(0);
        }
        return reply;
    }
};

// Has the two callbacks that CallProxyMethod expects of a check, one for methods without a result
// and one for those with one. Both do nothing, since here the calls are made only for the bytes
// they send.
struct NoCheck {
    void Void() const {}
    template <class Marshaller, class R>
    void Result(const R&) const {}
};

// Writes seeds to root/target/seed-NNNN and remembers the bytes of each, per target, so that the
// same seed is written once however many callers produce it.
class Corpus {
public:
    explicit Corpus(std::filesystem::path root) : root_(std::move(root)) {}

    // Puts the selector in front, where the targets that choose by their first byte read it:
    // selector 5 with body 01 02 becomes 05 01 02.
    void Add(const std::string& target, std::uint8_t selector, const Bytes& body) {
        Bytes seed{selector};
        seed.insert(seed.end(), body.begin(), body.end());
        Add(target, seed);
    }

    // The insert comes first, so a duplicate returns before any file is touched and the set's size
    // already counts the new seed: the first file is seed-0001. A second run overwrites files of
    // the same number, but files with higher numbers from a larger earlier run stay.
    void Add(const std::string& target, const Bytes& seed) {
        if (!seen_[target].insert(seed).second) return;
        const std::filesystem::path dir = root_ / target;
        std::filesystem::create_directories(dir);
        char name[32];
        std::snprintf(name, sizeof name, "seed-%04zu", seen_[target].size());
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
        if (!out) Fail("cannot write %s", (dir / name).c_str());
    }

    // Looks up with find, as indexing the map would add an entry; a target without seeds counts 0.
    std::size_t Count(const std::string& target) const {
        auto at = seen_.find(target);
        return at == seen_.end() ? 0 : at->second.size();
    }

private:
    std::filesystem::path root_;
    std::map<std::string, std::set<Bytes>> seen_;
};

// A request after its object id, as a stub's Receive sees it.
Bytes Body(const Bytes& request) {
    // Skips the four bytes of the object id. A shorter request gives an empty body instead of an
    // iterator past the end.
    return Bytes(request.begin() + (request.size() < 4 ? request.size() : 4), request.end());
}

// The method id sits at offset 5, after the four-byte object id and one further byte. It is copied
// out because that offset is not aligned for a 32-bit read. A request under nine bytes gives -1.
std::int32_t MethodIdOf(const Bytes& request) {
    std::int32_t id = -1;
    if (request.size() >= 9) std::memcpy(&id, request.data() + 5, 4);
    return id;
}

// Encodes a full nine-byte header and drops its object id, leaving five bytes: the shortest body
// in which fuzz_stub_receive finds a method id.
Bytes Header(std::int32_t methodId) {
    auto stream = std::make_shared<ostrel::ByteStream>(9);
    wire::EncodeHeader(stream, 1, 1, methodId);
    return Body(BytesOf(*stream));
}

// Files each request under the interface that its method id belongs to, not under the method that
// was called. Callbacks and releases in the log thus become seeds for their own stubs; a request
// whose id maps to no interface is skipped.
void AddRequests(Corpus& corpus, const std::vector<Exchange>& log) {
    for (const Exchange& exchange : log) {
        const std::size_t index = InterfaceIndex(protocol::InterfaceOfId(MethodIdOf(exchange.request)));
        if (index < kInterfaceCount)
            corpus.Add("fuzz_stub_receive", static_cast<std::uint8_t>(index), Body(exchange.request));
    }
}

// `index` must be the position at which VisitValueMarshaller visits this Marshaller. Nothing
// checks the pair, and a wrong number would have the target decode these bytes as another type.
template <class Marshaller, class T>
void AddValue(Corpus& corpus, std::size_t index, const T& value) {
    auto stream = std::make_shared<ostrel::ByteStream>(static_cast<std::size_t>(Marshaller::SizeOf(value)));
    Marshaller::Encode(stream, value, nullptr);
    corpus.Add("fuzz_value_decode", static_cast<std::uint8_t>(index), BytesOf(*stream));
}

void AddValues(Corpus& corpus) {
    // A leap day with a leap second, so that several fields sit at the top of their calendar
    // range.
    fw::DateTime date;
    date.setDay(29);
    date.setMonth(2);
    date.setYear(2024);
    date.setHour(23);
    date.setMinute(59);
    date.setSecond(60);
    const auto lights = std::vector<fw::LightUpdate>{MakeLightUpdate(fw::LIGHT_USB, fw::LIGHTSTATE_BLINK),
                                                     MakeLightUpdate(fw::LIGHT_LIGHT_GUIDE_GREEN, fw::LIGHTSTATE_OFF)};
    const auto errors = std::vector<fw::Error>{MakeError(fw::ERRORTYPE_ORE, "E1", "m", "paper jam"),
                                               MakeError(fw::ERRORTYPE_WARNING, "", "", "")};
    const auto authorisations = std::vector<fw::Authorisation>{MakeAuthorisation("admin", "secret", true)};
    const auto communities = std::vector<fw::Community>{MakeCommunity("ab", true), MakeCommunity("", false)};

    AddValue<fw::ButtonMarshaller>(corpus, 0, fw::BUTTON_SOFT_ON_OFF);
    AddValue<fw::ButtonMarshaller>(corpus, 0, static_cast<fw::Button>(9));
    AddValue<fw::LightMarshaller>(corpus, 1, fw::LIGHT_ALERT_LAMP_YELLOW);
    AddValue<fw::LightStateMarshaller>(corpus, 2, fw::LIGHTSTATE_BLINK);
    AddValue<fw::ErrorTypeMarshaller>(corpus, 3, fw::ERRORTYPE_MORPE);
    AddValue<fw::DateTimeMarshaller>(corpus, 4, date);
    AddValue<fw::LightUpdateMarshaller>(corpus, 5, lights.front());
    AddValue<fw::ConsoleAttributesMarshaller>(corpus, 6, MakeConsoleAttributes());
    // A new record has every attribute unset, the counterpart of the filled one above.
    AddValue<fw::ConsoleAttributesMarshaller>(corpus, 6, fw::ConsoleAttributes());
    AddValue<fw::ErrorMarshaller>(corpus, 7, errors.front());
    AddValue<fw::AuthorisationMarshaller>(corpus, 8, authorisations.front());
    AddValue<fw::CommunityMarshaller>(corpus, 9, communities.front());
    AddValue<fw::LightUpdatesMarshaller>(corpus, 10, lights);
    AddValue<fw::LightUpdatesMarshaller>(corpus, 10, std::vector<fw::LightUpdate>());
    AddValue<fw::ErrorListMarshaller>(corpus, 11, errors);
    AddValue<fw::AuthorisationsMarshaller>(corpus, 12, authorisations);
    AddValue<fw::CommunitiesMarshaller>(corpus, 13, communities);
    // The explicit length 3 keeps the zero byte inside the string; built from the literal alone it
    // would end after "a".
    AddValue<fw::StringListMarshaller>(corpus, 14, fw::StringList{"public", "", std::string("a\0b", 3)});
    AddValue<wire::StringMarshaller>(corpus, 15, std::string("abc"));
    AddValue<wire::StringMarshaller>(corpus, 15, std::string());
    // The target also passes each decoded string to FromString, so this one has the form of an
    // enumerator name.
    AddValue<wire::StringMarshaller>(corpus, 15, std::string("LIGHT_ALERT_LAMP_GREEN"));
}

// Appends to `out`, so repeated calls build one continuous stream. The length field is taken from
// the payload and therefore always agrees with it.
void AppendFrame(Bytes& out, frame::Kind kind, std::uint64_t callId, const Bytes& payload) {
    frame::Header header;
    header.kind = kind;
    header.callId = callId;
    header.length = static_cast<std::uint32_t>(payload.size());
    std::uint8_t encoded[frame::kHeaderSize];
    frame::EncodeHeader(header, encoded);
    out.insert(out.end(), encoded, encoded + frame::kHeaderSize);
    out.insert(out.end(), payload.begin(), payload.end());
}

// The reply repeats the request's call id 1, which pairs them. The last id has eight different
// bytes, so a swapped or dropped byte would change it.
void AddFrames(Corpus& corpus, const Exchange& call) {
    Bytes frames;
    AppendFrame(frames, frame::Kind::Request, 1, call.request);
    AppendFrame(frames, frame::Kind::Reply, 1, call.reply);
    AppendFrame(frames, frame::Kind::EmptyReply, 0x0102030405060708ull, {});
    // The first two bytes choose how the stream is cut into pieces and how often it repeats.
    for (const Bytes& control : {Bytes{0, 0}, Bytes{7, 1}, Bytes{200, 40}}) {
        Bytes seed = control;
        seed.insert(seed.end(), frames.begin(), frames.end());
        corpus.Add("fuzz_frame", seed);
    }
    // A frame without its last byte: the header announces one byte more than follows.
    Bytes half{3, 0};
    AppendFrame(half, frame::Kind::Request, 9, call.request);
    half.resize(half.size() - 1);
    corpus.Add("fuzz_frame", half);
}

// Scripts of fuzz_connection's operations (see there): each client operation alone, the two clients
// with callbacks, releases and losses from either end, and the raw peer's frames.
void AddConnectionScripts(Corpus& corpus, const Exchange& registerClient) {
    corpus.Add("fuzz_connection", Bytes{0, 0, 3, 0});
    corpus.Add("fuzz_connection", Bytes{0, 0, 1, 0, 2, 0, 3, 0, 6, 3, 0});
    corpus.Add("fuzz_connection", Bytes{0, 0, 0, 1, 1, 0, 1, 1, 4, 0, 3, 4, 1, 200, 5, 0, 7, 3, 1, 5, 1});
    corpus.Add("fuzz_connection", Bytes{0, 0, 1, 0, 8, 0, 3, 0, 0, 1, 3, 1});
    corpus.Add("fuzz_connection", Bytes{0, 1, 2, 1, 1, 1, 9, 1, 3, 1, 3, 0});
    Bytes raw{0, 0, 10, 1, 7};
    const Bytes& request = registerClient.request;
    // The request's size has to fit in one byte, so both the count and the copied bytes stop at
    // 255: a request of 300 bytes would give 255 and its first 255 bytes.
    raw.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(request.size(), 255)));
    raw.insert(raw.end(), request.begin(), request.begin() + std::min<std::size_t>(request.size(), 255));
    raw.insert(raw.end(), {3, 0, 10, 2, 9, 0, 10, 3, 5, 0, 11, 4, 'F', 'W', 9, 9, 12, 3, 0});
    corpus.Add("fuzz_connection", raw);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    trace_standin::Capture silence;
    Corpus corpus(argv[1]);
    // Declared outside the block below because both ends hold a plain pointer to it and may still
    // record calls while they are torn down.
    std::vector<Exchange> log;
    Exchange registerClient;
    {
        auto server = std::make_shared<LoopbackEnd>(true);
        auto client = std::make_shared<LoopbackEnd>(false);
        server->peer = client;
        client->peer = server;
        server->log = &log;
        client->log = &log;
        Fakes fakes;
        {
            Proxies proxies = Proxies::Make(server, client, RegisterFakes(server, client, fakes));
            NoCheck check;
            for (std::size_t index = 0; index < kProxyMethodCount; ++index) {
                // Emptied before each method, so the first entry is the method's own call and the
                // rest are calls made while it was served.
                log.clear();
                CallProxyMethod(index, proxies, fakes, check);
                // Stops with status 1 when a method did not send its own id first or got no reply,
                // as its seeds would then be filed under the wrong method or be missing.
                if (log.empty() || MethodIdOf(log.front().request) != protocol::kMethods[index].id ||
                    !log.front().answered) {
                    std::fprintf(stderr, "%s.%s: no answered call\n", protocol::kMethods[index].interface->name,
                                 protocol::kMethods[index].name);
                    return 1;
                }
                // Method 0's exchange is kept as the sample call for the frame and connection
                // seeds.
                if (index == 0) registerClient = log.front();
                corpus.Add("fuzz_proxy_reply", static_cast<std::uint8_t>(index), log.front().reply);
                AddRequests(corpus, log);
            }
            // After this the log holds only what the teardown sends: the releases from the fakes'
            // dropped references, then those of the proxies, which die at the closing brace.
            log.clear();
            fakes.Drop();
        }
        AddRequests(corpus, log);  // the releases of the proxies
        server->DropStubs();
        client->DropStubs();
    }
    // Adding the method count leaves the remainder alone but makes the quotient 1, which the
    // target reads as a lost connection. With 43 methods, index 2 becomes 45: 45 % 43 is 2 and 45
    // / 43 is 1. The largest value, 85, still fits in the byte.
    for (std::size_t index = 0; index < kProxyMethodCount; ++index)
        corpus.Add("fuzz_proxy_reply", static_cast<std::uint8_t>(index + kProxyMethodCount), Bytes());

    for (std::size_t index = 0; index < kInterfaceCount; ++index) {
        const protocol::InterfaceInfo& info = *protocol::kInterfaces[index];
        const auto selector = static_cast<std::uint8_t>(index);
        // Built by hand so that each stub has these requests whatever the calls above recorded; a
        // body already seen is dropped by Corpus. The release has four bytes after its header,
        // while the other two end with the method id.
        Bytes release = Header(info.releaseId);
        release.insert(release.end(), {1, 0, 0, 0});
        corpus.Add("fuzz_stub_receive", selector, release);
        corpus.Add("fuzz_stub_receive", selector, Header(info.addRefId));
        corpus.Add("fuzz_stub_receive", selector, Header(-1));
    }
    corpus.Add("fuzz_stub_receive", 0, Header(protocol::kVersionQuery));

    AddValues(corpus);
    AddFrames(corpus, registerClient);

    AddConnectionScripts(corpus, registerClient);

    for (const char* target :
         {"fuzz_stub_receive", "fuzz_value_decode", "fuzz_proxy_reply", "fuzz_frame", "fuzz_connection"})
        std::printf("%s: %zu seeds\n", target, corpus.Count(target));
    return 0;
}
