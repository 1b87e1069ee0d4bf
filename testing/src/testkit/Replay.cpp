/*
 * Plays the service to a program under test, holding it to the calls one client made in a capture.
 * The constructor sorts the capture into calls to the service and calls into the client. Service()
 * hands out objects whose methods pass their id and wire-form arguments to Script::Take, which
 * compares them with the call recorded next and returns the recorded reply. The first difference
 * ends the matching for good, and Matched() reports it. In the other direction, PlayCallbacks()
 * repeats the recorded calls on the objects the program registered, so those must be registered
 * first. All parts share one Script and its mutex.
 */
#include "fenwari/testing/Replay.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "fenwari/IConsole.h"
#include "fenwari/IServerSession.h"
#include "fenwari/Protocol.h"
#include "fenwari/ToString.h"
#include "fenwari/ValueMarshallers.h"
#include "fenwari_locks/Locks.h"
#include "monitor/Capture.h"
#include "ostrel/ByteStream.h"

namespace quelt::iface::fenwari::testkit {

namespace {

namespace ostrel = quelt::proglibs::ostrel;
namespace tap = ostrel_standin::monitor;
using Bytes = std::vector<std::uint8_t>;

// Size of what comes before the arguments in a request. Recorded replies have no such header and
// are read from their first byte.
constexpr std::size_t kHeader = static_cast<std::size_t>(protocol::kRequestHeaderSize);

// Puts the value together from its lowest byte up, whatever the byte order of the machine: 2C 01
// 00 00 gives 300. There is no range check, so the caller makes sure that `at + 4` is within the
// bytes.
std::int32_t Int32At(const Bytes& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[at + static_cast<std::size_t>(i)]) << (8 * i);
    return static_cast<std::int32_t>(value);
}

// Rests on the order of the enum: a kind declared from PeripheralsRef on counts as a reference,
// and one declared before it as a plain value.
bool IsReference(protocol::ValueKind kind) {
    return kind >= protocol::ValueKind::PeripheralsRef;
}

// Gives a printable name for an unknown id too: without an interface and a method name, id 99
// becomes "object.method99".
std::string CallName(std::int32_t methodId) {
    const protocol::InterfaceInfo* interface = protocol::InterfaceOfId(methodId);
    const char* method = protocol::MethodName(methodId);
    return std::string(interface ? interface->name : "object") + "." +
           (method ? method : "method" + std::to_string(methodId));
}

// The caller has to name the marshaller, as it can't be deduced from the value; the parameter type
// is whatever that marshaller's Decode returns. The bytes are copied out before the stream goes.
template <class Marshaller>
Bytes Encoded(const decltype(Marshaller::Decode(nullptr, nullptr))& value) {
    auto stream = std::make_shared<ostrel::ByteStream>();
    Marshaller::Encode(stream, value, nullptr);
    return Bytes(stream->Data(), stream->Data() + stream->Size());
}

// One argument of a call: its wire form (a reference as four bytes the comparison skips) and text.
struct Argument {
    // Tells Take whether `bytes` are compared as they are or give way to the recorded object id.
    protocol::ValueKind kind;
    Bytes bytes;
    // Used in the messages only; it has no part in the comparison.
    std::string text;
};

// Lays a string out as a four-byte count, lowest byte first, then the characters with no
// terminator: "ab" becomes 02 00 00 00 61 62, and an empty string just four zero bytes.
Argument Text(const std::string& value) {
    Bytes bytes(4 + value.size());
    const auto count = static_cast<std::uint32_t>(value.size());
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(count >> (8 * i));
    if (!value.empty()) std::memcpy(bytes.data() + 4, value.data(), value.size());
    return {protocol::ValueKind::String, bytes, ToString(value)};
}
// A bool travels as one byte, 1 or 0.
Argument Flag(bool value) {
    return {protocol::ValueKind::Bool, {static_cast<std::uint8_t>(value ? 1 : 0)}, ToString(value)};
}
template <class Interface>
Argument Reference(protocol::ValueKind kind, const std::shared_ptr<Interface>& value) {
    // The four zero bytes only keep the place, so that the sizes agree and later arguments fall at
    // the right offset. They are the same with or without an object; just the text tells the two
    // apart.
    return {kind, Bytes(4, 0), value ? "a reference" : "no reference"};
}

// The text of one recorded value of `kind` read from `stream`, as the program's are shown; throws
// StreamUnderflow when the bytes end first.
std::string ValueText(protocol::ValueKind kind, const std::shared_ptr<ostrel::ByteStream>& stream) {
    using protocol::ValueKind;
    // The id is read though it isn't shown, so that the stream stands at the next argument.
    if (IsReference(kind)) {
        stream->Read(4);
        return "a reference";
    }
    switch (kind) {
        case ValueKind::String: {
            std::int32_t count = 0;
            std::memcpy(&count, stream->Read(4), 4);
            // As unsigned, a negative count turns into a huge length (-1 becomes 4294967295),
            // which runs past the end of the stream and so ends in the underflow.
            const auto length = static_cast<unsigned>(count);
            return ToString(std::string(static_cast<const char*>(stream->Read(length)), length));
        }
        case ValueKind::Bool: return ToString(*static_cast<const std::uint8_t*>(stream->Read(1)) != 0);
        case ValueKind::Int32: {
            std::int32_t value = 0;
            std::memcpy(&value, stream->Read(4), 4);
            return ToString(value);
        }
        case ValueKind::Button: return ToString(ButtonMarshaller::Decode(stream, nullptr));
        case ValueKind::LightUpdates: return ToString(LightUpdatesMarshaller::Decode(stream, nullptr));
        case ValueKind::Errors: return ToString(ErrorListMarshaller::Decode(stream, nullptr));
        case ValueKind::ConsoleAttributes: return ToString(ConsoleAttributesMarshaller::Decode(stream, nullptr));
        case ValueKind::Communities: return ToString(CommunitiesMarshaller::Decode(stream, nullptr));
        case ValueKind::Authorisations: return ToString(AuthorisationsMarshaller::Decode(stream, nullptr));
        // Nothing is read from the stream here, so a new kind of parameter needs a case of its own
        // for the arguments after it to be read from the right place.
        default: return "(a value of kind " + std::to_string(static_cast<int>(kind)) + ")";
    }
}

// The text of the arguments of a recorded request of `method`, as the program's are shown.
std::string RecordedArguments(const protocol::MethodInfo& method, const Bytes& request) {
    auto stream = std::make_shared<ostrel::ByteStream>(request.data(), request.size());
    std::string text;
    try {
        // Steps over the header, so that the first parameter is read from the first argument byte.
        stream->Read(static_cast<unsigned>(kHeader));
        for (std::size_t i = 0; i < method.ParameterCount(); ++i)
            text += (i ? ", " : "") + ValueText(method.parameters[i].kind, stream);
    } catch (const std::exception&) {
        // What was read before the end stays in the text: with the second of two arguments cut
        // off, the first is shown and this note follows it.
        text += " (the recorded request is cut short)";
    }
    return text;
}

// The text of a recorded result of `kind`.
std::string RecordedResult(protocol::ValueKind kind, const Bytes& reply) {
    // The result starts at byte 0 of the reply. The text serves a failure message, so a short
    // reply is described rather than thrown on.
    try {
        return ValueText(kind, std::make_shared<ostrel::ByteStream>(reply.data(), reply.size()));
    } catch (const std::exception&) {
        return "(a reply cut short)";
    }
}

// The wire form of a settings provider's answer, to hold against the recorded reply.
Bytes WireOf(bool value) {
    // The overload is picked by the type a provider's getter returns, so each layout here has to
    // agree byte for byte with what a reply of that type holds.
    return {static_cast<std::uint8_t>(value ? 1 : 0)};
}
Bytes WireOf(std::int32_t value) {
    // Lowest byte first, through unsigned so that the shifts are well defined for negative values:
    // 300 gives 2C 01 00 00, and -1 gives four FF bytes.
    Bytes bytes(4);
    for (std::size_t i = 0; i < 4; ++i)
        bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i));
    return bytes;
}
Bytes WireOf(const std::string& value) {
    // Uses the layout of a string argument, as results and arguments share it.
    return Text(value).bytes;
}
Bytes WireOf(const std::vector<Community>& value) {
    return Encoded<CommunitiesMarshaller>(value);
}
Bytes WireOf(const std::vector<Authorisation>& value) {
    return Encoded<AuthorisationsMarshaller>(value);
}

// A call of the client as the capture holds it.
struct Recorded {
    // Taken from the request header when the capture is read.
    std::int32_t methodId = 0;
    // Orders the calls, as the capture holds them by when they ended.
    std::int64_t startNs = 0;
    // The whole request, header included, so arguments start at kHeader.
    Bytes request;
    // Tells a call without a reply from one whose reply was empty.
    bool replied = false;
    Bytes reply;
};

class PeripheralsReplay;
class SessionReplay;
class ConsoleReplay;

}  // namespace

// Outlives the Replay when the program still holds an object it was given: those pointers share
// ownership of the script, which is what shared_from_this is for.
struct Replay::Script : std::enable_shared_from_this<Replay::Script> {
    fenwari_locks::Mutex mutex;
    // The name asked for or, if that was empty, the first one registered in the capture.
    std::string client FENWARI_GUARDED_BY(mutex);
    // Sorted by start and left unchanged once the constructor is done, which is why Take can
    // return a pointer into it.
    std::vector<Recorded> calls FENWARI_GUARDED_BY(mutex);
    std::vector<Recorded> callbacks FENWARI_GUARDED_BY(mutex);  // the service's calls into the client
    // Index of the call expected next, and so also the number of calls matched so far.
    std::size_t next FENWARI_GUARDED_BY(mutex) = 0;
    // Empty while the program follows the capture. Once set it isn't replaced, so the report names
    // where the program first strayed and not what followed from that.
    std::string difference FENWARI_GUARDED_BY(mutex);
    // The object last registered for each interface, whether or not the registration matched the
    // capture.
    Replay::Objects received FENWARI_GUARDED_BY(mutex);
    // Made with the script, before it is shared.
    std::shared_ptr<PeripheralsReplay> peripherals;
    std::shared_ptr<SessionReplay> session;
    std::shared_ptr<ConsoleReplay> console;

    template <class Member, class Object>
    void Keep(Member member, const Object& object) {
        // `member` picks the field of Objects to set; a second registration of the same interface
        // replaces the first. The registering methods call this before Take, so the object is
        // there for PlayCallbacks even after a difference.
        fenwari_locks::Lock lock(mutex);
        received.*member = object;
    }

    // The recorded reply to this call when it is the one recorded next, else null (and the first
    // difference kept).
    const Bytes* Take(std::int32_t methodId, const std::vector<Argument>& arguments) {
        // Held for the whole comparison, so that calls from several threads are matched one at a
        // time against `next`. The pointer returned is used after the lock is gone, which works
        // because the recorded calls no longer change.
        fenwari_locks::Lock lock(mutex);
        if (!difference.empty()) return nullptr;
        std::string shown;
        for (std::size_t i = 0; i < arguments.size(); ++i) shown += (i ? ", " : "") + arguments[i].text;
        const std::string made = CallName(methodId) + "(" + shown + ")";
        // Counted from one for the reader: with `next` at 0 this says "call 1".
        const std::string where = "call " + std::to_string(next + 1) + " of " + client + ": the program called " + made;
        if (next >= calls.size()) {
            difference = where + ", beyond the " + std::to_string(calls.size()) + " calls of the capture";
            return nullptr;
        }
        const Recorded& recorded = calls[next];
        const protocol::MethodInfo* method = protocol::FindMethod(recorded.methodId);
        const std::string expected =
            CallName(recorded.methodId) + "(" + (method ? RecordedArguments(*method, recorded.request) : "") + ")";
        Bytes mine;
        // Where each reference starts within `mine`, counted from the first argument byte and not
        // from the header.
        std::vector<std::size_t> references;
        for (const Argument& argument : arguments) {
            if (IsReference(argument.kind)) references.push_back(mine.size());
            mine.insert(mine.end(), argument.bytes.begin(), argument.bytes.end());
        }
        // The size is compared before any bytes, which keeps the copies and the comparison below
        // within both buffers. For a name "ab" and a provider, `mine` has 6 + 4 bytes, so the
        // recorded request must have kHeader + 10.
        bool same = recorded.methodId == methodId && recorded.request.size() == kHeader + mine.size();
        if (same) {
            // A reference is the object id that the runtime chose: any will do.
            for (std::size_t at : references)
                std::copy_n(recorded.request.begin() + static_cast<std::ptrdiff_t>(kHeader + at), 4,
                            mine.begin() + static_cast<std::ptrdiff_t>(at));
            // Starts after the header, so of the header only the method id, tested above, counts;
            // the rest may differ from run to run.
            same = std::equal(mine.begin(), mine.end(), recorded.request.begin() + kHeader);
        }
        if (!same) {
            difference = where + " where the capture has " + expected;
            return nullptr;
        }
        // Moves on only after a match. On a difference it stays at the call that was expected.
        ++next;
        // A matched call without a recorded reply gives null as well, so callers treat null as "no
        // result" and not as a sign of a difference.
        return recorded.replied ? &recorded.reply : nullptr;
    }
};

namespace {

using Script = Replay::Script;

// Reads the recorded result of the kinds the service's methods return; the empty one without a
// reply (or after a difference).
std::int32_t Int32Of(const Bytes* reply) {
    // A reply too short for the value counts as none and gives 0.
    return reply && reply->size() >= 4 ? Int32At(*reply, 0) : 0;
}
bool BoolOf(const Bytes* reply) {
    return reply && !reply->empty() && (*reply)[0] != 0;
}

// Each method gives Take its own id as the protocol numbers it, and the arguments in the order
// they have on the wire. A wrong id or order here would show up as a difference made by the
// program.
class ConsoleReplay : public IConsole {
public:
    explicit ConsoleReplay(Script* script) : script_(script) {}
    ConsoleAttributes getAttributes() override {
        const Bytes* reply = script_->Take(32, {});
        if (!reply) return ConsoleAttributes();
        try {
            // Decoding throws when the reply ends early; the program then gets empty attributes,
            // as it does without a reply, and not an exception.
            return ConsoleAttributesMarshaller::Decode(
                std::make_shared<ostrel::ByteStream>(reply->data(), reply->size()), nullptr);
        } catch (const std::exception&) {
            return ConsoleAttributes();
        }
    }
    void setAttributes(const ConsoleAttributes& attributes) override {
        script_->Take(33, {{protocol::ValueKind::ConsoleAttributes, Encoded<ConsoleAttributesMarshaller>(attributes),
                            ToString(attributes)}});
    }
    void signalConsole() override { script_->Take(34, {}); }
    std::int32_t getVersion() override { return Int32Of(script_->Take(35, {})); }
    std::int32_t getModel() override { return Int32Of(script_->Take(36, {})); }
    bool isMultiTouchConsolePossible() override { return BoolOf(script_->Take(37, {})); }
    bool getMultiTouchConsole() override { return BoolOf(script_->Take(38, {})); }
    bool setMultiTouchConsole(bool multiTouch) override { return BoolOf(script_->Take(39, {Flag(multiTouch)})); }

private:
    // A plain pointer, since the script owns this object: a shared one would make a cycle and
    // neither would be freed.
    Script* script_;
};

// The observers passed in are only stored here; they are called when the test runs PlayCallbacks,
// never from within the registration.
class SessionReplay : public IServerSession {
public:
    explicit SessionReplay(Script* script) : script_(script) {}
    void registerButtonObserver(std::shared_ptr<IButtonNotifications> observer) override {
        script_->Keep(&Replay::Objects::buttons, observer);
        script_->Take(10, {Reference(protocol::ValueKind::ButtonNotificationsRef, observer)});
    }
    void sendButton(Button button) override {
        script_->Take(11, {{protocol::ValueKind::Button, Encoded<ButtonMarshaller>(button), ToString(button)}});
    }
    void updateLights(const std::vector<LightUpdate>& lightUpdates) override {
        script_->Take(12, {{protocol::ValueKind::LightUpdates, Encoded<LightUpdatesMarshaller>(lightUpdates),
                            ToString(lightUpdates)}});
    }
    void setFirstFlag(bool flag) override { script_->Take(13, {Flag(flag)}); }
    void setSecondFlag(bool flag) override { script_->Take(14, {Flag(flag)}); }
    void setThirdFlag(bool flag) override { script_->Take(15, {Flag(flag)}); }
    std::shared_ptr<IConsole> registerConsoleObserver() override;
    void registerPeripheralsStateObserver(std::shared_ptr<IPeripheralsStateNotifications> observer) override {
        script_->Keep(&Replay::Objects::state, observer);
        script_->Take(17, {Reference(protocol::ValueKind::PeripheralsStateNotificationsRef, observer)});
    }
    void registerPrimarySleepButtonObserver(std::shared_ptr<IPrimarySleepButtonNotifications> observer) override {
        script_->Keep(&Replay::Objects::sleepButton, observer);
        script_->Take(18, {Reference(protocol::ValueKind::PrimarySleepButtonNotificationsRef, observer)});
    }
    void registerPeripheralsLightObserver(std::shared_ptr<IPeripheralsLightNotifications> observer) override {
        script_->Keep(&Replay::Objects::lights, observer);
        script_->Take(19, {Reference(protocol::ValueKind::PeripheralsLightNotificationsRef, observer)});
    }
    void signalSession() override { script_->Take(20, {}); }

private:
    Script* script_;
};

// The object Service() gives out, from which the program reaches the session and then the console.
class PeripheralsReplay : public IPeripherals {
public:
    explicit PeripheralsReplay(Script* script) : script_(script) {}
    std::shared_ptr<IServerSession> registerClient(std::string clientName) override;
    void registerSnmpSettings(std::string name, std::shared_ptr<ISnmpSettings> provider) override {
        script_->Keep(&Replay::Objects::snmp, provider);
        script_->Take(4, {Text(name), Reference(protocol::ValueKind::SnmpSettingsRef, provider)});
    }
    void unregisterSnmpSettings(std::shared_ptr<ISnmpSettings> provider) override {
        // The provider stays among the received objects, so PlayCallbacks can still ask it after
        // this.
        script_->Take(5, {Reference(protocol::ValueKind::SnmpSettingsRef, provider)});
    }
    void registerWsdPrintSettings(std::string name, std::shared_ptr<IWsdPrintSettings> provider) override {
        script_->Keep(&Replay::Objects::wsd, provider);
        script_->Take(6, {Text(name), Reference(protocol::ValueKind::WsdPrintSettingsRef, provider)});
    }
    void unregisterWsdPrintSettings(std::shared_ptr<IWsdPrintSettings> provider) override {
        script_->Take(7, {Reference(protocol::ValueKind::WsdPrintSettingsRef, provider)});
    }

private:
    Script* script_;
};

// The objects the recorded service handed out are the replay's own, owned by the script; what is
// handed out shares the script's life. They are handed out after a difference too (the library
// sends no empty reference), so that the program goes on and its later calls get empty results.
std::shared_ptr<IServerSession> PeripheralsReplay::registerClient(std::string clientName) {
    script_->Take(3, {Text(clientName)});
    // The pointer leads to the session but counts as an owner of the script, so the session lives
    // as long as the program holds it. Repeated registrations get the same session.
    return std::shared_ptr<IServerSession>(script_->shared_from_this(), script_->session.get());
}

std::shared_ptr<IConsole> SessionReplay::registerConsoleObserver() {
    script_->Take(16, {});
    return std::shared_ptr<IConsole>(script_->shared_from_this(), script_->console.get());
}

// The name a served registerClient request gives, if it is one.
bool RegisteredName(const tap::Event& event, std::string& name) {
    // Id 3 is registerClient. The size is tested first, so that the count after the header can be
    // read, and a request captured only in part is turned down, as its name would be incomplete.
    if (event.kind != tap::Kind::Served || event.request.size() < kHeader + 4 ||
        event.requestLength != event.request.size() || Int32At(event.request, 5) != 3)
        return false;
    // Goes through the unsigned type so that a negative count isn't sign-extended into
    // std::size_t, where adding to it could wrap round to a small number.
    const auto count = static_cast<std::size_t>(static_cast<std::uint32_t>(Int32At(event.request, kHeader)));
    // The name is the only argument, so the count has to account for the rest of the request
    // exactly. `name` is left as it was unless everything fits.
    if (event.request.size() != kHeader + 4 + count) return false;
    name.assign(event.request.begin() + kHeader + 4, event.request.end());
    return true;
}

// Whether the implementation sees the call: not the version query, nor a release or add-ref.
bool Replayed(std::int32_t methodId) {
    // An id the protocol doesn't know is turned down first, before its interface is looked at.
    return protocol::FindMethod(methodId) != nullptr &&
           protocol::FindMethod(methodId)->interface->implementedOn == protocol::Side::Server;
}

}  // namespace

Replay::Replay(const std::string& captureFile, const std::string& client) : script_(std::make_shared<Script>()) {
    Script& script = *script_;
    // These get the bare address of the script, which stays the same however the shared pointer is
    // copied.
    script.peripherals = std::make_shared<PeripheralsReplay>(&script);
    script.session = std::make_shared<SessionReplay>(&script);
    script.console = std::make_shared<ConsoleReplay>(&script);
    fenwari_locks::Lock lock(script.mutex);
    script.client = client;
    std::ifstream in(captureFile, std::ios::binary);
    if (!in) {
        // Records a test failure without throwing, so the constructor still ends with a usable
        // object that holds no calls.
        ADD_FAILURE() << "Replay: cannot read the capture " << captureFile;
        return;
    }
    fenwari_tools::capture::Reader reader(in);
    // The connections on which a client registered: whether it is the one replayed.
    std::map<std::uint64_t, bool> ours;
    tap::Batch batch;
    while (reader.Next(batch)) {
        for (const tap::Event& event : batch.events) {
            // Forgets the connection, so that its events are passed over until a registerClient is
            // seen on it again.
            if (event.kind == tap::Kind::Lost) ours.erase(event.connection);
            std::string name;
            // The first registration on a connection decides; a later one on it changes nothing.
            // With no client asked for, the first name in the capture is taken, and other
            // connections registered under that name are replayed too.
            if (RegisteredName(event, name) && ours.count(event.connection) == 0) {
                if (script.client.empty()) script.client = name;
                ours[event.connection] = name == script.client;
            }
            const bool call = event.kind == tap::Kind::Served || event.kind == tap::Kind::Sent;
            // Anything shorter has no complete header to read the method id from.
            if (!call || event.request.size() < kHeader) continue;
            auto at = ours.find(event.connection);
            // Drops the connections of other clients and those with no registration seen yet. The
            // registerClient call itself gets through, as its connection was entered just above.
            if (at == ours.end() || !at->second) continue;
            const std::int32_t methodId = Int32At(event.request, 5);
            if (event.kind == tap::Kind::Sent) {
                // Only known methods are kept, since Callbacks and PlayCallbacks use what
                // FindMethod returns without a test. A request cut short is kept and reported when
                // it is read.
                if (protocol::FindMethod(methodId))
                    script.callbacks.push_back({methodId, event.startNs, event.request, event.replied, event.reply});
                continue;
            }
            // Comes before the test of the length, so that a shortened request the program's calls
            // are never held against doesn't fail the test.
            if (!Replayed(methodId)) continue;
            if (event.requestLength != event.request.size()) {
                ADD_FAILURE() << "Replay: a call of " << script.client << " in " << captureFile
                              << " was captured cut short (" << event.request.size() << " of " << event.requestLength
                              << " bytes); it cannot be replayed";
                // Drops the calls gathered so far rather than replay a part of them; whatever the
                // program then calls is beyond the capture.
                script.calls.clear();
                return;
            }
            script.calls.push_back({methodId, event.startNs, event.request, event.replied, event.reply});
        }
    }
    // In the order they were made: the events come as the calls end, a nested call before the one
    // it ran in.
    const auto byStart = [](const Recorded& a, const Recorded& b) { return a.startNs < b.startNs; };
    // A call that ran from 100 to 900 comes after one that ran from 300 to 500, and sorting by
    // start puts it first. The sort is stable, so calls with the same start keep the order of the
    // capture.
    std::stable_sort(script.calls.begin(), script.calls.end(), byStart);
    std::stable_sort(script.callbacks.begin(), script.callbacks.end(), byStart);
    // Asked once reading has stopped, when a problem that ended it early is known. The calls read
    // until then are kept.
    if (!reader.Problem().empty()) ADD_FAILURE() << "Replay: " << captureFile << ": " << reader.Problem();
    if (script.calls.empty())
        ADD_FAILURE() << "Replay: " << captureFile << " holds no call of "
                      << (script.client.empty() ? std::string("any client")
                                                : "a client registered as " + script.client);
}

Replay::~Replay() {
    fenwari_locks::Lock lock(script_->mutex);
    // Objects the program still holds get empty results from here on, as Take compares nothing
    // once a difference is set. One found earlier is left in place.
    if (script_->difference.empty()) script_->difference = "the replay has ended";
}

std::shared_ptr<IPeripherals> Replay::Service() const {
    // Shares the script's life: the loopback may hold the service after the replay has gone.
    return std::shared_ptr<IPeripherals>(script_, script_->peripherals.get());
}

::testing::AssertionResult Replay::Matched() const {
    // A difference is reported ahead of missing calls, since it is the reason the rest weren't
    // matched. Ask once the program is done: with 3 of 5 calls made so far, this is a failure that
    // names the fourth.
    fenwari_locks::Lock lock(script_->mutex);
    if (!script_->difference.empty()) return ::testing::AssertionFailure() << script_->difference;
    if (script_->next < script_->calls.size())
        return ::testing::AssertionFailure()
               << "the program made " << script_->next << " of the " << script_->calls.size() << " calls of "
               << script_->client << " in the capture; the next would have been "
               << CallName(script_->calls[script_->next].methodId);
    return ::testing::AssertionSuccess() << "the program made the " << script_->calls.size() << " calls of "
                                         << script_->client << " in the capture";
}

std::string Replay::FirstDifference() const {
    fenwari_locks::Lock lock(script_->mutex);
    // Empty as long as every call made has matched.
    return script_->difference;
}

std::size_t Replay::RecordedCalls() const {
    fenwari_locks::Lock lock(script_->mutex);
    return script_->calls.size();
}

std::size_t Replay::MatchedCalls() const {
    fenwari_locks::Lock lock(script_->mutex);
    // After a difference this stays at the number of calls matched before it.
    return script_->next;
}

std::vector<std::string> Replay::Callbacks() const {
    fenwari_locks::Lock lock(script_->mutex);
    std::vector<std::string> texts;
    for (const Recorded& call : script_->callbacks)
        texts.push_back(CallName(call.methodId) + "(" +
                        RecordedArguments(*protocol::FindMethod(call.methodId), call.request) + ")");
    return texts;
}

namespace {

// Makes one recorded call into the client on what the program registered: false when it
// registered no object of the call's interface. A settings provider's answer goes to `answer`
// (its wire form) and `answerText`.
bool MakeCallback(const Recorded& call, const Replay::Objects& objects, Bytes& answer, std::string& answerText) {
    // Reading past the header leaves the stream at the first argument, where the decoders below
    // begin. A request that ends too soon throws, and PlayCallbacks turns that into a failure.
    auto request = std::make_shared<ostrel::ByteStream>(call.request.data(), call.request.size());
    request->Read(static_cast<unsigned>(kHeader));
    // Takes both forms from one answer, so the getter runs once per recorded call and the text
    // shown is that of the bytes compared.
    auto give = [&](const auto& value) {
        answer = WireOf(value);
        answerText = ToString(value);
    };
    const auto& snmp = objects.snmp;
    const auto& wsd = objects.wsd;
    // The notifications come first: they return nothing, so `answer` stays empty for them. Other
    // ids go on to the settings providers below.
    switch (call.methodId) {
        case 23:
            if (!objects.buttons) return false;
            objects.buttons->notifyButton(ButtonMarshaller::Decode(request, nullptr));
            return true;
        case 26:
            if (!objects.state) return false;
            objects.state->notifyPeripheralsState(ErrorListMarshaller::Decode(request, nullptr));
            return true;
        case 29:
            if (!objects.lights) return false;
            objects.lights->notifyLightUpdates(LightUpdatesMarshaller::Decode(request, nullptr));
            return true;
        case 42:
            if (!objects.sleepButton) return false;
            objects.sleepButton->notifyPrimarySleepButton();
            return true;
        default: break;
    }
    const protocol::InterfaceInfo* interface = protocol::InterfaceOfId(call.methodId);
    // Compares addresses, which works because the protocol has one description object for each
    // interface.
    if (interface == &protocol::kSnmpSettings) {
        if (!snmp) return false;
        switch (call.methodId) {
            case 45: give(snmp->getEnabled()); break;
            case 46: give(snmp->getJobMibEnabled()); break;
            case 47: give(snmp->getV1V2cEnabled()); break;
            case 48: give(snmp->getV1V2cWriteAccessEnabled()); break;
            case 49: give(snmp->getV1V2cCommunities()); break;
            case 50: give(snmp->getAuthorisations()); break;
            case 51: give(snmp->getV3EngineId()); break;
            case 52: give(snmp->getQueltMibEnabled()); break;
            case 53: give(snmp->getMavrelMibEnabled()); break;
            case 54: give(snmp->getPpmPpgMibEnabled()); break;
            // False is reported as an object that wasn't registered, so a method added to this
            // interface needs its own case above.
            default: return false;
        }
        return true;
    }
    if (interface == &protocol::kWsdPrintSettings) {
        // Tested before the switch, so that a missing provider is reported whichever of its
        // methods was recorded.
        if (!wsd) return false;
        switch (call.methodId) {
            case 57: give(wsd->getEnabled()); break;
            case 58: give(wsd->getMetaDataVersion()); break;
            case 59: give(wsd->getEndPointReferenceAddress()); break;
            case 60: give(wsd->getXAddress()); break;
            case 61: give(wsd->getWsdInstanceId()); break;
            default: return false;
        }
        return true;
    }
    return false;
}

}  // namespace

::testing::AssertionResult Replay::PlayCallbacks() {
    // Copied, so that no lock is held while the program runs (it calls the service back).
    std::vector<Recorded> callbacks;
    // Filled once, before the first call: an object the program registers during the run is used
    // only by the next PlayCallbacks. The copy also keeps the objects alive meanwhile.
    Objects objects;
    std::string client;
    {
        fenwari_locks::Lock lock(script_->mutex);
        callbacks = script_->callbacks;
        objects = script_->received;
        client = script_->client;
    }
    for (std::size_t n = 0; n < callbacks.size(); ++n) {
        const Recorded& call = callbacks[n];
        const protocol::MethodInfo& method = *protocol::FindMethod(call.methodId);
        // Built before the call is made, so that each of the failures below can say which one it
        // was.
        const std::string where = "call " + std::to_string(n + 1) + " into " + client + ", " + CallName(call.methodId) +
                                  "(" + RecordedArguments(method, call.request) + ")";
        Bytes answer;
        std::string answerText;
        bool made = false;
        try {
            made = MakeCallback(call, objects, answer, answerText);
        } catch (const ostrel::StreamUnderflow&) {
            // The first failure ends the run, and the callbacks after it aren't made.
            return ::testing::AssertionFailure() << where << ": the recorded request is cut short";
        }
        if (!made)
            return ::testing::AssertionFailure()
                   << where << ": the program registered no " << method.interface->name << " to make it on";
        // Compared as wire bytes, and only where the method has a result and the capture holds a
        // reply. A provider answering true gives 01; against a recorded 00 the message shows both
        // as text.
        if (method.result != protocol::ValueKind::None && call.replied && answer != call.reply)
            return ::testing::AssertionFailure()
                   << where << ": the program answered " << answerText << " where the capture has "
                   << RecordedResult(method.result, call.reply);
    }
    return ::testing::AssertionSuccess() << "made the " << callbacks.size() << " recorded calls into " << client;
}

Replay::Objects Replay::Received() const {
    fenwari_locks::Lock lock(script_->mutex);
    // A copy, so the test can use the objects without the lock; later registrations don't appear
    // in it.
    return script_->received;
}

std::string Replay::Client() const {
    fenwari_locks::Lock lock(script_->mutex);
    return script_->client;
}

}  // namespace quelt::iface::fenwari::testkit
