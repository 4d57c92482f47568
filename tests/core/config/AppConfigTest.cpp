// Loading, migration, saving and start-up resolution against real files in a temporary HOME and
// configuration folder, with standard error captured.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <future>
#include <string>
#include <vector>

#include "ConfigTestSupport.hpp"
#include "support/Await.hpp"
#include <boost/asio/thread_pool.hpp>

#include "Velmorant.Cli.Core/Config/AppConfig.hpp"
#include "Velmorant.Cli.Core/Config/ConfigJsonContext.hpp"
#include "Velmorant.Cli.Core/Config/ConfigMigration.hpp"

using namespace Velmorant::Cli::Core::Config;
using namespace Velmorant::Tests;
using Platform::Json::Text;

namespace {

const char* const TwoProfiles =
    R"({"version":2,"active_profile":"work","profiles":{"default":{"server_url":"https://d.example"},)"
    R"("work":{"server_url":"https://w.example/","daemon":{"max_agents":3}}}})";

bool IsFresh(const ProfileConfig& config) {
    if (!config.Profiles || config.Profiles->size() != 1) return false;
    const auto* entry = config.Profiles->Find("default");
    return entry && entry->has_value() && !(**entry).ServerUrl && config.ActiveProfile == "default";
}

ProfileConfig LoadCapturing(const AppConfig& appConfig, std::string& standardError) {
    testing::internal::CaptureStderr();
    ProfileConfig config = Await(appConfig.LoadProfileConfigAsync());
    standardError = testing::internal::GetCapturedStderr();
    return config;
}

Text ResolveCapturing(AppConfig& appConfig, std::vector<std::string> args, std::string& standardError) {
    testing::internal::CaptureStderr();
    Text url = Await(appConfig.ResolveActiveProfileAsync(std::move(args)));
    standardError = testing::internal::GetCapturedStderr();
    return url;
}

// The sandbox's folders, opened up so that an unprivileged child can reach them.
void OpenUp(const ConfigSandbox& sandbox) {
    ::chmod(sandbox.Root().c_str(), 0755);
    ::chmod((sandbox.Root() + "/home").c_str(), 0755);
    ::chmod(sandbox.ConfigDir().c_str(), 0755);
}

}  // namespace

TEST(AppConfig, MissingFolderGivesTheFreshConfigurationAndCreatesNothing) {
    ConfigSandbox sandbox;
    EXPECT_EQ(sandbox.Config().ConfigPath(), sandbox.File("config.json"));
    std::string standardError;
    EXPECT_TRUE(IsFresh(LoadCapturing(sandbox.Config(), standardError)));
    EXPECT_EQ(standardError, "");
    EXPECT_FALSE(std::filesystem::exists(sandbox.ConfigDir()));
}

TEST(AppConfig, FirstLayoutIsMigratedAndWrittenBackAsVersionTwo) {
    ConfigSandbox sandbox;
    WriteWholeFile(sandbox.File("config.json"), R"({"server_url":"https://s.example/","theme":"dark"})");
    std::string standardError;
    const ProfileConfig config = LoadCapturing(sandbox.Config(), standardError);
    EXPECT_EQ(standardError, "");
    EXPECT_EQ((**config.Profiles->Find("default")).ServerUrl, "https://s.example/");
    EXPECT_EQ(ReadWholeFile(sandbox.File("config.json")), OneDefaultProfileFile("\"https://s.example/\""));
    EXPECT_FALSE(std::filesystem::exists(sandbox.File("config.json.tmp")));

    // The resolution reads the migrated file and trims the URL.
    EXPECT_EQ(ResolveCapturing(sandbox.Config(), {}, standardError), "https://s.example");
    EXPECT_EQ(standardError, "");
    ASSERT_TRUE(sandbox.Config().ResolvedActiveProfile());
    EXPECT_EQ(sandbox.Config().ResolvedActiveProfile()->ProfileName, "default");
}

TEST(AppConfig, NewerVersionIsNeitherMigratedNorWrittenBack) {
    ConfigSandbox sandbox;
    const std::string newer =
        R"({"version":3,"server_url":"https://old.example","profiles":{"work":{"server_url":"https://w.example"}}})";
    WriteWholeFile(sandbox.File("config.json"), newer);
    std::string standardError;
    const ProfileConfig config = LoadCapturing(sandbox.Config(), standardError);
    EXPECT_TRUE(IsFresh(config));
    EXPECT_EQ(standardError.rfind("Warning: invalid config at " + sandbox.File("config.json") + ": ", 0), 0u)
        << standardError;
    EXPECT_NE(standardError.find("version 3"), std::string::npos) << standardError;
    EXPECT_EQ(standardError.back(), '\n');
    EXPECT_EQ(ReadWholeFile(sandbox.File("config.json")), newer);
}

TEST(AppConfig, BrokenFilesGiveTheFreshConfigurationAndStayUnchanged) {
    ConfigSandbox sandbox;
    struct Case {
        std::string text;
        bool warns;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"// settings\n{\"version\":2}", false},
        {"{\"version\":2,}", false},
        {"[1,2]", false},
        {"null", false},
        {"{\"version\":2,\"profiles\":[]}", true},
        {"{\"version\":2,\"profiles\":{\"a\":{\"daemon\":{\"max_agents\":\"5\"}}}}", true},
        {"{\"update_check\":null}", true},
        {"{\"version\":\"2\"}", true},
    };
    for (const auto& c : cases) {
        WriteWholeFile(sandbox.File("config.json"), c.text);
        std::string standardError;
        EXPECT_TRUE(IsFresh(LoadCapturing(sandbox.Config(), standardError))) << c.text;
        if (c.warns) {
            EXPECT_EQ(standardError.rfind("Warning: invalid config at " + sandbox.File("config.json") + ": ", 0), 0u)
                << c.text << " -> " << standardError;
            // The description names where the problem lies.
            EXPECT_NE(standardError.find("$"), std::string::npos) << standardError;
        } else {
            EXPECT_EQ(standardError, "") << c.text;
        }
        EXPECT_EQ(ReadWholeFile(sandbox.File("config.json")), c.text);
    }
}

TEST(AppConfig, VersionTwoIsReadAsItIsAndNeverWritten) {
    ConfigSandbox sandbox;
    WriteWholeFile(sandbox.File("config.json"), TwoProfiles);
    const auto before = std::filesystem::last_write_time(sandbox.File("config.json"));
    std::string standardError;
    const ProfileConfig config = LoadCapturing(sandbox.Config(), standardError);
    EXPECT_EQ(standardError, "");
    EXPECT_EQ(config.ActiveProfile, "work");
    EXPECT_EQ((**config.Profiles->Find("work")).Daemon->MaxAgents, 3);
    EXPECT_EQ(ReadWholeFile(sandbox.File("config.json")), TwoProfiles);
    EXPECT_EQ(std::filesystem::last_write_time(sandbox.File("config.json")), before);
}

TEST(AppConfig, ByteOrderMarkIsDroppedAndInvalidBytesBecomeReplacementCharacters) {
    ConfigSandbox sandbox;
    WriteWholeFile(sandbox.File("config.json"),
                   "\xEF\xBB\xBF{\"version\":2,\"profiles\":{\"a\":{\"server_url\":\"x\xFFy\"}}}");
    std::string standardError;
    const ProfileConfig config = LoadCapturing(sandbox.Config(), standardError);
    EXPECT_EQ(standardError, "");
    EXPECT_EQ((**config.Profiles->Find("a")).ServerUrl, "x\xEF\xBF\xBDy");
}

// A pipe or device under the name would stall the load or be read without end (a link to
// /dev/zero), and an oversized file would be read whole: each is refused with the read warning.
TEST(AppConfig, AFileThatIsNotRegularOrTooLargeGivesTheReadWarningWithoutBeingRead) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"named pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "not a regular file"},
        {"link to /dev/zero", [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); },
         "not a regular file"},
        {"17 MiB", [](const std::string& path) { WriteWholeFile(path, std::string(17u << 20, ' ')); },
         "larger than 16 MiB"},
    };
    // One sandbox: the configuration path is fixed at its first use in the process.
    ConfigSandbox sandbox;
    sandbox.CreateConfigDir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(sandbox.File("config.json"));
        c.plant(sandbox.File("config.json"));
        std::string standardError;
        EXPECT_TRUE(IsFresh(LoadCapturing(sandbox.Config(), standardError)));
        EXPECT_EQ(standardError,
                  "Warning: could not read config at " + sandbox.File("config.json") + ": " + c.reason + "\n");
    }
}

TEST(AppConfig, AFileOfSixteenMebibytesIsStillRead) {
    ConfigSandbox sandbox;
    std::string text = R"({"version":2,"profiles":{"a":{"server_url":"https://s.example"}}})";
    text.resize(16u << 20, ' ');
    WriteWholeFile(sandbox.File("config.json"), text);
    std::string standardError;
    const ProfileConfig config = LoadCapturing(sandbox.Config(), standardError);
    EXPECT_EQ(standardError, "");
    EXPECT_EQ((**config.Profiles->Find("a")).ServerUrl, "https://s.example");
}

TEST(AppConfig, UnreadableFileGivesTheReadWarning) {
    ConfigSandbox sandbox;
    sandbox.CreateConfigDir();
    WriteWholeFile(sandbox.File("config.json"), TwoProfiles);
    ::chmod(sandbox.File("config.json").c_str(), 0);
    OpenUp(sandbox);
    const std::string seen = RunUnprivileged([&sandbox] {
        testing::internal::CaptureStderr();
        const ProfileConfig config = sandbox.Config().LoadProfileConfig();
        return testing::internal::GetCapturedStderr() + (IsFresh(config) ? "fresh" : "not fresh");
    });
    EXPECT_EQ(seen, "Warning: could not read config at " + sandbox.File("config.json") + ": Permission denied\nfresh");
}

TEST(AppConfig, UnwritableFolderGivesThePersistWarningAtEveryLoad) {
    ConfigSandbox sandbox;
    const std::string firstLayout = R"({"server_url":"https://s.example/"})";
    WriteWholeFile(sandbox.File("config.json"), firstLayout);
    OpenUp(sandbox);
    ::chmod(sandbox.ConfigDir().c_str(), 0555);
    const std::string expected = "Warning: could not persist migrated config at " + sandbox.File("config.json") +
                                 ": Permission denied\nhttps://s.example/";
    for (int load = 0; load < 2; ++load) {
        const std::string seen = RunUnprivileged([&sandbox] {
            testing::internal::CaptureStderr();
            const ProfileConfig config = sandbox.Config().LoadProfileConfig();
            return testing::internal::GetCapturedStderr() +
                   (**config.Profiles->Find("default")).ServerUrl.value_or("none");
        });
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(ReadWholeFile(sandbox.File("config.json")), firstLayout);
    }
    ::chmod(sandbox.ConfigDir().c_str(), 0755);
}

TEST(AppConfig, SaveCreatesTheFolderReplacesLeftoversAndKeepsTheFileMode) {
    ConfigSandbox sandbox;
    ProfileConfig config;
    config.ActiveProfile = "x";
    const mode_t umask = ::umask(022);
    Await(sandbox.Config().SaveProfileConfigAsync(config));
    ::umask(umask);
    EXPECT_EQ(ModeOf(sandbox.File("config.json")), 0644);
    EXPECT_NE(ReadWholeFile(sandbox.File("config.json")).find("\"active_profile\": \"x\""), std::string::npos);

    ::chmod(sandbox.File("config.json").c_str(), 0600);
    WriteWholeFile(sandbox.File("config.json.tmp"), "left by a crashed writer");
    config.ActiveProfile = "y";
    Await(sandbox.Config().SaveProfileConfigAsync(config));
    EXPECT_EQ(ModeOf(sandbox.File("config.json")), 0600);
    EXPECT_NE(ReadWholeFile(sandbox.File("config.json")).find("\"active_profile\": \"y\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(sandbox.File("config.json.tmp")));
}

TEST(AppConfig, ANewFileGetsTheProcessDefaultMode) {
    ConfigSandbox sandbox;
    for (const auto& [umask, mode] : {std::pair<mode_t, mode_t>{077, 0600}, {027, 0640}, {022, 0644}}) {
        SCOPED_TRACE(umask);
        std::filesystem::remove(sandbox.File("config.json"));
        const mode_t previous = ::umask(umask);
        Await(sandbox.Config().SaveProfileConfigAsync(ConfigMigration::FreshConfig()));
        ::umask(previous);
        EXPECT_EQ(ModeOf(sandbox.File("config.json")), mode);
    }
}

TEST(AppConfig, ConcurrentSavesOfOneProcessTakeTurns) {
    ConfigSandbox sandbox;
    ProfileConfig config = ConfigMigration::FreshConfig();
    boost::asio::thread_pool pool(4);
    std::vector<std::future<void>> pending;
    for (int i = 0; i < 32; ++i) {
        pending.push_back(Velmorant::Tests::Support::Start(sandbox.Config().SaveProfileConfigAsync(config), pool));
    }
    for (auto& f : pending) EXPECT_NO_THROW(f.get());
    pool.join();
    EXPECT_EQ(ReadWholeFile(sandbox.File("config.json")),
              ProfileConfigJsonContextIndented::Default().ProfileConfig().Serialize(config));
}

TEST(AppConfig, SaveFailureReachesTheCaller) {
    ConfigSandbox sandbox;
    WriteWholeFile(sandbox.ConfigDir(), "a file where the folder should be");
    EXPECT_THROW(Await(sandbox.Config().SaveProfileConfigAsync(ProfileConfig{})), std::filesystem::filesystem_error);
}

TEST(AppConfig, NothingIsResolvedBeforeTheResolution) {
    ConfigSandbox sandbox;
    EXPECT_EQ(sandbox.Config().ResolvedActiveProfile(), nullptr);
    EXPECT_FALSE(sandbox.Config().ResolvedServerUrl().has_value());
}

TEST(AppConfig, ServerUrlOptionTakesTheNextArgumentOfItsFirstOccurrence) {
    ConfigSandbox sandbox;
    WriteWholeFile(sandbox.File("config.json"), TwoProfiles);
    sandbox.Environment().SetVariable("VELMORANT_URL", "https://env.example");
    std::string standardError;
    EXPECT_EQ(ResolveCapturing(sandbox.Config(), {"daemon", "--server-url", "--odd//", "--server-url", "https://b"},
                               standardError),
              "--odd");
    EXPECT_EQ(sandbox.Config().ResolvedServerUrl(), "--odd");
    EXPECT_FALSE(sandbox.Config().ResolvedActiveProfile()->ProfileName.has_value());

    // The joined form is not the option, and a last "--server-url" has no value.
    EXPECT_EQ(ResolveCapturing(sandbox.Config(), {"--server-url=https://joined"}, standardError),
              "https://env.example");
    EXPECT_EQ(ResolveCapturing(sandbox.Config(), {"--server-url"}, standardError), "https://env.example");
    sandbox.Environment().RemoveVariable("VELMORANT_URL");
    EXPECT_EQ(ResolveCapturing(sandbox.Config(), {"--server-url"}, standardError), "https://w.example");
    EXPECT_EQ(sandbox.Config().ResolvedActiveProfile()->ProfileName, "work");
    EXPECT_EQ(sandbox.Config().ResolvedActiveProfile()->Profile->Daemon->MaxAgents, 3);
    EXPECT_EQ(standardError, "");
}

TEST(AppConfig, ProfileVariableSelectsAProfileAndAnUnknownOneWarns) {
    ConfigSandbox sandbox;
    WriteWholeFile(sandbox.File("config.json"), TwoProfiles);
    sandbox.Environment().SetVariable("VELMORANT_URL", "");
    sandbox.Environment().SetVariable("VELMORANT_PROFILE", "default");
    std::string standardError;
    EXPECT_EQ(ResolveCapturing(sandbox.Config(), {}, standardError), "https://d.example");
    EXPECT_EQ(standardError, "");

    sandbox.Environment().SetVariable("VELMORANT_PROFILE", "nope");
    EXPECT_FALSE(ResolveCapturing(sandbox.Config(), {}, standardError).has_value());
    EXPECT_EQ(standardError, "Warning: Profile 'nope' not found.\n");
    EXPECT_FALSE(sandbox.Config().ResolvedServerUrl().has_value());
    ASSERT_TRUE(sandbox.Config().ResolvedActiveProfile());
    EXPECT_EQ(sandbox.Config().ResolvedActiveProfile()->Warning, "Profile 'nope' not found.");
}
