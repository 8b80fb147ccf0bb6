// Round trips of random trees through the built `stowage`, and the secret-mode promise watched
// while it happens. Trees hold Unicode and space-laden names, empty and larger files, modes 0600,
// 0644 and 0755, nested folders and symbolic links (to files and folders outside the tree) that must
// never be followed. Each tree goes in as a project (--project), as a config folder (~/.config/nvim)
// and as a secret folder (~/.password-store), and comes back under a prefix.
//
// Trials: STOWAGE_PROPERTY_TRIALS (default 2). The seed is printed; STOWAGE_TEST_SEED replays it.

#include "core/Paths.hpp"

#include "support/StowageProcess.hpp"
#include "support/TempHome.hpp"
#include "support/Trees.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace stowage {
namespace {

namespace fs = std::filesystem;
using namespace stowage::testing;
using Tree = std::map<std::string, TreeEntry>;

/// Writes a random tree below `root` and answers the files it holds (relative path → entry).
/// Links are made too but are not part of the answer: nothing may come back for them.
Tree randomTree(std::mt19937_64& random, const TempHome& home, const std::string& relRoot, std::size_t maxBytes) {
    static const std::vector<std::string> names{"café",    "naïve file", "日本語",  "emoji 😀",   "a b  c",
                                                "Ωmega",   "-dash",      "#hash",   "it's",      ".hidden",
                                                "plain",   "UPPER",      "x",       "x y.txt",   "Ünï",
                                                "tab\tin", "semi;colon", "dollar$", "ümlaut dir"};
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    const std::uint16_t modes[] = {0600, 0644, 0755};
    Tree files;
    std::vector<std::string> folders{relRoot};
    home.makeDir(relRoot);
    const int count = 6 + static_cast<int>(pick(10));
    for (int i = 0; i < count; ++i) {
        const std::string folder = folders[pick(folders.size())];
        const std::string name = names[pick(names.size())] + " " + std::to_string(i);
        const std::string rel = folder + "/" + name;
        switch (pick(6)) {
        case 0:
            home.makeDir(rel);
            folders.push_back(rel);
            break;
        case 1: // a link out of the tree, to a file or a folder: neither may be followed
            fs::create_symlink(pick(2) == 0 ? paths::parent(home.path()) + "/outside.txt" : paths::parent(home.path()),
                               home / rel);
            break;
        default: {
            std::size_t size = 0;
            switch (pick(4)) {
            case 0:
                size = 0;
                break;
            case 1:
                size = maxBytes / 2 + pick(maxBytes / 2);
                break;
            default:
                size = pick(4096);
            }
            std::string content(size, '\0');
            for (auto& c : content)
                c = static_cast<char>(random());
            const std::uint16_t mode = modes[pick(3)];
            home.writeFile(rel, content, mode);
            files[rel] = TreeEntry{"file", content, mode, 0};
        }
        }
    }
    return files;
}

class RoundTripPropertyTest : public ::testing::Test {
protected:
    std::string under(const std::string& prefix, const std::string& rel) const {
        return paths::join(prefix, paths::relativeForm(home / rel));
    }

    TempHome home;
    std::string outside = paths::parent(home.path());
};

TEST_F(RoundTripPropertyTest, RandomTreesComeBackByteAndModeIdenticalAndLinksAreNeverFollowed) {
    std::mt19937_64 random(testSeed("RandomTreesComeBackByteAndModeIdenticalAndLinksAreNeverFollowed"));
    const int trials = countFromEnvironment("STOWAGE_PROPERTY_TRIALS", 2);
    std::ofstream(outside + "/outside.txt") << "OUTSIDE THE TREE";
    std::vector<std::string> notLeftAlone;
    for (int trial = 0; trial < trials; ++trial) {
        const std::string label = "trial " + std::to_string(trial);
        for (const char* rel : {"Development", ".config", ".password-store"})
            fs::remove_all(home / rel);
        const std::string project = "Development/proj ékt " + std::to_string(trial);
        Tree expected = randomTree(random, home, project, 1'500'000);
        const Tree config = randomTree(random, home, ".config/nvim", 150'000);
        const Tree secrets = randomTree(random, home, ".password-store", 60'000);
        expected.insert(config.begin(), config.end());
        expected.insert(secrets.begin(), secrets.end());

        const std::string dir = paths::join(outside, "backup-" + std::to_string(trial));
        // The machine's own package sources are config too; only the generated tree is compared.
        auto made = runStowage(
            {"backup", "--to", dir, "--no-manifests", "--exclude", "/etc/**", "--project", home / project, "--json"});
        ASSERT_EQ(made.status, 0) << label << made.err << made.out;
        const std::string code = nlohmann::json::parse(made.out).at("recoveryCode");
        const std::string prefix = paths::join(outside, "prefix-" + std::to_string(trial));
        const std::vector<std::string> restore{"restore", "--from", dir, "--prefix", prefix, "--recovery-code", code};
        auto first = runStowage(restore);
        ASSERT_EQ(first.status, 0) << label << first.err << first.out;

        for (const auto& [rel, entry] : expected) {
            auto got = treeOf(paths::parent(under(prefix, rel)));
            auto it = got.find(paths::lastComponent(rel));
            ASSERT_NE(it, got.end()) << label << ": " << rel << " did not come back";
            EXPECT_EQ(it->second, entry) << label << ": " << rel;
        }
        const Tree restored = treeOf(prefix);
        for (const auto& [rel, entry] : restored) {
            EXPECT_NE(entry.type, "link") << label << ": a link was reproduced at " << rel;
            if (entry.type == "file") {
                EXPECT_NE(entry.content, "OUTSIDE THE TREE") << label << ": a link was followed to " << rel;
                EXPECT_TRUE(expected.count(rel.substr(paths::relativeForm(home.path()).size() + 1)) != 0)
                    << label << ": " << rel << " was never in the tree";
            }
        }

        // A dry run over a changed target changes nothing anywhere: target, backup folder, home.
        const std::string changed = under(prefix, expected.begin()->first);
        std::ofstream(changed, std::ios::trunc) << "changed since";
        auto before = treeOf(outside);
        auto dry = runStowage({"restore", "--from", dir, "--prefix", prefix, "--recovery-code", code, "--dry-run"});
        EXPECT_EQ(dry.status, 0) << label << dry.err;
        auto after = treeOf(outside);
        EXPECT_EQ(after, before) << label << ": the dry run changed something";
        for (const auto& [rel, entry] : before)
            EXPECT_EQ(after[rel].inode, entry.inode) << label << ": the dry run rewrote " << rel;

        // A second restore finds every file identical: nothing rewritten, nothing saved.
        runStowage(restore);
        const Tree settled = treeOf(prefix);
        auto preview =
            runStowage({"restore", "--from", dir, "--prefix", prefix, "--recovery-code", code, "--dry-run", "--json"});
        ASSERT_EQ(preview.status, 0) << label << preview.err;
        for (const auto& outcome : nlohmann::json::parse(preview.out).at("outcomes")) {
            const std::string kind = outcome.contains("diff") ? outcome["diff"].value("kind", "") : "identical";
            EXPECT_TRUE(kind == "identical" || kind == "directory") << label << ": " << outcome.dump();
        }
        const std::string savedCopies = paths::join(dir, ".stowage-overwritten");
        const Tree savedBefore = treeOf(savedCopies);
        auto second = runStowage(restore);
        ASSERT_EQ(second.status, 0) << label << second.err;
        const Tree again = treeOf(prefix);
        EXPECT_EQ(again, settled) << label;
        for (const auto& [rel, entry] : settled)
            if (entry.type == "file" && again.at(rel).inode != entry.inode)
                notLeftAlone.push_back(label + ": " + rel + " was rewritten");
        for (const auto& [rel, entry] : treeOf(savedCopies))
            if (entry.type == "file" && (savedBefore.count(rel) == 0 || savedBefore.at(rel).inode != entry.inode))
                notLeftAlone.push_back(label + ": " + rel + " was saved");
    }
    EXPECT_EQ(notLeftAlone, std::vector<std::string>{});
}

/// Watches folders (and every folder created below them) and checks the permission bits of each
/// entry the moment it appears or changes. `allowed` gives the bits an entry may ever carry.
class ModeWatcher {
public:
    ModeWatcher(std::vector<std::string> roots, std::uint16_t allowed)
        : allowed_(allowed), fd_(inotify_init1(IN_NONBLOCK)) {
        for (const auto& root : roots) {
            fs::create_directories(root);
            add(root);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~ModeWatcher() {
        finish();
        ::close(fd_);
    }
    /// Stops watching (after the events already queued are checked).
    void finish() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
    }
    /// Entries seen with bits beyond the allowed ones, and how many entries were checked; after finish().
    const std::vector<std::string>& violations() const { return violations_; }
    int checked() const { return checked_; }

private:
    static constexpr std::uint32_t kEvents = IN_CREATE | IN_ATTRIB | IN_MOVED_TO;

    void add(const std::string& folder) {
        int wd = inotify_add_watch(fd_, folder.c_str(), kEvents | IN_ONLYDIR);
        if (wd >= 0)
            folders_[wd] = folder;
        // Entries made before the watch was in place are checked now.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec))
            check(entry.path().string(), true);
    }
    void check(const std::string& path, bool descend) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return;
        ++checked_;
        if ((st.st_mode & 07777 & ~allowed_) != 0)
            violations_.push_back(path + " was " + std::to_string(st.st_mode & 07777));
        if (descend && S_ISDIR(st.st_mode))
            add(path);
    }
    void run() {
        alignas(inotify_event) char buffer[1 << 16];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                if (stop_)
                    return;
                continue;
            }
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            for (char* at = buffer; n > 0 && at < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                auto folder = folders_.find(event->wd);
                if (event->len == 0 || folder == folders_.end())
                    continue;
                check(folder->second + "/" + event->name, (event->mask & IN_ISDIR) != 0);
            }
        }
    }

    const std::uint16_t allowed_;
    const int fd_;
    std::map<int, std::string> folders_;
    std::vector<std::string> violations_;
    int checked_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(RoundTripPropertyTest, ARestoredSecretIsNeverReadableBeyondItsModeEvenUnderAnOpenUmask) {
    UmaskScope umask(0); // inherited by every child
    home.writeFile(".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n", 0600);
    home.writeFile(".aws/credentials", "[default]\n", 0600);
    home.writeFile(".password-store/web/deep/site.gpg", std::string(40000, 's'), 0600);
    home.writeFile(".password-store/mail.gpg", "m", 0400);
    const std::string dir = paths::join(outside, "backup");
    auto made = runStowage({"backup", "--to", dir, "--no-manifests", "--no-config", "--json"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string code = nlohmann::json::parse(made.out).at("recoveryCode");
    const std::string prefix = paths::join(outside, "target");
    const std::string snapshot = paths::join(dir, ".stowage-overwritten");
    const int restores = 10 * countFromEnvironment("STOWAGE_PROPERTY_TRIALS", 2);
    const std::string relativeHome = paths::relativeForm(home.path());
    const std::string topFolder = relativeHome.substr(0, relativeHome.find('/'));

    std::vector<std::string> targetViolations, savedViolations;
    int checked = 0;
    {
        ModeWatcher target({prefix}, 0700);
        ModeWatcher saved({snapshot}, 0700);
        for (int i = 0; i < restores; ++i) {
            if (i % 2 == 0) // fresh folders and files, then replacements
                fs::remove_all(paths::join(prefix, topFolder));
            auto run = runStowage({"restore", "--from", dir, "--secrets", "--prefix", prefix, "--recovery-code", code});
            ASSERT_EQ(run.status, 0) << run.err;
        }
        target.finish();
        saved.finish();
        targetViolations = target.violations();
        savedViolations = saved.violations();
        checked = target.checked();
    }
    EXPECT_GT(checked, restores * 4) << "the watcher saw every restore";
    EXPECT_EQ(targetViolations, std::vector<std::string>{});
    EXPECT_EQ(savedViolations, std::vector<std::string>{});
}

} // namespace
} // namespace stowage
