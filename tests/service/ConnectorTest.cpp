// The library's entry points: Connect with its version query against scripted servers, and
// RegisterServer / UnregisterServer as a server program uses them.
#include <gtest/gtest.h>

#include "fenwari/IPeripherals.h"
#include "fenwari/PeripheralsProxy.h"
#include "fenwari/ServerSessionProxy.h"
#include "ostrel_standin/Services.h"
#include "support/Fakes.h"
#include "support/RecordingHandler.h"
#include "support/Reports.h"
#include "support/ServiceRuntime.h"

namespace {

using namespace quelt::iface::fenwari;
using namespace testing_support;
using ostrel_standin::Transport;

// The decoded object id of a root proxy. A null root and one of another type both fail the cast
// and give -100, which no test here expects, so a wrong root shows up as a failed comparison
// instead of a crash.
std::int32_t ObjectIdOf(const std::shared_ptr<IPeripherals>& root) {
    auto* proxy = dynamic_cast<PeripheralsProxy*>(root.get());
    return proxy ? proxy->GetObjectId() : -100;
}

// Each test gets its own runtime without any server. The members are destroyed in reverse order,
// so the capture goes first, while the runtime is still there.
class ConnectTest : public ::testing::Test {
protected:
    IsolatedRuntime runtime{Transport::InProcess};
    // Entry traces appear at level 2, so at 0 a test may demand that no record at all was written.
    TraceLevel level{0};
    trace_standin::Capture capture;
};

TEST_F(ConnectTest, SendsTheNineZeroBytesOfTheVersionQueryAndReturnsTheRootItNames) {
    ScriptedServer server(ScriptedServer::Replying(VersionReply(5, "6.2.0")));
    auto root = IPeripherals::Connect();
    EXPECT_EQ(ObjectIdOf(root), 5);
    ASSERT_FALSE(server.Requests().empty());
    // Nine bytes are a request without arguments: four of object id, one of module id, four of
    // method id. The query has zero in all three.
    EXPECT_EQ(server.Requests()[0], Bytes(9, 0));
    EXPECT_TRUE(capture.Fatals().empty());
}

// Any other version text is reported once, as the value of the report and never as its format, and
// the root is returned as decoded.
TEST_F(ConnectTest, AnotherServerVersionIsReportedOnceWithBothVersions) {
    // The comparison is exact: a trailing space, a missing part or an extra one all count as
    // another version. The last entry is as long as "6.2.0" but ends in a zero byte instead of the
    // digit.
    const std::string versions[] = {"6.1.0", "", "6.2.0 ", "6.2", "6.2.0.1", "100% %s%d%n", std::string("6.2.\0", 5)};
    for (const std::string& version : versions) {
        SCOPED_TRACE("server version [" + version + "]");
        ScriptedServer server(ScriptedServer::Replying(VersionReply(7, version)));
        auto root = IPeripherals::Connect();
        EXPECT_EQ(ObjectIdOf(root), 7);
        // The report is a C string: it ends where the version's first zero byte is.
        std::string text = "Server version differs from client version (" + version + " != 6.2.0)";
        // For the entry with the zero byte the expected text ends at "(6.2.", and the rest, " !=
        // 6.2.0)", is lost. For the other versions find returns npos and the text stays whole.
        text = text.substr(0, text.find('\0'));
        ExpectOneReport(capture, "src\\fenwariConnector", 87, "quelt::iface::fenwari::IPeripheralsConnector::Connect",
                        text, "%s");
    }
}

TEST_F(ConnectTest, TheTextOfTheMismatchReadsAsDocumented) {
    ScriptedServer older(ScriptedServer::Replying(VersionReply(1, "6.1.0")));
    IPeripherals::Connect();
    ASSERT_EQ(capture.Fatals().size(), 1u);
    EXPECT_EQ(capture.Fatals()[0].text, "Server version differs from client version (6.1.0 != 6.2.0)");
    // Drops the first report, so that the size of 1 below counts the second mismatch alone.
    capture.Clear();
    // The older server is still alive here. The text expected below has no server version in it,
    // so it is the server created last that has to answer.
    ScriptedServer empty(ScriptedServer::Replying(VersionReply(1, "")));
    IPeripherals::Connect();
    ASSERT_EQ(capture.Fatals().size(), 1u);
    EXPECT_EQ(capture.Fatals()[0].text, "Server version differs from client version ( != 6.2.0)");
}

TEST_F(ConnectTest, WithoutAServiceThereIsNothingToConnectTo) {
    // With no server registered, the null root is an ordinary result: it comes without a report.
    EXPECT_EQ(IPeripherals::Connect(), nullptr);
    EXPECT_TRUE(capture.Records().empty());
}

// No reply, or one too short for the root and the version: no root, and nothing read beyond the
// bytes that are there.
TEST_F(ConnectTest, AMissingOrIncompleteAnswerGivesNoRoot) {
    const Bytes full = VersionReply(5, "6.2.0");
    // The replies stop before the root id, inside it, right after it, two bytes into the version,
    // and one byte before the end of the version.
    const std::vector<Bytes> incomplete = {
        {}, {5, 0, 0}, {5, 0, 0, 0}, {5, 0, 0, 0, 5, 0}, Bytes(full.begin(), full.end() - 1)};
    {
        // The block ends the silent server before the loop sets up the first of its own.
        ScriptedServer silent(ScriptedServer::Silent());
        EXPECT_EQ(IPeripherals::Connect(), nullptr);
        // The query went out once and was not repeated when no answer came.
        EXPECT_EQ(silent.Requests().size(), 1u);
    }
    for (const Bytes& reply : incomplete) {
        SCOPED_TRACE(std::to_string(reply.size()) + " bytes");
        ScriptedServer server(ScriptedServer::Replying(reply));
        EXPECT_EQ(IPeripherals::Connect(), nullptr);
        // A version that did not arrive whole is not compared, so it must not be reported as a
        // mismatch either.
        EXPECT_TRUE(capture.Fatals().empty());
    }
}

TEST_F(ConnectTest, ARootThatNamesNoObjectIsReportedByItsMarshaller) {
    // The id -1 stands for an empty reference. The version matches, so the marshaller's report is
    // the only one to expect.
    ScriptedServer server(ScriptedServer::Replying(VersionReply(-1, "6.2.0")));
    EXPECT_EQ(IPeripherals::Connect(), nullptr);
    ExpectOneReport(capture, "src\\PeripheralsMarshaller", 59, "quelt::iface::fenwari::PeripheralsMarshaller::Decode",
                    "Failed to decode Peripherals");
}

TEST_F(ConnectTest, TracesItsEntryOnlyWhenLevelTwoIsOn) {
    ScriptedServer server(ScriptedServer::Replying(VersionReply(5, "6.2.0")));
    for (int off : {0, 1}) {
        TraceLevel traced(off);
        IPeripherals::Connect();
        EXPECT_TRUE(capture.Records().empty()) << "level " << off;
    }
    TraceLevel traced(2);
    IPeripherals::Connect();
    auto records = capture.Records();
    // One record for the whole call: the entry is traced, the exit is not, and the matching
    // version adds no report.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, trace_standin::Record::Kind::Trace);
    EXPECT_EQ(records[0].source, "src\\fenwariConnector");
    // The line is compared exactly, so the test fails as soon as the library reports its entry
    // under another number.
    EXPECT_EQ(records[0].line, 39);
    EXPECT_EQ(records[0].function, "quelt::iface::fenwari::IPeripherals::Connect");
    EXPECT_EQ(records[0].component, "FENWARI");
    EXPECT_EQ(records[0].text, "");
}

// A server program: its root implementation publishes itself.
struct Server : FakePeripherals, std::enable_shared_from_this<Server> {
    using FakePeripherals::FakePeripherals;
    // shared_from_this needs an object already owned by a shared_ptr, which is why the tests
    // create their servers with make_shared.
    void Publish() { RegisterServer(shared_from_this()); }
    static void Withdraw() { UnregisterServer(); }
    static void PublishNothing() { RegisterServer(nullptr); }
};

class RegisterTest : public ::testing::Test {
protected:
    IsolatedRuntime runtime{Transport::InProcess};
    TraceLevel level{0};
    trace_standin::Capture capture;
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();

    // Runs after the test body but before the members are destroyed, so the runtime still exists.
    // Some tests have already withdrawn by then, so withdrawing a second time must do no harm.
    void TearDown() override { Server::Withdraw(); }
};

// The checksum of the interface definition is the server's to give, and only the server's.
TEST_F(RegisterTest, OnlyTheServerPathGivesTheProtocolChecksum) {
    auto server = std::make_shared<Server>(log);
    // The counter may already stand above zero from earlier tests in the same process, so only the
    // difference is checked.
    const std::size_t before = ostrel_standin::ProtocolChecksumsSet();
    server->Publish();
    EXPECT_EQ(ostrel_standin::ProtocolChecksumsSet(), before + 1);
    EXPECT_EQ(ostrel_standin::RegisteredChecksum("FENWARI"), "05A4DC1560566D8C6AFC6D595ADCFBE5");
    auto root = IPeripherals::Connect();
    ASSERT_TRUE(root);
    EXPECT_EQ(ostrel_standin::ProtocolChecksumsSet(), before + 1) << "Connect gives no checksum";
    Server::Withdraw();
    EXPECT_EQ(ostrel_standin::RegisteredChecksum("FENWARI"), "");
}

TEST_F(RegisterTest, AClientReachesTheRegisteredImplementationThroughItsRootStub) {
    auto server = std::make_shared<Server>(log);
    // The fake needs a session to hand out, otherwise registerClient would have nothing to return
    // to the client.
    server->session = std::make_shared<FakeServerSession>(log);
    server->Publish();

    auto root = IPeripherals::Connect();
    // The root stub handed out its own implementation: the runtime knew it under that identity.
    EXPECT_EQ(ObjectIdOf(root), 0);
    auto session = root->registerClient("client");
    // Client and server share a process, yet the session arrives as a proxy and not as the fake
    // itself.
    EXPECT_NE(dynamic_cast<ServerSessionProxy*>(session.get()), nullptr);
    EXPECT_EQ(log->calls, std::vector<std::string>{"Peripherals.registerClient(client)"});
    EXPECT_TRUE(capture.Fatals().empty());
}

TEST_F(RegisterTest, ASecondRegistrationServesTheNewImplementationAndLetsTheFirstGo) {
    auto first = std::make_shared<Server>(log);
    first->session = std::make_shared<FakeServerSession>(log);
    first->Publish();
    // The root and the session are temporaries, gone at the end of the statement, so no client
    // proxy plays a part in the lifetimes checked below.
    IPeripherals::Connect()->registerClient("one");
    Server::Withdraw();
    EXPECT_EQ(IPeripherals::Connect(), nullptr) << "withdrawn";
    std::weak_ptr<Server> firstAlive = first;
    // Gives up the test's own reference. Whatever still keeps the object alive is the library's.
    first.reset();
    EXPECT_FALSE(firstAlive.expired()) << "kept by the library until the next registration";

    // A log of its own for the second server shows which implementation a call reached.
    auto secondLog = std::make_shared<CallLog>();
    auto second = std::make_shared<Server>(secondLog);
    second->session = std::make_shared<FakeServerSession>(secondLog);
    second->Publish();
    // Publishing the second server replaced the reference that the library held, and with it the
    // last one to the first server.
    EXPECT_TRUE(firstAlive.expired());
    auto root = IPeripherals::Connect();
    EXPECT_EQ(ObjectIdOf(root), 0) << "the runtime knows the new implementation by its own address";
    root->registerClient("two");
    EXPECT_EQ(log->calls, std::vector<std::string>{"Peripherals.registerClient(one)"});
    EXPECT_EQ(secondLog->calls, std::vector<std::string>{"Peripherals.registerClient(two)"});
    EXPECT_TRUE(capture.Fatals().empty());
}

TEST_F(RegisterTest, OnlyWithdrawingTracesItsEntryAtLevelTwo) {
    TraceLevel traced(2);
    auto server = std::make_shared<Server>(log);
    server->Publish();
    EXPECT_TRUE(capture.Records().empty()) << "registering writes no trace";
    // TearDown withdraws once more, but only after the records below have been read.
    Server::Withdraw();
    auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, trace_standin::Record::Kind::Trace);
    EXPECT_EQ(records[0].source, "src\\fenwariConnector");
    EXPECT_EQ(records[0].line, 33);
    EXPECT_EQ(records[0].function, "quelt::iface::fenwari::IPeripherals::UnregisterServer");
    EXPECT_EQ(records[0].component, "FENWARI");
}

// An empty implementation cannot answer anyone: clients get no root, and nothing crashes.
TEST_F(RegisterTest, AnEmptyImplementationServesNobody) {
    Server::PublishNothing();
    EXPECT_EQ(IPeripherals::Connect(), nullptr);
    // Unlike a reply that names root -1, which the marshaller reports, this null root comes
    // without a report.
    EXPECT_TRUE(capture.Fatals().empty());
}

}  // namespace
