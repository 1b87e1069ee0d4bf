#pragma once

/// @file
/// IsolatedRuntime, the runtime of one test.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#ifdef _WIN32
#include <process.h>
#endif

#include "fenwari/testing/Printers.h"
#include "ostrel_standin/Socket.h"

namespace quelt::iface::fenwari::testkit {

/// A runtime of the test's own for as long as it lives: its transport and a socket directory (on
/// Windows a pipe prefix) of its own, so that tests running at the same time never meet and no
/// test listens in the user's runtime directory. Both are restored when it goes. Loopback makes
/// one; a test that publishes a service through the entry points itself makes its own.
class IsolatedRuntime {
public:
    /// Makes a fresh socket directory (on Windows a fresh pipe prefix), points the runtime at it
    /// and selects `transport`. With a `subdirectory`, the runtime directory is that directory (not
    /// made yet) inside the fresh one, for tests of how the runtime makes it.
    explicit IsolatedRuntime(ostrel_standin::Transport transport, const std::string& subdirectory = "")
        : previousTransport_(ostrel_standin::CurrentTransport()) {
        if (const char* previous = ::getenv(kVariable)) previousDirectory_ = previous, hadDirectory_ = true;
#ifndef _WIN32
        char pattern[] = "/tmp/fenwari-test-XXXXXX";
        if (const char* made = ::mkdtemp(pattern)) base_ = made;
        path_ = subdirectory.empty() ? base_ : base_ + "/" + subdirectory;
        ::setenv(kVariable, path_.c_str(), 1);
#else
        // Pipes have no folders: a prefix no other test uses, with the subdirectory's name in it.
        static std::atomic<int> made{0};
        base_ = "fenwari-test-" + std::to_string(_getpid()) + "-" + std::to_string(++made) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
        path_ = subdirectory.empty() ? base_ : base_ + "-" + subdirectory;
        _putenv_s(kVariable, path_.c_str());
#endif
        ostrel_standin::SetTransport(transport);
    }
    /// Restores the transport and the runtime directory as they were, and removes the fresh one.
    ~IsolatedRuntime() {
        ostrel_standin::SetTransport(previousTransport_);
#ifdef _WIN32
        _putenv_s(kVariable, hadDirectory_ ? previousDirectory_.c_str() : "");
#else
        if (hadDirectory_)
            ::setenv(kVariable, previousDirectory_.c_str(), 1);
        else
            ::unsetenv(kVariable);
        std::error_code ignored;
        if (!base_.empty()) std::filesystem::remove_all(base_, ignored);
#endif
    }
    IsolatedRuntime(const IsolatedRuntime&) = delete;
    IsolatedRuntime& operator=(const IsolatedRuntime&) = delete;

    /// Whether the socket directory could be made.
    bool Ok() const {
        return !base_.empty();
    }
    /// The runtime directory (on Windows the pipe prefix) that the runtime now uses.
    const std::string& Path() const {
        return path_;
    }
    /// Where a service of this runtime listens: its socket file, or its pipe's name.
    std::string SocketFile(const std::string& service = "FENWARI") const {
#ifdef _WIN32
        return "\\\\.\\pipe\\" + path_ + "-" + service;
#else
        return path_ + "/" + service;
#endif
    }

private:
#ifdef _WIN32
    static constexpr const char* kVariable = "FENWARI_RUNTIME_PIPE";
#else
    static constexpr const char* kVariable = "FENWARI_RUNTIME_DIR";
#endif
    ostrel_standin::Transport previousTransport_;
    std::string base_;
    std::string path_;
    std::string previousDirectory_;
    bool hadDirectory_ = false;
};

}  // namespace quelt::iface::fenwari::testkit
