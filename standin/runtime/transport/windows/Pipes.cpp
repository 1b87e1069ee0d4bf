#include "Pipes.h"

#include <cstdlib>

namespace ostrel_standin::pipes {

namespace {

constexpr DWORD kBufferSize = 64 * 1024;
// How long Open waits for a free instance while all are busy.
constexpr DWORD kBusyWaitMs = 10000;
constexpr std::size_t kMaxPipeName = 256;

bool Plain(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// The TOKEN_USER of a token.
bool TokenUserOf(HANDLE token, std::vector<unsigned char>& user) {
    DWORD size = 0;
    // The first call has no buffer and is expected to fail; it only reports the size needed,
    // because a SID varies in length. A size still at 0 means the query itself failed.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0 || size > 4096) return false;
    user.assign(size, 0);
    return GetTokenInformation(token, TokenUser, user.data(), size, &size) != 0;
}

// A process or token that cannot be opened counts as another user's, so errors lead to refusal.
bool ProcessIsThisUser(ULONG processId) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!process) return false;
    HANDLE token = nullptr;
    const bool opened = OpenProcessToken(process, TOKEN_QUERY, &token) != 0;
    CloseHandle(process);
    if (!opened) return false;
    const bool own = ThisUser().Owns(token);
    CloseHandle(token);
    return own;
}

}  // namespace

std::string Prefix() {
    // A variable that is set but empty counts as unset. Its value is returned unfiltered, unlike
    // the user name below, which is why PipeName looks for a backslash in the prefix.
    if (const char* own = std::getenv("FENWARI_RUNTIME_PIPE"); own && *own) return own;
    char name[257];
    DWORD size = sizeof name;
    std::string user = GetUserNameA(name, &size) ? std::string(name) : std::string("unknown");
    // Replaces each character outside the plain set, so user "a b" gives "fenwari-a_b".
    for (char& c : user)
        if (!Plain(c)) c = '_';
    return "fenwari-" + user;
}

std::string PipeName(const std::string& serviceName, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return std::string();
    };
    if (serviceName.empty() || serviceName[0] == '.') return fail("service name '" + serviceName + "' names no pipe");
    for (char c : serviceName)
        if (!Plain(c)) return fail("service name '" + serviceName + "' names no pipe");
    const std::string prefix = Prefix();
    if (prefix.find('\\') != std::string::npos) return fail("pipe prefix " + prefix + " holds a backslash");
    // With prefix "fenwari-ab" and service "calc" this gives \\.\pipe\fenwari-ab-calc, 24
    // characters long.
    std::string name = "\\\\.\\pipe\\" + prefix + "-" + serviceName;
    if (name.size() >= kMaxPipeName) return fail("pipe name " + name + " is too long");
    return name;
}

// valid_ is set last, so an early return leaves an object that owns no token and with which
// CreateInstance refuses to work. The descriptor keeps pointers into user_ and acl_, so neither
// vector may be resized afterwards.
OwnUser::OwnUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    const bool got = TokenUserOf(token, user_);
    CloseHandle(token);
    if (!got) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    if (!IsValidSid(sid)) return;
    // One ACE: everything for this user, nothing for anybody else.
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    // ACCESS_ALLOWED_ACE already contains the first four bytes of the SID, so the size is slightly
    // generous: for a 28-byte SID it is 8 + 12 + 28 = 48 where 44 would do.
    acl_.assign(aclSize, 0);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) || !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE))
        return;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    valid_ = true;
}

bool OwnUser::Owns(HANDLE token) const {
    if (!valid_) return false;
    std::vector<unsigned char> other;
    if (!TokenUserOf(token, other)) return false;
    PSID own = reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid;
    PSID theirs = reinterpret_cast<TOKEN_USER*>(other.data())->User.Sid;
    return IsValidSid(theirs) && EqualSid(own, theirs);
}

OwnUser& ThisUser() {
    static OwnUser* user = new OwnUser;  // used by detached threads until the process ends
    return *user;
}

// On failure the reason is left in GetLastError, also when this user's descriptor could not be
// built.
HANDLE CreateInstance(const std::string& name, bool first) {
    OwnUser& user = ThisUser();
    if (!user.Valid()) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    return CreateNamedPipeA(name.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0,
                            user.Attributes());
}

bool ClientIsThisUser(HANDLE pipe) {
    if (ImpersonateNamedPipeClient(pipe)) {
        HANDLE token = nullptr;
        // TRUE has the access check made against the process instead of the impersonated client,
        // whose identification-level token could not be used to open anything.
        const bool opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) != 0;
        // Back to this process's own identity before anything else runs on the thread.
        if (!RevertToSelf()) std::abort();
        if (opened) {
            const bool own = ThisUser().Owns(token);
            CloseHandle(token);
            return own;
        }
    }
    // Reached only when no client token could be had; a token that was read has already decided,
    // for or against.
    ULONG processId = 0;
    return GetNamedPipeClientProcessId(pipe, &processId) && ProcessIsThisUser(processId);
}

bool ServerIsThisUser(HANDLE pipe) {
    ULONG processId = 0;
    return GetNamedPipeServerProcessId(pipe, &processId) && ProcessIsThisUser(processId);
}

HANDLE Open(const std::string& name, DWORD& error) {
    // SECURITY_IDENTIFICATION counts only together with SECURITY_SQOS_PRESENT. It lets the server
    // read who the client is, but not act as that user.
    const DWORD flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
    // Every instance busy: the server makes the next one as soon as it has accepted a client, so a
    // client that waits for it, as others do, gets one before long.
    const ULONGLONG until = GetTickCount64() + kBusyWaitMs;
    for (;;) {
        const HANDLE pipe =
            CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        error = GetLastError();
        const ULONGLONG now = GetTickCount64();
        if (error != ERROR_PIPE_BUSY || now >= until) return INVALID_HANDLE_VALUE;
        // The check above keeps until - now positive. Success only says that an instance became
        // free, and another client may take it first, so the loop tries the open again. After a
        // timeout it makes one last attempt, then returns with ERROR_PIPE_BUSY.
        if (!WaitNamedPipeA(name.c_str(), static_cast<DWORD>(until - now))) {
            const DWORD waitError = GetLastError();
            if (waitError != ERROR_SEM_TIMEOUT) {
                error = waitError;
                return INVALID_HANDLE_VALUE;
            }
        }
    }
}

namespace {

// One overlapped transfer, waited for at most `timeoutMs`: the bytes moved, 0 on failure.
DWORD Transfer(HANDLE pipe, void* data, DWORD size, bool write, DWORD timeoutMs) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent) return 0;
    const BOOL started =
        write ? WriteFile(pipe, data, size, nullptr, &overlapped) : ReadFile(pipe, data, size, nullptr, &overlapped);
    DWORD moved = 0;
    DWORD error = started ? ERROR_SUCCESS : GetLastError();
    if (started || error == ERROR_IO_PENDING) {
        if (WaitForSingleObject(overlapped.hEvent, timeoutMs) != WAIT_OBJECT_0) CancelIoEx(pipe, &overlapped);
        error = GetOverlappedResult(pipe, &overlapped, &moved, TRUE) ? ERROR_SUCCESS : GetLastError();
        if (error != ERROR_SUCCESS) moved = 0;
    }
    CloseHandle(overlapped.hEvent);
    SetLastError(error);  // the transfer's, for a caller that asks why nothing moved
    return moved;
}

}  // namespace

bool WriteAtOnce(HANDLE pipe, const void* data, DWORD size) {
    // A write that would wait is cancelled: it may still have gone whole meanwhile.
    return Transfer(pipe, const_cast<void*>(data), size, true, 0) == size;
}

// One deadline spans all the partial reads. If 3 of 8 bytes arrive first, the next read asks for 5
// at offset 3 with the time that is left. On false, the start of the buffer may already be filled.
bool ReadExactly(HANDLE pipe, void* data, DWORD size, DWORD timeoutMs) {
    const ULONGLONG until = GetTickCount64() + timeoutMs;
    auto* at = static_cast<unsigned char*>(data);
    while (size > 0) {
        const ULONGLONG now = GetTickCount64();
        if (now >= until) return false;
        const DWORD moved = Transfer(pipe, at, size, false, static_cast<DWORD>(until - now));
        if (moved == 0) return false;
        at += moved;
        size -= moved;
    }
    return true;
}

// System messages end in a line break, which is trimmed so that the text fits inside a log line.
// Code 2 gives the message followed by " (2)"; a code without a message gives "error " and the
// number.
std::string ErrorText(DWORD error) {
    char text[256] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                        text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(error) : message + " (" + std::to_string(error) + ")";
}

}  // namespace ostrel_standin::pipes
