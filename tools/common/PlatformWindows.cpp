#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "common/Platform.h"
#include "fenwari_locks/Locks.h"

namespace fenwari_tools::platform {

namespace {

void (*stopHandler)() = nullptr;
void (*timeoutHandler)() = nullptr;

// Runs on a thread of its own, which the console starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
            if (stopHandler) stopHandler();
            return TRUE;
        default: return FALSE;
    }
}

// Standard input read by a thread of its own, so that a wait for it can end in time: a pipe has
// no readiness to wait for.
class InputThread {
public:
    static InputThread& Get() {
        static InputThread* input = new InputThread;  // its thread may still block at exit
        return *input;
    }

    InputResult Read(char* buffer, std::size_t size, int timeoutMs, std::size_t& got) {
        got = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        fenwari_locks::UniqueLock lock(mutex_);
        while (bytes_.empty() && !closed_) {
            if (!lock.WaitUntil(changed_, deadline)) break;
        }
        if (bytes_.empty()) return closed_ ? InputResult::Closed : InputResult::Nothing;
        while (got < size && !bytes_.empty()) {
            buffer[got++] = bytes_.front();
            bytes_.pop_front();
        }
        room_.notify_all();
        return InputResult::Data;
    }

private:
    static constexpr std::size_t kBuffered = 64 * 1024;

    InputThread() {
        std::thread([this] { Run(); }).detach();
    }

    void Run() {
        const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        char chunk[4096];
        for (;;) {
            DWORD n = 0;
            const bool read = input != nullptr && input != INVALID_HANDLE_VALUE &&
                              ReadFile(input, chunk, sizeof chunk, &n, nullptr) && n > 0;
            fenwari_locks::UniqueLock lock(mutex_);
            if (!read) {
                closed_ = true;
                changed_.notify_all();
                return;
            }
            // Bounded: a reader that does not keep up holds the writer back.
            while (bytes_.size() >= kBuffered) lock.Wait(room_);
            bytes_.insert(bytes_.end(), chunk, chunk + n);
            changed_.notify_all();
        }
    }

    fenwari_locks::Mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable room_;
    std::deque<char> bytes_ FENWARI_GUARDED_BY(mutex_);
    bool closed_ FENWARI_GUARDED_BY(mutex_) = false;
};

bool IsConsole(DWORD which) {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

void OnStopRequest(void (*handler)()) {
    stopHandler = handler;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void OnTimeout(void (*handler)()) {
    timeoutHandler = handler;
}

namespace {
// Each start replaces the one before, as alarm() does: a timer fires only while it is the newest,
// and 0 starts none.
std::atomic<unsigned long long> timeoutGeneration{0};
}  // namespace

void StartTimeout(unsigned seconds) {
    const unsigned long long generation = ++timeoutGeneration;
    if (seconds == 0) return;
    std::thread([seconds, generation] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        if (timeoutGeneration.load() == generation && timeoutHandler) timeoutHandler();
    }).detach();
}

void WriteError(const char* text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

int ProcessId() {
    return static_cast<int>(GetCurrentProcessId());
}

// The Windows heap serves large blocks from the system and gives them back when they are freed.
void GiveLargeBuffersBack(std::size_t) {}

bool StandardInputIsTerminal() {
    return IsConsole(STD_INPUT_HANDLE);
}

bool StandardOutputIsTerminal() {
    return IsConsole(STD_OUTPUT_HANDLE);
}

InputResult ReadInput(char* buffer, std::size_t size, int timeoutMs, std::size_t& got) {
    return InputThread::Get().Read(buffer, size, timeoutMs, got);
}

std::string EndpointProblem(const std::string&) {
    return "";  // a pipe's name needs no folder
}

bool Listening(const std::string& endpoint) {
    // Asks for a free instance without connecting: a pipe whose instances are all busy is served too.
    if (WaitNamedPipeA(endpoint.c_str(), 1)) return true;
    return GetLastError() != ERROR_FILE_NOT_FOUND;
}

namespace {

// The console modes to give back, kept where the terminate handler finds them: an exception that
// nobody catches gives the console back too. The screen sequences are written only where the
// console understands them (virtual terminal processing is on); elsewhere they would show as text.
constexpr char kTakeScreen[] = "\x1b[?1049h\x1b[?25l";         // the alternate screen, the cursor hidden
constexpr char kGiveScreen[] = "\x1b[0m\x1b[?25h\x1b[?1049l";  // plain colours, the cursor, the screen as it was
DWORD givenInput = 0;
DWORD givenOutput = 0;
bool hasInput = false;
bool hasOutput = false;
bool virtualTerminal = false;
std::atomic<bool> taken{false};
std::terminate_handler nextTerminate = nullptr;

void GiveConsole() {
    if (!taken.exchange(false)) return;
    if (virtualTerminal) WriteTerminal(kGiveScreen);
    if (hasInput) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), givenInput);
    if (hasOutput) SetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), givenOutput);
}

void OnTerminate() {
    GiveConsole();
    if (nextTerminate) nextTerminate();
    std::abort();
}

}  // namespace

struct TerminalMode::Saved {
    std::terminate_handler terminate;
};

TerminalMode::TerminalMode() : saved_(new Saved) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    hasInput = GetConsoleMode(input, &givenInput) != 0;
    hasOutput = GetConsoleMode(output, &givenOutput) != 0;
    if (hasInput) SetConsoleMode(input, givenInput & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
    virtualTerminal = hasOutput && SetConsoleMode(output, givenOutput | ENABLE_PROCESSED_OUTPUT |
                                                              ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    saved_->terminate = std::set_terminate(OnTerminate);
    nextTerminate = saved_->terminate;
    taken.store(true);
    if (virtualTerminal) WriteTerminal(kTakeScreen);
}

TerminalMode::~TerminalMode() {
    GiveConsole();
    std::set_terminate(saved_->terminate);
    delete saved_;
}

void WriteTerminal(const std::string& text) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        if (!WriteFile(output, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0)
            return;
        done += n;
    }
}

bool TerminalSize(unsigned& columns, unsigned& rows) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return false;
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    const int height = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (width <= 0 || height <= 0) return false;
    columns = static_cast<unsigned>(width);
    rows = static_cast<unsigned>(height);
    return true;
}

KeyResult ReadKey(char& key, int timeoutMs) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left < 0) return KeyResult::Nothing;
        const DWORD waited = WaitForSingleObject(input, static_cast<DWORD>(left));
        if (waited == WAIT_TIMEOUT) return KeyResult::Nothing;
        if (waited != WAIT_OBJECT_0) return KeyResult::Closed;
        INPUT_RECORD record{};
        DWORD n = 0;
        if (!ReadConsoleInputA(input, &record, 1, &n)) return KeyResult::Closed;
        if (n == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown &&
            record.Event.KeyEvent.uChar.AsciiChar != 0) {
            key = record.Event.KeyEvent.uChar.AsciiChar;
            return KeyResult::Key;
        }
    }
}

}  // namespace fenwari_tools::platform
