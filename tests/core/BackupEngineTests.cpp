#include "core/BackupEngine.hpp"

#include "core/BackupError.hpp"
#include "core/BackupLock.hpp"
#include "core/KDF.hpp"
#include "core/Paths.hpp"
#include "core/SecretsBundle.hpp"
#include "core/platform/KeyStore.hpp"

#include "support/FakeTools.hpp"
#include "support/FaultInjectingFileAccess.hpp"
#include "support/RunStowage.hpp"
#include "support/TempHome.hpp"
#include "support/Trees.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace stowage;
using namespace stowage::testing;
using Op = FaultInjectingFileAccess::Operation;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

/// Counts how access to folders is opened and closed, and can refuse it.
class GateAccess : public DirectFileAccess {
public:
    std::map<std::string, int> begun, ended;
    bool grant = true;
    bool beginAccess(const std::string& path) override { return ++begun[path], grant; }
    void endAccess(const std::string& path) override { ++ended[path]; }
};

/// Folders that cannot be listed and files that cannot be read, as a permission problem gives them.
class UnreadableAccess : public DirectFileAccess {
public:
    std::set<std::string> unreadable;
    std::optional<Strings> listing(const std::string& path) const override {
        return unreadable.count(path) ? std::nullopt : DirectFileAccess::listing(path);
    }
    std::optional<Bytes> readAtMost(const std::string& path, std::int64_t maxBytes, bool* tooLarge) const override {
        return unreadable.count(path) ? std::nullopt : DirectFileAccess::readAtMost(path, maxBytes, tooLarge);
    }
};

/// Files below `root` written since `before` was taken: every write replaces the file, so a
/// rewritten file has a new inode.
Strings rewrittenSince(const std::string& root, const std::map<std::string, TreeEntry>& before) {
    Strings result;
    for (const auto& [path, entry] : treeOf(root))
        if (entry.type == "file" && (!before.count(path) || before.at(path).inode != entry.inode))
            result.push_back(path);
    return result;
}

/// Every entry below `folder`, relative to it, sorted.
Strings namesIn(const std::string& folder) {
    Strings names;
    for (const auto& [name, entry] : treeOf(folder))
        names.push_back(name);
    return names;
}

std::string sizedFile(const std::string& path, std::int64_t size) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path).close();
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
    return path;
}

Finding finding(const std::string& id, Tier tier, const Strings& paths) {
    Finding f{ArtifactRule{id, id, "test", tier, Risk::high, tier == Tier::secret, ScanKind::paths, {}, "", {}}, {}};
    for (const auto& p : paths)
        f.paths.push_back({p, fs::is_directory(fs::symlink_status(p)), 0, std::nullopt, GitTracking::notInRepo()});
    return f;
}

BackupOptions options(const std::set<std::string>& projects = {}) {
    BackupOptions o;
    o.includeSecrets = o.includeConfig = o.incremental = true;
    o.excludeGlobs = {"*.log"};
    o.projectSources = projects;
    return o;
}

/// A temporary home whose keychain is an owner-only file in it, put back afterwards.
class BackupEngineTest : public ::testing::Test {
protected:
    void SetUp() override { KeyStore::overrideStandard(keychain); }
    void TearDown() override { KeyStore::overrideStandard(nullptr); }
    std::optional<SymmetricKey> kept() const { return keychain->load().key; }
    bool keptOpens(const std::string& code) const { return kept() && *kept() == BundleKey::key(code); }
    static Inventory secrets(const Strings& paths) { return {{finding("secret", Tier::secret, paths)}, {}}; }
    static Inventory configs(const Strings& paths) { return {{finding("config", Tier::config, paths)}, {}}; }
    BackupResult backUp(const Inventory& inventory, const std::string& root, const BackupOptions& o,
                        FileAccessPtr access = nullptr) {
        return BackupEngine(access ? access : direct).run(inventory, root, o);
    }
    VerifyReport verified(const std::string& root) { return BackupEngine(direct).verify(root); }
    size_t bundleFiles(const std::string& root, const std::string& code) {
        return SecretsBundle::open(toBytes(slurp(root + "/secrets.stowage")), BundleKey::key(code)).files.size();
    }

    /// Real secrets (files and a folder), config files and folders, a symlinked dotfile, a file
    /// outside the home folder, two projects named alike (one a git repository), pruned folders,
    /// an oversize file and a config folder of more than 300 files.
    Inventory populatedHome() {
        home.writeFile(".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nkey one\n", 0600);
        home.writeFile(".aws/credentials", "[default]\naws_secret_access_key = abc\n", 0600);
        home.writeFile(".password-store/.gpg-id", "ann@example.com\n", 0600);
        home.writeFile(".password-store/web/github.gpg", "gpg github", 0600);
        home.writeFile(".password-store/web/deep/mail.gpg", "gpg mail", 0640);
        home.writeFile(".password-store/debug.log", "excluded", 0600);
        fs::create_symlink(home / ".ssh/id_ed25519", home / ".password-store/linked.gpg");

        home.writeFile(".zshrc", "export EDITOR=vim\n", 0644);
        fs::create_symlink(home.writeFile("dotfiles/vimrc", "set number\n"), home / ".vimrc");
        home.writeFile(".config/nvim/init.lua", "require('plugins')\n", 0600);
        home.writeFile(".config/nvim/lua/plugins.lua", "return {}\n");
        for (const char* pruned : {"node_modules/pkg/index.js", "caches/blob", "debug.log"})
            home.writeFile(std::string(".config/nvim/") + pruned, "x\n");
        sizedFile(home / ".config/nvim/big.bin", 2'000'001);
        sizedFile(home / ".config/nvim/exact.bin", 2'000'000);
        for (int i = 0; i < 310; ++i)
            home.writeFile(".config/many/f" + std::to_string(i), std::to_string(i));
        outside = paths::parent(home.path()) + "/etc/hosts";
        fs::create_directories(paths::parent(outside));
        std::ofstream(outside) << "127.0.0.1 localhost\n";

        projectA = home / "Development/app";
        home.writeFile("Development/app/src/main.c", "int main(void) { return 0; }\n");
        for (const char* pruned : {"node_modules/dep/index.js", "build/out.o", "Tool.app/Contents/Info.plist"})
            home.writeFile(std::string("Development/app/") + pruned, "x\n");
        EXPECT_EQ(sh("git -C '" + projectA + "' init -q"), 0);
        projectB = home / "work/app";
        for (const char* file : {"README.md", "caches/c.bin", "Pods/p.h"})
            home.writeFile(std::string("work/app/") + file, "# app\n");
        return Inventory{{finding("ssh", Tier::secret, {home / ".ssh/id_ed25519", home / ".aws/credentials"}),
                          finding("pass-store", Tier::secret, {home / ".password-store"}),
                          finding("shell", Tier::config, {home / ".zshrc", home / ".vimrc"}),
                          finding("nvim", Tier::config, {home / ".config/nvim", home / ".config/many"}),
                          finding("hosts", Tier::config, {outside})},
                         std::chrono::system_clock::now()};
    }

    TempHome home;
    std::shared_ptr<FileKeyStore> keychain = std::make_shared<FileKeyStore>(home / "keys");
    FileAccessPtr direct = std::make_shared<DirectFileAccess>();
    std::string outside, projectA, projectB;
};

TEST_F(BackupEngineTest, AFullBackupStoresEveryItemFaithfullyAndAnIncrementalOneRecopiesOnlyWhatChanged) {
    Inventory inventory = populatedHome();
    auto access = std::make_shared<GateAccess>();
    const std::string root = home / "StowageBackup";
    const auto o = options({projectA, projectB});
    std::set<std::string> stages;
    BackupEngine engine(access, [&stages](const std::string& stage) { stages.insert(stage); });
    access->grant = false; // a folder without access is refused before anything is written
    EXPECT_EQ(errorOf([&] { engine.run(inventory, "~/StowageBackup", o); }), "I/O error: no access to ~/StowageBackup");
    EXPECT_FALSE(fs::exists(root));
    access->grant = true;
    BackupResult result = engine.run(inventory, "~/StowageBackup", o);
    EXPECT_EQ(stages.count("Copying project ~/work/app\u2026") + stages.count("Sealing secrets\u2026"), 2u);

    std::string hostsRel = "config/abs/" + outside;
    std::replace(hostsRel.begin() + 11, hostsRel.end(), '/', '_');
    EXPECT_EQ(result.configFiles,
              (Strings{"config/home/.zshrc", "config/home/.config/nvim", "config/home/.config/many", hostsRel}));
    EXPECT_EQ(result.warnings,
              (Strings{"~/.config/nvim: 1 file(s) over 2MB skipped", "~/.config/many: truncated at 300 files"}));

    // Copies keep bytes and bits; links, excluded, pruned and oversize entries and .git are left out.
    EXPECT_EQ(namesIn(root + "/projects"), (Strings{"app", "app-2", "app-2/README.md", "app/src", "app/src/main.c"}));
    EXPECT_EQ(namesIn(root + "/config/home/.config/nvim"),
              (Strings{"exact.bin", "init.lua", "lua", "lua/plugins.lua"}));
    EXPECT_EQ(treeOf(root + "/config/home/.config/nvim").at("init.lua"),
              (TreeEntry{"file", "require('plugins')\n", 0600}));
    EXPECT_EQ(namesIn(root + "/config/home/.config/many").size(), 300u);
    EXPECT_EQ(slurp(root + "/" + hostsRel), "127.0.0.1 localhost\n");

    // Secrets: the folder expanded into its regular files, the link and the excluded file left out.
    EXPECT_EQ(
        std::set<std::string>(result.capturedSecrets.begin(), result.capturedSecrets.end()),
        (std::set<std::string>{home / ".ssh/id_ed25519", home / ".aws/credentials", home / ".password-store/.gpg-id",
                               home / ".password-store/web/deep/mail.gpg", home / ".password-store/web/github.gpg"}));
    EXPECT_EQ(modeOf(root + "/secrets.stowage"), 0600);
    ASSERT_TRUE(result.recoveryCode);
    EXPECT_TRUE(result.keyStoredInKeychain && keptOpens(*result.recoveryCode));
    auto payload = SecretsBundle::open(toBytes(slurp(root + "/secrets.stowage")), BundleKey::key(*result.recoveryCode));
    ASSERT_EQ(payload.files.size(), 5u);
    for (size_t i = 0; i < payload.files.size(); ++i) {
        EXPECT_EQ(payload.files[i].path, result.capturedSecrets[i]);
        EXPECT_EQ(toString(payload.files[i].data), slurp(result.capturedSecrets[i]));
        EXPECT_EQ(payload.files[i].mode, modeOf(result.capturedSecrets[i]));
    }

    BackupManifest manifest = BackupManifest::decode(slurp(root + "/backup.json"));
    EXPECT_EQ(manifest.configs.at(3), (ConfigEntry{outside, hostsRel}));
    EXPECT_EQ(manifest.secretPaths, result.capturedSecrets);
    EXPECT_EQ(manifest.projects,
              (std::vector<ProjectEntry>{{projectA, "projects/app", "app"}, {projectB, "projects/app-2", "app-2"}}));
    EXPECT_EQ(manifest.homeFolder, std::optional<std::string>(home.path()));
    const std::string guide = slurp(root + "/RESTORE.md"); // written from what the run stored
    EXPECT_TRUE(contains(guide, "writes 4 file(s)") && contains(guide, "holds 5 secret file(s)")) << guide;

    EXPECT_EQ(BackupEngine(access).history(root),
              (std::vector<BackupRun>{{manifest.createdAt, 4, 5, 0, result.totalBytes, false}}));
    const auto historySize = static_cast<std::int64_t>(fs::file_size(root + "/history.json"));
    EXPECT_EQ(BackupEngine(access).directorySize(root), result.totalBytes + historySize);
    EXPECT_EQ(BackupEngine(access).verify("~/StowageBackup").issues, Strings{});
    EXPECT_EQ(access->begun, (std::map<std::string, int>{{root, 2}})) << "no other folder is opened";
    EXPECT_EQ(access->ended, (std::map<std::string, int>{{root, 1}})) << "ended once, only when granted";

    // An incremental second run rewrites no copy, only the essential files, and reseals the bundle.
    const std::string firstBundle = slurp(root + "/secrets.stowage");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a new createdAt second
    auto before = treeOf(root);
    BackupResult second = backUp(inventory, root, o);
    EXPECT_EQ(rewrittenSince(root, before), (Strings{"RESTORE.md", "backup.json", "history.json", "secrets.stowage"}));
    EXPECT_EQ(second.unchangedFiles, 305) << ".zshrc, three nvim files, 300 of many, hosts";
    EXPECT_NE(slurp(root + "/secrets.stowage"), firstBundle) << "sealed anew with a fresh nonce";
    EXPECT_EQ(BackupManifest::decode(slurp(root + "/backup.json")).storedFiles, manifest.storedFiles)
        << "unchanged copies keep the first run's digests";
    EXPECT_EQ(verified(root).issues, Strings{}) << "the new bundle's digest is recorded";

    // Changed content at the same size and time, changed bits and a changed project file.
    const auto zshrcTime = fs::last_write_time(home / ".zshrc");
    home.writeFile(".zshrc", "export EDITOR=joe\n", 0644);
    fs::last_write_time(home / ".zshrc", zshrcTime);
    ::chmod((home / ".config/nvim/lua/plugins.lua").c_str(), 0600);
    home.writeFile("work/app/README.md", "# app v2\n");
    before = treeOf(root);
    EXPECT_EQ(backUp(inventory, root, o).unchangedFiles, 303);
    EXPECT_EQ(rewrittenSince(root, before),
              (Strings{"RESTORE.md", "backup.json", "config/home/.config/nvim/lua/plugins.lua", "config/home/.zshrc",
                       "history.json", "projects/app-2/README.md", "secrets.stowage"}));
    EXPECT_EQ(slurp(root + "/config/home/.zshrc"), "export EDITOR=joe\n");
    EXPECT_EQ(modeOf(root + "/config/home/.config/nvim/lua/plugins.lua"), 0600);
    EXPECT_TRUE(verified(root).ok());

    auto full = o;
    full.incremental = false;
    before = treeOf(root);
    EXPECT_EQ(backUp(inventory, root, full).unchangedFiles, 0);
    EXPECT_EQ(rewrittenSince(root, before).size(), 305u + 2u + 4u) << "a full run rewrites every copy";
}

TEST_F(BackupEngineTest, ReinstallListsAndInstalledAppsAreStoredRecordedAndGuided) {
    FakeTools tools(home); // only crontab is installed
    tools.script("crontab", "echo '0 * * * * backup-notes'");
    home.makeDir("Applications/Editor.app/Contents");
    auto o = options({home / "proj\xff"}); // warns from the copies, which run beside the lists
    o.includeManifests = true;
    BackupResult result = backUp(Inventory{}, "~/B", o);

    EXPECT_EQ(result.manifests, (Strings{"manifest/crontab.txt", "manifest/apps.md", "manifest/apps.json"}));
    EXPECT_EQ(result.warnings.at(0), "Homebrew not found \u2014 skipping Brewfile.") << "the lists' step comes first";
    EXPECT_TRUE(contains(result.warnings.at(1), "not valid UTF-8")) << result.warnings.at(1);
    EXPECT_EQ(modeOf(home / "B/manifest"), 0700);
    const auto stored = BackupManifest::decode(slurp(home / "B/backup.json")).storedFiles;
    EXPECT_EQ(stored.value().at(2),
              (StoredFile{"manifest/crontab.txt", 23, sha256Hex(toBytes("0 * * * * backup-notes\n"))}));
    EXPECT_TRUE(contains(slurp(home / "B/RESTORE.md"), "## 1. Reproducible (reinstall from manifests)"));
}

TEST_F(BackupEngineTest, TheKeychainsKeyIsKeptWhileItOpensTheFolderAndAPassphraseLeavesItAlone) {
    home.writeFile(".ssh/id_rsa", "rsa key\n", 0600);
    const Inventory inventory = secrets({home / ".ssh/id_rsa"});
    auto withNewKey = options(), withPassphrase = options(), withEmptyPassphrase = options();
    withNewKey.newKey = true;
    withPassphrase.passphrase = "correct horse battery staple";
    withEmptyPassphrase.passphrase = "";
    const std::vector<std::tuple<const char*, std::string, BackupOptions, bool>> steps = {
        {"empty keychain", "A", options(), true},
        {"same folder again", "A", options(), false},
        {"a folder without a bundle", "B", options(), false},
        {"--new-key", "A", withNewKey, true},
        {"a bundle the keychain's key does not open", "B", options(), true},
        {"a passphrase", "C", withPassphrase, false},
        {"after the passphrase bundle", "C", options(), true},
        {"an empty passphrase is none", "C", withEmptyPassphrase, false},
    };
    Strings codes;
    for (const auto& [what, folder, stepOptions, newKey] : steps) {
        SCOPED_TRACE(what);
        const auto keyBefore = kept();
        BackupResult result = backUp(inventory, home / folder, stepOptions);
        EXPECT_EQ(result.usedPassphrase, stepOptions.passphrase == withPassphrase.passphrase);
        if (result.usedPassphrase) {
            EXPECT_FALSE(result.recoveryCode || result.keyStoredInKeychain);
            EXPECT_TRUE(*kept() == *keyBefore) << "the keychain is left alone";
            const Bytes blob = toBytes(slurp(home / folder + "/secrets.stowage"));
            EXPECT_EQ(SecretsBundle::open(blob, KeySource::passphrase("correct horse battery staple")).files.size(),
                      1u);
            continue;
        }
        ASSERT_TRUE(result.recoveryCode);
        EXPECT_EQ(result.newKey, newKey);
        EXPECT_TRUE(result.keyStoredInKeychain && keptOpens(*result.recoveryCode));
        EXPECT_EQ(bundleFiles(home / folder, *result.recoveryCode), 1u);
        const bool seenBefore = std::find(codes.begin(), codes.end(), *result.recoveryCode) != codes.end();
        EXPECT_EQ(seenBefore, !newKey) << "a new key is one no code saved before opens";
        codes.push_back(*result.recoveryCode);
    }

    // A keychain that refuses the key: the code is the only way back in, said last.
    KeyStore::overrideStandard(std::make_shared<FileKeyStore>(home.writeFile("not-a-folder", "")));
    sizedFile(home / ".config/huge/big", 2'500'000);
    Inventory withConfig = configs({home / ".config/huge"});
    withConfig.findings.push_back(inventory.findings[0]);
    BackupResult refused = backUp(withConfig, home / "D", options());
    EXPECT_FALSE(refused.keyStoredInKeychain);
    EXPECT_EQ(bundleFiles(home / "D", *refused.recoveryCode), 1u);
    EXPECT_EQ(refused.warnings,
              (Strings{"~/.config/huge: 1 file(s) over 2MB skipped",
                       "Could not store key in keyring \u2014 the recovery code is your only way back in. Save it."}));
}

TEST_F(BackupEngineTest, SecretsLeftOutAreNamedAndNoBundleIsSealedWithoutOne) {
    home.writeFile(".ssh/id_rsa", "rsa key\n", 0600);
    home.writeFile(".zshrc", "z\n");
    home.writeFile("B/secrets.stowage", "an earlier bundle, kept as it is");
    Inventory inventory = configs({home / ".zshrc"});
    inventory.findings.push_back(finding("ssh", Tier::secret, {home / ".ssh/id_rsa"}));
    auto excluded = options(), unselected = options();
    excluded.excludeGlobs = {"id_*"};
    unselected.selectedPaths = std::set<std::string>{home / ".zshrc"};
    for (const auto& o : {excluded, unselected}) {
        BackupResult result = backUp(inventory, home / "B", o);
        EXPECT_FALSE(result.secretsBundlePath || result.recoveryCode || kept());
        EXPECT_EQ(slurp(home / "B/secrets.stowage"), "an earlier bundle, kept as it is");
        EXPECT_FALSE(BackupManifest::decode(slurp(home / "B/backup.json")).hasSecrets);
    }

    // Over the caps: a single file over 64 MiB, a file in a secret folder over 25 MB; an empty folder.
    sizedFile(home / ".ssh/huge.key", BackupEngine::secretMaxBytes + 1);
    home.writeFile(".password-store/x.gpg", "x", 0600);
    sizedFile(home / ".password-store/huge.gpg", 25'000'001);
    BackupResult capped = backUp(secrets({home / ".ssh/huge.key", home / ".password-store"}), home / "C", options());
    EXPECT_EQ(capped.capturedSecrets, (Strings{home / ".password-store/x.gpg"}));
    EXPECT_EQ(capped.warnings, (Strings{"~/.ssh/huge.key: larger than 64 MiB \u2014 left out of the secrets bundle",
                                        "~/.password-store: 1 file(s) over 25MB skipped"}));
    EXPECT_EQ(capped.incompleteItems, (Strings{"~/.ssh/huge.key"}));
    EXPECT_FALSE(backUp(secrets({home.makeDir(".mkcert")}), home / "E", options()).secretsBundlePath);
    EXPECT_FALSE(fs::exists(home / "E/secrets.stowage"));

    // A bundle written into a folder without one is taken back when its write fails.
    const std::string manifest = slurp(home / "E/backup.json");
    auto access = std::make_shared<FaultInjectingFileAccess>();
    access->failOn(Op::write, 3, FaultInjectingFileAccess::When::after); // backup.json, RESTORE.md, the bundle
    EXPECT_THROW(backUp(secrets({home / ".ssh/id_rsa"}), home / "E", options(), access), BackupError);
    ASSERT_EQ(access->failedPaths(), (Strings{home / "E/secrets.stowage"}));
    EXPECT_FALSE(fs::exists(home / "E/secrets.stowage"));
    EXPECT_EQ(slurp(home / "E/backup.json"), manifest);
    EXPECT_TRUE(verified(home / "E").ok());
}

TEST_F(BackupEngineTest, ASecretFolderIsSealedDepthFirstUpToTwoThousandFiles) {
    for (int i = 0; i < 2001; ++i)
        home.writeFile(".password-store/" + std::string(i < 1200 ? "a" : "b") + "/p" + std::to_string(i), "p", 0600);
    home.writeFile(".password-store/notes.log", "excluded");
    fs::create_symlink("/etc/hostname", home / ".password-store/link.gpg");
    home.writeFile(".gnupg/pubring.kbx", "ring", 0600);
    BackupResult result = backUp(secrets({home / ".password-store", home / ".gnupg"}), home / "B", options());

    ASSERT_EQ(result.capturedSecrets.size(), 2001u) << "2000 from the store, 1 from ~/.gnupg";
    EXPECT_EQ(result.capturedSecrets.back(), home / ".gnupg/pubring.kbx");
    EXPECT_EQ(result.warnings, (Strings{"~/.password-store: truncated at 2000 files"}));
    std::set<std::string> folders; // depth first: the files of each folder form one run
    size_t runs = 0;
    for (size_t i = 0; i < result.capturedSecrets.size(); ++i) {
        const std::string& p = result.capturedSecrets[i];
        EXPECT_FALSE(contains(p, "notes.log") || contains(p, "link.gpg")) << p;
        runs += i == 0 || paths::parent(p) != paths::parent(result.capturedSecrets[i - 1]);
        folders.insert(paths::parent(p));
    }
    EXPECT_EQ(runs, folders.size());
    EXPECT_EQ(BackupManifest::decode(slurp(home / "B/backup.json")).secretPaths, result.capturedSecrets);
    EXPECT_EQ(bundleFiles(home / "B", *result.recoveryCode), 2001u);
}

TEST_F(BackupEngineTest, EachProjectHasItsOwnFileAndSizeLimits) {
    for (int i = 0; i < 4999; ++i)
        home.writeFile("src/app/f" + std::to_string(i), "");
    sizedFile(home / "src/app/exact.bin", 25'000'000);
    auto o = options({home / "src/app"});
    BackupResult atLimit = backUp(Inventory{}, home / "B", o);
    EXPECT_TRUE(atLimit.warnings.empty()) << ::testing::PrintToString(atLimit.warnings);
    EXPECT_EQ(namesIn(home / "B/projects/app").size(), 5000u);

    home.writeFile("src/app/one-more", "");
    sizedFile(home / "src/other/over.bin", 25'000'001);
    home.writeFile("src/other/ok.txt", "ok");
    o.projectSources.insert(home / "src/other");
    EXPECT_EQ(backUp(Inventory{}, home / "B", o).warnings,
              (Strings{"~/src/app: truncated at 5000 files", "~/src/other: 1 file(s) over 25MB skipped"}));
    EXPECT_EQ(namesIn(home / "B/projects/other"), Strings{"ok.txt"});
}

TEST_F(BackupEngineTest, GitHistoryIsKeptOnRequestAndTheBackupIsNeverCopiedIntoItself) {
    const std::string project = home / "Development/tool";
    home.writeFile("Development/tool/main.go", "package main\n");
    ASSERT_EQ(sh("git -C '" + project + "' init -q"), 0);
    auto o = options({project});
    o.includeProjectGitHistory = true;
    const std::string root = project + "/backup";
    for (int run = 0; run < 2; ++run) { // the second run must not pick up the first one's copy
        EXPECT_EQ(backUp(Inventory{}, root, o).projectsBackedUp, (Strings{"projects/tool"}));
        EXPECT_TRUE(fs::exists(root + "/projects/tool/.git/HEAD"));
        EXPECT_FALSE(fs::exists(root + "/projects/tool/backup")) << run;
    }
}

TEST_F(BackupEngineTest, PathsAreNamedComponentWiseNormalisedAndBadNamesLeftOutWithAWarning) {
    const std::string cwd = fs::current_path().string();
    const std::vector<std::pair<std::string, std::string>> cases{{"app/", cwd + "/app"}, {".", cwd},
                                                                 {"./x/", cwd + "/x"},   {"/a/b/../c//", "/a/c"},
                                                                 {"/a/./b", "/a/b"},     {"/", "/"}};
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(BackupEngine::normalizedProject(given), expected) << given;

    home.writeFile(".gitconfig", "[user]\n");
    home.writeFile("src/app/main.c", "int main;\n");
    const std::string bad = home.writeFile(".conf\xff", "x");
    const std::string sibling = home.path() + "2/.profile"; // its name begins with the home folder's
    fs::create_directories(paths::parent(sibling));
    std::ofstream(sibling) << "profile\n";
    Inventory inventory = configs({home / ".gitconfig", bad});
    inventory.findings.push_back(finding("again", Tier::config, {home / ".gitconfig", sibling}));
    BackupResult result = backUp(inventory, home / "B", options({home / "src/app/", home / "src/./app"}));
    std::string flat = sibling;
    std::replace(flat.begin(), flat.end(), '/', '_');
    EXPECT_EQ(result.configFiles, (Strings{"config/home/.gitconfig", "config/home/.gitconfig", "config/abs/" + flat}));
    EXPECT_EQ(result.unchangedFiles, 1) << "the second copy of the same file finds the first";
    EXPECT_EQ(result.warnings, (Strings{"~/.conf\uFFFD: name is not valid UTF-8 \u2014 not backed up"}));
    EXPECT_EQ(BackupManifest::decode(slurp(home / "B/backup.json")).projects,
              (std::vector<ProjectEntry>{{home / "src/app", "projects/app", "app"}}));
}

TEST_F(BackupEngineTest, TheFolderIsPrivateAndCopiesKeepTheirOwnBitsWhateverTheUmask) {
    home.writeFile(".config/private/sub/a.conf", "a", 0600);
    home.writeFile(".config/shared/b.conf", "b", 0644);
    ::chmod((home / ".config/private").c_str(), 0700);
    ::chmod((home / ".config/private/sub").c_str(), 0750);
    ::chmod((home / ".config/shared").c_str(), 0755);
    home.writeFile("src/app/main.c", "int main;\n", 0644);
    ::chmod(home.makeDir("B").c_str(), 0755); // an existing folder left wider is tightened
    {
        UmaskScope open(0);
        backUp(configs({home / ".config/private", home / ".config/shared"}), home / "B", options({home / "src/app"}));
    }
    for (const char* folder : {"", "/config", "/projects", "/config/home/.config/private"})
        EXPECT_EQ(modeOf(home / "B" + folder), 0700) << folder;
    for (const char* file : {"/backup.json", "/history.json", "/RESTORE.md"})
        EXPECT_EQ(modeOf(home / "B" + file), 0600) << file;
    EXPECT_EQ(treeOf(home / "B/config/home/.config"), treeOf(home / ".config"));
    EXPECT_EQ(modeOf(home / "B/projects/app/main.c"), 0644);
}

/// Unreadable parts keep their earlier copies; copies the manifest no longer lists go only once the
/// new manifest is written; links planted in the folder are removed or refused, never followed.
TEST_F(BackupEngineTest, TheFolderOnlyEverLosesWhatTheNewManifestNoLongerListsAndNeverFollowsLinks) {
    for (const char* file : {".zshrc", ".netrc", ".config/app/keep.conf", ".config/app/gone.conf",
                             ".config/app/locked/b.conf", "src/app/main.c"})
        home.writeFile(file, file);
    const Inventory inventory = configs({home / ".zshrc", home / ".netrc", home / ".config/app"});
    auto o = options({home / "src/app"});
    const std::string root = home / "B";
    EXPECT_TRUE(backUp(inventory, root, o).complete());

    auto unreadable = std::make_shared<UnreadableAccess>();
    unreadable->unreadable = {home / ".config/app/locked", home / ".config/app/keep.conf"};
    BackupResult result = backUp(inventory, root, o, unreadable);
    EXPECT_EQ(result.warnings,
              (Strings{"~/.config/app: 2 file(s) or folder(s) could not be read \u2014 not backed up"}));
    EXPECT_EQ(result.incompleteItems, (Strings{"~/.config/app"}));
    // The earlier copies of what could not be read stay.
    EXPECT_EQ(namesIn(root + "/config/home/.config/app"),
              (Strings{"gone.conf", "keep.conf", "locked", "locked/b.conf"}));

    // Excluded, deleted, no longer selected; the first attempt fails at backup.json.
    fs::create_symlink(home / ".zshrc", root + "/config/home/planted");
    fs::remove(home / ".config/app/gone.conf");
    o.excludeGlobs.push_back("*/.netrc");
    o.projectSources.clear();
    auto failing = std::make_shared<FaultInjectingFileAccess>();
    failing->failOn(Op::write, 1);
    EXPECT_THROW(backUp(inventory, root, o, failing), BackupError);
    ASSERT_EQ(failing->failedPaths(), (Strings{root + "/backup.json"}));
    for (const char* stored : {"config/home/.netrc", "config/home/.config/app/gone.conf", "projects/app/main.c"})
        EXPECT_TRUE(fs::exists(root + "/" + stored)) << stored << " kept while the old manifest is the truth";

    backUp(inventory, root, o);
    EXPECT_EQ(namesIn(root),
              (Strings{".stowage.lock", "RESTORE.md", "backup.json", "config", "config/home", "config/home/.config",
                       "config/home/.config/app", "config/home/.config/app/keep.conf", "config/home/.config/app/locked",
                       "config/home/.config/app/locked/b.conf", "config/home/.zshrc", "history.json", "projects"}));
    EXPECT_TRUE(fs::exists(home / ".zshrc")) << "a planted link is removed, never followed";
    EXPECT_TRUE(verified(root).ok());

    // Someone with write access to the backup folder swaps its folders for links.
    const std::string elsewhere = home.makeDir("elsewhere");
    for (const char* folder : {"config", "projects"}) {
        fs::remove_all(root + "/" + folder);
        fs::create_symlink(elsewhere, root + "/" + folder);
    }
    home.writeFile(".zshrc", "changed\n");
    EXPECT_FALSE(backUp(inventory, root, options({home / "src/app"})).complete());
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "a copy went through a planted link";
}

/// One backup at a time per folder: a second run is refused before it writes anything, and a lock
/// never outlives its holder nor follows a link planted at its name.
TEST_F(BackupEngineTest, OneBackupAtATimePerFolderInAnyProcessAndTheLockNeverFollowsALink) {
    const std::string folder = home.makeDir("Backup");
    const std::string busy = std::string("I/O error: ") + BackupLock::busyMessage;
    {
        BackupLock first(folder);
        EXPECT_EQ(errorOf([&] { BackupLock second(folder); }), busy);
        const pid_t child = ::fork(); // the lock is the kernel's, not this object's
        if (child == 0)
            ::_exit(errorOf([&] { BackupLock other(folder); }) == busy ? 3 : 0);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 3);
        EXPECT_EQ(errorOf([&] { backUp(Inventory{}, folder, options()); }), busy);
        EXPECT_EQ(namesIn(folder), Strings{BackupLock::fileName}) << "nothing written while another run holds it";
    }
    EXPECT_EQ(errorOf([&] { BackupLock again(folder); }), "no error");
    fs::remove(folder + "/" + BackupLock::fileName);
    fs::create_symlink(home / "elsewhere", folder + "/" + BackupLock::fileName);
    EXPECT_THROW(BackupLock planted(folder), BackupError);
    EXPECT_FALSE(fs::exists(home / "elsewhere")) << "the lock must not create a file through a planted link";
}

TEST_F(BackupEngineTest, AProjectSecretSealedInTheBundleIsLeftOutOfThePlainCopy) {
    home.writeFile("src/app/main.c", "int main;\n");
    home.writeFile("src/app/.env", "TOKEN=abc\n", 0644);
    auto o = options({home / "src/app"});
    BackupResult result = backUp(secrets({home / "src/app/.env"}), home / "B", o);
    EXPECT_EQ(namesIn(home / "B/projects"), (Strings{"app", "app/main.c"}));
    EXPECT_EQ(bundleFiles(home / "B", *result.recoveryCode), 1u);
    o.includeSecrets = false; // not sealed, so the project copy carries it
    backUp(secrets({home / "src/app/.env"}), home / "B", o);
    EXPECT_EQ(slurp(home / "B/projects/app/.env"), "TOKEN=abc\n");
}

/// Every mutating call of a second full backup in turn (writes, also failing after the change was
/// made, folders, removals, copies), failing with ENOSPC, EIO and EACCES. A run that throws leaves
/// the previous backup exactly as it was, verifying and opening with the old key, which is back in
/// the keychain; a run that returns names what it could not store in a warning, unless only
/// history.json was lost; and the next complete run leaves a folder that verifies, opens and holds
/// no temporary file.
TEST_F(BackupEngineTest, EveryFailedCallIsAnErrorOrAWarningAndThePreviousBackupSurvives) {
    using When = FaultInjectingFileAccess::When;
    home.writeFile(".ssh/id_ed25519", "key one\n", 0600);
    home.writeFile(".password-store/web/site.gpg", "site", 0600);
    for (const char* file : {".zshrc", ".config/git/config", ".config/git/ignore", "src/app/main.c"})
        home.writeFile(file, file);
    Inventory inventory = configs({home / ".zshrc", home / ".config/git"});
    inventory.findings.push_back(finding("ssh", Tier::secret, {home / ".ssh/id_ed25519", home / ".password-store"}));
    auto o = options({home / "src/app"});
    o.incremental = false; // every copy is written, so every copy's write can fail
    o.newKey = true;       // and the keychain's key is replaced, so it must come back on failure

    const std::string templateRoot = home / "template";
    const std::string previousCode = *backUp(inventory, templateRoot, o).recoveryCode;
    const auto previousKey = kept();
    auto essentials = [](const std::string& root) {
        return slurp(root + "/backup.json") + slurp(root + "/RESTORE.md") + slurp(root + "/secrets.stowage");
    };
    const std::string previous = essentials(templateRoot);
    home.writeFile(".zshrc", "z changed\n");
    home.writeFile("src/app/lib/util.c", "int util;\n");
    ::chmod((home / "src/app/lib").c_str(), 0700); // a new private folder: its copy must stay private

    auto counting = std::make_shared<FaultInjectingFileAccess>();
    backUp(inventory, home / "count", o, counting);
    auto copies = [](const std::string& root) {
        return std::make_pair(treeOf(root + "/config"), treeOf(root + "/projects"));
    };
    const auto complete = copies(home / "count");
    std::vector<std::tuple<Op, std::errc, When>> faults{{Op::write, std::errc::io_error, When::after}};
    for (Op op : {Op::write, Op::createDirectory, Op::remove, Op::copyItem})
        for (std::errc reason : {std::errc::no_space_on_device, std::errc::io_error, std::errc::permission_denied})
            faults.emplace_back(op, reason, When::before);
    int cases = 0;
    for (const auto& [op, reason, when] : faults)
        for (int nth = 1; nth <= counting->calls(op); ++nth) {
            SCOPED_TRACE("call " + std::to_string(nth) + " of operation " + std::to_string(static_cast<int>(op)) +
                         (when == When::after ? " failing after the change with " : " failing with ") +
                         std::make_error_code(reason).message());
            const std::string root = home / ("run-" + std::to_string(++cases));
            fs::copy(templateRoot, root, fs::copy_options::recursive);
            keychain->store(*previousKey);
            auto access = std::make_shared<FaultInjectingFileAccess>();
            access->failOn(op, nth, reason, when);
            std::optional<BackupResult> result;
            const std::string error = errorOf([&] { result = backUp(inventory, root, o, access); });
            ASSERT_EQ(access->failedPaths().size(), 1u);
            const std::string failed = access->failedPaths()[0];
            if (!result) {
                EXPECT_TRUE(op != Op::write || error == "I/O error: could not write " + failed) << error;
                EXPECT_EQ(essentials(root), previous) << error;
                // Copies are refreshed in place before the commit, but each replaced copy's new
                // digest was journaled first, so the previous backup still verifies.
                EXPECT_EQ(verified(root).issues, Strings{}) << error;
                EXPECT_EQ(bundleFiles(root, previousCode), 2u);
                EXPECT_TRUE(keptOpens(previousCode)) << "the keychain has the old key back";
                EXPECT_EQ(BackupEngine(access).history(root).size(), 1u) << "no run recorded";
            } else {
                if (result->warnings.empty())
                    EXPECT_EQ(copies(root), complete) << "a run without a warning stored everything, exactly";
                else
                    EXPECT_NE(failed, root + "/history.json") << "a lost history.json is not worth a warning";
                EXPECT_TRUE(verified(root).ok());
                EXPECT_EQ(bundleFiles(root, *result->recoveryCode), 2u);
            }
            BackupResult next = backUp(inventory, root, o);
            EXPECT_TRUE(verified(root).ok());
            EXPECT_EQ(bundleFiles(root, *next.recoveryCode), 2u);
            EXPECT_EQ(temporaryFilesBelow(root), Strings{});
            fs::remove_all(root);
        }
    EXPECT_GE(cases, 3 * 10);
}

} // namespace
