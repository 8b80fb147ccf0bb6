#include "core/GitInfo.hpp"
#include "core/GitRiskScanner.hpp"

#include "support/FakeTools.hpp"
#include "support/GitFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace stowage {
namespace {

using stowage::testing::ScopedEnv;
using stowage::testing::sh;
using stowage::testing::slurp;

class GitInfoTest : public stowage::testing::GitFixture {
protected:
    std::vector<std::string> roots(const std::vector<std::string>& from) {
        std::vector<std::string> r;
        for (const auto& repo : GitInfo::findRepos(from, access))
            r.push_back(repo.root);
        std::sort(r.begin(), r.end());
        return r;
    }

    DirectFileAccess access;
};

/// Notes every existence test, to show which folders a search examined.
struct WatchingAccess : DirectFileAccess {
    mutable std::vector<std::string> asked;
    bool exists(const std::string& path) const override {
        asked.push_back(path);
        return DirectFileAccess::exists(path);
    }
};

TEST_F(GitInfoTest, FindsRepositoriesWithinFourLevelsSkippingPrunedHiddenNestedAndLinkedFolders) {
    std::string top = repo("dev/top");
    std::string deep = repo("dev/a/b/c/four"); // level 4 below dev
    repo("dev/a/b/c/d/five");                  // level 5: too deep
    repo("dev/node_modules/pkg");
    repo("dev/__pycache__/x");
    repo("dev/.hidden/repo");
    repo("dev/top/nested");
    home.writeFile("dev/linked/.git", "gitdir: /nowhere\n"); // worktrees and submodules have a .git file
    fs::create_directory_symlink(home / "dev/a", home / "dev/link");
    EXPECT_EQ(roots({home / "dev"}), (std::vector<std::string>{deep, home / "dev/linked", top}));

    // A root that is a repository is reported once, never pruned and never searched.
    std::string modules = repo("node_modules");
    repo("node_modules/inner");
    EXPECT_EQ(roots({modules, modules + "/", "~/node_modules"}), std::vector<std::string>{modules});
}

TEST_F(GitInfoTest, OverlappingAndMissingRootsKeepDiscoveryOrder) {
    std::string a = repo("src/one/alpha");
    std::string b = repo("src/two/beta");
    git(b, "remote add origin https://example.com/me/beta.git");
    EXPECT_EQ(GitInfo::findRepos({"~/src/two", "~/missing", "~/src", home / "src/two/beta"}, access),
              (std::vector<LocalRepo>{{b, "https://example.com/me/beta.git"}, {a, std::nullopt}}));
}

TEST_F(GitInfoTest, StopsExaminingFoldersOnceMoreThan500RepositoriesAreCollected) {
    for (int i = 0; i < 600; ++i)
        home.makeDir("r/" + std::to_string(1000 + i) + "/.git");
    EXPECT_EQ(GitInfo::discoverRepos({home / "r"}, access).size(), 501u);
}

TEST_F(GitInfoTest, EnclosingRepoSearchesFromTheParentUpwardButNeverAtTheFileSystemRoot) {
    std::string app = repo("src/app");
    home.writeFile("src/app/config/deep/.env", "A=1\n");
    EXPECT_EQ(GitInfo::enclosingRepo(app + "/config/deep/.env", access), app);
    EXPECT_EQ(GitInfo::enclosingRepo(app + "/config", access), app);
    // The root itself is found only through its own parents.
    EXPECT_EQ(GitInfo::enclosingRepo(app, access), std::nullopt);
    EXPECT_EQ(GitInfo::enclosingRepo(app + "/", access), std::nullopt);
    EXPECT_EQ(GitInfo::enclosingRepo("relative/name", access), std::nullopt);

    WatchingAccess watching;
    EXPECT_EQ(GitInfo::enclosingRepo(home / "loose.txt", watching), std::nullopt);
    EXPECT_EQ(GitInfo::enclosingRepo("/top.txt", watching), std::nullopt);
    ASSERT_FALSE(watching.asked.empty());
    EXPECT_EQ(watching.asked.front(), home.path() + "/.git");
    EXPECT_EQ(std::count(watching.asked.begin(), watching.asked.end(), "/.git"), 0);
}

TEST_F(GitInfoTest, ContextGivesTheNearestRepositoryItsRemoteAndThePathInside) {
    std::string app = repo("src/app");
    std::string file = home.writeFile("src/app/config/.env", "SECRET=1\n");
    EXPECT_EQ(GitInfo::context(file, access), (ProjectContext{app, std::nullopt, "config/.env"}));
    git(app, "remote add origin git@example.com:me/app.git");
    EXPECT_EQ(GitInfo::context(file, access), (ProjectContext{app, "git@example.com:me/app.git", "config/.env"}));
    EXPECT_EQ(GitInfo::context(home.writeFile("elsewhere/.env", "X=1\n"), access), std::nullopt);

    std::string inner = repo("src/app/packages/web");
    EXPECT_EQ(GitInfo::context(home.writeFile("src/app/packages/web/.env.local", "K=V\n"), access),
              (ProjectContext{inner, std::nullopt, ".env.local"}));
}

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

TEST(GitInfoNames, RemoteNamesKeysAndDisplayForms) {
    const std::vector<std::pair<std::string, std::string>> names{{"https://github.com/me/tool.git", "tool"},
                                                                 {"  https://github.com/me/tool.git//\n", "tool"},
                                                                 {"https://github.com/me/tool/", "tool"},
                                                                 {"git@github.com:tool.git", "tool"},
                                                                 {"git@github.com:me/tool", "tool"},
                                                                 {"tool.git", "tool"},
                                                                 {"/srv/git/.git", ""},
                                                                 {"/", ""},
                                                                 {"", ""}};
    for (const auto& [remote, name] : names)
        EXPECT_EQ(GitInfo::repoName(remote), name) << remote;

    // Equivalent forms give one key; a colon followed by digits without a slash is not a port.
    const std::vector<std::pair<std::string, std::string>> keys{
        {"git@github.com:owner/repo.git", "github.com/owner/repo"},
        {"ssh://git@github.com:22/owner/repo.git", "github.com/owner/repo"},
        {"https://GitHub.com/Owner/Repo/", "github.com/owner/repo"},
        {"https://user@github.com/owner/repo.git/", "github.com/owner/repo"},
        {" git://github.com/owner/repo \n", "github.com/owner/repo"},
        {"github.com:owner/repo", "github.com/owner/repo"},
        {"git@github.com:owner/repo2", "github.com/owner/repo2"},
        {"git@host:2024project/x.git", "host/2024project/x"},
        {"git@host:2024", "host/2024"},
        {"https://Gitea.Example/ÉQUIPE/Dépôt.git", "gitea.example/équipe/dépôt"}};
    for (const auto& [remote, key] : keys)
        EXPECT_EQ(GitInfo::normalizeRemote(remote), key) << remote;

    // Shown remotes keep everything but a password or token.
    const std::vector<std::pair<std::string, std::string>> shown{
        {"https://user:ghp_secret@github.com/me/tool.git", "https://user:***@github.com/me/tool.git"},
        {"HTTPS://ghp_secret@github.com/me/tool.git", "HTTPS://***@github.com/me/tool.git"},
        {"ftp://anon:pw@host/x", "ftp://anon:***@host/x"},
        {"ssh://git:pw@host:22/me/tool.git", "ssh://git:***@host:22/me/tool.git"},
        {"https://u:p@ss@host/x", "https://u:***@host/x"},
        {"https://host/a@b/x.git", "https://host/a@b/x.git"},
        {"ssh://git@host/me/tool.git", "ssh://git@host/me/tool.git"},
        {"git@github.com:me/tool.git", "git@github.com:me/tool.git"},
        {"/srv/git/tool.git", "/srv/git/tool.git"}};
    for (const auto& [remote, display] : shown)
        EXPECT_EQ(GitInfo::displayRemote(remote), display) << remote;
}

TEST_F(GitInfoTest, CloneMakesTheDerivedFolderOnceAndRefusesNamesThatLeaveIt) {
    std::string src = repo("origin/tool");
    commitFile(src, "README", "hello\n");
    std::string bare = home / "served/tool.git";
    ASSERT_EQ(sh("git clone -q --bare '" + src + "' '" + bare + "'"), 0);
    std::string into = home.makeDir("restore/inner");

    EXPECT_EQ(GitInfo::clone("file://" + bare + "/", into), into + "/tool");
    EXPECT_EQ(slurp(into + "/tool/README"), "hello\n");
    // The folder now exists, so a second clone fails and reports nothing.
    EXPECT_EQ(GitInfo::clone("file://" + bare, into), std::nullopt);
    EXPECT_EQ(GitInfo::clone("file://" + home / "served/absent.git", into), std::nullopt);
    EXPECT_FALSE(fs::exists(into + "/absent"));

    for (const char* escaping : {"/", "https://example.invalid/..", "https://example.invalid/.", "   "})
        EXPECT_EQ(GitInfo::clone(escaping, into), std::nullopt) << escaping;
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "restore"), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(into), fs::directory_iterator()), 1);
}

TEST_F(GitInfoTest, CloneTakesARemoteBeginningWithADashAsAnAddress) {
    std::string into = home.makeDir("restore");
    std::string marker = home / "pwned";
    // Read as an option this would run a command; as an address it names no repository.
    EXPECT_EQ(GitInfo::clone("--upload-pack=touch " + marker + ";x", into), std::nullopt);
    EXPECT_FALSE(fs::exists(marker));

    std::string src = repo("restore/-dash.git");
    commitFile(src, "f", "x\n");
    EXPECT_EQ(GitInfo::clone("-dash.git", into), into + "/-dash");
    EXPECT_EQ(slurp(into + "/-dash/f"), "x\n");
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
    std::string into = home.makeDir("restore");
    {
        ScopedEnv path("PATH", home / "bin:" + std::getenv("PATH"));
        ScopedEnv passphrase("STOWAGE_PASSPHRASE", "hunter2");
        ScopedEnv gitDir("GIT_DIR", home / "elsewhere");
        ScopedEnv askpass("GIT_ASKPASS", "/bin/false");
        EXPECT_EQ(GitInfo::clone(src, into), into + "/tool");
        EXPECT_EQ(GitInfo::remote(src), "https://example.invalid/tool.git");
        auto risk = GitRiskScanner::assessWithSeparateRuns(src, "https://example.invalid/tool.git");
        ASSERT_TRUE(risk);
        EXPECT_EQ(risk->detail, "branch not pushed");
    }

    std::istringstream calls(slurp(log));
    std::string line, args;
    bool noPrompt = false;
    int count = 0;
    while (std::getline(calls, line)) {
        if (line.rfind("ARGS ", 0) == 0) {
            args = line;
            noPrompt = false;
            for (const char* option : {"core.fsmonitor=false", "core.hooksPath=/dev/null", "--no-pager"})
                EXPECT_NE(args.find(option), std::string::npos) << args;
            EXPECT_EQ(args.find("protocol.allow=never") != std::string::npos, args.find(" clone ") == std::string::npos)
                << args;
        } else if (line == "END") {
            ++count;
            EXPECT_TRUE(noPrompt) << args;
        } else {
            noPrompt |= line == "GIT_TERMINAL_PROMPT=0";
            for (const char* forbidden : {"STOWAGE_PASSPHRASE", "GIT_DIR=", "GIT_ASKPASS="})
                EXPECT_NE(line.rfind(forbidden, 0), 0u) << args;
        }
    }
    EXPECT_GE(count, 4);
}

TEST(GitInfoConcurrency, EveryJobRunsOnceOnABoundedPoolAndAnExceptionReachesTheCaller) {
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
    EXPECT_THROW(GitInfo::forEachConcurrently(50,
                                              [](std::size_t i) {
                                                  if (i == 7)
                                                      throw std::runtime_error("boom");
                                              }),
                 std::runtime_error);
}

} // namespace
} // namespace stowage
