// `stowage restore`, run as a child process with HOME at a temporary home folder.

#include "core/Paths.hpp"
#include "core/Settings.hpp"
#include "core/platform/DefaultsStore.hpp"
#include "core/platform/KeyStore.hpp"
#include "support/RestoreFixtures.hpp"
#include "support/RunStowage.hpp"
#include "support/TempHome.hpp"
#include "support/Trees.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

namespace stowage {
namespace {

namespace fs = std::filesystem;
using namespace stowage::testing;

class RestoreCommandTest : public ::testing::Test {
protected:
    std::string home(const std::string& rel) const { return temp / rel; }
    /// `stowage args…`, by default in the backup folder.
    Outcome stowage(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                    const std::string& cwd = {}) const {
        return runProgram(STOWAGE_EXECUTABLE, args, env, std::nullopt, cwd.empty() ? dir : cwd);
    }
    /// A bash command line in the backup folder, where `stowage` is the program under test and
    /// $SECRET holds `secret`, so the secret itself never appears on a command line.
    Outcome shell(const std::string& line, const std::string& secret) const {
        return runProgram("/bin/bash", {"-c", "stowage() { \"$STOWAGE\" \"$@\"; }; " + line},
                          {{"STOWAGE", STOWAGE_EXECUTABLE}, {"SECRET", secret}}, std::nullopt, dir);
    }

    TempHome temp;
    std::string outside = paths::parent(temp.path());
    std::string dir = paths::join(outside, "StowageBackup");
    std::string code = BundleKey::recoveryCode(fixedKey()).str();
    BackupBuilder backup{dir, temp.path()};
};

TEST_F(RestoreCommandTest, WhatABackupCapturedComesBackThroughTheRestoreGuidesCommands) {
    UmaskScope umask(0); // the child inherits it: nothing may depend on a narrowing umask
    temp.writeFile(".zshrc", "export PATH=$HOME/bin:$PATH\n", 0644);
    temp.writeFile(".gitconfig", std::string("[user]\n\tname = A\0", 15), 0444);
    temp.writeFile(".config/nvim/init.lua", "vim.o.number = true\n", 0600);
    temp.writeFile(".config/nvim/lua/keys..lua", "return {}\n", 0640);
    temp.writeFile(".config/gh/hosts.yml", "token: x\n", 0400);
    temp.writeFile(".gnupg/private-keys-v1.d/k.key", "k", 0600);
    temp.writeFile(".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n", 0600);
    temp.writeFile(".aws/credentials", "[default]\nkey=1\n", 0640);
    temp.writeFile("Development/notes/todo.md", "- ship\n", 0644);
    temp.writeFile("Development/notes/img/logo.bin", std::string("\x89PNG\0\x01", 6), 0644);
    for (const char* folder : {".ssh", ".gnupg", ".gnupg/private-keys-v1.d", ".config/nvim", ".config/gh"})
        ::chmod(home(folder).c_str(), 0700);
    auto made = stowage({"backup", "--to", dir, "--no-manifests", "--project", home("Development/notes"), "--json"}, {},
                        outside);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string recoveryCode = nlohmann::json::parse(made.out).at("recoveryCode");
    fs::remove_all(FileKeyStore::defaultFolder()); // the recovery code, not a keychain copy, opens it
    const auto before = treeOf(temp.path());
    for (const char* rel :
         {".zshrc", ".gitconfig", ".config/nvim", ".config/gh", ".gnupg", ".ssh", ".aws", "Development"})
        fs::remove_all(home(rel));

    std::istringstream guide(slurp(paths::join(dir, "RESTORE.md")));
    int commands = 0;
    for (std::string line; std::getline(guide, line);)
        if (line.rfind("stowage restore", 0) == 0) {
            ++commands;
            EXPECT_EQ(line.find("--recovery-code"), std::string::npos) << "no code on the line: " << line;
            // On a terminal the code is asked for; a script gives it in the environment.
            auto out = shell("STOWAGE_RECOVERY_CODE=\"$SECRET\" " + line, recoveryCode);
            EXPECT_EQ(out.status, 0) << line << ": " << out.err << out.out;
        }
    EXPECT_EQ(commands, 2) << "one command for config, one for secrets";
    auto projects = stowage({"restore", "--projects"});
    ASSERT_EQ(projects.status, 0) << projects.err;
    EXPECT_EQ(treeOf(temp.path()), before);
}

TEST_F(RestoreCommandTest, DryRunShowsVerdictsAndDiffsAndWritesNothing) {
    backup.configFile(home(".new"), "fresh\n")
        .configFile(home(".same"), "same\n")
        .configFile(home(".changed"), "a\nB\nc\n")
        .configFile(home(".kept"), "backup\n")
        .project(home("Development/app"), {{"x", "x\n"}, {"same", "same"}});
    backup.save();
    temp.writeFile("Development/app/x", "y\n");
    temp.writeFile("Development/app/same", "same", 0644);
    temp.writeFile(".same", "same\n", 0644);
    temp.writeFile(".changed", "a\nb\nc\n");
    temp.writeFile(".kept", "mine\n");
    const auto before = treeOf(outside);

    auto out = stowage({"restore", "--dry-run", "--only", "~/.new", "--only", home(".same"), "--only", "~/.changed",
                        "--only", "~/Development"});
    ASSERT_EQ(out.status, 0) << out.err;
    for (const std::string& part : {
             std::string("Dry run"),
             std::string("  new        ~/.new\n"),
             std::string("  identical  ~/.same\n"),
             std::string("  modified   ~/.changed  +1/\u22121\n        a\n      - b\n      + B\n"),
             // Inside a tree every file that would change gets its own verdict and diff.
             std::string("  directory  ~/Development/app\n    modified   ~/Development/app/x  +1/\u22121\n"
                         "        - y\n        + x\n"),
             std::string("Would restore 2 config file(s) \u00b7 1 unchanged\nWould restore 1 project file(s)\n"),
         })
        EXPECT_TRUE(contains(out.out, part)) << part << "\nnot in\n" << out.out;
    EXPECT_FALSE(contains(out.out, "app/same")) << "identical files inside a tree are left out";
    EXPECT_FALSE(contains(out.out, ".kept")) << "--only leaves it out";
    EXPECT_FALSE(contains(out.out, "\033[")) << "no colour off a terminal";

    auto skip = stowage({"restore", "--config", "--dry-run", "--policy", "skip"});
    EXPECT_TRUE(contains(skip.out, "  skipped    ~/.kept (exists)  existing file modified  +1/\u22121\n"
                                   "      - mine\n      + backup\n"))
        << skip.out;
    auto beside = stowage({"restore", "--config", "--dry-run", "--policy", "writeBeside"});
    EXPECT_TRUE(contains(beside.out, "  beside     ~/.kept.stowage-restored  existing file modified  +1/\u22121\n"))
        << beside.out;

    auto json = stowage({"restore", "--dry-run", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["dryRun"], true);
    ASSERT_EQ(doc["outcomes"].size(), 5u);
    EXPECT_EQ(doc["outcomes"][4]["kind"], "project");
    EXPECT_EQ(doc["report"][0], "Would restore 3 config file(s) \u00b7 1 unchanged");
    EXPECT_EQ(treeOf(outside), before);
}

TEST_F(RestoreCommandTest, PolicyOptionsDecideWhatHappensToAChangedFile) {
    backup.configFile(home(".zshrc"), "backup\n");
    backup.save();
    temp.writeFile(".zshrc", "mine\n");
    const std::string snapshot = paths::join(dir, ".stowage-overwritten");
    struct Case {
        std::vector<std::string> args;
        const char* zshrc; // afterwards
        const char* report;
    };
    for (const Case& c : std::vector<Case>{
             {{"--policy", "skip"}, "mine\n", "Restored 0 config file(s) \u00b7 1 skipped (exists)\n"},
             {{"--policy", "writeBeside"}, "mine\n", "Restored 1 config file(s) \u00b7 1 written beside\n"},
             {{"--no-save-replaced"}, "backup\n", "Restored 1 config file(s)\n"},
             {{}, "backup\n", "Restored 0 config file(s) \u00b7 1 unchanged\n"},
         }) {
        std::vector<std::string> args{"restore"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto out = stowage(args);
        ASSERT_EQ(out.status, 0) << out.err;
        EXPECT_EQ(slurp(home(".zshrc")), c.zshrc) << c.report;
        EXPECT_TRUE(contains(out.out, c.report)) << out.out;
        EXPECT_FALSE(lexists(snapshot)) << c.report;
    }
    EXPECT_EQ(slurp(home(".zshrc.stowage-restored")), "backup\n");
    // Overwriting saves the replaced file into the backup folder and says where.
    temp.writeFile(".zshrc", "edited\n");
    auto over = stowage({"restore"});
    ASSERT_EQ(over.status, 0) << over.err;
    EXPECT_TRUE(contains(over.out, "Restored 1 config file(s) \u00b7 1 prior version(s) saved\n")) << over.out;
    EXPECT_TRUE(contains(over.out, "(previous version saved to " + snapshot + "/")) << over.out;
    EXPECT_EQ(stowage({"restore", "--policy", "replace"}).status, 2);
}

TEST_F(RestoreCommandTest, AFailedEntryIsReportedTheOthersRestoredAndTheRunFails) {
    backup.configFile(home(".a"), "a\n");
    backup.manifest.configs.push_back({home(".gone"), "config/home/.gone"});
    // A file name that is not UTF-8 inside a project tree.
    backup.project(home("Development/app"), {{std::string("caf\xe9.txt"), "latin-1 name"}});
    backup.project(home("Development/gone"), {});
    backup.save();
    fs::remove_all(paths::join(dir, "projects/gone"));

    auto dry = stowage({"restore", "--dry-run", "--json"});
    EXPECT_EQ(dry.status, 1) << dry.err;
    auto doc = nlohmann::json::parse(dry.out);
    EXPECT_EQ(doc["outcomes"][1]["error"], "missing from backup folder: config/home/.gone");
    EXPECT_EQ(doc["outcomes"][2]["files"][0]["originalPath"], home("Development/app/caf\ufffd.txt"));
    EXPECT_EQ(doc["outcomes"][3]["error"], "missing from backup folder: projects/gone");

    auto real = stowage({"restore"});
    EXPECT_EQ(real.status, 1) << real.err;
    EXPECT_TRUE(contains(real.out, "  failed     ~/.gone  missing from backup folder: config/home/.gone\n"))
        << real.out;
    EXPECT_TRUE(contains(real.out, "Restored 1 config file(s) \u00b7 1 failed")) << real.out;
    EXPECT_TRUE(contains(real.out, "  restored   ~/Development/app/caf\\xe9.txt\n")) << real.out;
    EXPECT_EQ(slurp(home(".a")), "a\n");
    EXPECT_EQ(slurp(home("Development/app/caf\xe9.txt")), "latin-1 name");
}

TEST_F(RestoreCommandTest, KeysComeOnlyFromWhereTheUserGivesThem) {
    const std::string decryptFailed = "stowage: Could not decrypt bundle \u2014 wrong key or corrupt file\n";
    const std::string passphrase = "tr0ub4dor & 3";
    const std::string file = paths::join(outside, "secret.txt");
    struct Case {
        std::string line;
        int status;
        std::string err; // part of standard error
    };
    const std::vector<Case> sealedWithAPassphrase = {
        {"stowage restore", 1, "sealed with a passphrase"},
        {"stowage restore --passphrase-file " + file + ".wrong", 1, decryptFailed},
        {"stowage restore --passphrase-file " + file + ".nope", 1, ""},
        {"stowage restore --passphrase \"$SECRET\"", 2, ""},
        {"stowage restore --secrets --passphrase-file " + file, 0, ""},
        {"printf '%s\\n' \"$SECRET\" | stowage restore --secrets --passphrase-file -", 0, ""},
        {"stowage restore --secrets --passphrase-file <(printf '%s' \"$SECRET\")", 0, ""},
        // A recovery code given for such a backup is set aside.
        {"STOWAGE_PASSPHRASE=\"$SECRET\" stowage restore --secrets --recovery-code x", 0, ""},
    };
    const std::vector<Case> sealedWithAKey = {
        {"stowage restore", 1, "stowage: Recovery code is not valid\n"},
        {"stowage restore --recovery-code " + base64::encode(Bytes(16, 3)), 1, "stowage: Recovery code is not valid\n"},
        {"stowage restore --recovery-code-file <(printf " + base64::encode(Bytes(32, 3)) + ")", 1, decryptFailed},
        {"stowage restore --recovery-code-file " + file + ".nope", 1, "Could not read the recovery code file"},
        {"stowage restore --recovery-code \"$SECRET\" --recovery-code-file " + file, 2, ""},
        {"stowage restore --secrets --recovery-code \"  $SECRET\"$'\\n'", 0, ""},
        {"stowage restore --secrets --recovery-code-file " + file, 0, ""},
        {"printf '%s\\n' \"$SECRET\" | stowage restore --secrets --recovery-code-file -", 0, ""},
        {"stowage restore --secrets --recovery-code-file <(printf '%s' \"$SECRET\")", 0, ""},
        {"STOWAGE_RECOVERY_CODE=\"$SECRET\" stowage restore --secrets", 0, ""},
    };
    for (bool withPassphrase : {true, false}) {
        fs::remove_all(dir);
        BackupBuilder b(dir, temp.path());
        b.configFile(home(".zshrc"), "z");
        b.secrets({secret(home(".netrc"), "machine m")},
                  withPassphrase ? KeySource::passphrase(SecretString(passphrase)) : KeySource::rawKey(fixedKey()));
        b.save();
        // A pasted code may end in a no-break space and a Windows line end.
        writeAt(file, withPassphrase ? passphrase + "\n" : code + "\u00A0\r\n", 0600);
        writeAt(file + ".wrong", "tr0ub4dor", 0600);
        for (const Case& c : withPassphrase ? sealedWithAPassphrase : sealedWithAKey) {
            fs::remove_all(home(".netrc"));
            auto out = shell(c.line, withPassphrase ? passphrase : code);
            EXPECT_EQ(out.status, c.status) << c.line << ": " << out.err;
            EXPECT_TRUE(contains(out.err, c.err)) << c.line << ": " << out.err;
            EXPECT_EQ(slurp(home(".netrc")), c.status == 0 ? "machine m" : "") << c.line;
            EXPECT_FALSE(lexists(home(".zshrc"))) << c.line << ": the key is checked before anything is written";
        }
    }
    EXPECT_EQ(modeOf(home(".netrc")), 0600);
    // With nothing given, this machine's keychain copy (the owner-only file store without a session bus).
    fs::remove_all(home(".netrc"));
    ASSERT_EQ(FileKeyStore(FileKeyStore::defaultFolder()).store(fixedKey()), KeyStore::Status::ok);
    ASSERT_EQ(stowage({"restore", "--secrets"}).status, 0);
    EXPECT_EQ(slurp(home(".netrc")), "machine m");
}

TEST_F(RestoreCommandTest, FailuresGiveTheirSentenceAndWriteNothing) {
    const std::string empty = paths::join(outside, "empty");
    fs::create_directories(empty);
    EXPECT_EQ(stowage({"restore", "--from", empty}, {}, empty).err,
              "stowage: I/O error: no backup.json in " + empty + "\n");
    // Elsewhere, with nothing saved: the default folder ~/StowageBackup does not exist.
    EXPECT_EQ(stowage({"restore"}, {}, empty).err, "stowage: I/O error: no backup.json in ~/StowageBackup\n");
    backup.configFile(home(".zshrc"), "z");
    backup.save();
    EXPECT_EQ(stowage({"restore", "--secrets"}).err, "stowage: I/O error: no secrets.stowage in " + dir + "\n");
    EXPECT_EQ(stowage({"restore", "--only", "~/.nope"}).err, "stowage: Nothing in this backup matches ~/.nope.\n");
    writeAt(paths::join(outside, "victim"), "private");
    backup.manifest.configs.push_back({home(".stolen"), "../victim"});
    backup.save();
    auto hostile = stowage({"restore"});
    EXPECT_EQ(hostile.status, 1);
    EXPECT_EQ(hostile.err, "stowage: I/O error: unsafe path in backup.json: ../victim\n");
    EXPECT_FALSE(lexists(home(".zshrc")));
    EXPECT_FALSE(lexists(home(".stolen")));
}

TEST_F(RestoreCommandTest, TheBackupFolderIsTheCurrentOneElseTheSavedOne) {
    backup.configFile(home(".zshrc"), "z");
    backup.save();
    JsonDefaultsStore(JsonDefaultsStore::standardPath()).setString(settings::backupDirKey, dir);
    auto saved = stowage({"restore"}, {}, outside);
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(slurp(home(".zshrc")), "z");
    // Nothing of a kind selected: nothing is asked for and nothing written.
    auto nothing = stowage({"restore", "--projects", "--json"});
    ASSERT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_EQ(nlohmann::json::parse(nothing.out)["report"][0], "Restored 0 project file(s)");
}

TEST_F(RestoreCommandTest, ProjectSecretsFollowTheirRepository) {
    const std::string remote = "git@github.com:acme/shop.git";
    BackupBuilder other(dir, "/Users/alice");
    other.secrets(
        {secret("/Users/alice/.npmrc", "token"),
         secret("/Users/alice/dev/shop/api/.env", "API=1", 0600, {{"/Users/alice/dev/shop", remote, "api/.env"}}),
         secret("/Users/alice/dev/gone/.env", "G=1", 0600,
                {{"/Users/alice/dev/gone", "https://example.com/x/gone.git", ".env"}})},
        KeySource::rawKey(fixedKey()));
    other.save();
    const std::string clone = home("code/shop");
    fs::create_directories(clone);
    ASSERT_EQ(
        sh("git -C '" + clone + "' init -q && git -C '" + clone + "' remote add origin https://github.com/Acme/shop"),
        0);

    auto out = stowage({"restore", "--recovery-code", code, "--project-root", "~/code"});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(slurp(home(".npmrc")), "token");
    EXPECT_EQ(slurp(home("code/shop/api/.env")), "API=1");
    EXPECT_FALSE(lexists(home("dev")));
    for (const char* part :
         {"1 project secret(s) not restored", "/Users/alice/dev/gone/.env  (https://example.com/x/gone.git)",
          "--no-relocate", "Restored 2 secret file(s)"})
        EXPECT_TRUE(contains(out.out, part)) << part << "\nnot in\n" << out.out;

    // Saved scan roots are the default; JSON lists what was left out.
    JsonDefaultsStore(JsonDefaultsStore::standardPath()).setString(settings::scanRootsKey, home("code"));
    auto json = stowage({"restore", "--recovery-code", code, "--json", "--dry-run"});
    ASSERT_EQ(json.status, 0) << json.err;
    auto doc = nlohmann::json::parse(json.out);
    ASSERT_EQ(doc["outcomes"].size(), 2u);
    EXPECT_EQ(doc["outcomes"][1]["writtenPath"], home("code/shop/api/.env"));
    EXPECT_EQ(doc["outcomes"][1]["action"], "unchanged") << "restored above already";
    ASSERT_EQ(doc["unresolved"].size(), 1u);
    EXPECT_EQ(doc["unresolved"][0]["originalPath"], "/Users/alice/dev/gone/.env");

    // Without relocation every secret goes to its recorded path (under this home).
    ASSERT_EQ(stowage({"restore", "--recovery-code", code, "--no-relocate"}).status, 0);
    EXPECT_EQ(slurp(home("dev/shop/api/.env")), "API=1");
    EXPECT_EQ(slurp(home("dev/gone/.env")), "G=1");
}

} // namespace
} // namespace stowage
