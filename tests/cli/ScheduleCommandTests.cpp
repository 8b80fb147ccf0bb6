// Scheduled backups. What a hostile program path or status file could make of them: the service
// unit names exactly the program, and the last-run record is read only from a small plain file.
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
using namespace stowage::testing;
using Json = nlohmann::json;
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
                       "esac\n",
                       0755);
    }
    Outcome stowage(const std::vector<std::string>& arguments, std::map<std::string, std::string> environment = {}) {
        environment.emplace("PATH", home.path() + "/bin:" + std::getenv("PATH"));
        environment.emplace("XDG_STATE_HOME", home.path() + "/.local/state");
        return runProgram(binary, arguments, environment);
    }
    Json shown() { return Json::parse(stowage({"schedule", "--json"}).out); }

    TempHome home;
    const std::string units = home.path() + "/.config/systemd/user/";
    const std::string record = home.path() + "/.local/state/stowage/last-scheduled-run.json";
};

} // namespace

TEST(ScheduleTest, TheServiceRunsExactlyTheProgramWhateverItsPathHolds) {
    for (const auto& [executable, quoted] :
         std::vector<std::pair<std::string, std::string>>{{"/opt/my apps/stowage", "\"/opt/my apps/stowage\""},
                                                          {"/opt/100%h/stowage", "\"/opt/100%%h/stowage\""},
                                                          {"/opt/a\"b\\c/stowage", "\"/opt/a\\\"b\\\\c/stowage\""}})
        EXPECT_TRUE(contains(schedule::serviceUnit(executable), "ExecStart=" + quoted + " backup --scheduled\n"))
            << schedule::serviceUnit(executable);
}

TEST(ScheduleTest, TheLastRunIsReadOnlyFromASmallPlainFile) {
    TempHome home;
    const std::string record = home / "state/last.json";
    schedule::writeLastRun(record, {Timestamp(std::chrono::seconds(1765100000)), false, "The disk is full."});
    ASSERT_TRUE(schedule::readLastRun(record));

    fs::create_symlink(record, home / "state/link.json");
    home.writeFile("state/huge.json", std::string(64 * 1024, ' ') + slurp(record));
    for (const char* name : {"state/link.json", "state/huge.json", "state", "state/missing.json"})
        EXPECT_FALSE(schedule::readLastRun(home / name)) << name;
}

TEST_F(ScheduleCommandTest, DailyWritesUnitsSystemdAcceptsEnablesTheTimerAndOffTakesThemAway) {
    auto on = stowage({"schedule", "daily"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(slurp(units + "stowage-backup.service"), schedule::serviceUnit(fs::canonical(binary).string()));
    EXPECT_EQ(slurp(units + "stowage-backup.timer"), schedule::timerUnit(schedule::Frequency::daily));
    EXPECT_TRUE(
        contains(slurp(home / "systemctl.log"), "--user daemon-reload\n--user enable --now stowage-backup.timer"));
    const std::string analyze = "cd '" + units + "' && SYSTEMD_LOG_LEVEL=err systemd-analyze verify " +
                                "stowage-backup.service stowage-backup.timer >'" + home.path() + "/verify.log' 2>&1";
    EXPECT_TRUE(sh("command -v systemd-analyze >/dev/null") != 0 || sh(analyze) == 0) << slurp(home / "verify.log");

    schedule::writeLastRun(record, {Timestamp(std::chrono::seconds(1765000000)), false, "The disk is full."});
    const Json daily = shown();
    EXPECT_EQ(daily["frequency"], "daily");
    EXPECT_EQ(daily["nextRun"], json::iso8601(Timestamp(std::chrono::seconds(1765100000))));
    EXPECT_EQ(daily["lastRun"]["message"], "The disk is full.");

    ASSERT_EQ(stowage({"schedule", "weekly"}).status, 0);
    EXPECT_EQ(slurp(units + "stowage-backup.timer"), schedule::timerUnit(schedule::Frequency::weekly));
    EXPECT_EQ(shown()["frequency"], "weekly");
    ASSERT_EQ(stowage({"schedule", "off"}).status, 0);
    EXPECT_FALSE(fs::exists(units + "stowage-backup.service") || fs::exists(units + "stowage-backup.timer"));
    EXPECT_TRUE(contains(slurp(home / "systemctl.log"), "--user disable --now stowage-backup.timer"));
    EXPECT_EQ(shown()["frequency"], "off");
}

TEST_F(ScheduleCommandTest, WithoutAUserManagerItPrintsTheCrontabLineAndFails) {
    home.writeFile("no-user-manager", "");
    auto on = stowage({"schedule", "weekly"});
    EXPECT_EQ(on.status, 1);
    EXPECT_TRUE(contains(on.err, schedule::crontabLine(schedule::Frequency::weekly, fs::canonical(binary).string())))
        << on.err;
    EXPECT_FALSE(fs::exists(units));
    EXPECT_TRUE(contains(stowage({"schedule"}).out, "Scheduled backups: off"));
}

TEST_F(ScheduleCommandTest, AScheduledRunUsesOnlyTheKeptKeyAndRecordsItsOutcome) {
    home.writeFile(".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n", 0600);
    const std::vector<std::string> scheduled{"backup", "--scheduled", "--to", home / "Backup", "--no-manifests"};
    const std::map<std::string, std::string> withPassphrase{{"STOWAGE_PASSPHRASE", "never used by a scheduled run"}};

    auto refused = stowage(scheduled, withPassphrase);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err, "there is no backup key in the keyring")) << refused.err;
    EXPECT_FALSE(fs::exists(home / "Backup")) << "nothing may be written without the kept key";
    EXPECT_FALSE(schedule::readLastRun(record).value().succeeded);

    auto manual = stowage({"backup", "--to", home / "Backup", "--no-manifests", "--json"});
    ASSERT_EQ(manual.status, 0) << manual.err;
    const std::string code = Json::parse(manual.out)["recoveryCode"];
    auto ran = stowage(scheduled, withPassphrase);
    ASSERT_EQ(ran.status, 0) << ran.err;
    auto verified = stowage({"verify", home / "Backup", "--deep"}, {{"STOWAGE_RECOVERY_CODE", code}});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    const auto succeeded = schedule::readLastRun(record);
    ASSERT_TRUE(succeeded);
    EXPECT_TRUE(succeeded->succeeded && contains(succeeded->message, "1 secret file")) << succeeded->message;
}
