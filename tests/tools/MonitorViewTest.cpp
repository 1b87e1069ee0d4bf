// What fenwari-monitor shows for the events of the service's tap: calls made through the real
// proxies and stubs (the rig's recording ends keep their bytes) turned into events, and the lines
// the view makes of them.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/TextForms.h"
#include "monitor/View.h"
#include "support/MonitorEvents.h"
#include "support/ServiceRig.h"

namespace {

using namespace testing_support;
using fenwari_tools::monitor_view::Options;
using fenwari_tools::monitor_view::View;
namespace monitor = ostrel_standin::monitor;
namespace fw = quelt::iface::fenwari;

// Turns calls made through a rig's real proxies into tap events and checks the lines the view
// makes of them, as text and as JSON. EventOf wraps the bytes of the last call with a fixed
// connection, process, start and duration, and a test may then edit that copy into a truncated,
// unanswered or refused request. Show feeds a list of events to a fresh View; the registration
// goes first, so that later events on connection 7 carry the name job. Nesting is written into the
// id and parent fields rather than produced by running one call inside another.
constexpr std::uint64_t kConnection = 7;

// The event of the last call a proxy of `calling` made, as the service's process records it: a
// request the service served, or one it sent to the client.
monitor::Event EventOf(Rig& rig, bool toService, std::uint64_t id = 1, std::uint64_t parent = 0) {
    // The event is read from the last call the rig recorded in the given direction, so it has to
    // be taken before another call goes the same way. That is why the tests call EventOf straight
    // after the call they want to show.
    monitor::Event event = LastCallEvent(rig, toService);
    event.id = id;
    event.parent = parent;
    event.connection = kConnection;
    event.peerProcess = 4242;
    event.startNs = 1700000000123456789;
    // A fixed duration makes the printed time predictable: 12345 ns is 12us in a text line, where
    // the fraction is dropped, and 12.345 in the JSON field duration_us.
    event.durationNs = 12345;
    return event;
}

// The registration that names the connection "job".
monitor::Event Registration(Rig& rig) {
    // The id 100 stays clear of the ids 1 to 5 given to the other events, so none of them takes
    // the registration for its parent. This call is now the rig's last one, so a test makes its
    // own call afterwards.
    rig.peripherals->registerClient("job");
    return EventOf(rig, true, 100);
}

std::vector<std::string> Show(const Options& options, const std::vector<monitor::Event>& events) {
    // The view is new for each list, so neither names nor parents carry over from an earlier one.
    // A list that expects the name job must bring its own registration.
    View view(options);
    monitor::Batch batch;
    batch.events = events;
    auto lines = view.Take(batch);
    // Whatever the view still holds after the batch is appended here; a test that counts lines
    // could otherwise miss some.
    for (auto& line : view.Flush()) lines.push_back(line);
    return lines;
}

// One row of the JSON table. The call runs on a rig whose client is already registered, and
// toService must match the direction the call really takes, since it selects the recording that
// becomes the event.
struct JsonCase {
    const char* name;
    bool toService;
    std::function<void(Rig&)> call;
    std::vector<std::string> fields;  // each must stand in the line exactly
};

// A representative call of each of the nine interfaces, one direction or the other.
std::vector<JsonCase> JsonCases() {
    // The fields are searched for as plain substrings, so one that spans several keys also fixes
    // their order and spacing. Objects that live in the client are shown with its name, as in
    // IButtonNotifications #5 of job, while an object of the service stands alone, as in
    // IServerSession #3.
    return {
        {"Peripherals",
         true,
         [](Rig& r) { r.peripherals->registerWsdPrintSettings("wsd", r.wsdImpl); },
         {R"("direction":"client-to-service")", R"("client":"job")", R"("interface":"Peripherals")",
          R"("method":"registerWsdPrintSettings")",
          R"("arguments":[{"name":"name","type":"String","value":"\"wsd\""},{"name":"provider","type":"WsdPrintSettings","value":"IWsdPrintSettings #10 of job","object":10}])",
          R"("result":null)", R"("replied":true)"}},
        {"ServerSession",
         true,
         [](Rig& r) { r.session->updateLights({MakeLightUpdate(fw::LIGHT_USB, fw::LIGHTSTATE_BLINK)}); },
         {R"("object":3)", R"("object_name":"IServerSession #3")", R"("method":"updateLights")",
          R"("arguments":[{"name":"lightUpdates","type":"LightUpdates","value":"[LightUpdate; light_name=LIGHT_USB; state=LIGHTSTATE_BLINK]"}])",
          R"("duration_us":12.345)", R"("pid":4242)", R"("connection":7)"}},
        {"Console",
         true,
         [](Rig& r) { r.console->getVersion(); },
         {R"("interface":"Console")", R"("method":"getVersion")", R"("arguments":[])",
          R"("result":{"type":"Int32","value":"16909060"})"}},
        {"ButtonNotifications",
         false,
         [](Rig& r) { r.button->notifyButton(fw::BUTTON_GO); },
         {R"("direction":"service-to-client")", R"("object_name":"IButtonNotifications #5 of job")",
          R"("arguments":[{"name":"button","type":"Button","value":"BUTTON_GO"}])"}},
        {"PeripheralsStateNotifications",
         false,
         [](Rig& r) { r.state->notifyPeripheralsState({MakeError(fw::ERRORTYPE_PE, "E1", "m", "jam")}); },
         {R"("interface":"PeripheralsStateNotifications")",
          R"("value":"[Error; error_type=ERRORTYPE_PE; code=E1; mri=m; message=jam]")"}},
        {"PeripheralsLightNotifications",
         false,
         [](Rig& r) { r.light->notifyLightUpdates({}); },
         {R"("method":"notifyLightUpdates")", R"("type":"LightUpdates","value":"[]")"}},
        {"PrimarySleepButtonNotifications",
         false,
         [](Rig& r) { r.sleep->notifyPrimarySleepButton(); },
         {R"("interface":"PrimarySleepButtonNotifications")", R"("method":"notifyPrimarySleepButton")",
          R"("arguments":[])", R"("result":null)"}},
        {"SnmpSettings",
         false,
         [](Rig& r) {
             // The implementation must hold the authorisation before the call, because the
             // recorded reply is made from it. The password is secret in that reply, and the line
             // has to show *** in its place.
             r.snmpImpl->authorisations = {MakeAuthorisation("admin", "secret", true)};
             r.snmp->getAuthorisations();
         },
         {R"("method":"getAuthorisations")",
          R"("result":{"type":"Authorisations","value":"[Authorisation; user=admin; password=***; readwrite=1]"})"}},
        {"WsdPrintSettings",
         false,
         [](Rig& r) { r.wsd->getXAddress(); },
         {R"("method":"getXAddress")", R"("result":{"type":"String","value":"\"http://x/\""})", R"("problem":null)"}},
    };
}

// Each row gets its own rig, so object numbers such as #3 and #10 do not depend on the rows before
// it. The registration yields the first line and the row's call the second, which is the one
// examined.
TEST(MonitorView, ShowsACallOfEachInterfaceInJsonFieldByField) {
    for (const auto& row : JsonCases()) {
        SCOPED_TRACE(row.name);
        Rig rig;
        const monitor::Event named = Registration(rig);
        row.call(rig);
        Options options;
        options.json = true;
        const auto lines = Show(options, {named, EventOf(rig, row.toService)});
        ASSERT_EQ(lines.size(), 2u);
        for (const auto& field : row.fields)
            EXPECT_NE(lines[1].find(field), std::string::npos) << field << "\n" << lines[1];
        EXPECT_EQ(lines[1].front(), '{');
        EXPECT_EQ(lines[1].back(), '}');
    }
}

// Two events arrive in the order in which the calls ended, inner before outer, and the view has to
// print them the other way round. The second half repeats the input without the width limit to
// show that only the display was cut.
TEST(MonitorView, IndentsNestedCallsUnderTheCallTheyRanInAndCutsLongLinesSayingHowLong) {
    Rig rig;
    const monitor::Event named = Registration(rig);
    // The service tells the client's observer, and the client sets lights while it is told.
    rig.session->updateLights(std::vector<fw::LightUpdate>(6, MakeLightUpdate(fw::LIGHT_USB, fw::LIGHTSTATE_ON)));
    // Parent 1 is the id given to the notifyButton event below. The two calls really run one after
    // the other; these ids alone make the view treat updateLights as nested.
    const monitor::Event nested = EventOf(rig, true, 2, 1);
    rig.button->notifyButton(fw::BUTTON_GO);
    const monitor::Event outer = EventOf(rig, false, 1);

    const auto lines = Show(Options{}, {named, nested, outer});  // the nested call ends first
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find(" job          < ButtonNotifications#5.notifyButton BUTTON_GO 12us"), std::string::npos)
        << lines[1];
    // The two extra spaces after the direction sign are the indent of depth 1. The 336 characters
    // are six updates of 54 each, five separators of 2 and the two brackets: 324 + 10 + 2. Only [L
    // still fits in front of the note.
    EXPECT_NE(lines[2].find(" job          >   ServerSession#3.updateLights [L...(336 chars) 12us"), std::string::npos)
        << lines[2];
    // Bytes can stand for columns here because these lines are plain ASCII; the test of two-byte
    // characters counts with Columns instead.
    for (const auto& line : lines) EXPECT_LE(line.size(), 80u) << line;

    Options wide;
    wide.wide = true;
    const auto whole = Show(wide, {named, nested, outer});
    EXPECT_NE(whole[2].find("state=LIGHTSTATE_ON] 12us"), std::string::npos) << whole[2];
}

// One batch holds each kind of trouble beside a good registration. Seven lines are expected: the
// loss count first, then one for each of the six events. A line may contain a line break, since
// the explanation of a malformed message follows on an indented row of its own.
TEST(MonitorView, SaysPlainlyWhatWentWrong) {
    Rig rig;
    const monitor::Event named = Registration(rig);
    rig.session->signalSession();
    monitor::Event truncated = EventOf(rig, true, 2);
    // Shortening the bytes and requestLength together means the client really sent only 6 bytes,
    // which is a malformed request. Shortening the bytes alone would mean that the tap's copy was
    // cut, which the view reports differently.
    truncated.request.resize(6);
    truncated.requestLength = 6;
    rig.console->getModel();
    monitor::Event unanswered = EventOf(rig, true, 3);
    // A call without a reply has its reply bytes emptied as well, and the text becomes the reason
    // shown in brackets after no reply.
    unanswered.replied = false;
    unanswered.reply.clear();
    unanswered.text = "unknown object";
    rig.console->getModel();
    monitor::Event badReply = EventOf(rig, true, 4);
    // Two bytes are too few for the reply to decode. The request is intact, so the line still
    // names the method and its time and puts the complaint about the reply beneath.
    badReply.reply.resize(2);
    badReply.replyLength = 2;
    // This refusal carries no request bytes, so no object or method can be shown and the line
    // gives the text alone. It is on connection 7 and therefore still appears under job.
    monitor::Event refused;
    refused.kind = monitor::Kind::Refused;
    refused.connection = kConnection;
    refused.text = "a request of 13 bytes (in-service cap)";
    monitor::Event malformed;
    malformed.kind = monitor::Kind::Malformed;
    // Connection 9 never registered a name, so its line is labelled with the number, conn 9.
    malformed.connection = 9;
    malformed.text = "malformed frame: bad magic (16 bytes buffered)";

    View view(Options{});
    monitor::Batch batch;
    batch.lost = 17;
    batch.events = {named, truncated, unanswered, badReply, refused, malformed};
    // Take is called directly because Show has no way to set the lost count. No event here has a
    // parent, so all the lines must come out without a Flush.
    const auto lines = view.Take(batch);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_NE(lines[0].find("17 events lost"), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find("\n    !! malformed request (6 bytes): "), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("Console#4.getModel = no reply (unknown object)"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("Console#4.getModel 12us\n    !! malformed reply (2 bytes): "), std::string::npos)
        << lines[4];
    EXPECT_NE(lines[5].find("job          refused a request of 13 bytes (in-service cap)"), std::string::npos)
        << lines[5];
    EXPECT_NE(lines[6].find("conn 9       !! malformed frame: bad magic"), std::string::npos) << lines[6];
}

// A well-formed call larger than the copy: what the copy holds, decoded, and that it was cut.
TEST(MonitorView, ShowsACallOverTheCopyDecodedAsFarAsItGoesAndSaysItWasCut) {
    Rig rig;
    const monitor::Event named = Registration(rig);
    rig.session->updateLights(std::vector<fw::LightUpdate>(10000, MakeLightUpdate(fw::LIGHT_USB, fw::LIGHTSTATE_ON)));
    monitor::Event big = EventOf(rig, true, 2);
    // The size is 10000 updates of 8 bytes plus 13 bytes before the first one. The assertion
    // guards the arithmetic below: if the encoding changed, the counts of captured and missing
    // records would be wrong too.
    ASSERT_EQ(big.requestLength, 80013u);
    // Only the copy shrinks; requestLength keeps 80013, which tells the view that the call itself
    // was whole. After the 13 leading bytes 65523 remain, which is 8190 records of 8 bytes and 3
    // bytes over, so 10000 - 8190 = 1810 are reported as not captured.
    big.request.resize(65536);  // 8190 whole records and a part of one
    Options json;
    json.json = true;
    const auto lines = Show(json, {named, big});
    ASSERT_EQ(lines.size(), 2u);
    for (const char* field : {R"("problem":null)", R"("request_bytes":80013)", R"("request_captured":65536)",
                              "state=LIGHTSTATE_ON, \u2026and 1810 more not captured]\",\"cut\":true}]"})
        EXPECT_NE(lines[1].find(field), std::string::npos) << field << "\n" << lines[1].substr(0, 300);
    // A cut copy is no fault of the client, so neither the word malformed here nor the !! mark in
    // the text form may appear.
    EXPECT_EQ(lines[1].find("malformed"), std::string::npos);

    const auto human = Show(Options{}, {named, big});
    ASSERT_EQ(human.size(), 2u);
    EXPECT_NE(human[1].find("\n    .. cut by the copy: 65536 of the request's 80013 bytes captured"), std::string::npos)
        << human[1];
    EXPECT_EQ(human[1].find("!!"), std::string::npos) << human[1];

    // A name that the copy cut is not the client's name.
    monitor::Event cutName = named;
    // The 14 bytes are 9 before the string, 4 for its length and 1 character. The length still
    // says 3, so the view can tell that j is incomplete and must keep labelling the connection
    // conn 7 for this event and the next.
    cutName.request.resize(14);  // "j" of "job"
    const auto unnamed = Show(Options{}, {cutName, big});
    ASSERT_EQ(unnamed.size(), 2u);
    EXPECT_NE(unnamed[0].find(" conn 7       > Peripherals#2.registerClient \"j\"\xE2\x80\xA6"), std::string::npos)
        << unnamed[0];
    EXPECT_NE(unnamed[1].find(" conn 7       > ServerSession#3.updateLights"), std::string::npos) << unnamed[1];
}

// When a line is too long the arguments and result are shortened together, and the note gives
// their full length in characters. Direction, object, method and duration stay whole.
TEST(MonitorView, CutsArgumentsBeforeNamesAndCountsCharacters) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> call;
        bool toService;
        std::string expected;  // what the line holds from the direction on
    };
    const std::vector<Case> cases = {
        // 104 two-byte characters between quotes and " = IServerSession #3": 126 characters, 230 bytes.
        {"characters, not bytes",
         [](Rig& r) {
             std::string name;
             for (int i = 0; i < 104; ++i) name += "\xC3\xBC";
             r.peripherals->registerClient(name);
         },
         true, "> Peripherals#2.registerClient \"\xC3\xBC\xC3\xBC"},
        {"the method's name whole when the arguments leave no room",
         [](Rig& r) {
             // The 64 characters are the 60 letters, two quotes and the equals sign with its
             // space. Nothing of them is kept, and the method name is not shortened even though
             // the line then passes 80 columns.
             r.wsdImpl->endPoint = std::string(60, 'e');
             r.wsd->getEndPointReferenceAddress();
         },
         false, "< WsdPrintSettings#10.getEndPointReferenceAddress ...(64 chars) 12us"},
        {"one C1 control, one question mark",
         [](Rig& r) {
             // The literal is split because b is a hex digit and would otherwise be read as part
             // of the escape. The two bytes C2 85 encode the single character U+0085, so one
             // question mark is expected, not two.
             r.peripherals->registerClient(
                 "a\xC2\x85"
                 "b");
         },
         true, "> Peripherals#2.registerClient \"a?b\"..."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Rig rig;
        const monitor::Event named = Registration(rig);
        row.call(rig);
        const auto lines = Show(Options{}, {named, EventOf(rig, row.toService, 2)});
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[1].find(row.expected), std::string::npos) << lines[1];
        if (std::string(row.name) == "characters, not bytes") {
            EXPECT_NE(lines[1].find("...(126 chars) 12us"), std::string::npos) << lines[1];
            // The line must fill the 80 columns exactly. Its size in bytes is larger, since each ü
            // takes two, so a view that cut by bytes would stop too early and fail here.
            EXPECT_EQ(fenwari_tools::Columns(lines[1]), 80u) << lines[1];
        }
    }
}

// Six events from two connections pass through the filters one option set at a time. The expected
// list fixes the number of lines as well as their order, so an event that slips through is caught
// as surely as one that is missing.
TEST(MonitorView, FiltersByWhoWhatHowLongAndProblemsWithListsAndValuesToHide) {
    Rig rig;
    const monitor::Event named = Registration(rig);
    rig.session->signalSession();
    monitor::Event signal = EventOf(rig, true, 2);
    signal.durationNs = 6000000;
    rig.console->getVersion();
    const monitor::Event version = EventOf(rig, true, 3);
    rig.console->getModel();
    monitor::Event unanswered = EventOf(rig, true, 4);
    unanswered.replied = false;
    // Another client, on a connection and process of its own.
    monitor::Event other = version;
    // Starting from a copy of version leaves only the id, connection and process different, so the
    // filters for client, connection and process have nothing else to tell the two calls apart by.
    other.id = 5;
    other.connection = 8;
    other.peerProcess = 99;
    monitor::Event lost;
    lost.kind = monitor::Kind::Lost;
    lost.connection = 8;
    lost.peerProcess = 99;
    lost.text = "closed by the peer";
    struct Case {
        const char* name;
        Options options;
        std::vector<std::string> shown;  // what each line holds, in order
    };
    // The field is a pointer to a member of Options, so one helper can fill the lists of any
    // filter. Connections and processes are given as strings, like names.
    auto with = [](auto field, std::vector<std::string> only, std::vector<std::string> except = {}) {
        Options options;
        (options.*field).only = std::move(only);
        (options.*field).except = std::move(except);
        return options;
    };
    Options slow;
    // The limit of 5000000 ns lets through signalSession at 6000000 and hides the calls that took
    // 12345. The lost connection took no measured time and is shown nevertheless.
    slow.slowerThanNs = 5000000;
    Options problems;
    problems.problems = true;
    // The lost event is no call, so filters on interface, method and duration let it through,
    // while those on client, connection and process apply to it. Interfaces match with or without
    // the leading I, and a connection without a name can be picked by its label, conn 8.
    const std::vector<Case> cases = {
        {"none", Options{}, {".registerClient", ".signalSession", ".getVersion", ".getModel", "conn 8  ", "conn 8  "}},
        {"a client",
         with(&Options::client, {"job"}),
         {".registerClient", ".signalSession", ".getVersion", ".getModel"}},
        {"two clients", with(&Options::client, {"someone", "conn 8"}), {"conn 8       > Console#4.getVersion", "lost"}},
        {"all clients but one", with(&Options::client, {}, {"job"}), {"conn 8       > Console#4.getVersion", "lost"}},
        {"an interface",
         with(&Options::interfaceName, {"IConsole"}),
         {".getVersion", ".getModel", ".getVersion", "lost"}},
        {"two interfaces",
         with(&Options::interfaceName, {"ServerSession", "Peripherals"}),
         {".registerClient", ".signalSession", "lost"}},
        {"a method", with(&Options::method, {"signalSession"}), {".signalSession", "lost"}},
        {"all methods but two",
         with(&Options::method, {}, {"getVersion", "registerClient"}),
         {".signalSession", ".getModel", "lost"}},
        {"a connection", with(&Options::connection, {"8"}), {"conn 8       > Console#4.getVersion", "lost"}},
        {"a process hidden",
         with(&Options::pid, {}, {"99"}),
         {".registerClient", ".signalSession", ".getVersion", ".getModel"}},
        {"slower than 5 ms", slow, {".signalSession 6000us", "lost"}},
        {"problems", problems, {".getModel = no reply", "lost"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto lines = Show(row.options, {named, signal, version, unanswered, other, lost});
        ASSERT_EQ(lines.size(), row.shown.size()) << ::testing::PrintToString(lines);
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_NE(lines[i].find(row.shown[i]), std::string::npos) << lines[i];
    }
}

// A call that ran in one the filters hide says so, in text and in JSON.
TEST(MonitorView, ANestedCallWhoseParentIsHiddenSaysSo) {
    Rig rig;
    const monitor::Event named = Registration(rig);
    rig.session->signalSession();
    const monitor::Event nested = EventOf(rig, true, 2, 1);
    rig.button->notifyButton(fw::BUTTON_GO);
    const monitor::Event outer = EventOf(rig, false, 1);
    Options options;
    // This hides notifyButton, the parent of the nested call. The child keeps its indent, and the
    // added row names the hidden call so that the indent does not seem to belong to an unrelated
    // line.
    options.method.only = {"signalSession"};
    const auto lines = Show(options, {named, nested, outer});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(">   ServerSession#3.signalSession 12us\n"
                            "    .. in ButtonNotifications#5.notifyButton, which the filters hide"),
              std::string::npos)
        << lines[0];
    options.json = true;
    const auto json = Show(options, {named, nested, outer});
    ASSERT_EQ(json.size(), 1u);
    EXPECT_NE(json[0].find(R"("parent":1,"depth":1,"parent_hidden":true)"), std::string::npos) << json[0];
    // Shown with its parent, it says nothing of the kind.
    const auto both = Show(Options{}, {named, nested, outer});
    ASSERT_EQ(both.size(), 3u);
    EXPECT_EQ(both[2].find("filters hide"), std::string::npos) << both[2];
}

// A request refused at the nesting cap comes with its bytes: it shows as a call where it would have
// run, with its object, method and parent.
TEST(MonitorView, ARefusedNestedCallShowsItsObjectMethodAndParent) {
    Rig rig;
    const monitor::Event named = Registration(rig);
    rig.console->getModel();
    monitor::Event refused = EventOf(rig, true, 2, 1);
    // The request bytes stay in the event, unlike in the refusal that has only a text, so the view
    // can decode the object and method. With no reply and no duration, the line ends in the reason
    // instead of a time.
    refused.kind = monitor::Kind::Refused;
    refused.replied = false;
    refused.reply.clear();
    refused.replyLength = 0;
    refused.durationNs = 0;
    refused.text = "a request of 13 bytes (nesting cap)";
    rig.button->notifyButton(fw::BUTTON_GO);
    const monitor::Event outer = EventOf(rig, false, 1);

    Options wide;
    // The limit of 80 columns would cut the reason, which is part of what is checked.
    wide.wide = true;
    const auto lines = Show(wide, {named, refused, outer});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find(" job          >   Console#4.getModel = refused (a request of 13 bytes (nesting cap))"),
              std::string::npos)
        << lines[2];
    Options json;
    json.json = true;
    const auto objects = Show(json, {named, refused, outer});
    ASSERT_EQ(objects.size(), 3u);
    // Some of these strings need the delimiter x because their text contains a bracket followed by
    // a quote, which would end a plain raw string early.
    for (const char* field :
         {R"("event":"refused")", R"("parent":1,"depth":1)", R"("object":4)",
          R"("interface":"Console","method":"getModel")", R"x("text":"a request of 13 bytes (nesting cap)")x",
          R"x("problem":"refused: a request of 13 bytes (nesting cap)")x"})
        EXPECT_NE(objects[2].find(field), std::string::npos) << field << "\n" << objects[2];
    Options problems;
    problems.problems = true;
    EXPECT_EQ(Show(problems, {named, refused, outer}).size(), 1u) << "a refusal is a problem";
}

}  // namespace

namespace {

// Names are kept for a limited number of connections, and the oldest gives way. With one
// connection more than the bound, the last still shows as job and the first falls back to its
// number.
TEST(MonitorView, RemembersTheNamesOfAtMostItsBoundOfConnections) {
    Rig rig;
    const monitor::Event registration = Registration(rig);
    rig.session->signalSession();
    const monitor::Event signal = EventOf(rig, true, 2);
    // One view has to live through the whole test, since what it remembers between batches is the
    // subject; Show would start afresh each time.
    View view(Options{});
    monitor::Batch batch;
    // Every connection connects and registers; the first is forgotten when one more comes than the bound.
    for (std::uint64_t connection = 1; connection <= View::kMaxConnections + 1; ++connection) {
        monitor::Event connected;
        connected.kind = monitor::Kind::Connected;
        connected.connection = connection;
        monitor::Event named = registration;
        // The same recorded registration serves for all connections, as only the connection number
        // decides whom the name belongs to.
        named.connection = connection;
        batch.events.push_back(connected);
        batch.events.push_back(named);
    }
    view.Take(batch);
    auto signalOf = [&](std::uint64_t connection) {
        monitor::Batch one;
        one.events.push_back(signal);
        one.events.back().connection = connection;
        // The access with at throws if the view returned no line, so a missing line fails the test
        // instead of reading past the end.
        return view.Take(one).at(0);
    };
    EXPECT_NE(signalOf(View::kMaxConnections + 1).find(" job          > ServerSession#3.signalSession"),
              std::string::npos);
    EXPECT_NE(signalOf(1).find(" conn 1       > ServerSession#3.signalSession"), std::string::npos) << signalOf(1);
}

}  // namespace
