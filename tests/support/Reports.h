#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "trace_standin/Capture.h"

namespace testing_support {

// Expects exactly one fatal report in the capture, with these site and text, and clears it. A fixed
// report reaches the trace library with its text as the format; a composed one names its format.
inline void ExpectOneReport(trace_standin::Capture& capture, const std::string& source, int line,
                            const std::string& function, const std::string& text,
                            const std::optional<std::string>& format = std::nullopt) {
    auto fatals = capture.Fatals();
    ASSERT_EQ(fatals.size(), 1u) << "expected one report: " << text;
    EXPECT_EQ(fatals[0].severity, 1);
    EXPECT_EQ(fatals[0].errorNumber, 11504);
    EXPECT_EQ(fatals[0].component, "FENWARI");
    EXPECT_EQ(fatals[0].source, source);
    EXPECT_EQ(fatals[0].line, line);
    EXPECT_EQ(fatals[0].function, function);
    EXPECT_EQ(fatals[0].text, text);
    EXPECT_EQ(fatals[0].format, format.value_or(text));
    capture.Clear();
}

inline std::string LostReplyText(const std::string& interfaceName, const std::string& method) {
    return "The connection was lost unexpectedly during method call but '" + interfaceName + "." + method +
           "' has a return value or out params!";
}

}  // namespace testing_support
