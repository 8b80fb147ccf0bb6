// `stowage backup` and `stowage restore` killed with SIGKILL at random moments. Whatever moment the
// kill lands on, the backup folder still holds a backup that verifies and restores, every restored
// file holds either its old or its new content, and the next complete run leaves no temporary file.
//
// Trials per test: STOWAGE_KILL_TRIALS (default 4; 200 for a thorough run). The seed is printed;
// STOWAGE_TEST_SEED replays it.

#include "core/Paths.hpp"

#include "support/StowageProcess.hpp"
#include "support/TempHome.hpp"
#include "support/Trees.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>

namespace stowage {
namespace {

namespace fs = std::filesystem;
using namespace stowage::testing;
using Tree = std::map<std::string, TreeEntry>;

class KillTest : public ::testing::Test {
protected:
    /// Secrets, config files and folders, and a project with enough bytes that a run takes a while.
    void writeHome(const std::string& version) {
        home.writeFile(".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n" + version + "\n", 0600);
        home.writeFile(".aws/credentials", "[default]\nkey=" + version + "\n", 0600);
        home.writeFile(".zshrc", "export V=" + version + "\n", 0644);
        home.writeFile(".gitconfig", "[user]\n\tname = " + version + "\n", 0644);
        home.writeFile(".config/nvim/init.lua", "-- " + version + "\n", 0644);
        home.writeFile(".config/nvim/lua/keys.lua", "return '" + version + "'\n", 0600);
        for (int i = 0; i < 40; ++i)
            home.writeFile("Development/app/src/f" + std::to_string(i) + ".c",
                           std::string(20000 + 997 * i, static_cast<char>('a' + i % 26)) + version, 0644);
        home.writeFile("Development/app/tools/run.sh", "#!/bin/sh\necho " + version + "\n", 0755);
    }

    ChildRun backup(const std::string& to, std::optional<std::chrono::microseconds> killAfter = std::nullopt) {
        return runStowage({"backup", "--to", to, "--no-manifests", "--project", home / "Development/app", "--json"}, {},
                          killAfter);
    }

    /// Restores everything in `from` under `prefix` with the first recovery code, else with the key
    /// the keychain holds now (a killed run may have stored its new key before its bundle landed).
    ChildRun restore(const std::string& from, const std::string& prefix,
                     std::optional<std::chrono::microseconds> killAfter = std::nullopt) {
        auto run = runStowage({"restore", "--from", from, "--prefix", prefix, "--recovery-code", code}, {}, killAfter);
        if (run.status != 0 && !run.killed)
            run = runStowage({"restore", "--from", from, "--prefix", prefix}, {}, killAfter);
        return run;
    }

    /// Every file restored under `prefix` holds the old or the new content of its home path, whole.
    void expectOldOrNew(const std::string& prefix, const std::string& label) {
        const Tree restored = treeOf(paths::join(prefix, paths::relativeForm(home.path())));
        for (const auto& [rel, entry] : restored) {
            if (entry.type != "file" || rel.find(".stowage-tmp-") != std::string::npos)
                continue;
            auto o = oldHome.find(rel);
            auto n = newHome.find(rel);
            const bool isOld = o != oldHome.end() && o->second.content == entry.content;
            const bool isNew = n != newHome.end() && n->second.content == entry.content;
            EXPECT_TRUE(isOld || isNew) << label << ": " << rel << " is neither its old nor its new content ("
                                        << entry.content.size() << " bytes)";
        }
    }

    TempHome home;
    std::string outside = paths::parent(home.path());
    std::string code;
    Tree oldHome, newHome;
};

TEST_F(KillTest, AKilledBackupLeavesTheFolderVerifiableAndRestorable) {
    std::mt19937_64 random(testSeed("AKilledBackupLeavesTheFolderVerifiableAndRestorable"));
    const int trials = countFromEnvironment("STOWAGE_KILL_TRIALS", 4);
    writeHome("v1");
    oldHome = treeOf(home.path());
    const std::string first = paths::join(outside, "first");
    auto made = backup(first);
    ASSERT_EQ(made.status, 0) << made.err;
    code = nlohmann::json::parse(made.out).at("recoveryCode");
    const std::string keys = paths::join(outside, "keys");
    fs::copy(home / ".local/share/stowage", keys, fs::copy_options::recursive);
    writeHome("v2");
    newHome = treeOf(home.path());
    // A complete second run, to know how long one takes; kills land anywhere in it and a bit after.
    const std::string timing = paths::join(outside, "timing");
    fs::copy(first, timing, fs::copy_options::recursive);
    const auto full = backup(timing).elapsed;

    for (int trial = 0; trial < trials; ++trial) {
        const std::string dir = paths::join(outside, "kill-" + std::to_string(trial));
        fs::copy(first, dir, fs::copy_options::recursive);
        fs::remove_all(home / ".local/share/stowage");
        fs::copy(keys, home / ".local/share/stowage", fs::copy_options::recursive);
        const auto at =
            std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, full.count() * 6 / 5)(random));
        const std::string label = "trial " + std::to_string(trial) + " (kill at " + std::to_string(at.count()) + "us)";

        const ChildRun killed = backup(dir, at);
        auto verified = runStowage({"verify", dir});
        EXPECT_EQ(verified.status, 0) << label << (killed.killed ? " killed" : " finished") << "\n"
                                      << verified.out << verified.err;
        const std::string prefix = paths::join(outside, "restored-" + std::to_string(trial));
        auto restored = restore(dir, prefix);
        ASSERT_EQ(restored.status, 0) << label << ": " << restored.err;
        EXPECT_TRUE(fs::exists(paths::join(prefix, paths::relativeForm(home / ".ssh/id_ed25519")))) << label;
        expectOldOrNew(prefix, label);
        EXPECT_EQ(temporaryFilesBelow(prefix), std::vector<std::string>{}) << label << ": restored as content";

        auto next = backup(dir);
        ASSERT_EQ(next.status, 0) << label << ": " << next.err;
        EXPECT_EQ(temporaryFilesBelow(dir), std::vector<std::string>{}) << label;
        EXPECT_EQ(runStowage({"verify", dir}).status, 0) << label;
        fs::remove_all(dir);
        fs::remove_all(prefix);
    }
}

TEST_F(KillTest, AKilledRestoreLeavesEveryFileOldOrNewAndTheNextRunCleansUp) {
    std::mt19937_64 random(testSeed("AKilledRestoreLeavesEveryFileOldOrNewAndTheNextRunCleansUp"));
    const int trials = countFromEnvironment("STOWAGE_KILL_TRIALS", 4);
    writeHome("new");
    newHome = treeOf(home.path());
    const std::string dir = paths::join(outside, "backup");
    auto made = backup(dir);
    ASSERT_EQ(made.status, 0) << made.err;
    code = nlohmann::json::parse(made.out).at("recoveryCode");
    writeHome("old");
    oldHome = treeOf(home.path());
    // The target holds the old home; a complete restore over it gives the time one takes.
    const std::string oldCopy = paths::join(outside, "old");
    fs::copy(home.path(), oldCopy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string prefix = paths::join(outside, "target");
    const std::string target = paths::join(prefix, paths::relativeForm(home.path()));
    auto reset = [&] {
        fs::remove_all(prefix);
        fs::create_directories(paths::parent(target));
        fs::copy(oldCopy, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    };
    reset();
    const auto full = restore(dir, prefix).elapsed;

    for (int trial = 0; trial < trials; ++trial) {
        reset();
        const auto at =
            std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, full.count() * 6 / 5)(random));
        const std::string label = "trial " + std::to_string(trial) + " (kill at " + std::to_string(at.count()) + "us)";
        const ChildRun killed = restore(dir, prefix, at);
        expectOldOrNew(prefix, label + (killed.killed ? " killed" : " finished"));
        EXPECT_EQ(runStowage({"verify", dir}).status, 0) << label;

        auto again = restore(dir, prefix);
        ASSERT_EQ(again.status, 0) << label << ": " << again.err;
        for (const char* rel : {".ssh/id_ed25519", ".zshrc", "Development/app/src/f7.c", ".config/nvim/lua/keys.lua"})
            EXPECT_EQ(slurp(paths::join(target, rel)), newHome.at(rel).content) << label << " " << rel;
        EXPECT_EQ(temporaryFilesBelow(prefix), std::vector<std::string>{}) << label;
        EXPECT_EQ(temporaryFilesBelow(dir), std::vector<std::string>{}) << label;
    }
}

/// What a killed run leaves (a temporary item of an atomic write) in the home or in the backup folder
/// is never taken for content by a later backup or restore, whichever folder the next run writes to.
TEST_F(KillTest, ALeftoverOfAKilledRunIsNeverBackedUpOrRestored) {
    writeHome("v1");
    const std::string leftover = ".f1.c.stowage-tmp-1-0123abcd-89abcdef"; // pid 1 lives: not cleared
    home.writeFile("Development/app/src/" + leftover, "partial");
    home.writeFile(".config/nvim/" + leftover, "partial");
    home.writeFile(".password-store/" + leftover, "partial", 0600);
    const std::string dir = paths::join(outside, "backup");
    auto made = backup(dir);
    ASSERT_EQ(made.status, 0) << made.err;
    code = nlohmann::json::parse(made.out).at("recoveryCode");
    EXPECT_EQ(temporaryFilesBelow(dir), std::vector<std::string>{});

    // A killed backup's leftover inside the stored copies, in a folder the next run does not rewrite.
    const std::string storedLeftover = paths::join(dir, "projects/app/src/" + leftover);
    std::ofstream(storedLeftover) << "partial";
    const std::string prefix = paths::join(outside, "restored");
    auto restored = restore(dir, prefix);
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_TRUE(fs::exists(paths::join(prefix, paths::relativeForm(home / "Development/app/src/f1.c"))));
    EXPECT_EQ(temporaryFilesBelow(prefix), std::vector<std::string>{});
}

} // namespace
} // namespace stowage
