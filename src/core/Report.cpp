#include "core/Report.h"

#include "trace/ruv_trace.h"

namespace quelt::iface::fenwari::detail {

namespace {
constexpr int kSeverity = 1;
constexpr int kErrorNumber = 11504;
constexpr const char* kComponent = "FENWARI";
}  // namespace

Site MemberSite(const std::string& className, int line, const char* member) {
    return Site{"src\\" + className, line, "quelt::iface::fenwari::" + className + "::" + member};
}

void Fatal(const Site& site, const std::string& text) {
    FatalFormat(site, "%s", text);
}

void FatalFormat(const Site& site, const char* format, const std::string& value) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    void* report = ruv_sds_fatal(kSeverity, kErrorNumber, format, value.c_str());
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    ruv_sds_log(site.source.c_str(), site.line, site.function.c_str(), kComponent, report);
}

void EntryTrace(const char* source, int line, const char* function) {
    if (trace_enabled(2) == 0) return;
    ruv_trc_log(source, line, function, kComponent, ruv_trc_msg(""));
}

}  // namespace quelt::iface::fenwari::detail
