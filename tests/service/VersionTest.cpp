// fenwari/Version.h against itself and against the version that the library exchanges in Connect:
// the build sets both from the project's version.
#include <gtest/gtest.h>

#include <string>

#include "fenwari/IPeripherals.h"
#include "fenwari/Version.h"
#include "ostrel_standin/Services.h"
#include "support/IsolatedRuntime.h"
#include "support/Reports.h"
#include "support/ServiceRuntime.h"

namespace {

using namespace quelt::iface::fenwari;
using namespace testing_support;

TEST(Version, TheMacrosTheConstantsAndTheTextAgree) {
    EXPECT_EQ(kVersionMajor, FENWARI_VERSION_MAJOR);
    EXPECT_EQ(kVersionMinor, FENWARI_VERSION_MINOR);
    EXPECT_EQ(kVersionPatch, FENWARI_VERSION_PATCH);
    EXPECT_STREQ(kVersionString, FENWARI_VERSION_STRING);
    EXPECT_EQ(std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." + std::to_string(kVersionPatch),
              kVersionString);
}

// The client accepts a server of Version.h's version and reports one whose minor or patch differs.
TEST(Version, IsTheVersionThatConnectExpectsOfTheServer) {
    IsolatedRuntime runtime{ostrel_standin::Transport::InProcess};
    TraceLevel level{0};
    trace_standin::Capture capture;
    const std::string same = kVersionString;
    const std::string others[] = {
        std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor + 1) + ".0",
        std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." + std::to_string(kVersionPatch + 1)};
    {
        ScriptedServer server(ScriptedServer::Replying(VersionReply(5, same)));
        EXPECT_NE(IPeripherals::Connect(), nullptr);
        EXPECT_TRUE(capture.Fatals().empty());
    }
    for (const std::string& other : others) {
        SCOPED_TRACE(other);
        const std::size_t before = capture.Fatals().size();
        ScriptedServer server(ScriptedServer::Replying(VersionReply(5, other)));
        IPeripherals::Connect();
        ASSERT_EQ(capture.Fatals().size(), before + 1);
        EXPECT_EQ(capture.Fatals().back().text,
                  "Server version differs from client version (" + other + " != " + same + ")");
    }
}

}  // namespace
