// The real-agent tests' own main: the process enters its loopback-only network namespace before
// GoogleTest or any thread starts, so every thread and child after it is inside.
#include <gtest/gtest.h>

#include "daemon/realagents/LoopbackNetwork.hpp"

int main(int argc, char** argv) {
    Velmorant::Tests::RealAgents::SetLoopbackNetworkProblem(Velmorant::Tests::RealAgents::EnterLoopbackOnlyNetwork());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
