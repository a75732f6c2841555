// Notifications through the real freedesktop service: dunst on the private display and bus.
// What dunst shows is read back with dunstctl; clicks are real pointer clicks (xdotool).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_session_helpers.hpp"
#include "downloads/reveal.hpp"
#include "notify/notifications.hpp"
#include "platform/dbus/dbus_file_manager.hpp"
#include "platform/dbus/dbus_notifications.hpp"
#include "shell/tray_qt.hpp"

namespace palvorn {
namespace {

using testing::Child;
using testing::name_has_owner;
using testing::run_tool;
using testing::wait_until;

const QString kService = QStringLiteral("org.freedesktop.Notifications");
// Starting a server and a bus round trip take well under a second even on a loaded 2-core
// machine; this bounds a broken run, it is not a timing claim.
constexpr int kWaitMs = 20000;
// The longest the event loop may go without running a 10 ms timer while a service is waited
// for: half the shortest deadline of the calls in question. A call that blocks holds it for that
// call's whole deadline; anything shorter is a loaded machine's scheduling.
constexpr qint64 kLongestGapMs = Notifications::kServerDeadline.count() / 2;
// The session bus's own timeout of a call made without one: what a blocking tray decision holds.
constexpr qint64 kBusTimeoutMs = 25000;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// dunst with notifications kept up until clicked or closed, listed in the order they came.
class Dunst {
 public:
  Dunst() {
    const QString config = QDir::home().filePath(QStringLiteral("dunstrc"));
    QFile f(config);
    f.open(QIODevice::WriteOnly);
    f.write(
        "[global]\nmarkup = full\nsort = no\nnotification_limit = 0\n"
        "mouse_left_click = do_action, close_current\n[urgency_normal]\ntimeout = 0\n");
    f.close();
    child_ = std::make_unique<Child>(QStringLiteral(DUNST), QStringList{QStringLiteral("-config"), config});
    ready_ = wait_until([] { return name_has_owner(kService); }, kWaitMs);
  }
  ~Dunst() {
    child_->stop();
    // The next test starts its own server; wait until this one has left the bus.
    wait_until([] { return !name_has_owner(kService); }, kWaitMs);
  }
  bool ready() const { return ready_; }

  static int displayed() {
    return std::atoi(
        run_tool(QStringLiteral(DUNSTCTL), {QStringLiteral("count"), QStringLiteral("displayed")}).c_str());
  }
  // A left click with the real pointer on the bottom or the top notification of dunst's window.
  static bool click(bool bottom) {
    const std::string found = run_tool(QStringLiteral(XDOTOOL), {"search", "--class", "dunst"});
    const QString window = QString::fromStdString(found.substr(0, found.find('\n')));
    if (window.isEmpty()) return false;
    const std::string geometry = run_tool(QStringLiteral(XDOTOOL), {"getwindowgeometry", "--shell", window});
    const auto at = geometry.find("HEIGHT=");
    if (at == std::string::npos) return false;
    const int height = std::atoi(geometry.c_str() + at + 7);
    const int y = bottom ? height - 5 : 5;
    run_tool(QStringLiteral(XDOTOOL),
             {"mousemove", "--window", window, "20", QString::number(y), "click", "1"});
    return true;
  }
  // Closes everything shown and answers the history: one object per notification.
  static std::vector<nlohmann::json> close_all_and_read_history() {
    run_tool(QStringLiteral(DUNSTCTL), {QStringLiteral("close-all")});
    wait_until([] { return displayed() == 0; }, kWaitMs);
    auto history = nlohmann::json::parse(run_tool(QStringLiteral(DUNSTCTL), {QStringLiteral("history")}));
    std::vector<nlohmann::json> out;
    for (const auto& n : history.at("data").at(0)) out.push_back(n);
    return out;
  }

 private:
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// The text a markup string shows: tags dropped, entities read.
std::string rendered(const std::string& markup) {
  std::string text;
  bool in_tag = false;
  for (char c : markup) {
    if (c == '<')
      in_tag = true;
    else if (c == '>')
      in_tag = false;
    else if (!in_tag)
      text += c;
  }
  const std::pair<std::string, std::string> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
      text.replace(pos, from.size(), to);
    }
  }
  return text;
}

// The command's answer, waited for on the event loop as the client's command does.
bool shown(Notifications& notes, const std::string& title, const std::string& body, const std::string& href) {
  std::optional<bool> answer;
  show_notification(notes, title, body, href, [&](bool ok) { answer = ok; });
  if (!wait_until([&] { return answer.has_value(); }, kWaitMs)) return false;
  return *answer;
}

struct PageSide {
  QWidget window;
  std::vector<std::pair<std::string, std::string>> events;
  Notifications::ShowMainWindow show_main_window() {
    return [this] {
      window.showNormal();
      window.raise();
      window.activateWindow();
    };
  }
  Notifications::EmitDesktopEvent emitter() {
    return [this](const std::string& kind, nlohmann::json data) { events.emplace_back(kind, data.dump()); };
  }
};

TEST(NotifyOnDunst, ShowsTheShortenedTextsLiterally) {
  Dunst dunst;
  ASSERT_TRUE(dunst.ready());
  PageSide page;
  auto server = std::make_shared<dbus::DbusNotifications>();
  Notifications notes(server, "com.velmora.desktop", "com.velmora.desktop", page.show_main_window(),
                      page.emitter());

  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    std::string title, body, shown_title, shown_body;
  } cases[] = {
      {"A" + repeat("a", 119), "B" + repeat("b", 299), "A" + repeat("a", 119), "B" + repeat("b", 299)},
      {"C" + repeat("c", 120), "D" + repeat("d", 300), "C" + repeat("c", 119) + "...",
       "D" + repeat("d", 299) + "..."},
      {"E" + repeat("e", 118) + emoji + "tail", "emoji at 120", "E" + repeat("e", 118) + emoji + "...",
       "emoji at 120"},
      {"F" + repeat("f", 119) + emoji, "emoji at 121", "F" + repeat("f", 119) + "...", "emoji at 121"},
      {"G <b>&", "<b>& stays text</b>", "G <b>&", "<b>& stays text</b>"},
  };
  for (const auto& c : cases) ASSERT_TRUE(shown(notes, c.title, c.body, "/x")) << c.title;

  const auto history = Dunst::close_all_and_read_history();
  ASSERT_EQ(history.size(), std::size(cases));
  for (const auto& c : cases) {
    const nlohmann::json* found = nullptr;
    for (const auto& n : history) {
      if (n.at("summary").at("data") == c.shown_title) found = &n;
    }
    ASSERT_NE(found, nullptr) << c.shown_title;
    EXPECT_EQ(found->at("appname").at("data"), "Palvorn");
    // dunst reads body markup, so what it draws is its message with the markup applied.
    EXPECT_EQ(rendered(found->at("message").at("data")), c.shown_title + "\n" + c.shown_body);
  }
}

TEST(NotifyOnDunst, AClickShowsTheHiddenWindowAndDeliversThatNotificationsHref) {
  Dunst dunst;
  ASSERT_TRUE(dunst.ready());
  PageSide page;
  page.window.resize(320, 200);
  ASSERT_FALSE(page.window.isVisible());
  auto server = std::make_shared<dbus::DbusNotifications>();
  Notifications notes(server, "com.velmora.desktop", "com.velmora.desktop", page.show_main_window(),
                      page.emitter());

  ASSERT_TRUE(shown(notes, "first", "one", "/channels/first"));
  ASSERT_TRUE(shown(notes, "second", "two", "/channels/second"));
  ASSERT_TRUE(wait_until([] { return Dunst::displayed() == 2; }, kWaitMs));

  // The later notification first (listed below the other), then the earlier one.
  ASSERT_TRUE(Dunst::click(/*bottom=*/true));
  ASSERT_TRUE(wait_until([&] { return page.events.size() == 1; }, kWaitMs));
  EXPECT_EQ(page.events[0],
            std::make_pair(std::string("notification-click"), std::string(R"({"href":"/channels/second"})")));
  EXPECT_TRUE(page.window.isVisible());

  page.window.hide();
  ASSERT_TRUE(wait_until([] { return Dunst::displayed() == 1; }, kWaitMs));
  ASSERT_TRUE(Dunst::click(/*bottom=*/false));
  ASSERT_TRUE(wait_until([&] { return page.events.size() == 2; }, kWaitMs));
  EXPECT_EQ(page.events[1].second, R"({"href":"/channels/first"})");
  EXPECT_TRUE(page.window.isVisible());
}

TEST(NotifyOnDunst, ALinkIsForgottenOnceTheServerClosesItsNotification) {
  Dunst dunst;
  ASSERT_TRUE(dunst.ready());
  PageSide page;
  auto server = std::make_shared<dbus::DbusNotifications>();
  Notifications notes(server, "com.velmora.desktop", "com.velmora.desktop", page.show_main_window(),
                      page.emitter());
  ASSERT_TRUE(shown(notes, "first", "one", "/channels/" + repeat("1", 1000)));
  ASSERT_TRUE(shown(notes, "second", "two", "/channels/2"));
  EXPECT_EQ(notes.kept(), std::make_pair(std::size_t{2}, std::size_t{1010 + 11}));

  // dunst closes the topmost one: the first shown.
  run_tool(QStringLiteral(DUNSTCTL), {QStringLiteral("close")});
  ASSERT_TRUE(wait_until([&] { return notes.kept().first == 1; }, kWaitMs));
  EXPECT_EQ(notes.kept().second, std::size_t{11});
  // A click on the one still up still delivers its link, and the server then closes it too.
  ASSERT_TRUE(wait_until([] { return Dunst::displayed() == 1; }, kWaitMs));
  ASSERT_TRUE(Dunst::click(/*bottom=*/false));
  ASSERT_TRUE(wait_until([&] { return page.events.size() == 1; }, kWaitMs));
  EXPECT_EQ(page.events[0].second, R"({"href":"/channels/2"})");
  ASSERT_TRUE(wait_until([&] { return notes.kept().first == 0; }, kWaitMs));
}

// Run on a bus that starts no services: nothing owns the notification name.
TEST(NoServer, ShowNotificationAnswersFalse) {
  ASSERT_FALSE(name_has_owner(kService));
  PageSide page;
  auto server = std::make_shared<dbus::DbusNotifications>();
  Notifications notes(server, "com.velmora.desktop", "", page.show_main_window(), page.emitter());
  EXPECT_FALSE(shown(notes, "title", "body", "/x"));
}

// Run on a bus that starts no services: a stand-in owns the notification and file manager names
// and never answers. The commands answer within their deadlines, and the event loop is never
// held meanwhile: a 10 ms timer keeps firing throughout.
TEST(SilentServer, CommandsAnswerByTheirDeadlinesAndTheEventLoopRunsOn) {
  const QString kFileManager = QStringLiteral("org.freedesktop.FileManager1");
  Child silent(QStringLiteral(SILENT_SERVICE), {kService, kFileManager});
  ASSERT_TRUE(wait_until([&] { return name_has_owner(kService) && name_has_owner(kFileManager); }, kWaitMs));

  PageSide page;
  auto server = std::make_shared<dbus::DbusNotifications>();
  Notifications notes(server, "com.velmora.desktop", "", page.show_main_window(), page.emitter());
  dbus::DbusFileManager file_manager;
  Downloads downloads;
  const auto file = std::filesystem::path(QDir::homePath().toStdString()) / "kept.txt";
  QFile(QString::fromStdString(file.string())).open(QIODevice::WriteOnly);
  downloads.set_last(file);

  QElapsedTimer clock;
  qint64 last_tick = 0, longest_gap = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    longest_gap = std::max(longest_gap, now - last_tick);
    last_tick = now;
  });
  clock.start();
  ticker.start(10);

  std::vector<std::optional<bool>> answers(3);
  std::vector<qint64> answered_at(3, -1);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    show_notification(notes, "title", "body", "/x", [&, i](bool ok) {
      answers[i] = ok;
      answered_at[i] = clock.elapsed();
    });
  }
  std::optional<Result<void>> revealed;
  qint64 revealed_at = -1;
  reveal_download(downloads, file_manager, [&](Result<void> r) {
    revealed = std::move(r);
    revealed_at = clock.elapsed();
  });
  const qint64 started = clock.elapsed();
  ASSERT_LT(started, kLongestGapMs) << "a command held the event loop on its way out";

  ASSERT_TRUE(wait_until([&] { return revealed && answers[0] && answers[1] && answers[2]; }, kWaitMs));
  ticker.stop();
  // Each answers by its own deadline. A loaded machine may hold the event loop past it for a
  // while, which the longest gap shows; what must not come is the bus's own 25 s.
  const qint64 notify_deadline = Notifications::kServerDeadline.count();
  const qint64 late = 1500 + longest_gap;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_FALSE(*answers[i]);
    EXPECT_GE(answered_at[i], notify_deadline - 100);
    EXPECT_LT(answered_at[i], notify_deadline + late);
  }
  ASSERT_FALSE(revealed->ok());
  EXPECT_EQ(revealed->error(), "no answer from org.freedesktop.FileManager1 in 5 s");
  EXPECT_GE(revealed_at, kRevealDeadline.count() - 100);
  EXPECT_LT(revealed_at, kRevealDeadline.count() + late);
  EXPECT_LT(longest_gap, kLongestGapMs);
}

// A status-notifier watcher that owns its name and never answers: the toolkit's tray decision asks
// it with blocking calls. The host check and the tray's creation go on without waiting for it,
// and the icon comes once the decision is in. A blocking call would hold the event loop for the
// bus's whole timeout; half of it is the bound.
TEST(SilentServer, ATrayWatcherThatNeverAnswersHoldsNeitherTheHostCheckNorTheTray) {
  const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
  Child silent(QStringLiteral(SILENT_SERVICE), {kWatcher});
  ASSERT_TRUE(wait_until([&] { return name_has_owner(kWatcher); }, kWaitMs));

  QElapsedTimer clock;
  qint64 last_tick = 0, longest_gap = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    longest_gap = std::max(longest_gap, now - last_tick);
    last_tick = now;
  });
  clock.start();
  ticker.start(10);

  shell::QtTrayHost host;
  QElapsedTimer call;
  call.start();
  EXPECT_FALSE(host.available());  // not known yet: hiding to the tray would be unsafe
  EXPECT_LT(call.elapsed(), kBusTimeoutMs / 2);

  call.restart();
  shell::QtTray tray(nullptr, {});
  ASSERT_TRUE(tray.set_tooltip("Palvorn").ok());
  tray.show();
  EXPECT_LT(call.elapsed(), kBusTimeoutMs / 2);
  EXPECT_EQ(tray.icon(), nullptr);

  // The decision takes the bus's own timeout (25 s); then the icon is made as it was asked for.
  ASSERT_TRUE(wait_until([&] { return tray.icon() != nullptr; }, 60000));
  ticker.stop();
  EXPECT_TRUE(tray.icon()->isVisible());
  EXPECT_EQ(tray.icon()->toolTip(), QStringLiteral("Palvorn"));
  EXPECT_LT(longest_gap, kBusTimeoutMs / 2);
}

}  // namespace
}  // namespace palvorn

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
