// The tray icon in a real tray host, the launcher-entry signal on the session bus, the
// single-instance hand-over between processes and the placement store on real windows.
// Runs inside tests/support/desktop-session.sh (Xvfb, openbox, a private session bus).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>
#include <fstream>
#include <sstream>
#include <utility>

#include "support/null_window.hpp"
#include "placement/placement.hpp"
#include "shell/exit_signals.hpp"
#include "shell/launcher_dbus.hpp"
#include "shell/placement_qt.hpp"
#include "shell/tray_qt.hpp"
#include "tray/menu.hpp"
#include "tray/unread.hpp"

namespace palvorn {
namespace {

// Runs the event loop until `done` holds or `ms` pass; answers `done`. The bound catches a state
// that never comes: the window manager, the tray host and the bus keep their own pace on a loaded
// machine.
template <class F>
bool wait_until(F done, int ms = 30000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
  return true;
}

void settle(int ms = 300) {
  wait_until([] { return false; }, ms);
}

// The application as far as the tray and the unread count need it.
class TestApp : public App {
 public:
  std::shared_ptr<Window> find_window(std::string_view label) override {
    return label == "main" ? main_window : nullptr;
  }
  std::shared_ptr<Tray> tray(std::string_view id) override { return id == "main" ? main_tray : nullptr; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void post_to_main(std::function<void()> fn) override { fn(); }
  bool on_main_thread() const override { return true; }
  void exit(int code) override { exit_codes.push_back(code); }
  std::optional<std::filesystem::path> user_config_folder() const override { return std::nullopt; }

  std::shared_ptr<shell::QtTray> main_tray;
  std::shared_ptr<Window> main_window;
  std::vector<int> exit_codes;
};

// A window whose only working part is the unread overlay, wired as the shell's window wires it.
class OverlayWindow : public palvorn::testing::NullWindow {
 public:
  explicit OverlayWindow(QWidget* w) : widget(w) {}
  Result<void> set_overlay_icon(std::uint32_t count, const RgbaImage* image) override {
    return shell::apply_unread_overlay(widget, "com.velmora.desktop", count, image);
  }
  QWidget* widget;
};

int xdotool(const QStringList& args) { return QProcess::execute("xdotool", args); }

// --- single instance -------------------------------------------------------------------------

struct Probe {
  std::unique_ptr<QProcess> proc = std::make_unique<QProcess>();
  QString out;

  void start(const QStringList& args, const QString& cwd, const QString& release_file,
             const QString& runtime_dir = QString()) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("PROBE_RELEASE_FILE", release_file);
    if (!runtime_dir.isEmpty()) env.insert("XDG_RUNTIME_DIR", runtime_dir);
    proc->setProcessEnvironment(env);
    proc->setWorkingDirectory(cwd);
    proc->start(SINGLE_INSTANCE_PROBE, args);
  }
  bool wait_for(const QString& text, int ms = 10000) {
    return wait_until(
        [&] {
          out += QString::fromUtf8(proc->readAllStandardOutput());
          return out.contains(text);
        },
        ms);
  }
  bool wait_exit(int ms = 15000) {
    bool ended = wait_until([&] { return proc->state() == QProcess::NotRunning; }, ms);
    out += QString::fromUtf8(proc->readAllStandardOutput());
    return ended;
  }
  ~Probe() {
    if (proc->state() != QProcess::NotRunning) {
      proc->kill();
      proc->waitForFinished(5000);
    }
  }
};

TEST(SingleInstance, SecondStartHandsOverAndEndsWithZero) {
  QTemporaryDir tmp;
  const QString release = tmp.filePath("release-first");
  Probe first;
  first.start({"--autostart"}, tmp.path(), release);
  ASSERT_TRUE(first.wait_for("first\n")) << first.out.toStdString();

  QDir().mkpath(tmp.filePath("work dir"));
  Probe second;
  second.start({"one|two", "three"}, tmp.filePath("work dir"), tmp.filePath("never"));
  ASSERT_TRUE(second.wait_exit());
  EXPECT_EQ(second.proc->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.proc->exitCode(), 0);
  EXPECT_EQ(second.out, "handed_over\n");
  // The running process got the directory and the arguments, "|" splitting one in two.
  ASSERT_TRUE(first.wait_for("handover"));
  EXPECT_TRUE(first.out.contains("handover cwd=" + tmp.filePath("work dir") +
                                 " [" SINGLE_INSTANCE_PROBE "] [one] [two] [three]\n"))
      << first.out.toStdString();

  // Released at exit: the next start is the running process.
  QFile(release).open(QIODevice::WriteOnly);
  ASSERT_TRUE(first.wait_for("released"));
  ASSERT_TRUE(first.wait_exit());
  Probe next;
  next.start({}, tmp.path(), tmp.filePath("never"));
  EXPECT_TRUE(next.wait_for("first\n")) << next.out.toStdString();
}

TEST(SingleInstance, CrashedOwnerLeavesNoGuardAndSilentOwnerLetsAFullInstanceRun) {
  QTemporaryDir tmp;
  Probe crashed;
  crashed.start({}, tmp.path(), tmp.filePath("never"));
  ASSERT_TRUE(crashed.wait_for("first\n"));
  ::kill(static_cast<pid_t>(crashed.proc->processId()), SIGKILL);
  ASSERT_TRUE(crashed.wait_exit());

  // Its socket is still on disk, yet the next start becomes the running process.
  const std::string folder = std::getenv("XDG_RUNTIME_DIR");
  EXPECT_TRUE(std::filesystem::exists(folder + "/com.velmora.desktop.test-sim"));
  Probe after;
  after.start({}, tmp.path(), tmp.filePath("release-after"));
  ASSERT_TRUE(after.wait_for("first\n")) << after.out.toStdString();
  Probe handing;
  handing.start({}, tmp.path(), tmp.filePath("never"));
  ASSERT_TRUE(handing.wait_exit());
  EXPECT_EQ(handing.out, "handed_over\n");
  QFile(tmp.filePath("release-after")).open(QIODevice::WriteOnly);
  ASSERT_TRUE(after.wait_exit());

  // A holder of the guard that does not listen: the new process runs as a full instance.
  const std::string lock = folder + "/com.velmora.desktop.test-sim.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Probe full;
  full.start({}, tmp.path(), tmp.filePath("never"));
  EXPECT_TRUE(full.wait_for("unguarded\n")) << full.out.toStdString();
  ::close(fd);
}

TEST(SingleInstance, ALongRuntimeFolderStillHandsOverAndAFailedListenIsAnError) {
  QTemporaryDir tmp;
  // A runtime folder whose path leaves no room in a socket address for the guard's name.
  const QString deep = tmp.filePath(QString(60, 'a') + "/" + QString(40, 'b'));
  ASSERT_TRUE(QDir().mkpath(deep));
  ASSERT_GT((deep + "/com.velmora.desktop.test-sim").toUtf8().size(), 107);
  const QString release = tmp.filePath("release-first");
  Probe first;
  first.start({}, tmp.path(), release, deep);
  ASSERT_TRUE(first.wait_for("first\n")) << first.out.toStdString();
  Probe second;
  second.start({"again"}, tmp.path(), tmp.filePath("never"), deep);
  ASSERT_TRUE(second.wait_exit());
  EXPECT_EQ(second.out, "handed_over\n");
  ASSERT_TRUE(first.wait_for("handover"));
  QFile(release).open(QIODevice::WriteOnly);
  ASSERT_TRUE(first.wait_exit());

  // Something in the socket's place that is not a stale socket: the guard cannot listen, and says
  // so instead of running unguarded.
  const QString runtime = tmp.filePath("run");
  ASSERT_TRUE(QDir().mkpath(runtime + "/com.velmora.desktop.test-sim/inside"));
  Probe blocked;
  blocked.start({}, tmp.path(), tmp.filePath("never"), runtime);
  ASSERT_TRUE(blocked.wait_exit());
  EXPECT_EQ(blocked.proc->exitCode(), 1);
  EXPECT_TRUE(blocked.out.startsWith("failed: single instance: cannot listen on " + runtime +
                                     "/com.velmora.desktop.test-sim: "))
      << blocked.out.toStdString();
}

// --- session signals -------------------------------------------------------------------------

TEST(ExitSignals, EachEndSignalRequestsTheExitOnceAndASecondOneEndsAtOnce) {
  // The toolkit runs threads of its own: the dying child is a fresh run of this program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    int requests = 0;
    {
      shell::ExitSignals guard([&] { ++requests; });
      ASSERT_TRUE(guard.active());
      ASSERT_EQ(::raise(sig), 0);  // handled: the process goes on
      ASSERT_TRUE(wait_until([&] { return requests > 0; }));
      settle(100);
      EXPECT_EQ(requests, 1);
    }
    // The exit takes long (a share still leaving its room): whoever sent the first signal sends
    // another, and the process ends as that signal ends it.
    EXPECT_EXIT(
        {
          shell::ExitSignals guard([] {});
          ::raise(sig);
          ::raise(sig);
          std::exit(0);
        },
        ::testing::KilledBySignal(sig), "");
  }
}

// --- tray ------------------------------------------------------------------------------------

bool reddish(QRgb c) { return qRed(c) > 150 && qGreen(c) < 110 && qBlue(c) < 110; }

int red_pixels(const QImage& img) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) n += reddish(img.pixel(x, y)) ? 1 : 0;
  return n;
}

TEST(Tray, ShowsInATrayHostWithMenuClicksAndUnreadBadge) {
  QProcess trayer;
  trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                          "--SetDockType", "true", "--expand", "false"});
  ASSERT_TRUE(trayer.waitForStarted());
  ASSERT_TRUE(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

  auto app = std::make_shared<TestApp>();
  app->states().register_state(std::make_shared<UnreadState>());
  std::vector<std::string> calls;
  TrayActions actions{[&](const AppHandle&) { calls.push_back("show"); },
                      [&](const AppHandle&, std::string reason) { calls.push_back("stop:" + reason); },
                      [&](const AppHandle&) -> Result<void> { return make_error("no_update"); }};
  auto tray = shell::create_main_tray(app, actions);
  ASSERT_TRUE(tray) << tray.error();
  app->main_tray = tray.value();
  QSystemTrayIcon* icon = app->main_tray->icon();
  ASSERT_TRUE(wait_until([&] { return icon->geometry().width() > 0; })) << "not embedded in the tray host";
  settle(500);
  const QRect where = icon->geometry();
  EXPECT_EQ(icon->toolTip(), "Palvorn");

  auto grab = [&] {
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, where.x(), where.y(), where.width(), where.height())
        .toImage();
  };
  // The host paints the embedded icon at its own pace: the picture before the badge is the one
  // that no longer changes.
  QImage before = grab();
  ASSERT_TRUE(wait_until([&] {
    settle(300);
    const QImage again = grab();
    return std::exchange(before, again) == again;
  }));
  EXPECT_EQ(red_pixels(before), 0);

  (void)set_unread(app, 1);
  EXPECT_EQ(icon->toolTip(), "Palvorn - 1 unread");
  EXPECT_TRUE(wait_until([&] { return red_pixels(grab()) > 10; })) << "no badge seen on screen";
  const QImage badged = grab();
  // Only the bottom-right corner changed.
  const QImage upper_left_before = before.copy(0, 0, where.width() / 2, where.height() / 2);
  EXPECT_EQ(badged.copy(0, 0, where.width() / 2, where.height() / 2), upper_left_before);

  (void)set_unread(app, 0);
  EXPECT_EQ(icon->toolTip(), "Palvorn");
  EXPECT_TRUE(wait_until([&] { return red_pixels(grab()) == 0; })) << "the badge stayed on screen";

  // Right click: the menu, and nothing else.
  const QPoint centre = where.center();
  QMenu* menu = app->main_tray->menu();
  ASSERT_NE(menu, nullptr);
  xdotool({"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "3"});
  ASSERT_TRUE(wait_until([&] { return menu->isVisible(); })) << "menu did not open";
  QStringList texts;
  for (QAction* a : menu->actions()) texts << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(texts, (QStringList{"Open Palvorn", "-", "Quit Palvorn"}));
  EXPECT_TRUE(calls.empty());
  xdotool({"key", "Escape"});
  ASSERT_TRUE(wait_until([&] { return !menu->isVisible(); }));

  // Left click: the window is shown, no menu.
  xdotool({"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "1"});
  ASSERT_TRUE(wait_until([&] { return !calls.empty(); }));
  EXPECT_EQ(calls, std::vector<std::string>{"show"});
  EXPECT_FALSE(menu->isVisible());

  // "Quit Palvorn" chosen with the pointer ends the application with 0.
  xdotool({"mousemove", QString::number(centre.x()), QString::number(centre.y()), "click", "3"});
  ASSERT_TRUE(wait_until([&] { return menu->isVisible(); }));
  settle(200);
  const QPoint quit = menu->mapToGlobal(menu->actionGeometry(menu->actions().last()).center());
  xdotool({"mousemove", QString::number(quit.x()), QString::number(quit.y()), "click", "1"});
  ASSERT_TRUE(wait_until([&] { return !app->exit_codes.empty(); }));
  EXPECT_EQ(app->exit_codes, std::vector<int>{0});

  app->main_tray.reset();
  trayer.kill();
  trayer.waitForFinished();
}

// --- launcher entry --------------------------------------------------------------------------

TEST(LauncherEntry, UnreadCountTravelsOnTheBusAndBadgesTheWindowIcon) {
  QProcess monitor;
  monitor.start("dbus-monitor", {"--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"});
  ASSERT_TRUE(monitor.waitForStarted());
  // Its match rule is in once it has become a monitor, which the bus tells it by taking its name.
  QString seen;
  ASSERT_TRUE(wait_until([&] {
    seen += QString::fromUtf8(monitor.readAllStandardOutput());
    return seen.contains("member=NameLost");
  })) << seen.toStdString();

  // The window "main" shows its overlay as the shell's window does, through set_unread.
  QWidget widget;
  QPixmap base_pixmap(64, 64);
  base_pixmap.fill(QColor(40, 60, 200));
  QPixmap large_pixmap(256, 256);
  large_pixmap.fill(QColor(40, 60, 200));
  QIcon base_icon(base_pixmap);
  base_icon.addPixmap(large_pixmap);
  widget.setWindowIcon(base_icon);
  auto app = std::make_shared<TestApp>();
  app->main_window = std::make_shared<OverlayWindow>(&widget);
  app->states().register_state(std::make_shared<UnreadState>());

  ASSERT_TRUE(set_unread(app, 7));
  const QImage badged = widget.windowIcon().pixmap(64, 64).toImage();
  EXPECT_TRUE(reddish(badged.pixel(48, 58))) << std::hex << badged.pixel(48, 58);  // the badge's red core
  EXPECT_EQ(badged.pixel(8, 8), QColor(40, 60, 200).rgb());
  // Every size the icon offered keeps its own picture, badged: no 64 px picture scaled up.
  EXPECT_TRUE(widget.windowIcon().availableSizes().contains(QSize(256, 256)));
  const QImage badged_large = widget.windowIcon().pixmap(256, 256).toImage();
  EXPECT_TRUE(reddish(badged_large.pixel(192, 232))) << std::hex << badged_large.pixel(192, 232);

  ASSERT_TRUE(set_unread(app, 0));
  EXPECT_EQ(widget.windowIcon().pixmap(64, 64).toImage().pixel(48, 58), QColor(40, 60, 200).rgb());

  wait_until([&] {
    seen += QString::fromUtf8(monitor.readAllStandardOutput());
    return seen.count("member=Update") >= 2;
  });
  monitor.kill();
  monitor.waitForFinished();
  const QStringList updates = seen.split("signal ", Qt::SkipEmptyParts).filter("member=Update");
  ASSERT_EQ(updates.size(), 2) << seen.toStdString();
  for (const QString& u : updates) {
    EXPECT_TRUE(u.contains("string \"application://com.velmora.desktop.desktop\"")) << u.toStdString();
    EXPECT_TRUE(u.contains("string \"count-visible\"")) << u.toStdString();
  }
  EXPECT_TRUE(updates[0].contains("int64 7")) << updates[0].toStdString();
  EXPECT_TRUE(updates[0].contains("boolean true")) << updates[0].toStdString();
  EXPECT_TRUE(updates[1].contains("int64 0")) << updates[1].toStdString();
  EXPECT_TRUE(updates[1].contains("boolean false")) << updates[1].toStdString();
}

// --- placement -------------------------------------------------------------------------------

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Placement, RestartRestoresSizePositionAndMaximizedState) {
  QTemporaryDir tmp;
  const std::filesystem::path folder = tmp.filePath("com.velmora.desktop").toStdString();
  const auto file = folder / ".window-state.json";

  // First run: no file; the window's own place is recorded; the user moves it.
  QPoint moved_to;
  QSize normal_size;
  {
    shell::QtPlacementStore placement;
    placement.load(folder);
    auto* w = new QWidget;
    w->resize(600, 400);
    w->move(200, 100);
    placement.track("main", w);
    w->show();
    ASSERT_TRUE(wait_until([&] { return w->isVisible() && w->pos() == QPoint(200, 100); }, 30000));
    w->move(1500, 150);  // onto the right-hand monitor
    ASSERT_TRUE(wait_until([&] { return w->pos() == QPoint(1500, 150); }, 30000)) << w->pos().x();
    settle();
    moved_to = w->pos();
    normal_size = w->size();
    ASSERT_TRUE(placement.save(folder));
    delete w;
  }
  auto saved = parse_window_states(read_file(file));
  ASSERT_TRUE(saved) << read_file(file);
  const auto entry = saved->at("main");
  EXPECT_EQ(entry.x, moved_to.x());
  EXPECT_EQ(entry.y, moved_to.y());
  EXPECT_EQ(entry.prev_x, 200);
  EXPECT_EQ(entry.prev_y, 100);
  EXPECT_EQ(entry.width, static_cast<std::uint32_t>(normal_size.width()));
  EXPECT_FALSE(entry.maximized);
  EXPECT_TRUE(entry.visible);
  EXPECT_TRUE(entry.decorated);

  // Second run: created elsewhere at another size, put back; then quit maximized.
  {
    shell::QtPlacementStore placement;
    placement.load(folder);
    auto* w = new QWidget;
    w->resize(300, 200);
    placement.track("main", w);
    w->show();
    ASSERT_TRUE(wait_until([&] { return w->isVisible() && w->pos() == moved_to; }, 30000))
        << w->pos().x() << "," << w->pos().y();
    EXPECT_EQ(w->size(), normal_size);
    w->showMaximized();
    ASSERT_TRUE(wait_until([&] { return w->isMaximized() && w->width() > normal_size.width(); }, 30000));
    settle();
    ASSERT_TRUE(placement.save(folder));
    delete w;
  }
  saved = parse_window_states(read_file(file));
  ASSERT_TRUE(saved);
  const auto max_entry = saved->at("main");
  EXPECT_TRUE(max_entry.maximized);
  EXPECT_EQ(max_entry.width, static_cast<std::uint32_t>(normal_size.width()));  // the normal size stays
  // Where it was before maximizing moved it. The window manager sometimes reports the window a
  // pixel off while it maximizes it (a frame-gravity round trip), and that report is what the store
  // sees last before the move: a pixel is the tolerance, a lost or wrong position still fails.
  EXPECT_NEAR(max_entry.prev_x, moved_to.x(), 1);
  EXPECT_NEAR(max_entry.prev_y, moved_to.y(), 1);

  // Third run: maximized again, and un-maximizing returns to the normal place and size.
  {
    shell::QtPlacementStore placement;
    placement.load(folder);
    auto* w = new QWidget;
    w->resize(300, 200);
    placement.track("main", w);
    w->show();
    ASSERT_TRUE(wait_until([&] { return w->isVisible() && w->isMaximized(); }, 30000));
    // Maximized on the monitor it was placed on.
    EXPECT_GE(w->pos().x(), 1280);
    w->showNormal();
    ASSERT_TRUE(wait_until([&] { return !w->isMaximized() && w->size() == normal_size; }, 30000))
        << w->width() << "x" << w->height();
    EXPECT_TRUE(wait_until([&] { return (w->pos() - moved_to).manhattanLength() <= 2; }, 30000))
        << w->pos().x() << "," << w->pos().y();
    delete w;
  }
}

TEST(Placement, AMaximizePutOffByAHiddenStartIsSavedAsMaximized) {
  QTemporaryDir tmp;
  const std::filesystem::path folder = tmp.filePath("com.velmora.desktop").toStdString();
  std::filesystem::create_directories(folder);
  const auto file = folder / ".window-state.json";
  const SavedWindowState before{900, 600, 150, 120, 100, 90, true, true, true, false};
  std::ofstream(file) << serialize_window_states({{"main", before}});

  // Started into the tray: the window is never shown, then the client quits from the tray.
  shell::QtPlacementStore placement;
  placement.load(folder);
  auto* w = new QWidget;
  w->resize(300, 200);
  placement.track("main", w);
  settle();
  ASSERT_FALSE(w->isVisible());
  ASSERT_TRUE(placement.save(folder));
  delete w;
  auto saved = parse_window_states(read_file(file));
  ASSERT_TRUE(saved) << read_file(file);
  EXPECT_EQ(saved->at("main"), before);
}

}  // namespace
}  // namespace palvorn

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
