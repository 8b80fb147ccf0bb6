#pragma once
// A developer's home for the desktop application's tests and screenshots: keys and tokens,
// dotfiles, a config folder, projects (one with a remote and unsaved work, one without a remote,
// one outside git) and an application bundle, plus the model and main window over it.

#include "core/platform/DefaultsStore.hpp"
#include "core/platform/KeyStore.hpp"
#include "gui/QtExecutor.hpp"
#include "gui/StowageApp.hpp"
#include "model/AppModel.hpp"
#include "support/TempHome.hpp"

#include <QApplication>

#include <functional>

namespace stowage::testing {

/// Fills `home` with the developer state the panes show. `home` is a TempHome (HOME points at it).
inline void makeDeveloperHome(const TempHome& home) {
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    home.writeFile(".gitconfig", "[user]\n\tname = Ada Dev\n\temail = ada@example.com\n"
                                 "[init]\n\tdefaultBranch = main\n[commit]\n\tgpgsign = false\n");
    home.writeFile(".ssh/id_ed25519",
                   "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n-----END OPENSSH PRIVATE KEY-----\n", 0600);
    home.writeFile(".ssh/config", "Host github.com\n  IdentityFile ~/.ssh/id_ed25519\n");
    home.writeFile(".aws/credentials", "[default]\naws_access_key_id = AKIAEXAMPLE\naws_secret_access_key = x\n", 0600);
    home.writeFile(".zshrc", "export PATH=$HOME/bin:$PATH\nalias gs='git status'\nalias ll='ls -la'\n");
    home.writeFile(".config/nvim/init.lua", "vim.opt.number = true\n");
    // A project with a remote, an .env and uncommitted work; a repository without a remote; a project
    // outside git; an application bundle.
    home.writeFile("Development/webapp/package.json", "{\"name\":\"webapp\"}\n");
    home.writeFile("Development/webapp/.gitignore", ".env\n");
    home.writeFile("Development/cli-tool/Cargo.toml", "[package]\nname = \"cli-tool\"\n");
    sh("git init -q --bare '" + home / "remotes/webapp.git" + "' && cd '" + home / "Development/webapp" +
       "' && git init -q && git add -A && git commit -q -m init && git remote add origin '" +
       home / "remotes/webapp.git" + "'" +
       " && git push -q -u origin main >/dev/null 2>&1 && cd ../cli-tool && git init -q && git add -A && " +
       "git commit -q -m init");
    home.writeFile("Development/webapp/.env", "DATABASE_URL=postgres://localhost/webapp\nAPI_KEY=sk_test_example\n",
                   0600);
    home.writeFile("Development/webapp/src/app.js", "console.log('work in progress');\n");
    home.writeFile("Development/scratch/requirements.txt", "requests\n");
    home.writeFile("Applications/Sketchpad.app/Contents/Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>CFBundleIdentifier</key><string>io.example.sketchpad</string>"
                   "<key>CFBundleShortVersionString</key><string>2.4.1</string></dict></plist>\n");
}

/// The model and main window over a temporary home, with a private settings file and key store.
struct GuiWorld {
    /// `programPath` relative to the home; by default not an installed or built location.
    explicit GuiWorld(bool onboarded = true, bool developerHome = true,
                      const std::string& programPath = "bin/stowage-app",
                      const std::function<void(const TempHome&)>& prepare = {}) {
        if (developerHome)
            makeDeveloperHome(home);
        defaults = std::make_shared<JsonDefaultsStore>(home / ".config/stowage/defaults.json");
        if (onboarded)
            defaults->setBoolean("hasOnboarded", true);
        if (prepare)
            prepare(home);
        executor = std::make_shared<gui::QtExecutor>(qApp);
        AppEnvironment env;
        env.executor = executor;
        env.homeFolder = home.path();
        env.programPath = home / programPath;
        env.defaults = defaults;
        env.keyStore = std::make_shared<FileKeyStore>(home / ".local/share/stowage");
        model = std::make_unique<AppModel>(env);
        // The machine's own package sources under /etc would be findings of every temporary home.
        model->setExcludeGlobsText("/etc/**");
        window = std::make_unique<gui::StowageApp>(*model, gui::makePlatformUpdater());
        window->resize(1000, 780);
    }
    ~GuiWorld() {
        window.reset();
        executor->pool().waitForDone();
        model.reset();
    }

    TempHome home;
    std::shared_ptr<JsonDefaultsStore> defaults;
    std::shared_ptr<gui::QtExecutor> executor;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<gui::StowageApp> window;
};

} // namespace stowage::testing
