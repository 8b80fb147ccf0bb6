// `stowage schedule` against a recording stand-in for `systemctl` on PATH: the unit files it
// writes are exactly the ones the scheduler describes and that systemd accepts, `off` takes them
// away again, and without a user manager it prints a crontab line instead of pretending.

#include "core/Json.hpp"
#include "core/Schedule.hpp"

#include "support/RunStowage.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

using namespace stowage;
using stowage::testing::contains;
using stowage::testing::slurp;
using stowage::testing::TempHome;
namespace fs = std::filesystem;

namespace {

const std::string binary = STOWAGE_BINARY_DIR "/src/stowage";

class ScheduleCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        home.writeFile("bin/systemctl",
                       "#!/bin/sh\n"
                       "echo \"$*\" >> \"$HOME/systemctl.log\"\n"
                       "case \"$*\" in\n"
                       "  *show-environment*) [ -e \"$HOME/no-user-manager\" ] && exit 1; echo HOME=$HOME ;;\n"
                       "  *NextElapseUSecRealtime*) echo @1765100000 ;;\n"
                       "esac\n"
                       "exit 0\n",
                       0755);
    }
    stowage::testing::Outcome schedule(const std::vector<std::string>& arguments) {
        std::vector<std::string> all{"schedule"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return stowage::testing::runProgram(
            binary, all,
            {{"PATH", home.path() + "/bin:" + std::getenv("PATH")}, {"XDG_STATE_HOME", home.path() + "/.local/state"}});
    }
    std::string units() const { return home.path() + "/.config/systemd/user/"; }

    TempHome home;
};

} // namespace

TEST_F(ScheduleCommandTest, DailyWritesUnitsSystemdAcceptsEnablesTheTimerAndOffTakesThemAway) {
    auto on = schedule({"daily"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(slurp(units() + "stowage-backup.service"), schedule::serviceUnit(fs::canonical(binary).string()));
    EXPECT_EQ(slurp(units() + "stowage-backup.timer"), schedule::timerUnit(schedule::Frequency::daily));
    EXPECT_TRUE(
        contains(slurp(home / "systemctl.log"), "--user daemon-reload\n--user enable --now stowage-backup.timer"));
    EXPECT_TRUE(contains(on.out, "Next run: "));

    if (std::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
        const std::string command = "cd '" + units() + "' && SYSTEMD_LOG_LEVEL=err systemd-analyze verify " +
                                    "stowage-backup.service stowage-backup.timer >'" + home.path() +
                                    "/verify.log' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << slurp(home / "verify.log");
    }

    schedule::writeLastRun(home.path() + "/.local/state/stowage/last-scheduled-run.json",
                           {Timestamp(std::chrono::seconds(1765000000)), false, "The disk is full."});
    auto shown = schedule({"--json"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    auto j = nlohmann::json::parse(shown.out);
    EXPECT_EQ(j["frequency"], "daily");
    EXPECT_EQ(j["systemd"], true);
    EXPECT_EQ(j["nextRun"], json::iso8601(Timestamp(std::chrono::seconds(1765100000))));
    EXPECT_EQ(j["lastRun"]["succeeded"], false);
    EXPECT_EQ(j["lastRun"]["message"], "The disk is full.");

    auto weekly = schedule({"weekly"});
    ASSERT_EQ(weekly.status, 0) << weekly.err;
    EXPECT_EQ(nlohmann::json::parse(schedule({"--json"}).out)["frequency"], "weekly");

    auto off = schedule({"off"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_FALSE(fs::exists(units() + "stowage-backup.service"));
    EXPECT_FALSE(fs::exists(units() + "stowage-backup.timer"));
    EXPECT_TRUE(contains(slurp(home / "systemctl.log"), "--user disable --now stowage-backup.timer"));
    EXPECT_EQ(nlohmann::json::parse(schedule({"--json"}).out)["frequency"], "off");
}

TEST_F(ScheduleCommandTest, WithoutAUserManagerItPrintsTheCrontabLineAndFails) {
    home.writeFile("no-user-manager", "");
    auto on = schedule({"weekly"});
    EXPECT_EQ(on.status, 1);
    EXPECT_TRUE(contains(on.err, schedule::crontabLine(schedule::Frequency::weekly, fs::canonical(binary).string())))
        << on.err;
    EXPECT_FALSE(fs::exists(units()));
    auto shown = schedule({});
    EXPECT_EQ(shown.status, 0);
    EXPECT_TRUE(contains(shown.out, "Scheduled backups: off")) << shown.out;
}

TEST_F(ScheduleCommandTest, AScheduledRunUsesOnlyTheKeptKeyAndRecordsItsOutcome) {
    home.writeFile(".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n", 0600);
    home.writeFile(".gitconfig", "[user]\n\tname = A\n");
    const std::map<std::string, std::string> env{{"XDG_STATE_HOME", home.path() + "/.local/state"},
                                                 {"STOWAGE_PASSPHRASE", "never used by a scheduled run"}};
    const std::vector<std::string> scheduled{"backup", "--scheduled", "--to", home / "Backup", "--no-manifests"};
    const std::string record = home.path() + "/.local/state/stowage/last-scheduled-run.json";

    auto refused = stowage::testing::runProgram(binary, scheduled, env);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err, "there is no backup key in the keyring")) << refused.err;
    EXPECT_FALSE(fs::exists(home / "Backup")) << "nothing may be written without the kept key";
    auto failed = schedule::readLastRun(record);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->succeeded);

    auto manual = stowage::testing::runProgram(binary, {"backup", "--to", home / "Backup", "--no-manifests", "--json"},
                                               {{"XDG_STATE_HOME", home.path() + "/.local/state"}});
    ASSERT_EQ(manual.status, 0) << manual.err;
    const std::string code = nlohmann::json::parse(manual.out)["recoveryCode"];

    auto ran = stowage::testing::runProgram(binary, scheduled, env);
    ASSERT_EQ(ran.status, 0) << ran.err;
    auto verified = stowage::testing::runProgram(
        binary, {"verify", home / "Backup", "--deep", "--json"},
        {{"STOWAGE_RECOVERY_CODE", code}, {"XDG_STATE_HOME", home.path() + "/.local/state"}});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    auto succeeded = schedule::readLastRun(record);
    ASSERT_TRUE(succeeded);
    EXPECT_TRUE(succeeded->succeeded) << succeeded->message;
    EXPECT_TRUE(contains(succeeded->message, "1 secret file")) << succeeded->message;
}
