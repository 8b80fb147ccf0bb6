#include "core/GitInfo.hpp"
#include "core/GitRiskScanner.hpp"

#include "support/GitFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace stowage {
namespace {

using stowage::testing::sh;

class GitInfoTest : public stowage::testing::GitFixture {
protected:
    std::vector<std::string> roots(const std::vector<LocalRepo>& repos) {
        std::vector<std::string> r;
        for (const auto& repo : repos)
            r.push_back(repo.root);
        return r;
    }

    DirectFileAccess access;
};

// An in-memory tree: folders and files by absolute path, for limits too large to build on disk and
// for paths such as "/.git" that a test cannot create.
class MemoryFileAccess : public FileAccessProvider {
public:
    std::map<std::string, bool> entries; // path → is a folder

    void addFolder(const std::string& path) { entries[path] = true; }
    void addFile(const std::string& path) { entries[path] = false; }

    bool exists(const std::string& path) const override { return entries.count(path) != 0; }
    std::optional<FileInfo> info(const std::string& path) const override {
        auto it = entries.find(path);
        if (it == entries.end())
            return std::nullopt;
        FileInfo fi;
        fi.isDirectory = it->second;
        return fi;
    }
    std::vector<std::string> children(const std::string& path) const override {
        std::vector<std::string> out;
        std::string prefix = path == "/" ? "/" : path + "/";
        for (auto it = entries.lower_bound(prefix); it != entries.end() && it->first.rfind(prefix, 0) == 0; ++it)
            if (it->first.find('/', prefix.size()) == std::string::npos)
                out.push_back(it->first);
        return out;
    }
    std::optional<Bytes> read(const std::string&) const override { return std::nullopt; }
    void write(const Bytes&, const std::string&, std::optional<std::uint16_t>) override {
        throw std::runtime_error("read-only");
    }
    void createDirectory(const std::string&, std::optional<std::uint16_t>) override {
        throw std::runtime_error("read-only");
    }
    void remove(const std::string&) override { throw std::runtime_error("read-only"); }
    void copyItem(const std::string&, const std::string&) override { throw std::runtime_error("read-only"); }
    std::optional<std::string> destinationOfSymlink(const std::string&) const override { return std::nullopt; }
};

// ---- discovery -------------------------------------------------------------------------------

TEST_F(GitInfoTest, FindsRepositoriesWithinFourLevelsSkippingPrunedAndHiddenFolders) {
    std::string top = repo("dev/top");
    std::string deep = repo("dev/a/b/c/four"); // level 4 below dev
    repo("dev/a/b/c/d/five");                  // level 5: too deep
    repo("dev/node_modules/pkg");              // pruned name
    repo("dev/__pycache__/x");                 // pruned name
    repo("dev/.hidden/repo");                  // hidden folder
    repo("dev/top/nested");                    // inside a repository
    home.makeDir("dev/plain/empty");
    fs::create_directory_symlink(home / "dev/a", home / "dev/link"); // links are not followed

    auto found = roots(GitInfo::findRepos({home / "dev"}, access));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{deep, top}));
}

TEST_F(GitInfoTest, RootThatIsARepositoryIsReportedOnceAndNotSearched) {
    std::string root = repo("node_modules"); // a root is never subject to pruning
    repo("node_modules/inner");
    auto found = GitInfo::findRepos({root, root + "/", "~/node_modules"}, access);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].root, root);
    EXPECT_EQ(found[0].remote, std::nullopt);
}

TEST_F(GitInfoTest, OverlappingAndMissingRootsKeepDiscoveryOrder) {
    std::string a = repo("src/one/alpha");
    std::string b = repo("src/two/beta");
    git(b, "remote add origin https://example.com/me/beta.git");
    auto found = GitInfo::findRepos({"~/src/two", "~/missing", "~/src", home / "src/two/beta"}, access);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (LocalRepo{b, "https://example.com/me/beta.git"}));
    EXPECT_EQ(found[1], (LocalRepo{a, std::nullopt}));
}

TEST_F(GitInfoTest, GitFileCountsAsARepository) {
    // Linked worktrees and submodules have a ".git" file rather than a folder.
    home.writeFile("w/linked/.git", "gitdir: /nowhere\n");
    auto found = roots(GitInfo::findRepos({home / "w"}, access));
    EXPECT_EQ(found, (std::vector<std::string>{home / "w/linked"}));
}

TEST(GitInfoLimits, StopsExaminingFoldersOnceMoreThan500RepositoriesAreCollected) {
    MemoryFileAccess tree;
    tree.addFolder("/r");
    for (int i = 0; i < 600; ++i) {
        std::string folder = "/r/" + std::to_string(1000 + i);
        tree.addFolder(folder);
        tree.addFolder(folder + "/.git");
    }
    auto found = GitInfo::discoverRepos({"/r"}, tree);
    ASSERT_EQ(found.size(), 501u);
    EXPECT_EQ(found.front(), "/r/1000");
    EXPECT_EQ(found.back(), "/r/1500");
}

// ---- enclosing repository and context --------------------------------------------------------

TEST_F(GitInfoTest, EnclosingRepoSearchesFromTheParentUpward) {
    std::string app = repo("src/app");
    home.writeFile("src/app/config/deep/.env", "A=1\n");
    EXPECT_EQ(GitInfo::enclosingRepo(app + "/config/deep/.env", access), app);
    EXPECT_EQ(GitInfo::enclosingRepo(app + "/config", access), app);
    // The root itself is found only through its own parents.
    EXPECT_EQ(GitInfo::enclosingRepo(app, access), std::nullopt);
    EXPECT_EQ(GitInfo::enclosingRepo(app + "/", access), std::nullopt);
    EXPECT_EQ(GitInfo::enclosingRepo(home / "loose.txt", access), std::nullopt);
    EXPECT_EQ(GitInfo::enclosingRepo("relative/name", access), std::nullopt);
}

TEST(GitInfoLimits, EnclosingRepoNeverExaminesTheFileSystemRoot) {
    MemoryFileAccess tree;
    tree.addFolder("/.git");
    tree.addFolder("/a/.git");
    EXPECT_EQ(GitInfo::enclosingRepo("/top.txt", tree), std::nullopt);
    EXPECT_EQ(GitInfo::enclosingRepo("/b/c.txt", tree), std::nullopt);
    EXPECT_EQ(GitInfo::enclosingRepo("/a/b/c.txt", tree), "/a");
}

TEST_F(GitInfoTest, ContextGivesRootRemoteAndPathInsideTheRepository) {
    std::string app = repo("src/app");
    std::string file = home.writeFile("src/app/config/.env", "SECRET=1\n");
    EXPECT_EQ(GitInfo::context(file, access), (ProjectContext{app, std::nullopt, "config/.env"}));

    git(app, "remote add origin git@example.com:me/app.git");
    auto ctx = GitInfo::context(file, access);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(*ctx, (ProjectContext{app, "git@example.com:me/app.git", "config/.env"}));
    EXPECT_EQ(nlohmann::json(*ctx).dump(),
              nlohmann::json({{"repoRoot", app}, {"remote", "git@example.com:me/app.git"}, {"relPath", "config/.env"}})
                  .dump());

    EXPECT_EQ(GitInfo::context(home.writeFile("elsewhere/.env", "X=1\n"), access), std::nullopt);
}

TEST_F(GitInfoTest, ContextOfAFileInANestedRepositoryUsesTheNearestOne) {
    repo("mono");
    std::string inner = repo("mono/packages/web");
    std::string file = home.writeFile("mono/packages/web/.env.local", "K=V\n");
    auto ctx = GitInfo::context(file, access);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->repoRoot, inner);
    EXPECT_EQ(ctx->relPath, ".env.local");
}

// ---- remotes ---------------------------------------------------------------------------------

TEST_F(GitInfoTest, RemotePrefersOriginThenTheFirstListedRemote) {
    std::string r = repo("r");
    EXPECT_EQ(GitInfo::remote(r), std::nullopt);
    git(r, "remote add upstream https://example.com/up/r.git");
    git(r, "remote add backup https://example.com/backup/r.git");
    EXPECT_EQ(GitInfo::remote(r), "https://example.com/backup/r.git"); // git lists remotes by name
    git(r, "remote add origin ssh://git@example.com/me/r.git");
    EXPECT_EQ(GitInfo::remote(r), "ssh://git@example.com/me/r.git");
    EXPECT_EQ(GitInfo::remote(home.makeDir("not-a-repo")), std::nullopt);
    EXPECT_EQ(GitInfo::remote(home / "missing"), std::nullopt);
}

TEST(GitInfoNames, RepoNameTakesTheLastComponent) {
    EXPECT_EQ(GitInfo::repoName("https://github.com/me/tool.git"), "tool");
    EXPECT_EQ(GitInfo::repoName("  https://github.com/me/tool.git//\n"), "tool");
    EXPECT_EQ(GitInfo::repoName("https://github.com/me/tool/"), "tool");
    EXPECT_EQ(GitInfo::repoName("git@github.com:tool.git"), "tool");
    EXPECT_EQ(GitInfo::repoName("git@github.com:me/tool"), "tool");
    EXPECT_EQ(GitInfo::repoName("tool.git"), "tool");
    EXPECT_EQ(GitInfo::repoName("/srv/git/.git"), "");
    EXPECT_EQ(GitInfo::repoName("/"), "");
    EXPECT_EQ(GitInfo::repoName(""), "");
}

TEST(GitInfoNames, DisplayRemoteMasksCredentialsOnly) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://user:ghp_secret@github.com/me/tool.git", "https://user:***@github.com/me/tool.git"},
        {"HTTPS://ghp_secret@github.com/me/tool.git", "HTTPS://***@github.com/me/tool.git"},
        {"ftp://anon:pw@host/x", "ftp://anon:***@host/x"},
        {"ssh://git:pw@host:22/me/tool.git", "ssh://git:***@host:22/me/tool.git"},
        {"https://u:p@ss@host/x", "https://u:***@host/x"},
        {"https://host/a@b/x.git", "https://host/a@b/x.git"},
        {"ssh://git@host/me/tool.git", "ssh://git@host/me/tool.git"},
        {"git@github.com:me/tool.git", "git@github.com:me/tool.git"},
        {"https://github.com/me/tool.git", "https://github.com/me/tool.git"},
        {"/srv/git/tool.git", "/srv/git/tool.git"},
    };
    for (const auto& [remote, shown] : cases)
        EXPECT_EQ(GitInfo::displayRemote(remote), shown) << remote;
}

TEST(GitInfoNames, EquivalentRemoteFormsNormalizeToOneKey) {
    const std::string key = "github.com/owner/repo";
    EXPECT_EQ(GitInfo::normalizeRemote("git@github.com:owner/repo.git"), key);
    EXPECT_EQ(GitInfo::normalizeRemote("ssh://git@github.com:22/owner/repo.git"), key);
    EXPECT_EQ(GitInfo::normalizeRemote("https://GitHub.com/Owner/Repo/"), key);
    EXPECT_EQ(GitInfo::normalizeRemote("https://user@github.com/owner/repo.git/"), key);
    EXPECT_EQ(GitInfo::normalizeRemote(" git://github.com/owner/repo \n"), key);
    EXPECT_EQ(GitInfo::normalizeRemote("github.com:owner/repo"), key);
    // A colon followed by digits without a slash is not a port.
    EXPECT_EQ(GitInfo::normalizeRemote("git@host:2024project/x.git"), "host/2024project/x");
    EXPECT_EQ(GitInfo::normalizeRemote("git@host:2024"), "host/2024");
    EXPECT_NE(GitInfo::normalizeRemote("git@github.com:owner/repo"),
              GitInfo::normalizeRemote("git@github.com:owner/repo2"));
    EXPECT_EQ(GitInfo::normalizeRemote("https://Gitea.Example/ÉQUIPE/Dépôt.git"), "gitea.example/équipe/dépôt");
}

// ---- cloning ---------------------------------------------------------------------------------

TEST_F(GitInfoTest, CloneReturnsTheNewCloneUnderTheDerivedName) {
    std::string src = repo("origin/tool");
    commitFile(src, "README", "hello\n");
    std::string bare = home / "served/tool.git";
    ASSERT_EQ(sh("git clone -q --bare '" + src + "' '" + bare + "'"), 0);
    std::string into = home.makeDir("restore");

    auto cloned = GitInfo::clone("file://" + bare + "/", into);
    ASSERT_EQ(cloned, into + "/tool");
    EXPECT_EQ(stowage::testing::slurp(*cloned + "/README"), "hello\n");

    // The folder now exists, so a second clone fails and reports nothing.
    EXPECT_EQ(GitInfo::clone("file://" + bare, into), std::nullopt);
    EXPECT_EQ(GitInfo::clone("file://" + home / "served/absent.git", into), std::nullopt);
    EXPECT_FALSE(fs::exists(into + "/absent"));
}

// Every git run, clone included, carries the safety settings, and none inherits our secrets or a
// variable that would point git elsewhere.
TEST_F(GitInfoTest, EveryGitRunIsHardenedAndGetsNoSecrets) {
    std::string src = repo("origin/tool");
    commitFile(src, "README", "hello\n");
    git(src, "remote add origin https://example.invalid/tool.git");
    const std::string realGit = Shell::run("sh", {"-c", "command -v git"}).trimmedOut();
    const std::string log = home / "git-calls";
    home.writeFile(
        "bin/git",
        "#!/bin/sh\n{ printf 'ARGS %s\\n' \"$*\"; env | grep -E '^(GIT_|STOWAGE_)' | sort; echo END; } >> '" + log +
            "'\nexec '" + realGit + "' \"$@\"\n",
        0755);
    const std::string savedPath = std::getenv("PATH");
    setenv("PATH", (home / "bin:" + savedPath).c_str(), 1);
    setenv("STOWAGE_PASSPHRASE", "hunter2", 1);
    setenv("GIT_DIR", (home / "elsewhere").c_str(), 1);
    setenv("GIT_ASKPASS", "/bin/false", 1);

    std::string into = home.makeDir("restore");
    auto cloned = GitInfo::clone(src, into);
    auto remote = GitInfo::remote(src);
    auto risk = GitRiskScanner::assessWithSeparateRuns(src, remote);

    setenv("PATH", savedPath.c_str(), 1);
    unsetenv("STOWAGE_PASSPHRASE");
    unsetenv("GIT_DIR");
    unsetenv("GIT_ASKPASS");
    EXPECT_EQ(cloned, into + "/tool");
    EXPECT_EQ(remote, "https://example.invalid/tool.git");
    ASSERT_TRUE(risk);
    EXPECT_EQ(risk->detail, "branch not pushed");

    std::istringstream calls(stowage::testing::slurp(log));
    std::string line;
    std::string args;
    std::set<std::string> environment;
    int count = 0;
    while (std::getline(calls, line)) {
        if (line.rfind("ARGS ", 0) == 0) {
            args = line;
            environment.clear();
        } else if (line != "END") {
            environment.insert(line);
        } else {
            ++count;
            for (const char* option : {"core.fsmonitor=false", "core.hooksPath=/dev/null", "--no-pager"})
                EXPECT_NE(args.find(option), std::string::npos) << args;
            EXPECT_EQ(args.find("protocol.allow=never") != std::string::npos, args.find(" clone ") == std::string::npos)
                << args;
            EXPECT_TRUE(environment.count("GIT_TERMINAL_PROMPT=0")) << args;
            for (const std::string& entry : environment) {
                EXPECT_EQ(entry.rfind("STOWAGE_PASSPHRASE", 0), std::string::npos) << args;
                EXPECT_EQ(entry.rfind("GIT_DIR=", 0), std::string::npos) << args;
                EXPECT_EQ(entry.rfind("GIT_ASKPASS=", 0), std::string::npos) << args;
            }
        }
    }
    EXPECT_GE(count, 4);
}

TEST_F(GitInfoTest, CloneTakesARemoteBeginningWithADashAsAnAddress) {
    std::string into = home.makeDir("restore");
    std::string marker = home / "pwned";
    // Read as an option this would run a command; as an address it names no repository.
    EXPECT_EQ(GitInfo::clone("--upload-pack=touch " + marker + ";x", into), std::nullopt);
    EXPECT_FALSE(fs::exists(marker));

    // A real repository whose address begins with "-" is cloned like any other.
    std::string src = repo("restore/-dash.git");
    commitFile(src, "f", "x\n");
    auto cloned = GitInfo::clone("-dash.git", into);
    ASSERT_EQ(cloned, into + "/-dash");
    EXPECT_EQ(stowage::testing::slurp(into + "/-dash/f"), "x\n");
}

TEST_F(GitInfoTest, CloneRefusesNamesThatLeaveTheTargetFolder) {
    std::string into = home.makeDir("restore/inner");
    size_t before = std::distance(fs::directory_iterator(home / "restore"), fs::directory_iterator());
    EXPECT_EQ(GitInfo::clone("/", into), std::nullopt);
    EXPECT_EQ(GitInfo::clone("https://example.invalid/..", into), std::nullopt);
    EXPECT_EQ(GitInfo::clone("https://example.invalid/.", into), std::nullopt);
    EXPECT_EQ(GitInfo::clone("   ", into), std::nullopt);
    EXPECT_TRUE(fs::is_empty(into));
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "restore"), fs::directory_iterator()), (long)before);
}

// ---- concurrency -----------------------------------------------------------------------------

TEST(GitInfoConcurrency, EveryJobRunsExactlyOnceOnABoundedPool) {
    EXPECT_GE(GitInfo::concurrency(), 1u);
    EXPECT_LE(GitInfo::concurrency(), 8u);
    std::vector<std::atomic<int>> runs(1000);
    std::atomic<int> running{0}, peak{0};
    GitInfo::forEachConcurrently(runs.size(), [&](std::size_t i) {
        int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        ++runs[i];
        --running;
    });
    for (const auto& r : runs)
        EXPECT_EQ(r.load(), 1);
    EXPECT_LE(peak.load(), static_cast<int>(GitInfo::concurrency()));
    GitInfo::forEachConcurrently(0, [](std::size_t) { FAIL(); });
}

TEST(GitInfoConcurrency, AJobsExceptionReachesTheCaller) {
    EXPECT_THROW(GitInfo::forEachConcurrently(50,
                                              [](std::size_t i) {
                                                  if (i == 7)
                                                      throw std::runtime_error("boom");
                                              }),
                 std::runtime_error);
}

} // namespace
} // namespace stowage
