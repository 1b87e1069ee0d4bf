#pragma once

/// @file
/// The trace stand-in's controls for tests: Capture records the traces and fatal-error reports of
/// the process in place of printing them, so that a test can check a report (such as the one of a
/// call whose connection was lost) or keep an expected one out of its output; SetTraceLevel sets
/// which traces are made.
///
///     trace_standin::Capture capture;
///     EXPECT_FALSE(lostProxy->getEnabled());
///     ASSERT_EQ(capture.Fatals().size(), 1u);

#include <string>
#include <vector>

/// The stand-in of the trace library (platform header trace/ruv_trace.h): what it records, and the
/// controls of tests.
namespace trace_standin {

/// One trace or report as the trace library received it.
struct Record {
    /// What was logged.
    enum class Kind {
        Trace,  ///< A trace (ruv_trc_log).
        Fatal,  ///< A fatal-error report (ruv_sds_log).
    };
    /// Whether it is a trace or a report.
    Kind kind = Kind::Fatal;
    /// The report's severity (0 for a trace).
    int severity = 0;
    /// The report's error number (0 for a trace).
    int errorNumber = 0;
    /// The source file that logged it, as the caller named it.
    std::string source;
    /// The line of the source.
    int line = 0;
    /// The function that logged it.
    std::string function;
    /// The component that logged it.
    std::string component;
    /// The formatted report, or the trace message.
    std::string text;
    /// The format the report was made from (reports only).
    std::string format;
};

/// While a Capture exists, every trace and report logged in the process is recorded in it
/// (and not printed). Captures nest; the innermost one records.
class Capture {
public:
    /// Starts recording; a capture that existed before records nothing until this one goes.
    Capture();
    /// Stops recording: the capture made before this one, if any, records again, and without one
    /// traces and reports are printed again.
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    /// Every trace and report recorded so far, in the order logged.
    std::vector<Record> Records() const;
    /// The fatal-error reports among them.
    std::vector<Record> Fatals() const;
    /// Forgets what was recorded.
    void Clear();

private:
    Capture* previous_;
};

/// Overrides the level read from FENWARI_TRACE_LEVEL; levels up to it are traced.
void SetTraceLevel(int level);
/// The trace level in force: FENWARI_TRACE_LEVEL (0 when unset) or what SetTraceLevel set.
int TraceLevel();

}  // namespace trace_standin
