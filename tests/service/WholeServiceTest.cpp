// The whole service through its entry points, as a client program and a server program use it,
// over each transport of the runtime.
#include <gtest/gtest.h>

#include "support/ServiceRuntime.h"
#include "support/ServiceScenario.h"

namespace {

using testing_support::IsolatedRuntime;
using testing_support::scenario::ServiceTransport;

class WholeService : public ::testing::TestWithParam<ServiceTransport> {};

TEST_P(WholeService, ClientAndServerUseEveryInterfaceAndLeaveNothingBehind) {
    testing_support::scenario::RunWholeService(GetParam());
}

ServiceTransport Over(const char* name, ostrel_standin::Transport transport) {
    return {name, [transport] { return std::make_shared<IsolatedRuntime>(transport); }};
}

INSTANTIATE_TEST_SUITE_P(Transports, WholeService,
                         ::testing::Values(Over("InProcess", ostrel_standin::Transport::InProcess),
                                           Over("Socket", ostrel_standin::Transport::Socket)),
                         [](const ::testing::TestParamInfo<ServiceTransport>& info) { return info.param.name; });

}  // namespace
