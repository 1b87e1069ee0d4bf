#pragma once

#include <string>
#include <vector>

namespace trace_standin {

struct Record {
    enum class Kind { Trace, Fatal };
    Kind kind = Kind::Fatal;
    int severity = 0;
    int errorNumber = 0;
    std::string source;
    int line = 0;
    std::string function;
    std::string component;
    std::string text;    // the formatted report, or the trace message
    std::string format;  // the format the report was made from (reports only)
};

// While a Capture exists, every trace and report logged in the process is recorded in it
// (and not printed). Captures nest; the innermost one records.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> Records() const;
    std::vector<Record> Fatals() const;
    void Clear();

private:
    Capture* previous_;
};

// Overrides the level read from FENWARI_TRACE_LEVEL; levels up to it are traced.
void SetTraceLevel(int level);
int TraceLevel();

}  // namespace trace_standin
