// Windows: where a service's pipe is, who may open it, and how registration treats a pipe that
// another server serves.

#include <gtest/gtest.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on
// The COM headers that aclapi.h brings in define `interface`, a field name of the protocol table.
#undef interface

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel_standin/InProcess.h"
#include "support/ChildProcess.h"
#include "support/SocketTestSupport.h"

namespace {

using namespace socket_test;
using ostrel_standin::Transport;
using testing_support::ChildProcess;

bool Echoes(TestClient& client) {
    if (!client.handler) return false;
    auto reply = client.Call(0, root::kEcho, {3, 1});
    return reply && Rest(*reply) == Bytes{3, 1};
}

// In a second process: tries to serve the pipe that the parent serves. 0 when it was refused as
// the parent's server expects, 1 when it served.
int SecondServer() {
    StderrCapture errors;
    TestServer server;
    server.Start();
    return errors.Text().find("a live server already listens on") != std::string::npos ? 0 : 1;
}

[[maybe_unused]] const bool roles = testing_support::ChildRoles({{"second-server", SecondServer}});

class PipeEndpoint : public ::testing::Test {
protected:
    IsolatedRuntime dir{Transport::Socket};
};

// A second server for the same service, in this process or another, fails loudly and leaves the
// first one serving.
TEST_F(PipeEndpoint, LiveServerIsNotStolenFrom) {
    TestServer first;
    first.Start();
    ASSERT_TRUE(EndpointExists(dir.SocketFile()));
    {
        StderrCapture errors;
        TestServer second;
        second.Start();
        const std::string text = errors.Text();
        EXPECT_NE(text.find("a live server already listens on " + dir.SocketFile()), std::string::npos) << text;
        TestClient client;
        EXPECT_TRUE(Echoes(client));
        EXPECT_EQ(second.RootsMade(), 0);
    }
    ChildProcess child("second-server", {"FENWARI_RUNTIME_TRANSPORT=socket"});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(child.Wait(), 0);
    TestClient client;
    EXPECT_TRUE(Echoes(client));
    EXPECT_GE(first.RootsMade(), 2);
}

TEST_F(PipeEndpoint, UnregisterRemovesThePipeAndReRegisterServesAgain) {
    TestServer server;
    server.Start();
    ASSERT_TRUE(EndpointExists(dir.SocketFile()));
    server.Unregister();
    EXPECT_TRUE(
        WaitFor("the pipe to go once the server unregistered", [&] { return !EndpointExists(dir.SocketFile()); }));
    EXPECT_FALSE(TestClient().handler);
    server.Start();
    TestClient client;
    EXPECT_TRUE(Echoes(client));
}

// The pipe's security descriptor names this user as its owner and grants access to this user
// alone: one allowing entry, for this user's SID.
TEST_F(PipeEndpoint, ThePipeIsThisUsersAlone) {
    TestServer server;
    server.Start();
    const HANDLE pipe = CreateFileA(dir.SocketFile().c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(pipe);

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<unsigned char> user(512);
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
    CloseHandle(token);
    PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

    ASSERT_NE(dacl, nullptr) << "no DACL: everybody may open it";
    EXPECT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), self));
    ASSERT_NE(owner, nullptr);
    EXPECT_TRUE(EqualSid(owner, self));
    LocalFree(descriptor);
}

TEST(PipeNames, FollowTheEnvironment) {
    const char* previous = std::getenv("FENWARI_RUNTIME_PIPE");
    const std::string saved = previous ? previous : "";
    _putenv_s("FENWARI_RUNTIME_PIPE", "");
    char name[257];
    DWORD size = sizeof name;
    ASSERT_TRUE(GetUserNameA(name, &size));
    std::string user = name;
    for (char& c : user)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
    EXPECT_EQ(ostrel_standin::SocketPath("FENWARI"), "\\\\.\\pipe\\fenwari-" + user + "-FENWARI");
    _putenv_s("FENWARI_RUNTIME_PIPE", "elsewhere");
    EXPECT_EQ(ostrel_standin::SocketPath("FENWARI"), "\\\\.\\pipe\\elsewhere-FENWARI");
    _putenv_s("FENWARI_RUNTIME_PIPE", saved.c_str());
}

TEST(PipeNames, ServiceNamesThatNameNoPipe) {
    IsolatedRuntime dir{Transport::Socket};
    const std::vector<std::string> names = {
        "", ".", "..", ".hidden", "a\\b", "a/b", "../FENWARI", "with space", std::string(300, 'A')};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_EQ(ostrel_standin::SocketPath(name, &error), "");
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(ostrel_standin::SocketPath("FENWARI-2.test_x"), dir.SocketFile("FENWARI-2.test_x"));
}

// Which transport a connection takes.
TEST(PipeTransportChoice, ByTransportSetting) {
    struct Case {
        Transport transport;
        bool listens;    // the server has a pipe
        bool inProcess;  // the client end is in-process
    };
    for (const Case& c : {Case{Transport::Automatic, true, true}, Case{Transport::Socket, true, false},
                          Case{Transport::InProcess, false, true}}) {
        SCOPED_TRACE(static_cast<int>(c.transport));
        IsolatedRuntime dir(c.transport);
        TestServer server;
        server.Start();
        EXPECT_EQ(EndpointExists(dir.SocketFile()), c.listens);
        TestClient client;
        ASSERT_TRUE(client.handler);
        EXPECT_EQ(dynamic_cast<ostrel_standin::InProcessEnd*>(client.handler.get()) != nullptr, c.inProcess);
        EXPECT_TRUE(Echoes(client));
    }
}

}  // namespace
