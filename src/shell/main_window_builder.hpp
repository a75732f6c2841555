#pragma once
// The setup step's shell operations on Qt: the window "main" with its web view, bridge and
// scripts, the run-time grant, the web view's settings, and the tray.

#include <QWebEngineProfile>
#include <memory>
#include <optional>

#include "assets/asset_store.hpp"
#include "config/permissions.hpp"
#include "startup/setup.hpp"

namespace palvorn::shell {

class QtApp;
class QtPlacementStore;

// What the configuration thread builds: the permission table and the embedded assets.
struct ShellContext {
  PermissionTable permissions;
  std::optional<AssetStore> assets;
};

class MainWindowBuilder final : public SetupShell {
 public:
  MainWindowBuilder(std::shared_ptr<QtApp> app, ShellContext& context, QWebEngineProfile* profile,
                    QtPlacementStore& placement);

  Result<void> add_runtime_grant(const Grant& grant) override;
  Result<void> build_main_window(const MainWindowSpec& spec) override;
  Result<void> configure_webview(Window& target, const std::string& start_url) override;
  Result<void> build_tray() override;

 private:
  std::shared_ptr<QtApp> app_;
  ShellContext& context_;
  QWebEngineProfile* profile_;
  QtPlacementStore& placement_;
};

}  // namespace palvorn::shell
