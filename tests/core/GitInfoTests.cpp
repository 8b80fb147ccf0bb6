#include "core/GitInfo.hpp"
#include "core/GitRiskScanner.hpp"

#include "support/FakeTools.hpp"
#include "support/GitFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace stowage {
namespace {

using stowage::testing::ScopedEnv;
using stowage::testing::sh;
using stowage::testing::slurp;

class GitInfoTest : public stowage::testing::GitFixture {
protected:
    DirectFileAccess access;
};

TEST_F(GitInfoTest, FindsRepositoriesWithinFourLevelsInDiscoveryOrderWithTheirPreferredRemote) {
    // A repository's remote is "origin", else the first remote git lists (by name).
    std::string top = repo("dev/top");
    git(top, "remote add upstream https://example.com/up/top.git");
    git(top, "remote add backup https://example.com/backup/top.git");
    EXPECT_EQ(GitInfo::remote(top), "https://example.com/backup/top.git");
    git(top, "remote add origin https://example.com/me/top.git");
    for (const std::string& none : {home.makeDir("not-a-repo"), home / "missing"})
        EXPECT_EQ(GitInfo::remote(none), std::nullopt);
    // Level 4 below dev is searched, level 5 not; nor are pruned or hidden folders, repositories inside
    // repositories and links. Worktrees and submodules have a .git file.
    ASSERT_EQ(sh("cd '" + home / "dev" +
                 "' && for d in a/b/c/four a/b/c/d/five node_modules node_modules/pkg __pycache__/x .hidden/r "
                 "top/nested; do git init -q $d; done && ln -s a link && mkdir -p b/linked && "
                 "echo 'gitdir: /nowhere' > b/linked/.git"),
              0);
    const std::string deep = home / "dev/a/b/c/four";
    std::vector<LocalRepo> found = GitInfo::findRepos({"~/dev/top", "~/missing", "~/dev", deep}, access);
    std::sort(found.begin() + 1, found.end(), [](const LocalRepo& x, const LocalRepo& y) { return x.root < y.root; });
    EXPECT_EQ(found, (std::vector<LocalRepo>{
                         {top, "https://example.com/me/top.git"}, {deep, std::nullopt}, {home / "dev/b/linked", {}}}));
    // A root that is a repository is reported once, never pruned and never searched.
    const std::string modules = home / "dev/node_modules";
    EXPECT_EQ(GitInfo::discoverRepos({modules, modules + "/", "~/dev/node_modules"}, access),
              std::vector<std::string>{modules});

    ASSERT_EQ(
        sh("mkdir '" + home / "r" + "' && cd '" + home / "r" + "' && seq 600 | sed 's|$|/.git|' | xargs mkdir -p"), 0);
    EXPECT_EQ(GitInfo::discoverRepos({home / "r"}, access).size(), 501u) << "no folder examined past 500 found";
}

TEST_F(GitInfoTest, EnclosingRepoAndContextSearchFromTheParentUpwardButNeverAtTheFileSystemRoot) {
    std::string app = repo("src/app");
    std::string file = home.writeFile("src/app/config/deep/.env", "A=1\n");
    EXPECT_EQ(GitInfo::enclosingRepo(file, access), app);
    EXPECT_EQ(GitInfo::enclosingRepo(app + "/config", access), app);
    // The root itself is found only through its own parents.
    for (const std::string& outside : {app, app + "/", std::string("relative/name")})
        EXPECT_EQ(GitInfo::enclosingRepo(outside, access), std::nullopt) << outside;
    struct Watching : DirectFileAccess {
        mutable std::vector<std::string> asked;
        bool exists(const std::string& path) const override {
            return asked.push_back(path), DirectFileAccess::exists(path);
        }
    } watching;
    EXPECT_EQ(GitInfo::enclosingRepo(home / "loose.txt", watching), std::nullopt);
    EXPECT_EQ(GitInfo::enclosingRepo("/top.txt", watching), std::nullopt);
    EXPECT_EQ(watching.asked.at(0), home.path() + "/.git");
    EXPECT_EQ(std::count(watching.asked.begin(), watching.asked.end(), "/.git"), 0);

    EXPECT_EQ(GitInfo::context(file, access), (ProjectContext{app, std::nullopt, "config/deep/.env"}));
    git(app, "remote add origin git@example.com:me/app.git");
    EXPECT_EQ(GitInfo::context(file, access), (ProjectContext{app, "git@example.com:me/app.git", "config/deep/.env"}));
    EXPECT_EQ(GitInfo::context(home.writeFile("elsewhere/.env", "X=1\n"), access), std::nullopt);
    std::string inner = repo("src/app/packages/web");
    EXPECT_EQ(GitInfo::context(home.writeFile("src/app/packages/web/.env.local", "K=V\n"), access),
              (ProjectContext{inner, std::nullopt, ".env.local"}));
}

// Each remote: the folder a clone gets, the key equivalent forms share (a colon followed by digits
// without a slash is not a port; empty: not compared), and the form shown, which hides a password.
TEST(GitInfoNames, RemoteNamesKeysAndDisplayForms) {
    const std::vector<std::array<std::string, 4>> remotes{
        {"https://me:ghp_x@github.com/me/tool.git", "tool", "github.com/me/tool",
         "https://me:***@github.com/me/tool.git"},
        {"HTTPS://ghp_x@GitHub.com/Me/Tool.git//\n", "Tool", "github.com/me/tool",
         "HTTPS://***@GitHub.com/Me/Tool.git//\n"},
        {"ssh://git:pw@host:22/me/tool.git", "tool", "host/me/tool", "ssh://git:***@host:22/me/tool.git"},
        {"ssh://git@host/me/tool.git", "tool", "host/me/tool", "ssh://git@host/me/tool.git"},
        {"https://u:p@ss@host/x", "x", "host/x", "https://u:***@host/x"},
        {"https://host/a@b/x.git", "x", "host/a@b/x", "https://host/a@b/x.git"},
        {"git@host:team@2024/x.git", "x", "host/team@2024/x", "git@host:team@2024/x.git"},
        {"git@github.com:owner/repo.git", "repo", "github.com/owner/repo", "git@github.com:owner/repo.git"},
        {" git://github.com/owner/repo \n", "repo", "github.com/owner/repo", " git://github.com/owner/repo \n"},
        {"git@host:2024project/x.git", "x", "host/2024project/x", "git@host:2024project/x.git"},
        {"git@host:2024", "2024", "host/2024", "git@host:2024"},
        {"https://Gitea.Example/ÉQUIPE/Dépôt.git", "Dépôt", "gitea.example/équipe/dépôt",
         "https://Gitea.Example/ÉQUIPE/Dépôt.git"},
        {"/srv/git/tool.git", "tool", "/srv/git/tool", "/srv/git/tool.git"}};
    for (const auto& [remote, name, key, shown] : remotes) {
        EXPECT_EQ(GitInfo::repoName(remote), name) << remote;
        EXPECT_TRUE(key.empty() || GitInfo::normalizeRemote(remote) == key) << remote;
        EXPECT_EQ(GitInfo::displayRemote(remote), shown) << remote;
    }
    for (const char* nameless : {"/srv/git/.git", "/", ""})
        EXPECT_EQ(GitInfo::repoName(nameless), "") << nameless;
}

TEST_F(GitInfoTest, CloneMakesTheDerivedFolderOnceAndRefusesNamesThatLeaveItOrReadAsOptions) {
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
    // Read as an option this would run a command; as an address it names no repository.
    const std::string marker = home / "pwned";
    for (const std::string& refused :
         std::vector<std::string>{"/", "https://example.invalid/..", "https://example.invalid/.", "   ",
                                  "--upload-pack=touch " + marker + ";x"})
        EXPECT_EQ(GitInfo::clone(refused, into), std::nullopt) << refused;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "restore"), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(into), fs::directory_iterator()), 1);

    // A real repository whose address begins with "-" is cloned like any other.
    commitFile(repo("restore/inner/-dash.git"), "f", "x\n");
    EXPECT_EQ(GitInfo::clone("-dash.git", into), into + "/-dash");
    EXPECT_EQ(slurp(into + "/-dash/f"), "x\n");
}

// Every git run, clone included, carries the safety settings, and none inherits our secrets or a
// variable that would point git elsewhere. The git on PATH notes each run and every breach.
TEST_F(GitInfoTest, EveryGitRunIsHardenedAndGetsNoSecrets) {
    std::string src = repo("origin/tool");
    commitFile(src, "README", "hello\n");
    git(src, "remote add origin https://example.invalid/tool.git");
    const std::string realGit = Shell::run("sh", {"-c", "command -v git"}).trimmedOut();
    home.writeFile("bin/git",
                   "#!/bin/sh\nlog=\"$HOME/breaches\"; echo \"$*\" >> \"$HOME/runs\"\n"
                   "for o in core.fsmonitor=false core.hooksPath=/dev/null --no-pager; do\n"
                   "  case \"$*\" in *\"$o\"*) ;; *) echo \"no $o: $*\" >> \"$log\";; esac; done\n"
                   "case \"$*\" in *\" clone \"*protocol.allow=never*|*protocol.allow=never*\" clone \"*) "
                   "echo \"clone refuses its own protocol: $*\" >> \"$log\";;\n"
                   "  *\" clone \"*|*protocol.allow=never*) ;; *) echo \"protocols open: $*\" >> \"$log\";; esac\n"
                   "[ \"$GIT_TERMINAL_PROMPT\" = 0 ] || echo \"may prompt: $*\" >> \"$log\"\n"
                   "env | grep -E '^(STOWAGE_PASSPHRASE|GIT_DIR|GIT_ASKPASS)=' >> \"$log\"\n"
                   "exec '" +
                       realGit + "' \"$@\"\n",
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
    EXPECT_EQ(slurp(home / "breaches"), "");
    const std::string runs = slurp(home / "runs");
    EXPECT_GE(std::count(runs.begin(), runs.end(), '\n'), 4) << runs;
    EXPECT_NE(runs.find(" clone "), std::string::npos) << runs;
}

TEST(GitInfoConcurrency, EveryJobRunsOnceOnABoundedPoolAndAnExceptionReachesTheCaller) {
    EXPECT_TRUE(GitInfo::concurrency() >= 1 && GitInfo::concurrency() <= 8);
    std::vector<std::atomic<int>> runs(1000);
    std::atomic<int> running{0}, peak{0};
    GitInfo::forEachConcurrently(runs.size(), [&](std::size_t i) {
        for (int now = ++running, seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        ++runs[i];
        --running;
    });
    EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const auto& r) { return r.load() == 1; }), 1000);
    EXPECT_LE(peak.load(), static_cast<int>(GitInfo::concurrency()));
    GitInfo::forEachConcurrently(0, [](std::size_t) { FAIL(); });
    const auto failAtSeven = [](std::size_t i) { return i == 7 ? throw std::runtime_error("boom") : void(); };
    EXPECT_THROW(GitInfo::forEachConcurrently(50, failAtSeven), std::runtime_error);
}

} // namespace
} // namespace stowage
