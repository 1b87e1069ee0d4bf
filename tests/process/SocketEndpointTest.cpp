// Where a service's socket lives, who may own it, and how registration treats what it finds there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "ostrel_standin/InProcess.h"
#include "ostrel_standin/Limits.h"
#include "support/SocketTestSupport.h"

namespace {

using namespace socket_test;
using ostrel_standin::Transport;

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

ino_t InodeOf(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

bool Echoes(TestClient& client) {
    if (!client.handler) return false;
    auto reply = client.Call(0, root::kEcho, {3, 1});
    return reply && Rest(*reply) == Bytes{3, 1};
}

// Leaves a socket file behind with nobody listening on it, as a server that died does.
void MakeStaleSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

class SocketEndpoint : public ::testing::Test {
protected:
    IsolatedRuntime dir{Transport::Socket, "runtime"};
};

TEST_F(SocketEndpoint, DirectoryAndSocketAreClosedToOthers) {
    ASSERT_TRUE(dir.Ok());
    ASSERT_NE(access(dir.Path().c_str(), F_OK), 0);
    TestServer server;
    server.Start();
    EXPECT_EQ(ModeOf(dir.Path()), 0700u);
    struct stat info {};
    ASSERT_EQ(lstat(dir.SocketFile().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    TestClient client;
    EXPECT_TRUE(Echoes(client));
}

// An own directory that others may use is restricted to its owner, and that is said once, with
// the directory and the mode it had; one already closed to others is used without a word.
TEST_F(SocketEndpoint, OwnDirectoryWithLooserModeIsTightenedAndReported) {
    for (const mode_t mode : {0777, 0755, 0750, 0500}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(mkdir(dir.Path().c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.Path().c_str(), mode), 0);
        {
            StderrCapture errors;
            TestServer server;
            server.Start();
            const std::string text = errors.Text();
            char old[8];
            std::snprintf(old, sizeof old, "%04o", static_cast<unsigned>(mode));
            EXPECT_NE(text.find("the runtime directory " + dir.Path() + " had mode " + old), std::string::npos) << text;
            EXPECT_EQ(text.find("open to other users") != std::string::npos, (mode & 077) != 0) << text;
            EXPECT_EQ(ModeOf(dir.Path()), 0700u);
            TestClient client;
            EXPECT_TRUE(Echoes(client));
        }
        {
            StderrCapture errors;
            TestServer again;
            again.Start();
            EXPECT_EQ(errors.Text().find("runtime directory"), std::string::npos) << "said once only";
        }
        std::filesystem::remove_all(dir.Path());
    }
}

// A directory above the runtime directory that every user may write to, without the sticky bit
// that keeps them from renaming what is not theirs: nothing is made or served there.
TEST(SocketRuntimeDirectory, RefusedWhereAnotherUserCouldReplaceIt) {
    struct Case {
        const char* name;
        const char* subdirectory;  // the runtime directory inside a fresh one
        const char* open;          // the directory inside the fresh one made with `mode`
        mode_t mode;
        bool refused;
    };
    const Case cases[] = {
        {"a parent open to all", "open/runtime", "open", 0777, true},
        {"a grandparent open to all", "open/own/runtime", "open", 0777, true},
        {"a parent open to all with the sticky bit", "shared/runtime", "shared", 01777, false},
        {"a parent only its owner writes", "own/runtime", "own", 0755, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedRuntime dir{Transport::Socket, c.subdirectory};
        ASSERT_TRUE(dir.Ok());
        const std::string base = dir.Path().substr(0, dir.Path().size() - std::strlen(c.subdirectory) - 1);
        const std::string open = base + "/" + c.open;
        ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::path(dir.Path()).parent_path()));
        ASSERT_EQ(chmod(open.c_str(), c.mode), 0);
        StderrCapture errors;
        TestServer server;
        server.Start();
        const std::string text = errors.Text();
        EXPECT_EQ(access(dir.SocketFile().c_str(), F_OK) != 0, c.refused) << text;
        if (c.refused) {
            EXPECT_NE(text.find("the runtime directory " + dir.Path() + " is inside " + open + ", which every user"),
                      std::string::npos)
                << text;
            EXPECT_NE(access(dir.Path().c_str(), F_OK), 0) << "not made there";
        } else {
            EXPECT_EQ(text, "");
            TestClient client;
            EXPECT_TRUE(Echoes(client));
        }
    }
}

// The same where the path leads through a symbolic link: the directory it resolves to and every
// directory above that count, not only those of the path as given.
TEST(SocketRuntimeDirectory, RefusedWhereALinkLeadsBelowADirectoryOpenToAll) {
    struct Case {
        const char* name;
        const char* open;  // made with `mode`, the link's target a directory of this user inside it
        mode_t mode;
        bool refused;
    };
    const Case cases[] = {
        {"a link to below a directory open to all", "open", 0777, true},
        {"a link to below a directory open to all with the sticky bit", "shared", 01777, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedRuntime dir{Transport::Socket, "safe/link/runtime"};
        ASSERT_TRUE(dir.Ok());
        const std::string base = dir.Path().substr(0, dir.Path().size() - std::strlen("/safe/link/runtime"));
        const std::string open = base + "/" + c.open;
        ASSERT_TRUE(std::filesystem::create_directories(open + "/own"));
        ASSERT_EQ(chmod(open.c_str(), c.mode), 0);
        ASSERT_EQ(mkdir((base + "/safe").c_str(), 0755), 0);
        ASSERT_EQ(symlink((std::string("../") + c.open + "/own").c_str(), (base + "/safe/link").c_str()), 0);
        StderrCapture errors;
        TestServer server;
        server.Start();
        const std::string text = errors.Text();
        EXPECT_EQ(access(dir.SocketFile().c_str(), F_OK) != 0, c.refused) << text;
        if (c.refused) {
            const std::string real = std::filesystem::canonical(base).string();
            EXPECT_NE(text.find("the runtime directory " + dir.Path() + " resolves to " + real + "/open/own/runtime, " +
                                "inside " + real + "/open, which every user may write to (mode 0777, no sticky bit)"),
                      std::string::npos)
                << text;
            EXPECT_NE(access((open + "/own/runtime").c_str(), F_OK), 0) << "not made there";
        } else {
            EXPECT_EQ(text, "");
            TestClient client;
            EXPECT_TRUE(Echoes(client));
        }
    }
}

TEST_F(SocketEndpoint, DirectoryOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to another user";
    ASSERT_EQ(mkdir(dir.Path().c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.Path().c_str(), 65534, 65534), 0);
    StderrCapture errors;
    TestServer server;
    server.Start();
    const std::string text = errors.Text();
    EXPECT_NE(text.find("the runtime directory " + dir.Path() + " belongs to another user"), std::string::npos) << text;
    EXPECT_NE(access(dir.SocketFile().c_str(), F_OK), 0);
}

TEST_F(SocketEndpoint, StaleSocketIsReplaced) {
    ASSERT_EQ(mkdir(dir.Path().c_str(), 0700), 0);
    MakeStaleSocket(dir.SocketFile());
    ASSERT_FALSE(TestClient().handler);  // nobody listens on it
    TestServer server;
    server.Start();
    TestClient client;
    EXPECT_TRUE(Echoes(client));
    EXPECT_EQ(server.RootsMade(), 1);
}

// A process of its own that takes the lock file at `path` and writes its process id there, as a
// server does, and holds it until it goes.
class LockHolder {
public:
    explicit LockHolder(const std::string& path) {
        int held[2];
        if (pipe(held) != 0 || pipe(release_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(held[0]);
            close(release_[1]);
            const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
            char digits[24];
            std::size_t n = sizeof digits;
            for (unsigned long id = static_cast<unsigned long>(getpid()); id > 0 || n == sizeof digits; id /= 10)
                digits[--n] = static_cast<char>('0' + id % 10);
            if (write(fd, digits + n, sizeof digits - n) < 0 || write(held[1], "h", 1) != 1) _exit(1);
            char ignored;
            [[maybe_unused]] ssize_t got = read(release_[0], &ignored, 1);  // until the parent lets go
            _exit(0);
        }
        close(held[1]);
        close(release_[0]);
        char ready = 0;
        holding_ = pid_ > 0 && read(held[0], &ready, 1) == 1;
        close(held[0]);
    }
    ~LockHolder() { Release(); }
    bool Holding() const { return holding_; }
    pid_t Pid() const { return pid_; }
    void Release() {
        if (pid_ <= 0) return;
        close(release_[1]);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    int release_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool holding_ = false;
};

// A server that finds its socket's lock held by another process (one stuck while it takes over the
// socket) gives up after the lock wait and names that process; a server that takes the lock writes
// its own process id there for the next one to name.
TEST_F(SocketEndpoint, LockHeldByAnotherProcessIsWaitedForWithinABoundAndItsHolderNamed) {
    ASSERT_EQ(mkdir(dir.Path().c_str(), 0700), 0);
    const std::string lockPath = dir.SocketFile() + ".lock";
    ostrel_standin::SetEndpointLockWaitForTesting(std::chrono::milliseconds(200));
    struct Restore {
        ~Restore() { ostrel_standin::SetEndpointLockWaitForTesting(ostrel_standin::kEndpointLockWait); }
    } restore;
    {
        LockHolder holder(lockPath);
        ASSERT_TRUE(holder.Holding());
        StderrCapture errors;
        TestServer server;
        auto start = std::async(std::launch::async, [&] { server.Start(); });
        const bool gaveUp = start.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!gaveUp) holder.Release();  // lets the waiting server go, so that the test can end
        start.wait();
        ASSERT_TRUE(gaveUp) << "still waiting for the lock after 10 s";
        const std::string text = errors.Text();
        EXPECT_NE(text.find("cannot serve " + kService + ": " + lockPath + " is held by process " +
                            std::to_string(holder.Pid()) + ", which did not let it go within 200 ms"),
                  std::string::npos)
            << text;
        EXPECT_NE(access(dir.SocketFile().c_str(), F_OK), 0) << "nothing served";
    }
    TestServer server;
    server.Start();
    TestClient client;
    EXPECT_TRUE(Echoes(client)) << "served once the holder has gone";
    std::ifstream lock(lockPath);
    std::string written;
    std::getline(lock, written);
    EXPECT_EQ(written, std::to_string(getpid()));
}

// A second server for the same service fails loudly and leaves the first one serving, also after
// the second one is gone.
TEST_F(SocketEndpoint, LiveServerIsNotStolenFrom) {
    TestServer first;
    first.Start();
    const ino_t inode = InodeOf(dir.SocketFile());
    {
        StderrCapture errors;
        TestServer second;
        second.Start();
        const std::string text = errors.Text();
        EXPECT_NE(text.find("a live server already listens on " + dir.SocketFile()), std::string::npos) << text;
        EXPECT_EQ(InodeOf(dir.SocketFile()), inode);
        TestClient client;
        EXPECT_TRUE(Echoes(client));
        EXPECT_EQ(second.RootsMade(), 0);
    }
    EXPECT_EQ(InodeOf(dir.SocketFile()), inode);
    TestClient client;
    EXPECT_TRUE(Echoes(client));
    EXPECT_GE(first.RootsMade(), 2);  // both clients (and the second server's probe)
}

// Peers that connect and go at once (clients that gave up, probes of whether a server runs) leave
// standard error quiet, and the server serves on.
TEST_F(SocketEndpoint, PeersThatGoAtOnceAreNotReported) {
    TestServer server;
    server.Start();
    StderrCapture errors;
    for (int i = 0; i < 300; ++i) {
        RawPeer probe(dir.SocketFile());
        ASSERT_TRUE(probe.Connected()) << "probe " << i;
    }
    TestClient client;
    EXPECT_TRUE(Echoes(client));
    const std::string text = errors.Text();
    EXPECT_TRUE(text.empty()) << text.substr(0, text.find('\n'));
}

TEST_F(SocketEndpoint, OtherFileIsLeftAlone) {
    ASSERT_EQ(mkdir(dir.Path().c_str(), 0700), 0);
    { std::ofstream(dir.SocketFile()) << "keep me"; }
    StderrCapture errors;
    TestServer server;
    server.Start();
    EXPECT_NE(errors.Text().find("is not a socket; left alone"), std::string::npos);
    std::ifstream kept(dir.SocketFile());
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "keep me");
}

TEST_F(SocketEndpoint, UnregisterRemovesTheSocketAndReRegisterServesAgain) {
    TestServer server;
    server.Start();
    ASSERT_EQ(access(dir.SocketFile().c_str(), F_OK), 0);
    server.Unregister();
    EXPECT_NE(access(dir.SocketFile().c_str(), F_OK), 0);
    EXPECT_FALSE(TestClient().handler);
    server.Start();
    TestClient client;
    EXPECT_TRUE(Echoes(client));
}

// The variables that choose the runtime directory, set for a test and restored after it.
class RuntimeEnvironment {
public:
    RuntimeEnvironment() {
        for (const char* name : {"FENWARI_RUNTIME_DIR", "XDG_RUNTIME_DIR", "HOME"}) {
            const char* value = std::getenv(name);
            saved_.push_back({name, value != nullptr, value ? value : ""});
        }
    }
    ~RuntimeEnvironment() {
        for (const Saved& s : saved_) {
            if (s.had)
                setenv(s.name, s.value.c_str(), 1);
            else
                unsetenv(s.name);
        }
    }
    RuntimeEnvironment(const RuntimeEnvironment&) = delete;
    RuntimeEnvironment& operator=(const RuntimeEnvironment&) = delete;

private:
    struct Saved {
        const char* name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved_;
};

bool OwnDirectory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
}

const std::string kSystemDirectory = "/run/user/" + std::to_string(geteuid());
const std::string kTmpFallback = "/tmp/fenwari-" + std::to_string(geteuid());

// The tests that look for the system's per-user directory, or make it, take turns (ctest runs each
// case in a process of its own, side by side): one test's making it must not decide another's.
class SystemDirectoryTurn {
public:
    SystemDirectoryTurn() : fd_(open("/tmp/fenwari-tests-system-directory.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~SystemDirectoryTurn() {
        if (fd_ >= 0) close(fd_);  // lets the lock go
    }
    SystemDirectoryTurn(const SystemDirectoryTurn&) = delete;
    SystemDirectoryTurn& operator=(const SystemDirectoryTurn&) = delete;

private:
    int fd_;
};

// Where the runtime directory comes from when FENWARI_RUNTIME_DIR does not name one.
TEST(SocketRuntimeDirectory, FollowsTheEnvironment) {
    RuntimeEnvironment restored;
    unsetenv("FENWARI_RUNTIME_DIR");
    setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
    EXPECT_EQ(ostrel_standin::RuntimeDirectory(), "/run/user/1234/fenwari");
    setenv("FENWARI_RUNTIME_DIR", "/somewhere/else", 1);
    EXPECT_EQ(ostrel_standin::RuntimeDirectory(), "/somewhere/else");
    EXPECT_EQ(ostrel_standin::SocketPath("FENWARI"), "/somewhere/else/FENWARI");
}

// Without XDG_RUNTIME_DIR the directory is one that only this user or the system can make: the
// system's per-user directory, else one in the home directory; /tmp, where another user could
// make the name first, only when neither will do.
TEST(SocketRuntimeDirectory, FallbackIsAPlaceOnlyThisUserCanMake) {
    const SystemDirectoryTurn turn;
    if (OwnDirectory(kSystemDirectory)) GTEST_SKIP() << kSystemDirectory << " exists: it wins over the home directory";
    RuntimeEnvironment restored;
    IsolatedRuntime base{Transport::Socket};
    unsetenv("FENWARI_RUNTIME_DIR");
    unsetenv("XDG_RUNTIME_DIR");
    const std::string home = base.Path() + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    const std::string file = base.Path() + "/a-file";
    { std::ofstream(file) << "x"; }
    // A home as long as the bound allows, and one character longer.
    const std::string suffix = "/.fenwari-runtime";
    std::string longest = base.Path() + "/";
    longest += std::string(ostrel_standin::kMaxHomeRuntimeDirectory - longest.size() - suffix.size(), 'h');
    ASSERT_EQ(mkdir(longest.c_str(), 0700), 0);
    const std::string tooLong = longest + "x";
    ASSERT_EQ(mkdir(tooLong.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::string home;
        std::string directory;
    };
    const Case cases[] = {
        {"an own home", home, home + suffix},
        {"an own home with a trailing slash", home + "/", home + suffix},
        {"the longest home", longest, longest + suffix},
        {"a home one character too long", tooLong, kTmpFallback},
        {"a home that is a file", file, kTmpFallback},
        {"a missing home", base.Path() + "/missing", kTmpFallback},
        {"a relative home", "home", kTmpFallback},
        {"an empty home", "", kTmpFallback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("HOME", c.home.c_str(), 1);
        EXPECT_EQ(ostrel_standin::RuntimeDirectory(), c.directory);
    }
    unsetenv("HOME");
    EXPECT_EQ(ostrel_standin::RuntimeDirectory(), kTmpFallback);
    setenv("HOME", longest.c_str(), 1);
    EXPECT_EQ(ostrel_standin::SocketPath(std::string(23, 'S')), longest + suffix + "/" + std::string(23, 'S'))
        << "the longest fallback leaves room for a socket name of 23 characters";

    if (geteuid() == 0) {
        // A home of another user is no place of ours: they could replace what we make there.
        ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
        setenv("HOME", home.c_str(), 1);
        EXPECT_EQ(ostrel_standin::RuntimeDirectory(), kTmpFallback);
    }
}

// A server and a client that both lack XDG_RUNTIME_DIR meet in the home directory, made closed to
// others, whatever another user made in /tmp.
TEST(SocketRuntimeDirectory, ServerAndClientMeetInTheFallback) {
    const SystemDirectoryTurn turn;
    if (OwnDirectory(kSystemDirectory)) GTEST_SKIP() << kSystemDirectory << " exists: it wins over the home directory";
    RuntimeEnvironment restored;
    IsolatedRuntime base{Transport::Socket};
    unsetenv("FENWARI_RUNTIME_DIR");
    unsetenv("XDG_RUNTIME_DIR");
    setenv("HOME", base.Path().c_str(), 1);
    const std::string directory = base.Path() + "/.fenwari-runtime";
    TestServer server;
    server.Start();
    EXPECT_EQ(ModeOf(directory), 0700u);
    EXPECT_EQ(ostrel_standin::SocketPath("FENWARI").rfind(directory + "/", 0), 0u);
    struct stat info {};
    ASSERT_EQ(lstat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, geteuid());
    TestClient client;
    EXPECT_TRUE(Echoes(client));
}

// The system's per-user directory comes first when it is this user's; one of another user is
// passed over. Only root can make it, and only where the system has not.
TEST(SocketRuntimeDirectory, SystemPerUserDirectoryComesFirst) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make " << kSystemDirectory;
    const SystemDirectoryTurn turn;
    struct stat info {};
    if (lstat("/run/user", &info) != 0 || !S_ISDIR(info.st_mode)) GTEST_SKIP() << "no /run/user";
    if (lstat(kSystemDirectory.c_str(), &info) == 0) GTEST_SKIP() << kSystemDirectory << " exists";
    RuntimeEnvironment restored;
    IsolatedRuntime base{Transport::Socket};
    unsetenv("FENWARI_RUNTIME_DIR");
    unsetenv("XDG_RUNTIME_DIR");
    setenv("HOME", base.Path().c_str(), 1);
    ASSERT_EQ(mkdir(kSystemDirectory.c_str(), 0700), 0);
    struct Removed {
        ~Removed() { std::filesystem::remove_all(kSystemDirectory); }
    } removed;
    EXPECT_EQ(ostrel_standin::RuntimeDirectory(), kSystemDirectory + "/fenwari");
    ASSERT_EQ(chown(kSystemDirectory.c_str(), 65534, 65534), 0);
    EXPECT_EQ(ostrel_standin::RuntimeDirectory(), base.Path() + "/.fenwari-runtime");
}

TEST(SocketRuntimeDirectory, ServiceNamesThatNameNoSocket) {
    IsolatedRuntime dir{Transport::Socket};
    const std::vector<std::string> names = {"",    ".",          "..",         ".hidden",
                                            "a/b", "../FENWARI", "with space", std::string(200, 'A')};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_EQ(ostrel_standin::SocketPath(name, &error), "");
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(ostrel_standin::SocketPath("FENWARI-2.test_x"), dir.Path() + "/FENWARI-2.test_x");
}

// Which transport a connection takes.
TEST(SocketTransportChoice, ByTransportSetting) {
    struct Case {
        Transport transport;
        bool socketFile;  // the server listens
        bool inProcess;   // the client end is in-process
    };
    for (const Case& c : {Case{Transport::Automatic, true, true}, Case{Transport::Socket, true, false},
                          Case{Transport::InProcess, false, true}}) {
        SCOPED_TRACE(static_cast<int>(c.transport));
        IsolatedRuntime dir(c.transport);
        TestServer server;
        server.Start();
        EXPECT_EQ(access(dir.SocketFile().c_str(), F_OK) == 0, c.socketFile);
        TestClient client;
        ASSERT_TRUE(client.handler);
        EXPECT_EQ(dynamic_cast<ostrel_standin::InProcessEnd*>(client.handler.get()) != nullptr, c.inProcess);
        EXPECT_TRUE(Echoes(client));
    }
}

// A service registered in no process of this user: nobody to connect to.
TEST(SocketTransportChoice, NoServerNoConnection) {
    for (Transport transport : {Transport::Automatic, Transport::Socket, Transport::InProcess}) {
        IsolatedRuntime runtime(transport);
        EXPECT_FALSE(TestClient().handler);
    }
}

}  // namespace
