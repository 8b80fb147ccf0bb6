// `stowage restore`, run as a child process with HOME at a temporary home folder.

#include "core/BackupManifest.hpp"
#include "core/FileAccess.hpp"
#include "core/KDF.hpp"
#include "core/ManifestExport.hpp"
#include "core/Paths.hpp"
#include "core/SecretsBundle.hpp"
#include "core/Settings.hpp"
#include "core/Shell.hpp"
#include "core/platform/DefaultsStore.hpp"
#include "core/platform/KeyStore.hpp"
#include "support/TempHome.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <sys/stat.h>

namespace stowage {
namespace {

namespace fs = std::filesystem;
using testing::sh;
using testing::slurp;
using testing::TempHome;

// ---- Running the tool --------------------------------------------------------------------------

struct Run {
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::vector<std::string> env;
};

Shell::Output stowage(const Run& run) {
    // No session bus: the keychain is the owner-only file store under the temporary home.
    std::vector<std::string> all{"-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "STOWAGE_PASSPHRASE", "NO_COLOR=1"};
    all.insert(all.end(), run.env.begin(), run.env.end());
    all.push_back(STOWAGE_EXECUTABLE);
    all.insert(all.end(), run.args.begin(), run.args.end());
    return Shell::run("env", all, run.cwd, 120);
}

/// Runs `stowage <arguments>` through bash, so a test can pipe into it or use process substitution;
/// $1 in `arguments` is `secret`, which never appears on the command line itself.
Shell::Output stowageInShell(const std::string& arguments, const std::string& secret, const std::string& cwd) {
    const std::string script = "stowage() { env -u DBUS_SESSION_BUS_ADDRESS -u STOWAGE_PASSPHRASE NO_COLOR=1 "
                               "\"$STOWAGE\" \"$@\"; }; " +
                               arguments;
    return Shell::run("env", {"STOWAGE=" STOWAGE_EXECUTABLE, "SECRET=" + secret, "bash", "-c", script}, cwd, 120);
}

/// Splits a shell command line of plain words and single-quoted words.
std::vector<std::string> shellWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : line) {
        if (quoted) {
            if (c == '\'')
                quoted = false;
            else
                word += c;
        } else if (c == '\'') {
            quoted = inWord = true;
        } else if (c == ' ') {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

// ---- Backup folders ----------------------------------------------------------------------------

std::uint16_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint16_t>(st.st_mode & 07777) : 0xffff;
}

bool present(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

void writeFile(const std::string& path, const std::string& content, std::optional<std::uint16_t> mode = {}) {
    DirectFileAccess().write(toBytes(content), path, mode);
}

/// Content and permission bits of everything below `root`, minus the names in `leaveOut`.
std::map<std::string, std::pair<std::string, std::uint16_t>> tree(const std::string& root,
                                                                  const std::set<std::string>& leaveOut = {}) {
    std::map<std::string, std::pair<std::string, std::uint16_t>> result;
    if (!present(root) || !fs::is_directory(root))
        return result;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().string().substr(root.size());
        if (leaveOut.count(it->path().filename().string())) {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        result[rel] = {it->is_directory() ? std::string("<dir>") : slurp(it->path().string()),
                       modeOf(it->path().string())};
    }
    return result;
}

SymmetricKey fixedKey() {
    std::array<std::uint8_t, 32> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(200 - i);
    return SymmetricKey(bytes);
}

/// Writes a backup folder in the backup engine's layout from files on this machine (recorded under
/// `recordedHome`) or from recorded paths and contents given directly.
class Backup {
public:
    Backup(std::string dir, std::string recordedHome) : dir_(std::move(dir)) {
        manifest.homeFolder = std::move(recordedHome);
        manifest.createdAt = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    }

    std::string stored(const std::string& original) const {
        if (paths::isUnder(original, *manifest.homeFolder))
            return "config/home" + original.substr(manifest.homeFolder->size());
        std::string flat = original;
        std::replace(flat.begin(), flat.end(), '/', '_');
        return "config/abs/" + flat;
    }

    /// Captures a config file or folder that exists on this machine.
    Backup& captureConfig(const std::string& original) {
        access_.copyItem(original, paths::join(dir_, stored(original)));
        manifest.configs.push_back({original, stored(original)});
        return *this;
    }
    Backup& configFile(const std::string& original, const std::string& content) {
        writeFile(paths::join(dir_, stored(original)), content, 0644);
        manifest.configs.push_back({original, stored(original)});
        return *this;
    }
    Backup& captureProject(const std::string& original) {
        std::string rel = "projects/" + paths::lastComponent(original);
        access_.copyItem(original, paths::join(dir_, rel));
        if (!manifest.projects)
            manifest.projects.emplace();
        manifest.projects->push_back({original, rel, paths::lastComponent(original)});
        return *this;
    }
    /// Seals files that exist on this machine, as the backup engine does.
    Backup& captureSecrets(const std::vector<std::string>& files, const KeySource& source) {
        auto sealed = SecretsBundle::seal(files, source, access_);
        return bundle(sealed.blob, sealed.included);
    }
    Backup& secrets(const std::vector<BundleFile>& files, const KeySource& source) {
        BundlePayload payload;
        payload.files = files;
        Bytes json = toBytes(SecretsBundle::encodePayload(payload));
        std::vector<std::string> included;
        for (const auto& f : files)
            included.push_back(f.path);
        return bundle(source.kind() == KeySource::Kind::rawKey
                          ? SecretsBundle::sealRaw(json, source.key())
                          : SecretsBundle::sealV2(json, source.passphraseText().view()),
                      included);
    }
    void save() {
        writeFile(paths::join(dir_, "backup.json"), manifest.encode());
        writeRestoreDoc(manifest, dir_, access_);
    }

    BackupManifest manifest;

private:
    Backup& bundle(const Bytes& blob, const std::vector<std::string>& included) {
        access_.write(blob, paths::join(dir_, "secrets.stowage"), 0600);
        manifest.hasSecrets = true;
        manifest.secretPaths = included;
        return *this;
    }

    std::string dir_;
    DirectFileAccess access_;
};

class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskScope() { ::umask(saved_); }

private:
    mode_t saved_;
};

class RestoreCommandTest : public ::testing::Test {
protected:
    std::string home(const std::string& rel) const { return temp / rel; }

    /// A realistic home folder: dotfiles, a config folder, secrets, a project with a remote.
    void populateHome() {
        temp.writeFile(".zshrc", "export PATH=$HOME/bin:$PATH\n", 0644);
        temp.writeFile(".gitconfig", "[user]\n\tname = A\n", 0600);
        temp.writeFile("bin/deploy", "#!/bin/sh\nexit 0\n", 0755);
        temp.writeFile(".config/nvim/init.lua", "vim.o.number = true\n", 0644);
        temp.writeFile(".config/nvim/lua/keys.lua", "return {}\n", 0640);
        ::chmod(home(".config/nvim").c_str(), 0700);
        temp.writeFile(".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n", 0600);
        // A restore recreates the folder of an owner-only secret as owner-only, as ssh expects it.
        ::chmod(home(".ssh").c_str(), 0700);
        temp.writeFile(".aws/credentials", "[default]\nkey=1\n", 0640);
        temp.writeFile("Development/notes/todo.md", "- ship\n", 0644);
        temp.writeFile("Development/notes/img/logo.bin", std::string("\x89PNG\0\x01", 6), 0644);
    }

    TempHome temp;
    std::string outside = paths::parent(temp.path());
    std::string dir = paths::join(outside, "StowageBackup");
    std::string code = BundleKey::recoveryCode(fixedKey()).str();
};

// ---- Round trips ---------------------------------------------------------------------------------

TEST_F(RestoreCommandTest, RestoreGuideCommandsWorkAsPrintedInsideTheBackupFolder) {
    UmaskScope umask(0); // the child inherits it: nothing may depend on a narrowing umask
    populateHome();
    Backup backup(dir, temp.path());
    for (const char* rel : {".zshrc", ".gitconfig", "bin", ".config/nvim"})
        backup.captureConfig(home(rel));
    backup.captureSecrets({home(".ssh/id_ed25519"), home(".aws/credentials")}, KeySource::rawKey(fixedKey()));
    backup.captureProject(home("Development/notes"));
    backup.save();
    const auto before = tree(temp.path());
    for (const char* rel : {".zshrc", ".gitconfig", "bin", ".config", ".ssh", ".aws", "Development"})
        fs::remove_all(home(rel));

    std::istringstream guide(slurp(paths::join(dir, "RESTORE.md")));
    std::vector<std::vector<std::string>> commands;
    for (std::string line; std::getline(guide, line);)
        if (line.rfind("stowage restore", 0) == 0)
            commands.push_back(shellWords(line));
    ASSERT_EQ(commands.size(), 2u) << "one command for config, one for secrets";
    for (auto words : commands) {
        words.erase(words.begin()); // "stowage"
        EXPECT_EQ(std::find(words.begin(), words.end(), "--recovery-code"), words.end()) << "no code on the line";
        // On a terminal the code is asked for; a script gives it in the environment.
        auto out = stowage({words, dir, {"STOWAGE_RECOVERY_CODE=" + code}});
        ASSERT_EQ(out.status, 0) << out.err << out.out;
    }
    EXPECT_TRUE(present(home(".ssh/id_ed25519")));
    auto projects = stowage({{"restore", "--projects"}, dir, {}});
    ASSERT_EQ(projects.status, 0) << projects.err;
    EXPECT_EQ(tree(temp.path()), before);
}

TEST_F(RestoreCommandTest, WhatStowageBackupCapturedComesBackByteForByte) {
    UmaskScope umask(0);
    populateHome();
    auto made = stowage({{"backup", "--to", dir, "--no-manifests", "--project", home("Development/notes"), "--json"},
                         std::nullopt,
                         {}});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string recoveryCode = nlohmann::json::parse(made.out).at("recoveryCode");
    const BackupManifest manifest = BackupManifest::decode(slurp(paths::join(dir, "backup.json")));
    std::vector<std::string> captured = manifest.secretPaths;
    for (const auto& entry : manifest.configs)
        captured.push_back(entry.originalPath);
    ASSERT_TRUE(manifest.projects);
    for (const auto& entry : *manifest.projects)
        captured.push_back(entry.originalPath);
    for (const char* rel : {".zshrc", ".ssh/id_ed25519", ".aws/credentials", "Development/notes"})
        EXPECT_NE(std::find(captured.begin(), captured.end(), home(rel)), captured.end()) << rel;

    // Files with their bytes and permission bits; folders by name only, since keeping a folder's own
    // permission bits is the backup's business (a folder restored fresh gets the bits it was stored with).
    auto contents = [](const std::string& path) {
        auto result = tree(path);
        result[""] = {fs::is_directory(path) ? "<dir>" : slurp(path), modeOf(path)};
        for (auto& [rel, entry] : result)
            if (entry.first == "<dir>")
                entry.second = 0;
        return result;
    };
    std::map<std::string, decltype(tree(""))> before;
    for (const std::string& path : captured)
        before[path] = contents(path);
    for (const std::string& path : captured)
        fs::remove_all(path);
    fs::remove_all(FileKeyStore::defaultFolder()); // the recovery code, not a keychain copy, opens it

    auto out = stowage({{"restore", "--recovery-code", recoveryCode}, dir, {}});
    ASSERT_EQ(out.status, 0) << out.err << out.out;
    for (const std::string& path : captured)
        EXPECT_EQ(contents(path), before[path]) << path;
}

TEST_F(RestoreCommandTest, PrefixAndAnotherHomeFolderRoundTrips) {
    populateHome();
    Backup backup(dir, temp.path());
    backup.captureConfig(home(".zshrc")).captureConfig(home(".config/nvim"));
    backup.captureSecrets({home(".ssh/id_ed25519")}, KeySource::rawKey(fixedKey()));
    backup.captureProject(home("Development/notes"));
    backup.save();
    const auto before = tree(temp.path());

    // Into a scratch folder: the same tree appears under it, and the home is not touched.
    const std::string prefix = paths::join(outside, "scratch");
    auto out = stowage({{"restore", "--from", dir, "--prefix", prefix, "--recovery-code", code}, std::nullopt, {}});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(tree(paths::join(prefix, paths::relativeForm(temp.path()))),
              tree(temp.path(), {".aws", "bin", ".gitconfig"}));
    EXPECT_EQ(tree(temp.path()), before);

    // On a machine whose home folder is elsewhere, everything lands under that home.
    TempHome other;
    auto moved = stowage({{"restore", "--from", dir, "--recovery-code", code}, std::nullopt, {}});
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_EQ(tree(other.path()), tree(temp.path(), {".aws", "bin", ".gitconfig"}));
    EXPECT_NE(moved.out.find("Restored 2 config file(s)"), std::string::npos) << moved.out;
    EXPECT_NE(moved.out.find("Restored 1 project file(s)"), std::string::npos) << moved.out;
    EXPECT_NE(moved.out.find("Restored 1 secret file(s)"), std::string::npos) << moved.out;
}

// ---- Previews and policies -------------------------------------------------------------------

TEST_F(RestoreCommandTest, DryRunShowsVerdictsAndDiffsAndWritesNothing) {
    Backup backup(dir, temp.path());
    backup.configFile(home(".new"), "fresh\n")
        .configFile(home(".same"), "same\n")
        .configFile(home(".changed"), "a\nB\nc\n")
        .configFile(home(".kept"), "backup\n");
    temp.writeFile("Development/app/x", "x");
    temp.writeFile("Development/app/same", "same");
    backup.captureProject(home("Development/app"));
    backup.save();
    temp.writeFile("Development/app/x", "y");
    temp.writeFile(".same", "same\n");
    temp.writeFile(".changed", "a\nb\nc\n");
    temp.writeFile(".kept", "mine\n");
    const auto before = tree(outside);

    auto out = stowage({{"restore", "--dry-run", "--only", "~/.new", "--only", home(".same"), "--only", "~/.changed",
                         "--only", "~/Development"},
                        dir,
                        {}});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_NE(out.out.find("Dry run"), std::string::npos);
    EXPECT_NE(out.out.find("  new        ~/.new\n"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("  identical  ~/.same\n"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("  modified   ~/.changed  +1/\u22121\n        a\n      - b\n      + B\n"), std::string::npos)
        << out.out;
    // Inside a tree every file that would change gets its own verdict and diff; identical ones none.
    EXPECT_NE(out.out.find("  directory  ~/Development/app\n    modified   ~/Development/app/x  +1/\u22121\n"
                           "        - y\n        + x\n"),
              std::string::npos)
        << out.out;
    EXPECT_EQ(out.out.find("app/same"), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find(".kept"), std::string::npos) << "--only leaves it out";
    EXPECT_NE(out.out.find("Would restore 2 config file(s) \u00b7 1 unchanged\n"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("Would restore 1 project file(s)\n"), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find("\033["), std::string::npos) << "no colour off a terminal";

    auto skip = stowage({{"restore", "--config", "--dry-run", "--policy", "skip"}, dir, {}});
    ASSERT_EQ(skip.status, 0) << skip.err;
    EXPECT_NE(skip.out.find(
                  "  skipped    ~/.kept (exists)  existing file modified  +1/\u22121\n      - mine\n      + backup\n"),
              std::string::npos)
        << skip.out;
    EXPECT_NE(skip.out.find("  identical  ~/.same\n"), std::string::npos) << skip.out;
    EXPECT_NE(skip.out.find("Would restore 1 config file(s) \u00b7 2 skipped (exists) \u00b7 1 unchanged"),
              std::string::npos)
        << skip.out;
    auto beside = stowage({{"restore", "--config", "--dry-run", "--policy", "writeBeside"}, dir, {}});
    EXPECT_NE(beside.out.find("  beside     ~/.kept.stowage-restored  existing file modified  +1/\u22121\n"),
              std::string::npos)
        << beside.out;

    auto json = stowage({{"restore", "--dry-run", "--json"}, dir, {}});
    ASSERT_EQ(json.status, 0) << json.err;
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["dryRun"], true);
    ASSERT_EQ(doc["outcomes"].size(), 5u);
    EXPECT_EQ(doc["outcomes"][2]["diff"]["kind"], "modified");
    EXPECT_EQ(doc["outcomes"][2]["diff"]["hunks"][1], "- b");
    EXPECT_EQ(doc["outcomes"][4]["kind"], "project");
    EXPECT_EQ(doc["outcomes"][4]["files"][0]["originalPath"], home("Development/app/x"));
    EXPECT_EQ(doc["outcomes"][4]["files"][0]["diff"]["kind"], "modified");
    EXPECT_EQ(doc["report"][0], "Would restore 3 config file(s) \u00b7 1 unchanged");

    EXPECT_EQ(tree(outside), before);
}

TEST_F(RestoreCommandTest, PoliciesAndSavedCopies) {
    Backup backup(dir, temp.path());
    backup.configFile(home(".zshrc"), "backup\n");
    backup.save();
    temp.writeFile(".zshrc", "mine\n");
    // Each run files its saved copies in a folder of its own.
    auto savedCopies = [&] {
        std::vector<std::string> found;
        const std::string snapshot = paths::join(dir, ".stowage-overwritten");
        if (present(snapshot))
            for (const auto& entry : fs::recursive_directory_iterator(snapshot))
                if (entry.is_regular_file() && entry.path().filename().string().rfind(".zshrc", 0) == 0)
                    found.push_back(slurp(entry.path().string()));
        std::sort(found.begin(), found.end());
        return found;
    };

    auto skip = stowage({{"restore", "--policy", "skip"}, dir, {}});
    ASSERT_EQ(skip.status, 0) << skip.err;
    EXPECT_EQ(slurp(home(".zshrc")), "mine\n");
    EXPECT_NE(skip.out.find("Restored 0 config file(s) \u00b7 1 skipped (exists)"), std::string::npos) << skip.out;

    auto beside = stowage({{"restore", "--policy", "writeBeside"}, dir, {}});
    ASSERT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(slurp(home(".zshrc")), "mine\n");
    EXPECT_EQ(slurp(home(".zshrc.stowage-restored")), "backup\n");
    EXPECT_TRUE(savedCopies().empty());

    auto plain = stowage({{"restore", "--no-save-replaced"}, dir, {}});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(slurp(home(".zshrc")), "backup\n");
    EXPECT_TRUE(savedCopies().empty());

    temp.writeFile(".zshrc", "edited again\n");
    auto over = stowage({{"restore"}, dir, {}});
    ASSERT_EQ(over.status, 0) << over.err;
    EXPECT_EQ(slurp(home(".zshrc")), "backup\n");
    EXPECT_EQ(savedCopies(), std::vector<std::string>{"edited again\n"});
    EXPECT_NE(over.out.find("Restored 1 config file(s) \u00b7 1 prior version(s) saved"), std::string::npos)
        << over.out;
    // A second run keeps the first one's copy; a file already equal to the backup is left alone.
    temp.writeFile(".zshrc", "third\n");
    ASSERT_EQ(stowage({{"restore"}, dir, {}}).status, 0);
    EXPECT_EQ(savedCopies(), (std::vector<std::string>{"edited again\n", "third\n"}));
    auto same = stowage({{"restore"}, dir, {}});
    EXPECT_NE(same.out.find("Restored 0 config file(s) \u00b7 1 unchanged"), std::string::npos) << same.out;
    EXPECT_EQ(savedCopies().size(), 2u);

    auto bad = stowage({{"restore", "--policy", "replace"}, dir, {}});
    EXPECT_EQ(bad.status, 2);
}

TEST_F(RestoreCommandTest, AFailedEntryIsReportedTheOthersRestoredAndTheRunFails) {
    Backup backup(dir, temp.path());
    backup.configFile(home(".a"), "a\n");
    backup.manifest.configs.push_back({home(".gone"), "config/home/.gone"});
    // A file name that is not UTF-8 inside a project tree.
    temp.writeFile(std::string("Development/app/caf\xe9.txt"), "latin-1 name");
    backup.captureProject(home("Development/app"));
    backup.save();
    fs::remove_all(home("Development"));

    auto dry = stowage({{"restore", "--dry-run", "--json"}, dir, {}});
    EXPECT_EQ(dry.status, 1) << dry.err;
    auto doc = nlohmann::json::parse(dry.out);
    EXPECT_EQ(doc["outcomes"][1]["action"], "failed");
    EXPECT_EQ(doc["outcomes"][1]["error"], "missing from backup folder: config/home/.gone");
    EXPECT_EQ(doc["outcomes"][2]["files"][0]["originalPath"], home("Development/app/caf\ufffd.txt"));

    auto real = stowage({{"restore"}, dir, {}});
    EXPECT_EQ(real.status, 1) << real.err;
    EXPECT_NE(real.out.find("  failed     ~/.gone  missing from backup folder: config/home/.gone\n"), std::string::npos)
        << real.out;
    EXPECT_NE(real.out.find("Restored 1 config file(s) \u00b7 1 failed"), std::string::npos) << real.out;
    EXPECT_NE(real.out.find("  restored   ~/Development/app/caf\\xe9.txt\n"), std::string::npos) << real.out;
    EXPECT_EQ(slurp(home(".a")), "a\n");
    EXPECT_EQ(slurp(home("Development/app/caf\xe9.txt")), "latin-1 name");
}

// ---- Keys --------------------------------------------------------------------------------------

TEST_F(RestoreCommandTest, PassphraseComesFromAFileTheEnvironmentOrNowhereElse) {
    Backup backup(dir, temp.path());
    backup.configFile(home(".zshrc"), "z");
    backup.secrets({BundleFile{home(".netrc"), 0600, toBytes("machine m"), std::nullopt}},
                   KeySource::passphrase(SecretString("tr0ub4dor & 3")));
    backup.save();
    const std::string file = paths::join(outside, "pass.txt");
    writeFile(file, "tr0ub4dor & 3\n", 0600);
    const std::string wrongFile = paths::join(outside, "wrong.txt");
    writeFile(wrongFile, "tr0ub4dor", 0600);

    // Not on a terminal and no source: refused before anything is written, config included.
    auto none = stowage({{"restore"}, dir, {}});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("sealed with a passphrase"), std::string::npos) << none.err;
    auto wrong = stowage({{"restore", "--passphrase-file", wrongFile}, dir, {}});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "stowage: Could not decrypt bundle \u2014 wrong key or corrupt file\n");
    auto unreadable = stowage({{"restore", "--passphrase-file", paths::join(outside, "nope")}, dir, {}});
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_FALSE(present(home(".zshrc")));
    EXPECT_FALSE(present(home(".netrc")));
    // Never as an argument value.
    EXPECT_EQ(stowage({{"restore", "--passphrase", "tr0ub4dor & 3"}, dir, {}}).status, 2);

    auto fromFile = stowage({{"restore", "--secrets", "--passphrase-file", file}, dir, {}});
    ASSERT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(slurp(home(".netrc")), "machine m");
    EXPECT_EQ(modeOf(home(".netrc")), 0600);
    EXPECT_FALSE(present(home(".zshrc")));

    for (const char* command : {"printf '%s\\n' \"$SECRET\" | stowage restore --secrets --passphrase-file -",
                                "stowage restore --secrets --passphrase-file <(printf '%s' \"$SECRET\")"}) {
        fs::remove(home(".netrc"));
        auto piped = stowageInShell(command, "tr0ub4dor & 3", dir);
        ASSERT_EQ(piped.status, 0) << command << ": " << piped.err;
        EXPECT_EQ(slurp(home(".netrc")), "machine m") << command;
    }

    fs::remove(home(".netrc"));
    // A recovery code given for a passphrase backup is set aside, and the passphrase opens it.
    auto fromEnv = stowage(
        {{"restore", "--secrets", "--recovery-code", "<your code>"}, dir, {"STOWAGE_PASSPHRASE=tr0ub4dor & 3"}});
    ASSERT_EQ(fromEnv.status, 0) << fromEnv.err;
    EXPECT_EQ(slurp(home(".netrc")), "machine m");
}

TEST_F(RestoreCommandTest, RecoveryCodeOrKeychain) {
    Backup backup(dir, temp.path());
    backup.configFile(home(".zshrc"), "z");
    backup.secrets({BundleFile{home(".ssh/id_rsa"), 0600, toBytes("RSA"), std::nullopt}},
                   KeySource::rawKey(fixedKey()));
    backup.save();

    auto noKey = stowage({{"restore"}, dir, {}});
    EXPECT_EQ(noKey.status, 1);
    EXPECT_EQ(noKey.err, "stowage: Recovery code is not valid\n");
    auto shortCode = stowage({{"restore", "--recovery-code", base64::encode(Bytes(16, 3))}, dir, {}});
    EXPECT_EQ(shortCode.err, "stowage: Recovery code is not valid\n");
    auto otherKey = stowage({{"restore", "--recovery-code", base64::encode(Bytes(32, 3))}, dir, {}});
    EXPECT_EQ(otherKey.err, "stowage: Could not decrypt bundle \u2014 wrong key or corrupt file\n");
    EXPECT_FALSE(present(home(".zshrc"))) << "the key is checked before anything is written";

    auto spaced = stowage({{"restore", "--secrets", "--recovery-code", "  " + code + "\n"}, dir, {}});
    ASSERT_EQ(spaced.status, 0) << spaced.err;
    EXPECT_EQ(slurp(home(".ssh/id_rsa")), "RSA");

    // This machine's keychain copy (the owner-only file store when no Secret Service answers).
    fs::remove_all(home(".ssh"));
    ASSERT_EQ(FileKeyStore(FileKeyStore::defaultFolder()).store(fixedKey()), KeyStore::Status::ok);
    auto keychain = stowage({{"restore", "--secrets"}, dir, {}});
    ASSERT_EQ(keychain.status, 0) << keychain.err;
    EXPECT_EQ(slurp(home(".ssh/id_rsa")), "RSA");
}

TEST_F(RestoreCommandTest, TheRecoveryCodeCanStayOffTheCommandLine) {
    Backup backup(dir, temp.path());
    backup.secrets({BundleFile{home(".ssh/id_rsa"), 0600, toBytes("RSA"), std::nullopt}},
                   KeySource::rawKey(fixedKey()));
    backup.save();
    const std::string file = paths::join(outside, "code.txt");
    writeFile(file, code + "\u00A0\r\n", 0600); // a pasted no-break space and a Windows line end

    struct Case {
        const char* what;
        std::string command;
        std::vector<std::string> env;
    };
    const std::vector<Case> cases = {
        {"a file", "stowage restore --secrets --recovery-code-file " + file, {}},
        {"standard input", "printf '%s\\n' \"$SECRET\" | stowage restore --secrets --recovery-code-file -", {}},
        {"process substitution", "stowage restore --secrets --recovery-code-file <(printf '%s' \"$SECRET\")", {}},
        {"the environment", "STOWAGE_RECOVERY_CODE=\"$SECRET\" stowage restore --secrets", {}},
    };
    for (const Case& test : cases) {
        fs::remove_all(home(".ssh"));
        auto out = stowageInShell(test.command, code, dir);
        ASSERT_EQ(out.status, 0) << test.what << ": " << out.err;
        EXPECT_EQ(slurp(home(".ssh/id_rsa")), "RSA") << test.what;
    }

    auto wrong = stowageInShell("printf '%s' \"$SECRET\" | stowage restore --secrets --recovery-code-file -",
                                base64::encode(Bytes(32, 3)), dir);
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "stowage: Could not decrypt bundle \u2014 wrong key or corrupt file\n");
    auto both = stowage({{"restore", "--recovery-code", code, "--recovery-code-file", file}, dir, {}});
    EXPECT_EQ(both.status, 2) << "one way or the other";
    auto missing = stowage({{"restore", "--recovery-code-file", paths::join(outside, "nope")}, dir, {}});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Could not read the recovery code file"), std::string::npos) << missing.err;
}

// ---- Failures ----------------------------------------------------------------------------------

TEST_F(RestoreCommandTest, FailuresGiveTheirSentenceAndWriteNothing) {
    fs::create_directories(dir);
    auto noManifest = stowage({{"restore", "--from", dir}, std::nullopt, {}});
    EXPECT_EQ(noManifest.status, 1);
    EXPECT_EQ(noManifest.err, "stowage: I/O error: no backup.json in " + dir + "\n");

    Backup backup(dir, temp.path());
    backup.configFile(home(".zshrc"), "z");
    backup.save();
    auto noBundle = stowage({{"restore", "--secrets"}, dir, {}});
    EXPECT_EQ(noBundle.status, 1);
    EXPECT_EQ(noBundle.err, "stowage: I/O error: no secrets.stowage in " + dir + "\n");

    auto unmatched = stowage({{"restore", "--only", "~/.nope"}, dir, {}});
    EXPECT_EQ(unmatched.status, 1);
    EXPECT_EQ(unmatched.err, "stowage: Nothing in this backup matches ~/.nope.\n");

    writeFile(paths::join(outside, "victim"), "private");
    backup.manifest.configs.push_back({home(".stolen"), "../victim"});
    backup.save();
    auto hostile = stowage({{"restore"}, dir, {}});
    EXPECT_EQ(hostile.status, 1);
    EXPECT_EQ(hostile.err, "stowage: I/O error: unsafe path in backup.json: ../victim\n");
    EXPECT_FALSE(present(home(".zshrc")));
    EXPECT_FALSE(present(home(".stolen")));
}

// ---- Where things come from and go -------------------------------------------------------------

TEST_F(RestoreCommandTest, ProjectSecretsFollowTheirRepository) {
    const std::string remote = "git@github.com:acme/shop.git";
    Backup backup(dir, "/Users/alice");
    backup.secrets({BundleFile{"/Users/alice/.npmrc", 0600, toBytes("token"), std::nullopt},
                    BundleFile{"/Users/alice/dev/shop/api/.env", 0600, toBytes("API=1"),
                               ProjectContext{"/Users/alice/dev/shop", remote, "api/.env"}},
                    BundleFile{"/Users/alice/dev/gone/.env", 0600, toBytes("G=1"),
                               ProjectContext{"/Users/alice/dev/gone", "https://example.com/x/gone.git", ".env"}}},
                   KeySource::rawKey(fixedKey()));
    backup.save();
    const std::string clone = home("code/shop");
    fs::create_directories(clone);
    ASSERT_EQ(
        sh("git -C '" + clone + "' init -q && git -C '" + clone + "' remote add origin https://github.com/Acme/shop"),
        0);

    auto out = stowage({{"restore", "--recovery-code", code, "--project-root", "~/code"}, dir, {}});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(slurp(home(".npmrc")), "token");
    EXPECT_EQ(slurp(home("code/shop/api/.env")), "API=1");
    EXPECT_FALSE(present(home("dev")));
    EXPECT_NE(out.out.find("1 project secret(s) not restored"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("/Users/alice/dev/gone/.env  (https://example.com/x/gone.git)"), std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("--no-relocate"), std::string::npos);
    EXPECT_NE(out.out.find("Restored 2 secret file(s)"), std::string::npos) << out.out;

    // Saved scan roots are the default; JSON lists what was left out.
    JsonDefaultsStore(JsonDefaultsStore::standardPath()).setString(settings::scanRootsKey, home("code"));
    auto json = stowage({{"restore", "--recovery-code", code, "--json", "--dry-run"}, dir, {}});
    ASSERT_EQ(json.status, 0) << json.err;
    auto doc = nlohmann::json::parse(json.out);
    ASSERT_EQ(doc["outcomes"].size(), 2u);
    EXPECT_EQ(doc["outcomes"][1]["writtenPath"], home("code/shop/api/.env"));
    EXPECT_EQ(doc["outcomes"][1]["action"], "unchanged") << "restored above already";
    ASSERT_EQ(doc["unresolved"].size(), 1u);
    EXPECT_EQ(doc["unresolved"][0]["originalPath"], "/Users/alice/dev/gone/.env");

    // Without relocation every secret goes to its recorded path (under this home).
    auto plain = stowage({{"restore", "--recovery-code", code, "--no-relocate"}, dir, {}});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(slurp(home("dev/shop/api/.env")), "API=1");
    EXPECT_EQ(slurp(home("dev/gone/.env")), "G=1");
}

TEST_F(RestoreCommandTest, BackupFolderDefaultsToTheCurrentFolderThenTheSavedOne) {
    Backup backup(dir, temp.path());
    backup.configFile(home(".zshrc"), "z");
    backup.save();
    // Elsewhere, with nothing saved: the default folder ~/StowageBackup does not exist.
    auto missing = stowage({{"restore"}, outside, {}});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "stowage: I/O error: no backup.json in ~/StowageBackup\n");

    JsonDefaultsStore(JsonDefaultsStore::standardPath()).setString(settings::backupDirKey, dir);
    auto saved = stowage({{"restore"}, outside, {}});
    ASSERT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(slurp(home(".zshrc")), "z");

    // Nothing of a kind selected: nothing is asked for and nothing written.
    auto nothing = stowage({{"restore", "--projects", "--json"}, dir, {}});
    ASSERT_EQ(nothing.status, 0) << nothing.err;
    EXPECT_EQ(nlohmann::json::parse(nothing.out)["report"][0], "Restored 0 project file(s)");
}

} // namespace
} // namespace stowage
