#pragma once

// Named pipes of the stand-in's transport on Windows: their names, their security (this user
// only, local clients only) and the checks of the peer's user at either end.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace ostrel_standin::pipes {

// What comes before "-<service>" in a pipe name: $FENWARI_RUNTIME_PIPE when set, else
// fenwari-<user>.
std::string Prefix();

// \\.\pipe\<prefix>-<service>, or an empty string (with `error` set) for a service name that
// cannot be part of a pipe name or a name too long for one.
std::string PipeName(const std::string& serviceName, std::string* error);

// The security of this process's user: a descriptor that grants the pipe to this user alone.
class OwnUser {
public:
    OwnUser();
    OwnUser(const OwnUser&) = delete;
    OwnUser& operator=(const OwnUser&) = delete;

    bool Valid() const { return valid_; }
    SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }
    // True when `token` is of this user.
    bool Owns(HANDLE token) const;

private:
    std::vector<unsigned char> user_;  // TOKEN_USER with the SID behind it
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool valid_ = false;
};

// The one OwnUser of the process.
OwnUser& ThisUser();

// Creates an instance of the pipe, overlapped, in byte mode, refusing remote clients; `first`
// makes it fail when any instance exists already (a server that serves there is never joined).
HANDLE CreateInstance(const std::string& name, bool first);

// The server's check of a connected client: the client's token, seen through impersonation, or
// its process's token, is of this user.
bool ClientIsThisUser(HANDLE pipe);
// The client's check of the server it reached: the server's process runs as this user.
bool ServerIsThisUser(HANDLE pipe);

// Opens the client end of a pipe, overlapped, allowing the server to identify this user. Waits a
// little for a free instance while all are busy. INVALID_HANDLE_VALUE with `error` set on failure.
HANDLE Open(const std::string& name, DWORD& error);

// Transfers on an overlapped pipe not yet watched (the greeting): a write of all of `size` bytes
// without waiting (false when they cannot all go at once, GetLastError() saying why), a read within
// `timeoutMs`.
bool WriteAtOnce(HANDLE pipe, const void* data, DWORD size);
bool ReadExactly(HANDLE pipe, void* data, DWORD size, DWORD timeoutMs);

// The text of a system error code.
std::string ErrorText(DWORD error);

}  // namespace ostrel_standin::pipes
