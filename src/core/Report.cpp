/*
 * Carries a site and a text to the trace library. The public functions choose whether the text is
 * the format itself or the value of a %s, the Report overloads build the report from that, and Log
 * writes it with the site's position. Callers carry on after a fatal report: StubCore::Receive,
 * for one, then returns a null reply.
 */
#include "core/Report.h"

#include "trace/ruv_trace.h"

namespace quelt::iface::fenwari::detail {

namespace {
constexpr int kSeverity = 1;
constexpr int kErrorNumber = 11504;
constexpr const char* kComponent = "FENWARI";
}  // namespace

// For "ConsoleStub", 63 and "Receive" the source is "src\ConsoleStub", with no extension added,
// and the function "quelt::iface::fenwari::ConsoleStub::Receive".
Site MemberSite(const std::string& className, int line, const char* member) {
    return Site{"src\\" + className, line, "quelt::iface::fenwari::" + className + "::" + member};
}

namespace {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#endif
// The c_str() pointers last only as long as the site; a temporary from MemberSite lives until the
// whole call has returned.
void Log(const Site& site, void* report) {
    ruv_sds_log(site.source.c_str(), site.line, site.function.c_str(), kComponent, report);
}

// A format without conversions, and a format with one %s and its value.
void Report(const Site& site, const char* format) {
    Log(site, ruv_sds_fatal(kSeverity, kErrorNumber, format));
}
void Report(const Site& site, const char* format, const char* value) {
    Log(site, ruv_sds_fatal(kSeverity, kErrorNumber, format, value));
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}  // namespace

void Fatal(const Site& site, const char* text) {
    Report(site, text);
}

void FatalFixed(const Site& site, const std::string& text) {
    // Even a doubled "%%" takes the second branch and so stays two characters.
    if (text.find('%') == std::string::npos) {
        Report(site, text.c_str());
    } else {
        Report(site, "%s", text.c_str());
    }
}

void FatalComposed(const Site& site, const std::string& text) {
    Report(site, "%s", text.c_str());
}

void FatalFormat(const Site& site, const char* format, const std::string& value) {
    Report(site, format, value.c_str());
}

void EntryTrace(const char* source, int line, const char* function) {
    // Tested first, so that no message is built while the level is off.
    if (trace_enabled(2) == 0) return;
    ruv_trc_log(source, line, function, kComponent, ruv_trc_msg(""));
}

}  // namespace quelt::iface::fenwari::detail
