// A program that provides the five trace functions itself receives every report of the library.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "fenwari/WsdPrintSettingsProxy.h"
#include "support/RecordingHandler.h"
#include "trace/ruv_trace.h"

namespace {
// Stands in for the trace back end: the functions with C linkage below are the ones the library
// links to, and they record into the globals here. ruv_sds_fatal formats a report into a heap
// string and hands it back as an opaque pointer; ruv_sds_log copies that string into logged and
// deletes it, so a report must be logged exactly once. The test provokes one report and compares
// each recorded part.
struct Logged {
    std::string source;
    int line;
    std::string function;
    std::string component;
    std::string text;
};
std::vector<Logged> logged;
std::vector<std::string> formats;
int traceLevelQueries = 0;
}  // namespace

extern "C" {
int trace_enabled(int) {
    ++traceLevelQueries;
    return 0;
}
void* ruv_trc_msg(const char*) {
    return nullptr;
}
void ruv_trc_log(const char*, int, const char*, const char*, void*) {}
void* ruv_sds_fatal(int severity, int errorNumber, const char* format, ...) {
    formats.push_back(format);
    // vsnprintf cuts a longer report to 1023 characters and still terminates it.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Severity 1 and error number 11504 become the prefix "1/11504 " that the test expects.
    // Ownership leaves with the pointer.
    return new std::string(std::to_string(severity) + "/" + std::to_string(errorNumber) + " " + text);
}
void ruv_sds_log(const char* source, int line, const char* function, const char* component, void* report) {
    auto* text = static_cast<std::string*>(report);
    logged.push_back({source, line, function, component, *text});
    delete text;
}
}

TEST(OwnTraceFunctions, ReceiveTheLibrarysReports) {
    using namespace quelt::iface::fenwari;
    auto handler = std::make_shared<testing_support::RecordingHandler>(true);
    // The loss has to be queued before the call it is meant for; getXAddress then falls back to an
    // empty string and reports once.
    handler->QueueLost();
    auto proxy = std::make_shared<WsdPrintSettingsProxy>(4, handler);
    EXPECT_EQ(proxy->getXAddress(), "");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].source, "src\\WsdPrintSettingsProxy");
    EXPECT_EQ(logged[0].line, 136);
    EXPECT_EQ(logged[0].function, "quelt::iface::fenwari::WsdPrintSettingsProxy::getXAddress");
    EXPECT_EQ(logged[0].component, "FENWARI");
    EXPECT_EQ(logged[0].text,
              "1/11504 The connection was lost unexpectedly during method call but "
              "'WsdPrintSettings.getXAddress' has a return value or out params!");
    // A fixed report is its own format.
    EXPECT_EQ(formats[0],
              "The connection was lost unexpectedly during method call but "
              "'WsdPrintSettings.getXAddress' has a return value or out params!");
}
