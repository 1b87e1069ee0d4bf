#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fenwari_locks/Locks.h"
#include "trace/ruv_trace.h"
#include "trace_standin/Capture.h"

namespace trace_standin {
namespace {

struct Message {
    int severity;
    int errorNumber;
    std::string text;
    std::string format;
};

// The captures and what they recorded. Its lock is the last one taken: the runtime and the library
// trace with locks of theirs held (a stub's reference count, say, under its end's registry lock),
// and nothing is called out to under it. Never destroyed: objects in static storage trace during
// exit.
struct Captured {
    fenwari_locks::Mutex mutex;
    Capture* current FENWARI_GUARDED_BY(mutex) = nullptr;              // the innermost capture, if any
    std::vector<std::vector<Record>> store FENWARI_GUARDED_BY(mutex);  // one per capture, innermost last

    // For a capture's constructor and destructor, which the analysis does not look into: Open makes
    // `capture` the innermost and returns the one that was; Close makes that one the innermost again.
    Capture* Open(Capture* capture) FENWARI_EXCLUDES(mutex) {
        fenwari_locks::Lock guard(mutex);
        store.emplace_back();
        return std::exchange(current, capture);
    }
    void Close(Capture* previous) FENWARI_EXCLUDES(mutex) {
        fenwari_locks::Lock guard(mutex);
        current = previous;
        store.pop_back();
    }
};

Captured& Captures() {
    static Captured* captured = new Captured;
    return *captured;
}

int LevelFromEnvironment() {
    const char* value = std::getenv("FENWARI_TRACE_LEVEL");
    return value ? std::atoi(value) : 0;
}

// The environment is read once, at first use; an unset or non-numeric variable gives 0.
std::atomic<int>& Level() {
    static std::atomic<int> level{LevelFromEnvironment()};
    return level;
}

void Emit(Record record) {
    auto& captured = Captures();
    fenwari_locks::Lock guard(captured.mutex);
    if (captured.current) {
        captured.store.back().push_back(std::move(record));
        return;
    }
    const char* kind = record.kind == Record::Kind::Fatal ? "FATAL" : "TRACE";
    std::fprintf(stderr, "fenwari trace: [%s %d/%d] %s %s:%d %s: %s\n", kind, record.severity, record.errorNumber,
                 record.component.c_str(), record.source.c_str(), record.line, record.function.c_str(),
                 record.text.c_str());
}

// Takes ownership of `handle` and frees it on return, so a handle must be logged only once. A null
// handle gives empty text and zero numbers.
Record Make(Record::Kind kind, const char* source, int line, const char* function, const char* component,
            void* handle) {
    std::unique_ptr<Message> message(static_cast<Message*>(handle));
    Record record;
    record.kind = kind;
    if (message) {
        record.severity = message->severity;
        record.errorNumber = message->errorNumber;
        record.text = std::move(message->text);
        record.format = std::move(message->format);
    }
    record.source = source ? source : "";
    record.line = line;
    record.function = function ? function : "";
    record.component = component ? component : "";
    return record;
}

}  // namespace

Capture::Capture() : previous_(Captures().Open(this)) {}

Capture::~Capture() {
    Captures().Close(previous_);
}

std::vector<Record> Capture::Records() const {
    auto& captured = Captures();
    fenwari_locks::Lock guard(captured.mutex);
    return captured.store.back();
}

std::vector<Record> Capture::Fatals() const {
    std::vector<Record> fatals;
    // Records() takes the lock and returns a copy; locking here as well would deadlock, as the
    // mutex is not recursive.
    for (auto& record : Records())
        if (record.kind == Record::Kind::Fatal) fatals.push_back(record);
    return fatals;
}

void Capture::Clear() {
    auto& captured = Captures();
    fenwari_locks::Lock guard(captured.mutex);
    captured.store.back().clear();
}

void SetTraceLevel(int level) {
    Level().store(level);
}
int TraceLevel() {
    return Level().load();
}

}  // namespace trace_standin

using trace_standin::Make;
using trace_standin::Message;
using trace_standin::Record;

extern "C" {

// At level 0, trace_enabled(0) gives 1 and trace_enabled(1) gives 0.
int trace_enabled(int level) {
    return level <= trace_standin::Level().load() ? 1 : 0;
}

void* ruv_trc_msg(const char* text) {
    return new Message{0, 0, text ? text : "", {}};
}

void ruv_trc_log(const char* source, int line, const char* function, const char* component, void* message) {
    trace_standin::Emit(Make(Record::Kind::Trace, source, line, function, component, message));
}

void* ruv_sds_fatal(int severity, int errorNumber, const char* format, ...) {
    std::string text;
    if (format) {
        va_list args;
        va_start(args, format);
        // The measuring pass consumes its argument list, so it gets a copy and `args` stays fresh
        // for the writing pass.
        va_list copy;
        va_copy(copy, args);
        int length = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (length > 0) {
            // One extra character holds the terminator: "%d" with 42 measures 2, writes into 3 and
            // is trimmed back to 2.
            text.resize(static_cast<std::size_t>(length) + 1);
            std::vsnprintf(&text[0], text.size(), format, args);
            text.resize(static_cast<std::size_t>(length));
        }
        va_end(args);
    }
    return new Message{severity, errorNumber, std::move(text), format ? format : ""};
}

void ruv_sds_log(const char* source, int line, const char* function, const char* component, void* report) {
    trace_standin::Emit(Make(Record::Kind::Fatal, source, line, function, component, report));
}

}  // extern "C"
