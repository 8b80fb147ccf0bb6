#include "core/BackupEngine.hpp"

#include "core/BackupError.hpp"
#include "core/KDF.hpp"
#include "core/Log.hpp"
#include "core/Paths.hpp"
#include "core/SecretsBundle.hpp"
#include "core/platform/KeyStore.hpp"

#include "support/FaultInjectingFileAccess.hpp"
#include "support/TempHome.hpp"
#include "support/Trees.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace stowage;
using stowage::testing::FaultInjectingFileAccess;
using stowage::testing::slurp;
using stowage::testing::TempHome;
namespace fs = std::filesystem;

namespace {

// ---- Fixtures ----------------------------------------------------------------------------------

/// The keychain of a test: in memory, never the user's.
class MemoryKeyStore : public KeyStore {
public:
    std::optional<SymmetricKey> item;
    Status storeAnswer = Status::ok;
    int stores = 0;

    Status store(const SymmetricKey& key) override {
        std::lock_guard lock(mutex_);
        ++stores;
        if (storeAnswer == Status::ok)
            item = key;
        return storeAnswer;
    }
    Loaded load() override {
        std::lock_guard lock(mutex_);
        if (!item)
            return {Status::notFound, std::nullopt};
        return {Status::ok, item};
    }
    Status remove() override {
        std::lock_guard lock(mutex_);
        item.reset();
        return Status::ok;
    }

private:
    std::mutex mutex_;
};

/// Records the writes that reach the disk and how access to folders is opened and closed.
class RecordingAccess : public DirectFileAccess {
public:
    std::vector<std::string> written;
    std::map<std::string, int> begun, ended;
    bool grant = true;

    using DirectFileAccess::write;
    void write(const Bytes& data, const std::string& path, std::optional<std::uint16_t> mode) override {
        {
            std::lock_guard lock(mutex_);
            written.push_back(path);
        }
        DirectFileAccess::write(data, path, mode);
    }
    void writeBeneath(const std::string& root, const Bytes& data, const std::string& path,
                      std::optional<std::uint16_t> mode) override {
        {
            std::lock_guard lock(mutex_);
            written.push_back(path);
        }
        DirectFileAccess::writeBeneath(root, data, path, mode);
    }
    bool beginAccess(const std::string& path) override {
        ++begun[path];
        return grant;
    }
    void endAccess(const std::string& path) override { ++ended[path]; }

    /// Written paths below `root`, relative to it.
    std::vector<std::string> writtenBelow(const std::string& root) const {
        std::vector<std::string> result;
        for (const auto& p : written)
            if (paths::isUnder(p, root) && p != root)
                result.push_back(p.substr(root.size() + 1));
        return result;
    }

private:
    std::mutex mutex_; // copies are written from several threads
};

ArtifactRule rule(const std::string& id, Tier tier) {
    return ArtifactRule{id, id, "test", tier, Risk::high, tier == Tier::secret, ScanKind::paths, {}, "", std::nullopt};
}

FoundPath found(const std::string& path) {
    std::error_code ec;
    bool dir = fs::is_directory(fs::symlink_status(path, ec));
    return FoundPath{path, dir, 0, std::nullopt, GitTracking::notInRepo()};
}

Finding finding(const std::string& id, Tier tier, const std::vector<std::string>& paths) {
    Finding f{rule(id, tier), {}};
    for (const auto& p : paths)
        f.paths.push_back(found(p));
    return f;
}

BackupOptions defaultOptions() {
    BackupOptions options;
    options.includeSecrets = true;
    options.includeConfig = true;
    options.includeManifests = false;
    options.selectedPaths = std::nullopt;
    options.includeProjectGitHistory = false;
    options.excludeGlobs = {"*.log"};
    options.incremental = true;
    options.passphrase = std::nullopt;
    return options;
}

std::string sizedFile(const std::string& path, std::int64_t size) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path).close();
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
    return path;
}

std::uint16_t modeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return static_cast<std::uint16_t>(st.st_mode & 07777);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            result.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    return result;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

size_t fileCount(const std::string& folder) {
    size_t n = 0;
    for (auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            ++n;
    return n;
}

BundlePayload openBundle(const std::string& root, const std::string& recoveryCode) {
    Bytes blob = toBytes(slurp(paths::join(root, "secrets.stowage")));
    return SecretsBundle::open(blob, BundleKey::key(recoveryCode));
}

/// A temporary home with a test keychain and a captured log; everything is put back afterwards.
class BackupEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        keychain = std::make_shared<MemoryKeyStore>();
        KeyStore::overrideStandard(keychain);
        Log::setSink([this](const std::string& category, const std::string& message) {
            std::lock_guard lock(logMutex);
            logged.push_back(category + ": " + message);
        });
    }
    void TearDown() override {
        KeyStore::overrideStandard(nullptr);
        Log::setSink(nullptr);
    }

    /// The home of the full-backup tests: real secrets (files and a folder), config files and
    /// folders, a symlinked dotfile, a file outside the home folder, two projects named alike, one
    /// of them a git repository without a remote, pruned folders inside trees, an oversize file and
    /// a config folder of more than 300 files.
    Inventory populatedHome() {
        home.writeFile(".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nkey one\n", 0600);
        home.writeFile(".aws/credentials", "[default]\naws_secret_access_key = abc\n", 0600);
        home.writeFile(".password-store/.gpg-id", "ann@example.com\n", 0600);
        home.writeFile(".password-store/web/github.gpg", "gpg github", 0600);
        home.writeFile(".password-store/web/deep/mail.gpg", "gpg mail", 0640);
        home.writeFile(".password-store/debug.log", "excluded", 0600);
        fs::create_symlink(home / ".ssh/id_ed25519", home / ".password-store/linked.gpg");

        home.writeFile(".zshrc", "export EDITOR=vim\n", 0644);
        home.writeFile("dotfiles/vimrc", "set number\n");
        fs::create_symlink(home / "dotfiles/vimrc", home / ".vimrc");
        home.writeFile(".config/nvim/init.lua", "require('plugins')\n", 0600);
        home.writeFile(".config/nvim/lua/plugins.lua", "return {}\n");
        home.writeFile(".config/nvim/node_modules/pkg/index.js", "module.exports = 1\n");
        home.writeFile(".config/nvim/caches/blob", "cache\n");
        home.writeFile(".config/nvim/debug.log", "log\n");
        sizedFile(home / ".config/nvim/big.bin", 2'000'001);
        sizedFile(home / ".config/nvim/exact.bin", 2'000'000);
        for (int i = 0; i < 310; ++i)
            home.writeFile(".config/many/f" + std::to_string(i), std::to_string(i));
        outside = paths::parent(home.path()) + "/etc/hosts";
        fs::create_directories(paths::parent(outside));
        std::ofstream(outside) << "127.0.0.1 localhost\n";

        projectA = home / "Development/app";
        home.writeFile("Development/app/src/main.c", "int main(void) { return 0; }\n");
        home.writeFile("Development/app/node_modules/dep/index.js", "x\n");
        home.writeFile("Development/app/build/out.o", "obj\n");
        home.writeFile("Development/app/Tool.app/Contents/Info.plist", "<plist/>\n");
        EXPECT_EQ(stowage::testing::sh("git -C '" + projectA + "' init -q"), 0);
        projectB = home / "work/app";
        home.writeFile("work/app/README.md", "# app\n");
        home.writeFile("work/app/caches/c.bin", "c\n");
        home.writeFile("work/app/Pods/p.h", "p\n");

        Inventory inventory;
        inventory.scannedAt = std::chrono::system_clock::now();
        inventory.findings.push_back(
            finding("ssh", Tier::secret, {home / ".ssh/id_ed25519", home / ".aws/credentials"}));
        inventory.findings.push_back(finding("pass-store", Tier::secret, {home / ".password-store"}));
        inventory.findings.push_back(finding("shell", Tier::config, {home / ".zshrc", home / ".vimrc"}));
        inventory.findings.push_back(finding("nvim", Tier::config, {home / ".config/nvim", home / ".config/many"}));
        inventory.findings.push_back(finding("hosts", Tier::config, {outside}));
        return inventory;
    }

    BackupOptions populatedOptions() {
        auto options = defaultOptions();
        options.projectSources = {projectA, projectB};
        return options;
    }

    TempHome home;
    std::shared_ptr<MemoryKeyStore> keychain;
    std::mutex logMutex;
    std::vector<std::string> logged;
    std::string outside, projectA, projectB;
};

// ---- A full backup -------------------------------------------------------------------------------

TEST_F(BackupEngineTest, FullBackupWritesTheFolderLayoutManifestGuideAndWarnings) {
    Inventory inventory = populatedHome();
    auto access = std::make_shared<RecordingAccess>();
    const std::string root = home / "StowageBackup";
    std::vector<std::string> stages;
    BackupEngine engine(access, [&stages](const std::string& stage) { stages.push_back(stage); });
    BackupResult result = engine.run(inventory, "~/StowageBackup", populatedOptions());
    EXPECT_TRUE(contains(stages, "Copying ~/.config/nvim\u2026"));
    EXPECT_TRUE(contains(stages, "Copying project ~/work/app\u2026"));
    EXPECT_TRUE(contains(stages, "Sealing secrets\u2026"));

    const std::string hostsRel = "config/abs/" + [&] {
        std::string s = outside;
        std::replace(s.begin(), s.end(), '/', '_');
        return s;
    }();
    EXPECT_EQ(result.outputDir, root);
    EXPECT_EQ(result.configFiles, (std::vector<std::string>{"config/home/.zshrc", "config/home/.config/nvim",
                                                            "config/home/.config/many", hostsRel}));
    EXPECT_EQ(result.projectsBackedUp, (std::vector<std::string>{"projects/app", "projects/app-2"}));
    EXPECT_EQ(result.warnings, (std::vector<std::string>{"~/.config/nvim: 1 file(s) over 2MB skipped",
                                                         "~/.config/many: truncated at 300 files"}));
    EXPECT_EQ(result.unchangedFiles, 0);
    EXPECT_TRUE(result.manifests.empty());

    // Config copies: same bytes and bits; links, excluded, pruned and oversize entries left out.
    EXPECT_EQ(slurp(root + "/config/home/.zshrc"), "export EDITOR=vim\n");
    EXPECT_EQ(modeOf(root + "/config/home/.zshrc"), 0644);
    EXPECT_EQ(modeOf(root + "/config/home/.config/nvim/init.lua"), 0600);
    EXPECT_EQ(slurp(root + "/config/home/.config/nvim/lua/plugins.lua"), "return {}\n");
    EXPECT_FALSE(fs::exists(root + "/config/home/.vimrc"));
    EXPECT_FALSE(fs::exists(root + "/config/home/.config/nvim/node_modules"));
    EXPECT_FALSE(fs::exists(root + "/config/home/.config/nvim/caches"));
    EXPECT_FALSE(fs::exists(root + "/config/home/.config/nvim/debug.log"));
    EXPECT_FALSE(fs::exists(root + "/config/home/.config/nvim/big.bin"));
    EXPECT_EQ(fs::file_size(root + "/config/home/.config/nvim/exact.bin"), 2'000'000u);
    EXPECT_EQ(fileCount(root + "/config/home/.config/many"), 300u);
    EXPECT_EQ(slurp(root + "/" + hostsRel), "127.0.0.1 localhost\n");

    // Projects: sorted, unique names; .git, pruned folders and application bundles left out.
    EXPECT_EQ(slurp(root + "/projects/app/src/main.c"), "int main(void) { return 0; }\n");
    EXPECT_FALSE(fs::exists(root + "/projects/app/.git"));
    EXPECT_FALSE(fs::exists(root + "/projects/app/node_modules"));
    EXPECT_FALSE(fs::exists(root + "/projects/app/build"));
    EXPECT_FALSE(fs::exists(root + "/projects/app/Tool.app"));
    EXPECT_EQ(slurp(root + "/projects/app-2/README.md"), "# app\n");
    EXPECT_FALSE(fs::exists(root + "/projects/app-2/caches"));
    EXPECT_FALSE(fs::exists(root + "/projects/app-2/Pods"));

    // Secrets: the folder is expanded into its regular files, the link and the excluded file left out.
    const std::vector<std::string> sealed{home / ".ssh/id_ed25519", home / ".aws/credentials",
                                          home / ".password-store/.gpg-id", home / ".password-store/web/github.gpg",
                                          home / ".password-store/web/deep/mail.gpg"};
    auto sortedCopy = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sortedCopy(result.capturedSecrets), sortedCopy(sealed));
    EXPECT_EQ(std::vector<std::string>(result.capturedSecrets.begin(), result.capturedSecrets.begin() + 2),
              std::vector<std::string>(sealed.begin(), sealed.begin() + 2));
    EXPECT_TRUE(result.skippedSecrets.empty());
    ASSERT_TRUE(result.secretsBundlePath);
    EXPECT_EQ(*result.secretsBundlePath, root + "/secrets.stowage");
    EXPECT_EQ(modeOf(root + "/secrets.stowage"), 0600);
    ASSERT_TRUE(result.recoveryCode);
    EXPECT_TRUE(result.keyStoredInKeychain);
    ASSERT_TRUE(keychain->item);
    EXPECT_TRUE(*keychain->item == BundleKey::key(*result.recoveryCode));
    EXPECT_FALSE(result.usedPassphrase);

    BundlePayload payload = openBundle(root, *result.recoveryCode);
    ASSERT_EQ(payload.files.size(), result.capturedSecrets.size());
    for (size_t i = 0; i < payload.files.size(); ++i) {
        EXPECT_EQ(payload.files[i].path, result.capturedSecrets[i]);
        EXPECT_EQ(toString(payload.files[i].data), slurp(result.capturedSecrets[i]));
        EXPECT_EQ(payload.files[i].mode, modeOf(result.capturedSecrets[i]));
    }

    // backup.json
    BackupManifest manifest = BackupManifest::decode(slurp(root + "/backup.json"));
    EXPECT_EQ(manifest.version, 1);
    ASSERT_EQ(manifest.configs.size(), 4u);
    EXPECT_EQ(manifest.configs[0], (ConfigEntry{home / ".zshrc", "config/home/.zshrc"}));
    EXPECT_EQ(manifest.configs[3], (ConfigEntry{outside, hostsRel}));
    EXPECT_TRUE(manifest.hasSecrets);
    EXPECT_EQ(manifest.secretPaths, result.capturedSecrets);
    ASSERT_TRUE(manifest.projects);
    EXPECT_EQ(*manifest.projects,
              (std::vector<ProjectEntry>{{projectA, "projects/app", "app"}, {projectB, "projects/app-2", "app-2"}}));
    EXPECT_EQ(manifest.homeFolder, std::optional<std::string>(home.path()));
    EXPECT_TRUE(manifest.manifests.empty());
    EXPECT_EQ(manifest.createdAt, std::chrono::time_point_cast<std::chrono::seconds>(manifest.createdAt));

    // RESTORE.md: no reinstall section without manifests; config and secrets sections with counts.
    auto guide = lines(slurp(root + "/RESTORE.md"));
    ASSERT_GE(guide.size(), 4u);
    EXPECT_EQ(guide[0], "# Stowage restore");
    EXPECT_FALSE(contains(guide, "## 1. Reproducible (reinstall from manifests)"));
    EXPECT_TRUE(contains(guide, "## 2. Config"));
    EXPECT_TRUE(contains(guide, "This writes 4 file(s) back to their original locations."));
    EXPECT_TRUE(contains(guide, "`secrets.stowage` holds 5 secret file(s), AES-GCM encrypted."));
    EXPECT_TRUE(contains(guide, "- `~/.ssh/id_ed25519`"));
    EXPECT_TRUE(contains(guide, "- `~/.password-store/web/deep/mail.gpg`"));
    EXPECT_EQ(guide.back(), "- Re-register any SSH public keys whose private keys you rotated");

    // History, size, verification and the one log line.
    auto runs = BackupEngine(access).history(root);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].createdAt, manifest.createdAt);
    EXPECT_EQ(runs[0].configCount, 4);
    EXPECT_EQ(runs[0].secretCount, 5);
    EXPECT_EQ(runs[0].totalBytes, result.totalBytes);
    EXPECT_GT(result.totalBytes, 2'000'000);
    const auto historySize = static_cast<std::int64_t>(fs::file_size(root + "/history.json"));
    EXPECT_EQ(BackupEngine(access).directorySize(root), result.totalBytes + historySize);

    VerifyReport report = BackupEngine(access).verify("~/StowageBackup");
    EXPECT_TRUE(report.ok()) << ::testing::PrintToString(report.issues);
    EXPECT_EQ(report.checkedConfigs, 4);
    EXPECT_EQ(report.checkedSecrets, 5);

    EXPECT_EQ(logged, (std::vector<std::string>{"backup: backup complete: 4 config, 5 secrets"}));
    EXPECT_EQ(access->begun[root], 1);
    EXPECT_EQ(access->ended[root], 1);
    EXPECT_EQ(access->begun.size(), 1u) << "no other folder is opened";
}

TEST_F(BackupEngineTest, ManifestsAndInstalledAppsAreListedAndGuided) {
    // Only crontab is installed, and one app bundle sits in ~/Applications.
    const std::string bin = home / "fakebin";
    home.writeFile("fakebin/crontab", "#!/bin/sh\necho '0 * * * * backup-notes'\n", 0755);
    fs::create_symlink("/usr/bin/which", bin + "/which");
    home.makeDir("Applications/Editor.app/Contents");
    const char* savedPath = std::getenv("PATH");
    const std::string previousPath = savedPath ? savedPath : "";
    setenv("PATH", bin.c_str(), 1);

    auto options = defaultOptions();
    options.includeManifests = true;
    // A project whose name cannot be recorded warns during the copies, which run beside the lists:
    // the lists' warnings still come first, as their step does.
    options.projectSources = {home / "proj\xff"};
    std::optional<BackupResult> run;
    try {
        run = BackupEngine(std::make_shared<DirectFileAccess>()).run(Inventory{{}, {}}, "~/B", options);
    } catch (...) {
        setenv("PATH", previousPath.c_str(), 1);
        throw;
    }
    setenv("PATH", previousPath.c_str(), 1);
    const BackupResult& result = *run;

    const std::string root = home / "B";
    EXPECT_EQ(result.manifests,
              (std::vector<std::string>{"manifest/crontab.txt", "manifest/apps.md", "manifest/apps.json"}));
    ASSERT_EQ(result.warnings.size(), 2u);
    EXPECT_EQ(result.warnings[0], "Homebrew not found \u2014 skipping Brewfile.");
    EXPECT_NE(result.warnings[1].find("not valid UTF-8"), std::string::npos) << result.warnings[1];
    EXPECT_EQ(result.installedApps, 1);
    EXPECT_EQ(result.manualApps, 1);
    EXPECT_EQ(slurp(root + "/manifest/crontab.txt"), "0 * * * * backup-notes\n");
    EXPECT_FALSE(result.secretsBundlePath) << "no secret was found, so no bundle";
    EXPECT_FALSE(fs::exists(root + "/secrets.stowage"));

    BackupManifest manifest = BackupManifest::decode(slurp(root + "/backup.json"));
    EXPECT_EQ(manifest.manifests, result.manifests);
    EXPECT_FALSE(manifest.projects) << "no project: the key is left out";
    EXPECT_EQ(slurp(root + "/backup.json").find("\"projects\""), std::string::npos);
    ASSERT_TRUE(manifest.storedFiles);
    ASSERT_EQ(manifest.storedFiles->size(), 3u) << "the lists are recorded like any stored file";
    EXPECT_EQ(manifest.storedFiles->at(2).path, "manifest/crontab.txt");
    EXPECT_EQ(manifest.storedFiles->at(2).sha256, sha256Hex(toBytes("0 * * * * backup-notes\n")));
    EXPECT_EQ(modeOf(root + "/manifest"), 0700);

    auto guide = lines(slurp(root + "/RESTORE.md"));
    EXPECT_TRUE(contains(guide, "## 1. Reproducible (reinstall from manifests)"));
    EXPECT_TRUE(contains(guide, "- `manifest/crontab.txt`"));
    EXPECT_TRUE(contains(guide, "- `manifest/apps.json`"));
    EXPECT_FALSE(contains(guide, "brew bundle --file manifest/Brewfile"));
    EXPECT_FALSE(contains(guide, "## 2. Config"));
    EXPECT_FALSE(contains(guide, "## 3. Secrets (encrypted)"));
}

// ---- Incremental runs ----------------------------------------------------------------------------

TEST_F(BackupEngineTest, AnUnchangedSecondRunRewritesNoCopyButEveryEssentialFile) {
    Inventory inventory = populatedHome();
    const std::string root = home / "StowageBackup";
    BackupResult first = BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, root, populatedOptions());
    const std::string firstManifest = slurp(root + "/backup.json");
    const std::string firstBundle = slurp(root + "/secrets.stowage");

    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // a new createdAt second
    auto access = std::make_shared<RecordingAccess>();
    BackupResult second = BackupEngine(access).run(inventory, root, populatedOptions());

    auto written = access->writtenBelow(root);
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"RESTORE.md", "backup.json", "history.json", "secrets.stowage"}));
    // .zshrc, three nvim files, 300 of many, hosts.
    EXPECT_EQ(second.unchangedFiles, 305);
    EXPECT_EQ(second.configFiles, first.configFiles);
    EXPECT_EQ(second.warnings, first.warnings);
    EXPECT_NE(slurp(root + "/backup.json"), firstManifest);
    EXPECT_NE(slurp(root + "/secrets.stowage"), firstBundle) << "sealed anew with a fresh nonce";
    EXPECT_EQ(*second.recoveryCode, *first.recoveryCode) << "the keychain's key is kept";
    EXPECT_EQ(openBundle(root, *second.recoveryCode).files.size(), 5u);
    EXPECT_EQ(BackupEngine(access).history(root).size(), 2u);
    const auto secondManifest = BackupManifest::decode(slurp(root + "/backup.json"));
    EXPECT_EQ(secondManifest.secretsSha256, sha256Hex(toBytes(slurp(root + "/secrets.stowage"))));
    EXPECT_EQ(secondManifest.secretsSize, static_cast<std::int64_t>(fs::file_size(root + "/secrets.stowage")));
    // Unchanged copies are recorded with the digests of the first run, and everything checks out.
    const auto firstFiles = BackupManifest::decode(firstManifest).storedFiles;
    ASSERT_TRUE(firstFiles);
    EXPECT_EQ(firstFiles->size(), 305u + 2u); // config files and project files
    EXPECT_EQ(BackupManifest::decode(slurp(root + "/backup.json")).storedFiles, firstFiles);
    VerifyReport verified = BackupEngine(access).verify(root);
    EXPECT_TRUE(verified.ok()) << ::testing::PrintToString(verified.issues);
    EXPECT_EQ(verified.checkedFiles, 307);

    // A changed file (also one whose size and modification time stay the same) and a file whose
    // permission bits changed are copied again; nothing else is.
    const auto zshrcTime = fs::last_write_time(home / ".zshrc");
    home.writeFile(".zshrc", "export EDITOR=joe\n", 0644);
    fs::last_write_time(home / ".zshrc", zshrcTime);
    ::chmod((home / ".config/nvim/lua/plugins.lua").c_str(), 0600);
    home.writeFile("work/app/README.md", "# app v2\n");
    access->written.clear();
    BackupResult third = BackupEngine(access).run(inventory, root, populatedOptions());
    written = access->writtenBelow(root);
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"RESTORE.md", "backup.json",
                                                 "config/home/.config/nvim/lua/plugins.lua", "config/home/.zshrc",
                                                 "history.json", "projects/app-2/README.md", "secrets.stowage"}));
    EXPECT_EQ(third.unchangedFiles, 303);
    EXPECT_EQ(slurp(root + "/config/home/.zshrc"), "export EDITOR=joe\n");
    EXPECT_EQ(modeOf(root + "/config/home/.config/nvim/lua/plugins.lua"), 0600);

    // A full run rewrites every copy.
    auto options = populatedOptions();
    options.incremental = false;
    access->written.clear();
    BackupResult full = BackupEngine(access).run(inventory, root, options);
    EXPECT_EQ(full.unchangedFiles, 0);
    EXPECT_EQ(access->writtenBelow(root).size(), 305u + 2u + 4u); // config files, project files, essentials
}

// ---- Keys ----------------------------------------------------------------------------------------

TEST_F(BackupEngineTest, APassphraseSealsInsteadOfARandomKeyAndAnEmptyOneDoesNot) {
    home.writeFile(".ssh/id_rsa", "rsa key\n", 0600);
    Inventory inventory{{finding("ssh", Tier::secret, {home / ".ssh/id_rsa"})}, {}};
    auto access = std::make_shared<DirectFileAccess>();
    const std::string root = home / "B";

    auto options = defaultOptions();
    options.passphrase = "correct horse battery staple";
    BackupResult sealed = BackupEngine(access).run(inventory, root, options);
    EXPECT_TRUE(sealed.usedPassphrase);
    EXPECT_FALSE(sealed.recoveryCode);
    EXPECT_FALSE(sealed.keyStoredInKeychain);
    EXPECT_EQ(keychain->stores, 0) << "a passphrase backup leaves the keychain alone";
    Bytes blob = toBytes(slurp(root + "/secrets.stowage"));
    EXPECT_TRUE(SecretsBundle::isPassphraseBundle(blob));
    auto payload = SecretsBundle::open(blob, KeySource::passphrase("correct horse battery staple"));
    ASSERT_EQ(payload.files.size(), 1u);
    EXPECT_EQ(toString(payload.files[0].data), "rsa key\n");
    auto runs = BackupEngine(access).history(root);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].usedPassphrase);

    options.passphrase = "";
    BackupResult random = BackupEngine(access).run(inventory, root, options);
    EXPECT_FALSE(random.usedPassphrase);
    ASSERT_TRUE(random.recoveryCode);
    EXPECT_TRUE(random.keyStoredInKeychain);
    EXPECT_EQ(openBundle(root, *random.recoveryCode).files.size(), 1u);
}

TEST_F(BackupEngineTest, TheKeychainsKeyIsKeptWhileItOpensTheFolderAndANewOneIsSaidSo) {
    home.writeFile(".ssh/id_rsa", "rsa key\n", 0600);
    Inventory inventory{{finding("ssh", Tier::secret, {home / ".ssh/id_rsa"})}, {}};
    auto access = std::make_shared<DirectFileAccess>();
    auto withNewKey = defaultOptions();
    withNewKey.newKey = true;
    auto withPassphrase = defaultOptions();
    withPassphrase.passphrase = "pw";

    struct Step {
        const char* what;
        std::string folder;
        BackupOptions options;
        bool newKey;
        int stores; // keychain stores so far
    };
    const std::vector<Step> steps = {
        {"empty keychain", "A", defaultOptions(), true, 1},
        {"same folder again", "A", defaultOptions(), false, 1},
        {"a folder without a bundle", "B", defaultOptions(), false, 1},
        {"--new-key", "A", withNewKey, true, 2},
        {"a bundle the keychain's key does not open", "B", defaultOptions(), true, 3},
        {"over a passphrase bundle", "C", withPassphrase, false, 3},
        {"after the passphrase bundle", "C", defaultOptions(), true, 4},
    };
    std::vector<std::string> codes;
    for (const Step& step : steps) {
        const std::string root = home / step.folder;
        BackupResult result = BackupEngine(access).run(inventory, root, step.options);
        EXPECT_EQ(keychain->stores, step.stores) << step.what;
        if (step.options.passphrase) {
            EXPECT_FALSE(result.recoveryCode) << step.what;
            continue;
        }
        ASSERT_TRUE(result.recoveryCode) << step.what;
        EXPECT_EQ(result.newKey, step.newKey) << step.what;
        EXPECT_TRUE(result.keyStoredInKeychain) << step.what;
        EXPECT_TRUE(*keychain->item == BundleKey::key(*result.recoveryCode)) << step.what;
        EXPECT_EQ(openBundle(root, *result.recoveryCode).files.size(), 1u) << step.what;
        const bool seenBefore = std::find(codes.begin(), codes.end(), *result.recoveryCode) != codes.end();
        EXPECT_EQ(seenBefore, !step.newKey) << step.what << ": a new key is one no code saved before opens";
        codes.push_back(*result.recoveryCode);
    }
}

TEST_F(BackupEngineTest, AKeychainThatRefusesTheKeyIsTheLastWarning) {
    home.writeFile(".ssh/id_rsa", "rsa key\n", 0600);
    home.writeFile(".config/huge/big", std::string(10, 'x'));
    sizedFile(home / ".config/huge/big2", 2'500'000);
    Inventory inventory{
        {finding("ssh", Tier::secret, {home / ".ssh/id_rsa"}), finding("cfg", Tier::config, {home / ".config/huge"})},
        {}};
    keychain->storeAnswer = KeyStore::Status::failed;
    BackupResult result =
        BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, home / "B", defaultOptions());
    EXPECT_FALSE(result.keyStoredInKeychain);
    ASSERT_TRUE(result.recoveryCode);
    EXPECT_EQ(result.warnings,
              (std::vector<std::string>{
                  "~/.config/huge: 1 file(s) over 2MB skipped",
                  "Could not store key in keyring \u2014 the recovery code is your only way back in. Save it."}));
}

TEST_F(BackupEngineTest, WithEverySecretExcludedNoBundleIsWrittenAndAnOldOneStays) {
    home.writeFile(".ssh/id_rsa", "rsa key\n", 0600);
    home.writeFile(".zshrc", "z\n");
    home.writeFile("B/secrets.stowage", "an earlier bundle, kept as it is");
    Inventory inventory{
        {finding("ssh", Tier::secret, {home / ".ssh/id_rsa"}), finding("shell", Tier::config, {home / ".zshrc"})}, {}};
    auto options = defaultOptions();
    options.excludeGlobs = {"id_*"};
    BackupResult excluded = BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, home / "B", options);
    EXPECT_FALSE(excluded.secretsBundlePath);
    EXPECT_FALSE(excluded.recoveryCode);
    EXPECT_TRUE(excluded.capturedSecrets.empty());
    EXPECT_EQ(slurp(home / "B/secrets.stowage"), "an earlier bundle, kept as it is");
    EXPECT_FALSE(BackupManifest::decode(slurp(home / "B/backup.json")).hasSecrets);
    EXPECT_EQ(keychain->stores, 0);

    options = defaultOptions();
    options.selectedPaths = std::set<std::string>{home / ".zshrc"};
    BackupResult unselected = BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, home / "B", options);
    EXPECT_FALSE(unselected.secretsBundlePath);
    EXPECT_EQ(unselected.configFiles, (std::vector<std::string>{"config/home/.zshrc"}));
}

// ---- Secret folders ------------------------------------------------------------------------------

TEST_F(BackupEngineTest, ASecretFolderIsSealedFileByFileWithinItsLimits) {
    // Two subfolders whose files must stay together (depth first), more files than the limit, an
    // oversize file, a link and an excluded file.
    for (int i = 0; i < 1200; ++i)
        home.writeFile(".password-store/a/p" + std::to_string(i) + ".gpg", "a" + std::to_string(i), 0600);
    for (int i = 0; i < 801; ++i)
        home.writeFile(".password-store/b/p" + std::to_string(i) + ".gpg", "b" + std::to_string(i), 0600);
    sizedFile(home / ".password-store/huge.gpg", 25'000'001);
    home.writeFile(".password-store/notes.log", "excluded");
    fs::create_symlink("/etc/hostname", home / ".password-store/link.gpg");
    home.writeFile(".gnupg/pubring.kbx", "ring", 0600);

    Inventory inventory{{finding("pass-store", Tier::secret, {home / ".password-store"}),
                         finding("gnupg", Tier::secret, {home / ".gnupg"})},
                        {}};
    BackupResult result =
        BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, home / "B", defaultOptions());

    ASSERT_EQ(result.capturedSecrets.size(), 2001u) << "2000 from the store, 1 from ~/.gnupg";
    EXPECT_EQ(result.capturedSecrets.back(), home / ".gnupg/pubring.kbx");
    for (const auto& p : result.capturedSecrets) {
        EXPECT_EQ(p.find("notes.log"), std::string::npos);
        EXPECT_EQ(p.find("link.gpg"), std::string::npos);
        EXPECT_EQ(p.find("huge.gpg"), std::string::npos);
    }
    // Depth first: the files of each subfolder form one run.
    std::string previousFolder;
    std::set<std::string> finishedFolders;
    for (size_t i = 0; i + 1 < result.capturedSecrets.size(); ++i) {
        std::string folder = paths::parent(result.capturedSecrets[i]);
        if (folder != previousFolder) {
            EXPECT_EQ(finishedFolders.count(folder), 0u) << folder << " is split";
            finishedFolders.insert(previousFolder);
            previousFolder = folder;
        }
    }
    // The huge file is either met before the limit (counted) or after it (never looked at).
    auto truncated = "~/.password-store: truncated at 2000 files";
    auto oversize = "~/.password-store: 1 file(s) over 25MB skipped";
    ASSERT_FALSE(result.warnings.empty());
    EXPECT_EQ(result.warnings[0], truncated);
    for (size_t i = 1; i < result.warnings.size(); ++i)
        EXPECT_EQ(result.warnings[i], oversize);

    BackupManifest manifest = BackupManifest::decode(slurp(home / "B/backup.json"));
    EXPECT_EQ(manifest.secretPaths, result.capturedSecrets);
    auto payload = openBundle(home / "B", *result.recoveryCode);
    ASSERT_EQ(payload.files.size(), 2001u);
    EXPECT_EQ(toString(payload.files.back().data), "ring");
}

TEST_F(BackupEngineTest, AnOversizeFileInASecretFolderIsCountedAndAnEmptyFolderSealsNothing) {
    home.writeFile(".password-store/x.gpg", "x", 0600);
    sizedFile(home / ".password-store/huge.gpg", 25'000'001);
    home.makeDir(".mkcert");
    Inventory inventory{{finding("pass-store", Tier::secret, {home / ".password-store"})}, {}};
    BackupResult result =
        BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, home / "B", defaultOptions());
    EXPECT_EQ(result.capturedSecrets, (std::vector<std::string>{home / ".password-store/x.gpg"}));
    EXPECT_EQ(result.warnings, (std::vector<std::string>{"~/.password-store: 1 file(s) over 25MB skipped"}));

    Inventory empty{{finding("mkcert", Tier::secret, {home / ".mkcert"})}, {}};
    BackupResult none = BackupEngine(std::make_shared<DirectFileAccess>()).run(empty, home / "C", defaultOptions());
    EXPECT_FALSE(none.secretsBundlePath);
    EXPECT_FALSE(fs::exists(home / "C/secrets.stowage"));
}

// ---- Trees, limits and names ---------------------------------------------------------------------

TEST_F(BackupEngineTest, ProjectLimitsCountFilesAndBytesPerProject) {
    // Exactly 5000 files and nothing else: the limit is reached but nothing is left out.
    const std::string project = home / "src/app";
    for (int i = 0; i < 4999; ++i)
        home.writeFile("src/app/f" + std::to_string(i), "");
    sizedFile(project + "/exact.bin", 25'000'000);
    auto options = defaultOptions();
    options.includeSecrets = false;
    options.projectSources = {project};
    auto access = std::make_shared<DirectFileAccess>();
    BackupResult atLimit = BackupEngine(access).run(Inventory{{}, {}}, home / "B", options);
    EXPECT_TRUE(atLimit.warnings.empty()) << ::testing::PrintToString(atLimit.warnings);
    EXPECT_EQ(fs::file_size(home / "B/projects/app/exact.bin"), 25'000'000u);
    EXPECT_EQ(fileCount(home / "B/projects/app"), 5000u);

    // One more file, wherever it is listed, is one too many.
    home.writeFile("src/app/one-more", "");
    BackupResult over = BackupEngine(access).run(Inventory{{}, {}}, home / "B", options);
    EXPECT_EQ(over.warnings, (std::vector<std::string>{"~/src/app: truncated at 5000 files"}));

    // A file one byte over the limit is counted, not copied; each project has its own limits.
    sizedFile(home / "src/other/over.bin", 25'000'001);
    home.writeFile("src/other/ok.txt", "ok");
    options.projectSources = {home / "src/other"};
    BackupResult oversize = BackupEngine(access).run(Inventory{{}, {}}, home / "C", options);
    EXPECT_EQ(oversize.warnings, (std::vector<std::string>{"~/src/other: 1 file(s) over 25MB skipped"}));
    EXPECT_FALSE(fs::exists(home / "C/projects/other/over.bin"));
    EXPECT_TRUE(fs::exists(home / "C/projects/other/ok.txt"));
}

TEST_F(BackupEngineTest, GitHistoryIsKeptOnRequestAndTheBackupIsNeverCopiedIntoItself) {
    const std::string project = home / "Development/tool";
    home.writeFile("Development/tool/main.go", "package main\n");
    ASSERT_EQ(stowage::testing::sh("git -C '" + project + "' init -q"), 0);
    auto options = defaultOptions();
    options.projectSources = {project};
    options.includeProjectGitHistory = true;
    const std::string root = project + "/backup";
    BackupResult result = BackupEngine(std::make_shared<DirectFileAccess>()).run(Inventory{{}, {}}, root, options);
    EXPECT_EQ(result.projectsBackedUp, (std::vector<std::string>{"projects/tool"}));
    EXPECT_TRUE(fs::exists(root + "/projects/tool/.git/HEAD"));
    EXPECT_FALSE(fs::exists(root + "/projects/tool/backup"));

    // A second run does not pick up the first run's copy either.
    BackupEngine(std::make_shared<DirectFileAccess>()).run(Inventory{{}, {}}, root, options);
    EXPECT_FALSE(fs::exists(root + "/projects/tool/backup"));
}

TEST_F(BackupEngineTest, ConfigPathsAreCopiedAsFoundNamedComponentWiseAndNeverDeduplicated) {
    home.writeFile(".gitconfig", "[user]\n");
    // A sibling of the home folder whose name begins with the home folder's name.
    const std::string sibling = home.path() + "2/.profile";
    fs::create_directories(paths::parent(sibling));
    std::ofstream(sibling) << "profile\n";
    Inventory inventory{{finding("git", Tier::config, {home / ".gitconfig"}),
                         finding("git-again", Tier::config, {home / ".gitconfig", sibling})},
                        {}};
    auto options = defaultOptions();
    BackupResult result = BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, home / "B", options);
    std::string flat = sibling;
    std::replace(flat.begin(), flat.end(), '/', '_');
    EXPECT_EQ(result.configFiles,
              (std::vector<std::string>{"config/home/.gitconfig", "config/home/.gitconfig", "config/abs/" + flat}));
    EXPECT_EQ(result.unchangedFiles, 1) << "the second copy of the same file finds the first";
}

TEST_F(BackupEngineTest, ANameThatIsNotUtf8IsLeftOutWithAWarning) {
    const std::string bad = home.path() + "/.conf\xff";
    std::ofstream(bad) << "x";
    home.writeFile(".zshrc", "z\n");
    Inventory inventory{{finding("cfg", Tier::config, {bad, home / ".zshrc"})}, {}};
    BackupResult result =
        BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, home / "B", defaultOptions());
    EXPECT_EQ(result.configFiles, (std::vector<std::string>{"config/home/.zshrc"}));
    EXPECT_EQ(result.warnings,
              (std::vector<std::string>{"~/.conf\uFFFD: name is not valid UTF-8 \u2014 not backed up"}));
    EXPECT_TRUE(BackupEngine(std::make_shared<DirectFileAccess>()).verify(home / "B").ok());
}

// ---- Access and failures -------------------------------------------------------------------------

TEST_F(BackupEngineTest, AFolderWithoutAccessIsRefusedBeforeAnythingIsWritten) {
    auto access = std::make_shared<RecordingAccess>();
    access->grant = false;
    try {
        BackupEngine(access).run(Inventory{{}, {}}, "~/Backups/x", defaultOptions());
        FAIL() << "expected an error";
    } catch (const BackupError& e) {
        EXPECT_STREQ(e.what(), "I/O error: no access to ~/Backups/x");
    }
    EXPECT_EQ(access->ended.size(), 0u);
    EXPECT_FALSE(fs::exists(home / "Backups"));
}

TEST_F(BackupEngineTest, AFolderThatCannotBeCreatedEndsAccessOnceAndRethrows) {
    home.writeFile("file", "not a folder");
    auto access = std::make_shared<RecordingAccess>();
    const std::string root = home / "file/backup";
    EXPECT_THROW(BackupEngine(access).run(Inventory{{}, {}}, root, defaultOptions()), fs::filesystem_error);
    EXPECT_EQ(access->begun[root], 1);
    EXPECT_EQ(access->ended[root], 1);
}

/// Fails every write, in turn, of a second backup into a folder that holds a first one. Each time
/// the run either ends with the write's error (an essential file) or reports a warning (a copy),
/// and the folder still holds a complete backup that verifies and opens with a key the user has.
class FaultInjectionTest : public BackupEngineTest {
protected:
    Inventory smallHome() {
        home.writeFile(".ssh/id_ed25519", "key one\n", 0600);
        home.writeFile(".password-store/web/site.gpg", "site", 0600);
        home.writeFile(".zshrc", "z\n");
        home.writeFile(".config/git/config", "[core]\n");
        home.writeFile(".config/git/ignore", "*.o\n");
        home.writeFile("src/app/main.c", "int main;\n");
        return Inventory{{finding("ssh", Tier::secret, {home / ".ssh/id_ed25519"}),
                          finding("pass", Tier::secret, {home / ".password-store"}),
                          finding("shell", Tier::config, {home / ".zshrc", home / ".config/git"})},
                         {}};
    }
    BackupOptions options() {
        auto o = defaultOptions();
        o.projectSources = {home / "src/app"};
        o.incremental = false; // every copy is written, so every copy's write can fail
        o.newKey = true;       // and the keychain's key is replaced, so it must come back on failure
        return o;
    }

    void checkPreviousBackupIntact(const std::string& root, const std::string& label) {
        EXPECT_EQ(slurp(root + "/backup.json"), previousManifest) << label;
        EXPECT_EQ(slurp(root + "/RESTORE.md"), previousGuide) << label;
        EXPECT_EQ(slurp(root + "/secrets.stowage"), previousBundle) << label;
        // Copies are refreshed in place before the commit, but each replaced copy's new digest was
        // journaled first, so the previous backup still verifies.
        EXPECT_EQ(BackupEngine(std::make_shared<DirectFileAccess>()).verify(root).issues, std::vector<std::string>{})
            << label;
        EXPECT_EQ(openBundle(root, previousCode).files.size(), 2u) << label;
        ASSERT_TRUE(keychain->item) << label;
        EXPECT_TRUE(*keychain->item == BundleKey::key(previousCode)) << label << ": the keychain has the old key back";
    }

    std::string previousManifest, previousGuide, previousBundle, previousCode;
};

TEST_F(FaultInjectionTest, EveryFailedWriteIsAnErrorOrAWarningAndThePreviousBackupSurvives) {
    Inventory inventory = smallHome();
    const std::string templateRoot = home / "template";
    BackupResult first = BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, templateRoot, options());
    previousManifest = slurp(templateRoot + "/backup.json");
    previousGuide = slurp(templateRoot + "/RESTORE.md");
    previousBundle = slurp(templateRoot + "/secrets.stowage");
    previousCode = *first.recoveryCode;
    const auto previousKey = BundleKey::key(previousCode);
    home.writeFile(".zshrc", "z changed\n");

    auto counting = std::make_shared<FaultInjectingFileAccess>();
    BackupEngine(counting).run(inventory, home / "count", options());
    const int writes = counting->calls(FaultInjectingFileAccess::Operation::write);
    ASSERT_EQ(writes, 8) << "3 config files, 1 project file, the three essential files and history.json";

    int errors = 0, warned = 0, silent = 0;
    for (auto when : {FaultInjectingFileAccess::When::before, FaultInjectingFileAccess::When::after}) {
        for (int nth = 1; nth <= writes; ++nth) {
            const std::string root =
                home / ("run-" + std::to_string(static_cast<int>(when)) + "-" + std::to_string(nth));
            fs::copy(templateRoot, root, fs::copy_options::recursive);
            keychain->item = previousKey;
            auto access = std::make_shared<FaultInjectingFileAccess>();
            access->failOn(FaultInjectingFileAccess::Operation::write, nth, when);
            const std::string label =
                "write " + std::to_string(nth) + (when == FaultInjectingFileAccess::When::after ? " (after)" : "");

            std::optional<BackupResult> result;
            std::string error;
            try {
                result = BackupEngine(access).run(inventory, root, options());
            } catch (const BackupError& e) {
                error = e.what();
            }
            ASSERT_EQ(access->failedPaths().size(), 1u) << label;
            const std::string failed = access->failedPaths()[0];
            const std::string name = failed.substr(root.size() + 1);

            if (name == "backup.json" || name == "RESTORE.md" || name == "secrets.stowage") {
                ++errors;
                EXPECT_FALSE(result) << label << ": " << name << " must fail the run";
                EXPECT_EQ(error, "I/O error: could not write " + failed) << label;
                checkPreviousBackupIntact(root, label + " " + name);
                EXPECT_EQ(BackupEngine(access).history(root).size(), 1u) << label << ": no run recorded";
                continue;
            }
            ASSERT_TRUE(result) << label << " " << name << ": " << error;
            EXPECT_TRUE(BackupEngine(access).verify(root).ok()) << label;
            EXPECT_EQ(openBundle(root, *result->recoveryCode).files.size(), 2u) << label;
            if (name == "history.json") {
                ++silent;
                EXPECT_TRUE(result->warnings.empty()) << label;
                continue;
            }
            ++warned;
            const std::string item = name.rfind("projects/", 0) == 0             ? "~/src/app"
                                     : name.find("config/home/.config/git") == 0 ? "~/.config/git"
                                                                                 : "~/.zshrc";
            EXPECT_EQ(result->warnings, (std::vector<std::string>{item + ": 1 file(s) could not be written"}))
                << label << " " << name;
            EXPECT_EQ(result->incompleteItems, (std::vector<std::string>{item})) << label << " " << name;
        }
    }
    EXPECT_EQ(errors, 6);
    EXPECT_EQ(silent, 2);
    EXPECT_EQ(warned, 2 * (writes - 4));
}

/// Every mutating call of a second full backup in turn (writes, folders, removals, copies), failing
/// with ENOSPC, EIO and EACCES: a run that throws leaves the previous backup exactly as it was; a run
/// that returns names what it could not do in a warning, unless only history.json was lost; and the
/// next complete run leaves a folder that verifies, opens and holds no temporary file.
TEST_F(FaultInjectionTest, EveryFailedCallWithAnyReasonIsAnErrorOrAWarningAndNothingIsLeftBehind) {
    using Op = FaultInjectingFileAccess::Operation;
    Inventory inventory = smallHome();
    const std::string templateRoot = home / "template";
    BackupResult first = BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, templateRoot, options());
    previousManifest = slurp(templateRoot + "/backup.json");
    previousGuide = slurp(templateRoot + "/RESTORE.md");
    previousBundle = slurp(templateRoot + "/secrets.stowage");
    previousCode = *first.recoveryCode;
    const auto previousKey = BundleKey::key(previousCode);
    home.writeFile(".zshrc", "z changed\n");
    home.writeFile("src/app/lib/util.c", "int util;\n");
    ::chmod((home / "src/app/lib").c_str(), 0700); // a new private folder: its copy must stay private

    auto counting = std::make_shared<FaultInjectingFileAccess>();
    BackupEngine(counting).run(inventory, home / "count", options());
    // What a complete run stores, with every file's bytes and every file's and folder's bits.
    auto copies = [](const std::string& root) {
        return std::make_pair(stowage::testing::treeOf(root + "/config"), stowage::testing::treeOf(root + "/projects"));
    };
    const auto complete = copies(home / "count");
    int cases = 0;
    for (Op op : {Op::write, Op::createDirectory, Op::remove, Op::copyItem})
        for (std::errc reason : {std::errc::no_space_on_device, std::errc::io_error, std::errc::permission_denied})
            for (int nth = 1; nth <= counting->calls(op); ++nth) {
                const std::string root = home / ("run-" + std::to_string(++cases));
                const std::string label = "call " + std::to_string(nth) + " of operation " +
                                          std::to_string(static_cast<int>(op)) + " failing with " +
                                          std::make_error_code(reason).message();
                fs::copy(templateRoot, root, fs::copy_options::recursive);
                keychain->item = previousKey;
                auto access = std::make_shared<FaultInjectingFileAccess>();
                access->failOn(op, nth, reason);
                std::optional<BackupResult> result;
                try {
                    result = BackupEngine(access).run(inventory, root, options());
                } catch (const std::exception& e) {
                    checkPreviousBackupIntact(root, label + ": " + e.what());
                }
                ASSERT_EQ(access->failedPaths().size(), 1u) << label;
                const std::string failed = access->failedPaths()[0];
                if (result) {
                    // A run without a warning stored everything, exactly; only history.json may be lost.
                    if (result->warnings.empty())
                        EXPECT_EQ(copies(root), complete) << label << " on " << failed;
                    else
                        EXPECT_NE(failed, root + "/history.json") << label;
                    EXPECT_TRUE(BackupEngine(access).verify(root).ok()) << label;
                    EXPECT_EQ(openBundle(root, *result->recoveryCode).files.size(), 2u) << label;
                }
                BackupResult next = BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, root, options());
                EXPECT_TRUE(BackupEngine(access).verify(root).ok()) << label;
                EXPECT_EQ(openBundle(root, *next.recoveryCode).files.size(), 2u) << label;
                EXPECT_EQ(stowage::testing::temporaryFilesBelow(root), std::vector<std::string>{}) << label;
                fs::remove_all(root);
            }
    EXPECT_GE(cases, 3 * 10);
}

TEST_F(FaultInjectionTest, ABundleWrittenIntoAFolderWithoutOneIsTakenBackWhenItsWriteFails) {
    home.writeFile(".zshrc", "z\n");
    home.writeFile(".ssh/id_ed25519", "key\n", 0600);
    Inventory configOnly{{finding("shell", Tier::config, {home / ".zshrc"})}, {}};
    const std::string root = home / "B";
    BackupEngine(std::make_shared<DirectFileAccess>()).run(configOnly, root, defaultOptions());
    const std::string manifest = slurp(root + "/backup.json");

    Inventory withSecret = configOnly;
    withSecret.findings.push_back(finding("ssh", Tier::secret, {home / ".ssh/id_ed25519"}));
    auto access = std::make_shared<FaultInjectingFileAccess>();
    // The copy of .zshrc is unchanged (incremental); then backup.json, RESTORE.md, secrets.stowage.
    access->failOn(FaultInjectingFileAccess::Operation::write, 3, FaultInjectingFileAccess::When::after);
    EXPECT_THROW(BackupEngine(access).run(withSecret, root, defaultOptions()), BackupError);
    ASSERT_EQ(access->failedPaths(), (std::vector<std::string>{root + "/secrets.stowage"}));
    EXPECT_FALSE(fs::exists(root + "/secrets.stowage"));
    EXPECT_EQ(slurp(root + "/backup.json"), manifest);
    EXPECT_TRUE(BackupEngine(access).verify(root).ok());
}

} // namespace

TEST_F(BackupEngineTest, TheFolderIsPrivateAndCopiesKeepTheirOwnBitsWhateverTheUmask) {
    home.writeFile(".config/private/sub/a.conf", "a", 0600);
    home.writeFile(".config/shared/b.conf", "b", 0644);
    ::chmod((home / ".config/private").c_str(), 0700);
    ::chmod((home / ".config/private/sub").c_str(), 0750);
    ::chmod((home / ".config/shared").c_str(), 0755);
    Inventory inventory{{finding("cfg", Tier::config, {home / ".config/private", home / ".config/shared"})}, {}};
    home.writeFile("src/app/main.c", "int main;\n", 0644);
    ::chmod(home.makeDir("B").c_str(), 0755); // an existing folder left wider is tightened
    auto options = defaultOptions();
    options.projectSources = {home / "src/app"};
    const mode_t saved = ::umask(0);
    BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, home / "B", options);
    ::umask(saved);
    for (const char* folder : {"", "/config", "/projects"})
        EXPECT_EQ(modeOf(home / "B" + folder), 0700) << folder;
    for (const char* file : {"/backup.json", "/history.json", "/RESTORE.md"})
        EXPECT_EQ(modeOf(home / "B" + file), 0600) << file;
    EXPECT_EQ(modeOf(home / "B/projects/app/main.c"), 0644);
    EXPECT_EQ(modeOf(home / "B/config/home/.config/private"), 0700);
    EXPECT_EQ(modeOf(home / "B/config/home/.config/private/sub"), 0750);
    EXPECT_EQ(modeOf(home / "B/config/home/.config/private/sub/a.conf"), 0600);
    EXPECT_EQ(modeOf(home / "B/config/home/.config/shared"), 0755);
}

// ---- What the folder holds, and what a run could not back up ---------------------------------------

namespace {

/// Folders that cannot be listed and files that cannot be read, as a permission problem gives them.
class UnreadableAccess : public DirectFileAccess {
public:
    std::set<std::string> unreadable;
    std::optional<std::vector<std::string>> listing(const std::string& path) const override {
        return unreadable.count(path) ? std::nullopt : DirectFileAccess::listing(path);
    }
    std::optional<Bytes> readAtMost(const std::string& path, std::int64_t maxBytes, bool* tooLarge) const override {
        return unreadable.count(path) ? std::nullopt : DirectFileAccess::readAtMost(path, maxBytes, tooLarge);
    }
};

} // namespace

TEST_F(BackupEngineTest, ProjectPathsAreNormalisedSoEveryFormNamesTheSameFolder) {
    const std::string cwd = fs::current_path().string();
    const std::vector<std::pair<std::string, std::string>> cases{{"app/", cwd + "/app"}, {".", cwd},
                                                                 {"./x/", cwd + "/x"},   {"/a/b/../c//", "/a/c"},
                                                                 {"/a/./b", "/a/b"},     {"/", "/"}};
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(BackupEngine::normalizedProject(given), expected) << given;

    home.writeFile("src/app/main.c", "int main;\n");
    auto options = defaultOptions();
    options.projectSources = {home / "src/app/", home / "src/./app"};
    const std::string root = home / "B";
    BackupResult result = BackupEngine(std::make_shared<DirectFileAccess>()).run(Inventory{{}, {}}, root, options);
    EXPECT_EQ(result.projectsBackedUp, (std::vector<std::string>{"projects/app"}));
    auto projects = BackupManifest::decode(slurp(root + "/backup.json")).projects;
    EXPECT_EQ(projects, (std::vector<ProjectEntry>{{home / "src/app", "projects/app", "app"}}));
    EXPECT_TRUE(BackupEngine(std::make_shared<DirectFileAccess>()).verify(root).ok());
}

TEST_F(BackupEngineTest, WhatCouldNotBeReadIsNamedAndItsEarlierCopyIsKept) {
    home.writeFile(".config/app/a.conf", "a");
    home.writeFile(".config/app/locked/b.conf", "b");
    home.writeFile(".config/app/c.conf", "c");
    home.writeFile(".zshrc", "z");
    Inventory inventory{{finding("cfg", Tier::config, {home / ".config/app", home / ".zshrc"})}, {}};
    const std::string root = home / "B";
    BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, root, defaultOptions());
    EXPECT_TRUE(BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, root, defaultOptions()).complete());

    auto access = std::make_shared<UnreadableAccess>();
    access->unreadable = {home / ".config/app/locked", home / ".config/app/c.conf"};
    BackupResult result = BackupEngine(access).run(inventory, root, defaultOptions());
    EXPECT_EQ(result.warnings, (std::vector<std::string>{
                                   "~/.config/app: 2 file(s) or folder(s) could not be read \u2014 not backed up"}));
    EXPECT_EQ(result.incompleteItems, (std::vector<std::string>{"~/.config/app"}));
    EXPECT_EQ(slurp(root + "/config/home/.config/app/locked/b.conf"), "b") << "the earlier copy stays";
    EXPECT_EQ(slurp(root + "/config/home/.config/app/c.conf"), "c");
    EXPECT_TRUE(BackupEngine(access).verify(root).ok());
}

TEST_F(BackupEngineTest, CopiesTheManifestNoLongerListsAreRemovedOnlyAfterItIsWritten) {
    home.writeFile(".zshrc", "z");
    home.writeFile(".netrc", "machine x password y");
    home.writeFile(".config/app/keep.conf", "k");
    home.writeFile(".config/app/gone.conf", "g");
    home.writeFile("src/app/main.c", "int main;\n");
    Inventory inventory{{finding("cfg", Tier::config, {home / ".zshrc", home / ".netrc", home / ".config/app"})}, {}};
    auto options = defaultOptions();
    options.projectSources = {home / "src/app"};
    const std::string root = home / "B";
    BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, root, options);
    fs::create_symlink(home / ".zshrc", root + "/config/home/planted");

    // Excluded, deleted, no longer selected; the first attempt fails at backup.json.
    fs::remove(home / ".config/app/gone.conf");
    options.excludeGlobs.push_back("*/.netrc");
    options.projectSources.clear();
    auto failing = std::make_shared<FaultInjectingFileAccess>();
    failing->failOn(FaultInjectingFileAccess::Operation::write, 1);
    EXPECT_THROW(BackupEngine(failing).run(inventory, root, options), BackupError);
    ASSERT_EQ(failing->failedPaths(), (std::vector<std::string>{root + "/backup.json"}));
    for (const char* stored : {"config/home/.netrc", "config/home/.config/app/gone.conf", "projects/app/main.c"})
        EXPECT_TRUE(fs::exists(root + "/" + stored)) << stored << " kept while the old manifest is the truth";

    BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, root, options);
    for (const char* stored :
         {"config/home/.netrc", "config/home/.config/app/gone.conf", "projects/app", "config/home/planted"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/" + stored))) << stored;
    EXPECT_EQ(slurp(root + "/config/home/.config/app/keep.conf"), "k");
    EXPECT_EQ(slurp(root + "/config/home/.zshrc"), "z");
    EXPECT_TRUE(fs::exists(home / ".zshrc")) << "a planted link is removed, never followed";
    EXPECT_TRUE(BackupEngine(std::make_shared<DirectFileAccess>()).verify(root).ok());
}

TEST_F(BackupEngineTest, AProjectSecretSealedInTheBundleIsLeftOutOfThePlainCopy) {
    home.writeFile("src/app/main.c", "int main;\n");
    home.writeFile("src/app/.env", "TOKEN=abc\n", 0644);
    Inventory inventory{{finding("env", Tier::secret, {home / "src/app/.env"})}, {}};
    auto options = defaultOptions();
    options.projectSources = {home / "src/app"};
    const std::string root = home / "B";
    BackupResult result = BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, root, options);
    EXPECT_FALSE(fs::exists(root + "/projects/app/.env"));
    EXPECT_TRUE(fs::exists(root + "/projects/app/main.c"));
    EXPECT_EQ(openBundle(root, *result.recoveryCode).files.size(), 1u);

    options.includeSecrets = false; // not sealed, so the project copy carries it
    BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, root, options);
    EXPECT_EQ(slurp(root + "/projects/app/.env"), "TOKEN=abc\n");
}

TEST_F(BackupEngineTest, ASecretOverTheCapIsLeftOutWithAWarning) {
    sizedFile(home / ".ssh/huge.key", BackupEngine::secretMaxBytes + 1);
    home.writeFile(".ssh/id_ed25519", "key", 0600);
    Inventory inventory{{finding("ssh", Tier::secret, {home / ".ssh/huge.key", home / ".ssh/id_ed25519"})}, {}};
    BackupResult result =
        BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, home / "B", defaultOptions());
    EXPECT_EQ(result.warnings,
              (std::vector<std::string>{"~/.ssh/huge.key: larger than 64 MiB \u2014 left out of the secrets bundle"}));
    EXPECT_EQ(result.incompleteItems, (std::vector<std::string>{"~/.ssh/huge.key"}));
    EXPECT_EQ(result.capturedSecrets, (std::vector<std::string>{home / ".ssh/id_ed25519"}));
}

TEST_F(BackupEngineTest, ALinkPlantedInTheBackupFolderNeverSendsCopiesElsewhere) {
    home.writeFile(".zshrc", "z\n");
    home.writeFile("src/app/main.c", "int main;\n");
    Inventory inventory{{finding("shell", Tier::config, {home / ".zshrc"})}, {}};
    auto options = defaultOptions();
    options.projectSources = {home / "src/app"};
    const std::string root = home / "B";
    BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, root, options);

    // Someone with write access to the backup folder swaps its folders for links.
    const std::string elsewhere = home.makeDir("elsewhere");
    for (const char* folder : {"config", "projects"}) {
        fs::remove_all(root + "/" + folder);
        fs::create_symlink(elsewhere, root + "/" + folder);
    }
    home.writeFile(".zshrc", "changed\n");
    BackupResult result = BackupEngine(std::make_shared<DirectFileAccess>()).run(inventory, root, options);
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "a copy went through a planted link";
    EXPECT_FALSE(result.complete());
}
