#pragma once

// What the tools need of the operating system beyond the standard library: stop requests, a
// timer that ends the process, standard input with a timeout, the terminal, and the checks of the
// service's endpoint. PlatformPosix.cpp and PlatformWindows.cpp implement it.

#include <cstddef>
#include <string>

namespace fenwari_tools::platform {

// Calls `handler` on SIGINT and SIGTERM (POSIX) or on Ctrl+C, Ctrl+Break and the closing of the
// console (Windows). The handler does only what a signal handler may. Broken pipes never end the
// process.
void OnStopRequest(void (*handler)());

// `handler` is what StartTimeout calls when its time is up (set once, before StartTimeout).
void OnTimeout(void (*handler)());
// Calls the timeout handler after `seconds`, in place of any earlier start that has not fired; 0
// only cancels (alarm()'s rule). Callable from a stop handler.
void StartTimeout(unsigned seconds);

// Writes to standard error without buffering; callable from a stop handler.
void WriteError(const char* text);

int ProcessId();

// Makes the allocator serve every buffer of at least `bytes` straight from the system and give it
// back when it is freed. Where the allocator raises that threshold by itself after such a buffer
// is freed (glibc does), the next buffers of that size come from the heap and stay resident after
// they are freed: the replies of a frame's size that providers send would pile up that way.
void GiveLargeBuffersBack(std::size_t bytes);
bool StandardInputIsTerminal();
bool StandardOutputIsTerminal();

enum class InputResult { Data, Closed, Nothing };
// Reads what standard input holds, waiting at most `timeoutMs`: Data with `got` bytes, Closed at
// its end, Nothing when nothing came in time.
InputResult ReadInput(char* buffer, std::size_t size, int timeoutMs, std::size_t& got);

// Why this user's service cannot be served at `endpoint` (its folder is not usable), or an empty
// string.
std::string EndpointProblem(const std::string& endpoint);
// True when a server answers at `endpoint`.
bool Listening(const std::string& endpoint);

// The terminal in a mode for the drawn panel: the alternate screen, keys unbuffered and not
// echoed, escape sequences understood, the cursor hidden. All is given back at the end, also when
// the process dies of a signal or an uncaught exception, and while it is suspended (POSIX), so
// that the terminal shows what it showed before.
class TerminalMode {
public:
    TerminalMode();
    ~TerminalMode();
    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;

private:
    struct Saved;
    Saved* saved_;
};

// Writes to the terminal unbuffered.
void WriteTerminal(const std::string& text);
// The terminal's size; false when it cannot be asked.
bool TerminalSize(unsigned& columns, unsigned& rows);
enum class KeyResult { Key, Closed, Nothing };
// One key, waiting at most `timeoutMs`.
KeyResult ReadKey(char& key, int timeoutMs);

}  // namespace fenwari_tools::platform
