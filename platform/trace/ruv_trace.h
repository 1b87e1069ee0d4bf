#pragma once

/// @file
/// The trace library's entry points: entry traces and fatal-error reports. A trace is a message
/// made by ruv_trc_msg and logged by ruv_trc_log; a report is made by ruv_sds_fatal and logged by
/// ruv_sds_log. The controller's trace library provides them; the stand-in prints them to standard
/// error or records them (trace_standin/Capture.h).
extern "C" {
/// Non-zero when the given trace level is traced.
int trace_enabled(int level);
/// An opaque message, handed over to ruv_trc_log.
void* ruv_trc_msg(const char* text);
/// Logs a trace `message` made by ruv_trc_msg, from `function` at `line` of `source` in `component`;
/// takes the message over.
void ruv_trc_log(const char* source, int line, const char* function, const char* component, void* message);
/// An opaque report built from a printf-style format, handed over to ruv_sds_log.
void* ruv_sds_fatal(int severity, int errorNumber, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
/// Logs a `report` made by ruv_sds_fatal, from `function` at `line` of `source` in `component`;
/// takes the report over.
void ruv_sds_log(const char* source, int line, const char* function, const char* component, void* report);
}
