#include "shell/shell.hpp"

#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QIcon>
#include <QLoggingCategory>
#include <QPixmap>
#include <QTimer>
#include <QWebEngineProfile>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "commands/exit_gate.hpp"
#include "config/config.hpp"
#include "config/window_icon.hpp"
#include "core/webview_process.hpp"
#include "hooks/window_events.hpp"
#include "palvorn_assets.hpp"
#include "platform/linux/autostart_xdg.hpp"
#include "platform/linux/realtime.hpp"
#include "site/url_rules.hpp"
#include "core/main_window.hpp"
#include "downloads/downloads.hpp"
#include "notify/notifications.hpp"
#include "platform/dbus/dbus_file_manager.hpp"
#include "platform/dbus/dbus_notifications.hpp"
#include "platform/pipewire/pipewire_loopback.hpp"
#include "shell/download_hook_qt.hpp"
#include "shell/exit_signals.hpp"
#include "platform/x11/x11_desktop.hpp"
#include "platform/x11_session/x11_session.hpp"
#include "platform/xinput/session_input_hook.hpp"
#include "ptt/push_to_talk.hpp"
#include "room/livekit.hpp"
#include "settings/settings.hpp"
#include "share/audio.hpp"
#include "share/session.hpp"
#include "tray/menu.hpp"
#include "share/unavailable_display.hpp"
#include "shell/key_repeat.hpp"
#include "shell/link_opener_qt.hpp"
#include "shell/local_scheme.hpp"
#include "shell/main_window_builder.hpp"
#include "shell/placement_qt.hpp"
#include "shell/qt_app.hpp"
#include "shell/qt_window.hpp"
#include "shell/single_instance_qt.hpp"
#include "shell/software_gl.hpp"
#include "shell/tray_qt.hpp"
#include "startup/app_main.hpp"
#include "startup/paths.hpp"
#include "startup/root_sandbox.hpp"
#include "tray/menu.hpp"
#include "tray/unread.hpp"
#include "updates/channel.hpp"
#include "updates/cycle.hpp"

namespace palvorn::shell {
namespace {

QString qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The share's display ports for this session. Capture works only where the client can see
// other programs' windows: an X11 session with the needed extensions. Under Wayland, X11 would
// show only the few programs that run through XWayland, so nothing is offered there.
void register_display_ports(App& app) {
  const bool wayland = qgetenv("XDG_SESSION_TYPE") == "wayland" || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  std::shared_ptr<x11::X11Desktop> desktop = wayland ? nullptr : x11::X11Desktop::open();
  if (desktop) {
    app.states().register_state<share::SourcePort>(desktop);
    app.states().register_state<share::CapturePort>(desktop);
    return;
  }
  auto none = std::make_shared<share::UnavailableDisplay>();
  app.states().register_state<share::SourcePort>(none);
  app.states().register_state<share::CapturePort>(none);
}

class LiveKitAccess final : public share::RoomAccess {
 public:
  Result<std::shared_ptr<room::RoomClient>> room_client() override { return room::livekit_client(); }
};

class TrayShareIndicator final : public share::ShareIndicator {
 public:
  void refresh(const AppHandle& app) override { refresh_tray_menu(app); }
};

// Runs the work the share's exit stop posted (its tray refresh and its "share" event) and gives
// the page a short turn to receive that event before the windows go.
void let_the_page_hear_the_exit() {
  constexpr int kPageTurnMs = 300;
  QElapsedTimer turn;
  turn.start();
  while (turn.elapsed() < kPageTurnMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

// Writes out a settings change still queued for the disk.
void flush_settings(App& app) {
  if (auto settings = app.states().lookup<SettingsStore>()) settings->flush();
}

// The ports and state the concerns reach through the registry, besides the Parts' own state
// objects: page events, the link opener, the web view's process, what the hooks and the unread
// indications remember, start at login and the display.
// The update cycle with its collaborators: this build's update channel (endpoints, key, CA and
// installer start), the package's installer kind, the cache folder the installer waits in, page
// events and the tray menu.
std::shared_ptr<UpdateCycle> update_cycle(const std::shared_ptr<QtApp>& app, std::vector<std::string> args) {
  auto cycle = std::make_shared<UpdateCycle>();
  cycle->updates = app->states().lookup<Updates>();
  auto channel = update_channel();
  cycle->settings.endpoints = channel.endpoints;
  cycle->settings.pubkey = channel.pubkey;
  cycle->settings.ca_file = channel.ca_file;
  cycle->settings.download_folder = user_cache_folder(config::kIdentifier);
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) cycle->settings.bundle_kind = installed_bundle_kind(program);
  cycle->settings.install_mode = std::string(config::kInstallMode);
  cycle->settings.current_version = std::string(config::kVersion);
  std::weak_ptr<QtApp> weak = app;
  cycle->emit_event = [weak](std::string_view kind, const nlohmann::json& data) {
    if (auto a = weak.lock()) emit_desktop_event(a, std::string(kind), data);
  };
  cycle->refresh_tray_menu = [weak] {
    if (auto a = weak.lock()) refresh_tray_menu(a);
  };
  // The installer's start ends the process without the exit event: settings changes that were
  // answered must be on disk first.
  cycle->cleanup_before_exit = [weak] {
    if (auto a = weak.lock()) flush_settings(*a);
  };
  cycle->app_args = std::move(args);
  cycle->launcher = channel.launcher;
  cycle->exit_process = [](int code) { std::_Exit(code); };
  return cycle;
}

void register_ports(const std::shared_ptr<QtApp>& app) {
  auto& states = app->states();
  states.register_state<PageEvents>(std::make_shared<DesktopEventEmitter>(app));
  states.register_state<LinkOpener>(std::make_shared<QtLinkOpener>());
  states.register_state(std::make_shared<WebViewProcess>());
  states.register_state(std::make_shared<MainWindowState>());
  states.register_state(std::make_shared<UnreadState>());
  states.register_state<TrayHost>(std::make_shared<QtTrayHost>());
  if (auto autostart = session_autostart(config::kProductName)) states.register_state(autostart);
  register_display_ports(*app);
  // System sound for a share: PipeWire, probed on first use; the share opens its captures on
  // the same port.
  std::shared_ptr<share::LoopbackPort> loopback = pipewire::make_pipewire_loopback_port();
  states.register_state<share::LoopbackPort>(loopback);
  states.register_state(std::make_shared<share::LoopbackAudioSupport>(loopback));
  // The room library, loaded when the first share starts; the tray menu follows the share.
  states.register_state<share::RoomAccess>(std::make_shared<LiveKitAccess>());
  states.register_state<share::ShareIndicator>(std::make_shared<TrayShareIndicator>());
  // Notifications and the file manager on the session bus. Notifications shares its server, so
  // the server outlives it whatever order the registry lets go in.
  auto server = std::make_shared<dbus::DbusNotifications>();
  states.register_state<DesktopNotifications>(server);
  std::weak_ptr<QtApp> weak = app;
  states.register_state(std::make_shared<Notifications>(
      server, std::string(config::kIdentifier), std::string(config::kIdentifier),
      [weak] {
        if (auto a = weak.lock()) show_main_window(a);
      },
      [weak](const std::string& kind, nlohmann::json data) {
        if (auto a = weak.lock()) emit_desktop_event(a, kind, std::move(data));
      }));
  states.register_state<FileManager>(std::make_shared<dbus::DbusFileManager>());
  // Push-to-talk: XInput2 on an X11 session; elsewhere every binding answers "hook_failed".
  states.register_state(std::make_shared<PushToTalk>(make_session_input_hook(session_environment_from_process()),
                                                     states.lookup<PageEvents>()));
}

// The program's own icon as the default icon of its windows, at every size it carries.
void set_default_window_icon() {
  const auto images = window_icon_images(app_icon_pngs(), 0, 0);
  if (images.empty()) return;
  QIcon icon;
  for (const RgbaImage& image : images) icon.addPixmap(QPixmap::fromImage(to_qimage(image)));
  QApplication::setWindowIcon(icon);
}

// Building the shell fails when no display can be reached; Qt would abort on its own.
std::optional<std::string> display_problem() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (!platform.isEmpty() && !platform.startsWith("xcb") && !platform.startsWith("wayland"))
    return std::nullopt;
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    return "no display to show the window on (DISPLAY is not set)";
  }
  // A display that is named but does not answer: Qt would abort with a core dump.
  const bool x11 =
      platform.startsWith("xcb") || (platform.isEmpty() && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"));
  if (x11) return x11::display_unreachable(nullptr);
  return std::nullopt;
}

}  // namespace

int app_main(int argc, char** argv) {
  // First, before any thread exists: every thread started later inherits it.
  if (auto kept = forgo_realtime_scheduling(); !kept)
    std::fprintf(stderr, "Palvorn: real-time scheduling could not be given up: %s\n", kept.error().c_str());
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // The builder's defaults: the local origin must be known to the engine before it starts.
  register_local_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The engine's start-up report is not ours to print on stderr.
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));

  auto app = std::make_shared<QtApp>();
  register_state_objects(*app);
  // A fatal error ends the process at once, but not before answered settings changes are written.
  set_fatal_duty([weak = std::weak_ptr<QtApp>(app)] {
    if (auto a = weak.lock()) flush_settings(*a);
  });

  ShellContext context;
  run_on_config_thread([&context] {
    context.permissions = PermissionTable::built_in();
    context.assets.emplace(embedded_assets::palvorn_assets());
  });

  if (auto problem = display_problem()) fatal("error while starting Palvorn: " + *problem);
  auto data_folder = webview_data_folder(config::kIdentifier);
  if (!data_folder)
    fatal("error while starting Palvorn: no folder for the web view's data (HOME is not set)");

  QApplication qt_app(argc, argv);
  QApplication::setApplicationName(qstring(config::kProductName));
  // The launcher entry the unread count is sent for.
  QGuiApplication::setDesktopFileName(qstring(config::kIdentifier));
  // Closing the window either hides it to the tray or ends the program through the exit path.
  QApplication::setQuitOnLastWindowClosed(false);

  // One process per user: a later start hands over before any window exists or the placement
  // file is read.
  SingleInstanceGuard guard;
  const auto role = guard.acquire(
      config::kIdentifier, launch_arguments(argc, argv), current_directory(),
      [app](const std::vector<std::string>& a, const std::string& cwd) { on_second_instance(app, a, cwd); });
  if (role == SingleInstanceGuard::Outcome::handed_over) {
    app->release_windows();
    return 0;
  }
  if (role == SingleInstanceGuard::Outcome::failed) fatal("error while starting Palvorn: " + guard.error());
  // Before the first web view: its scene backend is chosen once.
  draw_in_software_on_software_gl();

  QtPlacementStore placement;
  placement.load(app->user_config_folder());

  register_ports(app);
  app->states().register_state(update_cycle(app, args));
  set_default_window_icon();

  KeyRepeatFilter key_repeat;
  qt_app.installEventFilter(&key_repeat);

  // The engine starts with the first profile; for root with its sandbox on it would end the
  // process with only its own line.
  if (auto problem = root_without_sandbox_here(argc, argv)) fatal(*problem);
  auto* profile = new QWebEngineProfile(QStringLiteral("default"));
  profile->setPersistentStoragePath(QString::fromStdString((*data_folder / "storage").string()));
  profile->setCachePath(QString::fromStdString((*data_folder / "cache").string()));
  std::weak_ptr<QtApp> weak_app = app;
  install_download_hook(profile, app->states().lookup<Downloads>(), [] { return user_download_folder(); },
                        [weak_app](const std::string& kind, nlohmann::json data) {
                          if (auto a = weak_app.lock()) emit_desktop_event(a, kind, std::move(data));
                        });
  auto* scheme_handler = new LocalSchemeHandler(*context.assets, profile);
  profile->installUrlSchemeHandler(
      QByteArray(kLocalScheme.data(), static_cast<qsizetype>(kLocalScheme.size())), scheme_handler);

  MainWindowBuilder setup_shell(app, context, profile, placement);
  QTimer::singleShot(0, [&] {
    if (auto ready = setup_app(app, setup_shell, args); !ready)
      fatal("Failed to setup app: " + ready.error());
  });

  // A session's end signals take the normal exit path, so the exit event below still runs.
  ExitSignals exit_signals([app] { app->exit(0); });

  const int code = QApplication::exec();
  // From here on the page's calls that would start work are refused with "quitting".
  begin_exit(app);

  // The exit event: the guard goes first, so a start from now on becomes the running process;
  // then the placement file; then the share stops.
  guard.release();
  (void)placement.save(app->user_config_folder());
  // A settings change still queued for the disk is written before the process ends.
  flush_settings(*app);
  on_run_event(app, RunEvent::Exit);
  let_the_page_hear_the_exit();

  // Exit clean-up: windows (and their pages) go before the profile they use.
  app->release_windows();
  delete profile;
  return code;
}

}  // namespace palvorn::shell
