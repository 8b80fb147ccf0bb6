#pragma once
// The git queries and remote-address operations the system shares: discovering repositories under
// the scan roots, finding the repository that encloses a file, reading a repository's remote,
// deriving a folder name from a remote, comparing remotes, and cloning.
//
// Every git run of the system goes through GitInfo::run: the tool "git", no working directory, the
// repository (or, for a clone, the parent folder) named with "-C". Any git failure, including a
// time-out, degrades to "no information": these operations never throw on account of git.
//
// The repositories git is asked about are not ours: a downloaded folder holding ".git" may name
// commands in its own configuration or attributes (an fsmonitor hook, filter drivers, textconv and
// external diff commands, hooks, an ssh command, a pager, signature programs) that git would run on
// our behalf. GitInfo::run switches every such way off on the command line, where it wins over the
// repository's own configuration, and clears the variables through which our own environment could
// redirect git to another repository or program.

#include "core/FileAccess.hpp"
#include "core/ProjectContext.hpp"
#include "core/Shell.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace stowage {

/// A repository found on disk.
struct LocalRepo {
    /// The repository's top folder, the one holding ".git".
    std::string root;
    /// As returned by GitInfo::remote.
    std::optional<std::string> remote;

    bool operator==(const LocalRepo&) const = default;
};

class GitInfo {
public:
    GitInfo() = delete;

    /// Folder names repository discovery never enters (names beginning with "." are skipped too).
    static const std::set<std::string>& pruned();

    /// Discovery looks at most this many levels below each root (the root is level 0).
    static constexpr int maxLevel = 4;
    /// A folder is examined only while at most this many repositories have been collected.
    static constexpr std::size_t repoCap = 500;
    /// Time limit of a clone, in seconds; every other git run uses Shell::defaultTimeout.
    static constexpr double cloneTimeout = 600.0;

    /// Runs "git -C folder <safety options> arguments..." with the environment of safeEnvironment().
    /// Before a command that compares work-tree files with the index (status, diff, stash, …), the
    /// repository's own filter and diff drivers are looked up and switched off; when they cannot be
    /// looked up, that lookup's failure is returned and the command is not run.
    static Shell::Output run(const std::string& folder, const std::vector<std::string>& arguments,
                             double timeout = Shell::defaultTimeout);

    /// The options that precede every git command: "-c" settings that turn off every program a
    /// repository's configuration could name, and no pager.
    static const std::vector<std::string>& safeOptions();

    /// The environment changes of every git run: no prompts, no optional locks, no pager, and none of
    /// the variables that would point git at another repository, configuration or program.
    static const Shell::Environment& safeEnvironment();

    /// `remote` with any password or token in it replaced by "***", for showing to the user:
    /// "https://user:***@host/x.git"; an http(s) user name alone counts as a token. Addresses
    /// without credentials (such as "git@host:owner/x.git") are returned unchanged.
    static std::string displayRemote(const std::string& remote);

    /// Repositories under `roots` (a leading "~" is expanded) in discovery order, each listed once.
    /// A folder holding ".git" is a repository and is not searched further; pruned and hidden
    /// folders and symbolic links are never entered; a root itself is always examined. Missing and
    /// unreadable folders are skipped. At most repoCap + 1 entries.
    static std::vector<LocalRepo> findRepos(const std::vector<std::string>& roots, const FileAccessProvider& access);

    /// The roots findRepos reports, in the same order, without asking git for their remotes.
    static std::vector<std::string> discoverRepos(const std::vector<std::string>& roots,
                                                  const FileAccessProvider& access);

    /// The nearest folder above `path` holding a ".git" entry, starting at the path's parent; "/"
    /// itself is never examined.
    static std::optional<std::string> enclosingRepo(const std::string& path, const FileAccessProvider& access);

    /// The URL of the remote "origin", else of the first listed remote; absent when the repository
    /// has no remote or git cannot answer.
    static std::optional<std::string> remote(const std::string& root);

    /// The project identity of a file: its enclosing repository, that repository's remote and the
    /// file's path inside it. Absent when the file lies in no repository.
    static std::optional<ProjectContext> context(const std::string& path, const FileAccessProvider& access);

    /// The folder name a clone of `remote` gets: the text after the last "/" or ":", trailing
    /// slashes and a final ".git" removed. Possibly empty.
    static std::string repoName(const std::string& remote);

    /// The key under which two remote addresses count as the same repository: host, "/", owner,
    /// "/", name in lower case, whatever the scheme, user, port, ".git" suffix or trailing "/".
    static std::string normalizeRemote(const std::string& remote);

    /// Clones `remote` into the folder `into` under the name repoName(remote) and returns the new
    /// clone's path; absent when the name is unusable (empty, "." or "..") or git fails. The
    /// remote is always taken as an address, never as an option, even when it begins with "-".
    static std::optional<std::string> clone(const std::string& remote, const std::string& into);

    /// How many git runs the scanners keep going at once: twice the processor count, at most 8.
    static std::size_t concurrency();

    /// Calls job(0) … job(count - 1), each exactly once, on at most concurrency() threads, and
    /// returns when all are done. Jobs must only touch their own slot of any shared result. The
    /// first exception a job throws is rethrown here after every thread has ended.
    static void forEachConcurrently(std::size_t count, const std::function<void(std::size_t)>& job);
};

} // namespace stowage
