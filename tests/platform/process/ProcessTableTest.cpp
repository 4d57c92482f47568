// The process table with real process groups: a group's remains are ended whether its leader is
// still there or gone, and a group whose number passed on, or a process that started before the
// recorded leader, is never signalled.
#include "platform/process/ProcessTable.hpp"

#include "platform/process/ChildProcess.hpp"
#include "platform/process/ProcessTestSupport.hpp"
#include "support/ProcessState.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <csignal>
#include <gtest/gtest.h>
#include <istream>

namespace Platform::Process {
namespace {

using Testing::Await;
using Velmorant::Tests::Support::Runs;
using namespace std::chrono_literals;

TEST(ProcessTable, StatOfThisProcessAndTheBootId) {
    const auto stat = TryReadProcessStat(::getpid());
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->State, 'R');
    EXPECT_EQ(stat->GroupId, ::getpgrp());
    EXPECT_GT(stat->StartTicks, 0u);
    EXPECT_FALSE(TryReadProcessStat(0));
    const auto boot = TryReadBootId();
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->size(), 36u) << *boot;
    EXPECT_EQ(TryReadBootId(), boot);
}

TEST(ProcessTable, EndsAGroupsRemainsOnlyWhenTheyAreTheRecordedLeadersOwn) {
    struct Case {
        const char* Name;
        bool LeaderStays;
        // Added to the leader's real start: what was recorded.
        std::int64_t RecordedOffset;
        bool Ended;
    };
    const Case cases[] = {
        {"leader and its child, both ignoring SIGTERM", true, 0, true},
        {"the leader gone, its child holding on", false, 0, true},
        {"the number taken by a leader that started at another tick", true, -1, false},
        {"a member that started before the recorded leader", false, 1'000'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        asio::io_context io;
        ProcessStartInfo info;
        info.Program = "/bin/sh";
        // An ignored SIGTERM survives the fork and the exec of the background sleep.
        info.Arguments = {"-c", std::string("trap '' TERM; sleep 600 & echo $!; ") +
                                    (c.LeaderStays ? "exec sleep 600" : "read line")};
        info.StandardInput = StdioMode::Pipe;
        info.StandardOutput = StdioMode::Pipe;
        auto leader = ChildProcess::Start(io.get_executor(), info);
        Testing::KillOnExit killOnExit(leader);
        asio::streambuf buffer;
        asio::read_until(leader.StandardOutput(), buffer, '\n');
        pid_t member = 0;
        std::istream(&buffer) >> member;
        ASSERT_GT(member, 0);
        const auto leaderStat = TryReadProcessStat(leader.Id());
        ASSERT_TRUE(leaderStat);
        ASSERT_EQ(leaderStat->GroupId, leader.Id());
        if (!c.LeaderStays) {
            leader.StandardInput().close();
            Await(io, leader.WaitForExitAsync());
        }
        const auto recorded =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(leaderStat->StartTicks) + c.RecordedOffset);

        const auto ending = EndProcessGroupRemains({{leader.Id(), recorded}}, 300ms);
        const std::size_t members = c.LeaderStays ? 2 : 1;
        EXPECT_EQ(ending.Terminated, c.Ended ? members : 0u);
        EXPECT_EQ(ending.Killed, c.Ended ? members : 0u);
        EXPECT_EQ(ending.Left, 0u);
        EXPECT_EQ(Runs(member), !c.Ended);
        if (c.LeaderStays) {
            EXPECT_EQ(Runs(leader.Id()), !c.Ended);
        }
        leader.KillProcessGroup();
        if (c.LeaderStays) Await(io, leader.WaitForExitAsync());
    }
}

}  // namespace
}  // namespace Platform::Process
