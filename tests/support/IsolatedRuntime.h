#pragma once

// The runtime of one test: its transport and, on POSIX, a socket directory of its own, so that
// tests running at the same time never meet and no test listens in the user's runtime directory.
// Both are restored when it goes.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "ostrel_standin/Socket.h"

namespace testing_support {

class IsolatedRuntime {
public:
    // With a `subdirectory`, the runtime directory is that directory (not made yet) inside the
    // fresh one, for tests of how the runtime makes it.
    explicit IsolatedRuntime(ostrel_standin::Transport transport, const std::string& subdirectory = "")
        : previousTransport_(ostrel_standin::CurrentTransport()) {
#ifndef _WIN32  // the socket directory; the runtime has no sockets on Windows
        if (const char* previous = ::getenv(kVariable)) previousDirectory_ = previous, hadDirectory_ = true;
        char pattern[] = "/tmp/fenwari-test-XXXXXX";
        if (const char* made = ::mkdtemp(pattern)) base_ = made;
        path_ = subdirectory.empty() ? base_ : base_ + "/" + subdirectory;
        ::setenv(kVariable, path_.c_str(), 1);
#else
        (void)subdirectory;
#endif
        ostrel_standin::SetTransport(transport);
    }
    ~IsolatedRuntime() {
        ostrel_standin::SetTransport(previousTransport_);
#ifndef _WIN32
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

    // Whether the socket directory could be made.
    bool Ok() const {
        return !base_.empty();
    }
    const std::string& Path() const {
        return path_;
    }
    std::string SocketFile(const std::string& service = "FENWARI") const {
        return path_ + "/" + service;
    }

private:
    static constexpr const char* kVariable = "FENWARI_RUNTIME_DIR";
    ostrel_standin::Transport previousTransport_;
    std::string base_;
    std::string path_;
    std::string previousDirectory_;
    bool hadDirectory_ = false;
};

}  // namespace testing_support
