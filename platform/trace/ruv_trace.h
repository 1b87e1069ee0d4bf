#pragma once

// The trace library's entry points: entry traces and fatal-error reports.
extern "C" {
// Non-zero when the given trace level is traced.
int trace_enabled(int level);
// An opaque message, handed over to ruv_trc_log.
void* ruv_trc_msg(const char* text);
void ruv_trc_log(const char* source, int line, const char* function, const char* component, void* message);
// An opaque report built from a printf-style format, handed over to ruv_sds_log.
void* ruv_sds_fatal(int severity, int errorNumber, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void ruv_sds_log(const char* source, int line, const char* function, const char* component, void* report);
}
