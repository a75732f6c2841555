// The notification command and click-through above an in-memory notification server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "notify/notifications.hpp"
#include "notify/text.hpp"
#include "notify/toast_template.hpp"

namespace palvorn {
namespace {

// Answers at once, unless `hold` is set: then each call's answer waits in `held` until the test
// gives it.
class FakeServer : public DesktopNotifications {
 public:
  std::vector<std::string> caps = {"actions", "body"};
  bool reachable = true;
  bool refuse_notify = false;
  bool hold = false;
  std::uint32_t next_id = 7;
  std::vector<NotificationRequest> shown;
  std::vector<std::chrono::milliseconds> deadlines;  // of every call, in order
  std::vector<std::function<void()>> held;
  ActionHandler handler;
  ClosedHandler closed_handler;

  void capabilities(std::chrono::milliseconds deadline, Done<std::vector<std::string>> done) override {
    deadlines.push_back(deadline);
    answer([this, done] {
      if (!reachable) return done(make_error("The name org.freedesktop.Notifications was not provided"));
      done(caps);
    });
  }
  void notify(const NotificationRequest& request, std::chrono::milliseconds deadline,
              Done<std::uint32_t> done) override {
    deadlines.push_back(deadline);
    answer([this, request, done] {
      if (!reachable || refuse_notify) return done(make_error("refused"));
      shown.push_back(request);
      done(next_id++);
    });
  }
  void set_action_handler(ActionHandler h) override { handler = std::move(h); }
  void set_closed_handler(ClosedHandler h) override { closed_handler = std::move(h); }
  void click(std::uint32_t id, const std::string& key = "default") {
    if (handler) handler(id, key);
  }
  void close(std::uint32_t id) {
    if (closed_handler) closed_handler(id);
  }

 private:
  void answer(std::function<void()> reply) {
    if (hold) {
      held.push_back(std::move(reply));
    } else {
      reply();
    }
  }
};

// The answer, from a server that gives it before the call returns.
bool show_notification(Notifications& notes, const std::string& title, const std::string& body,
                       const std::string& href) {
  std::optional<bool> answer;
  palvorn::show_notification(notes, title, body, href, [&](bool ok) { answer = ok; });
  EXPECT_TRUE(answer.has_value()) << "no answer yet";
  return answer.value_or(false);
}

struct Recorder {
  int shows = 0;
  std::vector<std::pair<std::string, std::string>> events;  // kind, data as JSON text
};

Notifications make(std::shared_ptr<FakeServer> server, Recorder& rec,
                   std::chrono::milliseconds deadline = Notifications::kServerDeadline,
                   std::size_t max_open_ids = Notifications::kMaxOpenIds) {
  return Notifications(
      std::move(server), "com.velmora.desktop", "com.velmora.desktop", [&rec] { ++rec.shows; },
      [&rec](const std::string& kind, nlohmann::json data) { rec.events.emplace_back(kind, data.dump()); },
      deadline, max_open_ids);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(TruncateChars, CutsAfterNScalarValuesAndMarksTheCut) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, four bytes, one character
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"", 120, ""},
      {repeat("a", 120), 120, repeat("a", 120)},
      {repeat("a", 121), 120, repeat("a", 120) + "..."},
      {repeat("b", 300), 300, repeat("b", 300)},
      {repeat("b", 301), 300, repeat("b", 300) + "..."},
      // An emoji at position 120 stays whole.
      {repeat("a", 119) + emoji + "tail", 120, repeat("a", 119) + emoji + "..."},
      // 120 characters and then an emoji: cut before it.
      {repeat("a", 120) + emoji, 120, repeat("a", 120) + "..."},
      // Two-byte characters count once each.
      {repeat("\xC3\xA9", 5), 4, repeat("\xC3\xA9", 4) + "..."},
      {repeat("\xC3\xA9", 4), 4, repeat("\xC3\xA9", 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.n), c.want) << c.text;
}

TEST(EscapeMarkup, WritesMarkupCharactersAsEntities) {
  EXPECT_EQ(escape_markup("<b>Tom & Jerry</b>"), "&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;");
  EXPECT_EQ(escape_markup("plain \"text\""), "plain \"text\"");
}

TEST(ToastTemplate, GenericFromSevenOn) {
  EXPECT_EQ(toast_template(6), "ToastText04");
  EXPECT_EQ(toast_template(7), "ToastGeneric");
  EXPECT_EQ(toast_template(10), "ToastGeneric");
}

TEST(ShowNotification, SendsShortenedTextsUnderTheAppsIdentity) {
  auto server = std::make_shared<FakeServer>();
  Recorder rec;
  auto notes = make(server, rec);
  ASSERT_TRUE(show_notification(notes, repeat("t", 121), repeat("b", 301) + "<i>", "/channels/1"));
  ASSERT_EQ(server->shown.size(), 1u);
  const auto& r = server->shown[0];
  EXPECT_EQ(r.app_name, "Palvorn");
  EXPECT_EQ(r.desktop_entry, "com.velmora.desktop");
  EXPECT_EQ(r.app_icon, "com.velmora.desktop");
  EXPECT_EQ(r.summary, repeat("t", 120) + "...");
  // No body markup on this server: the text goes as it is.
  EXPECT_EQ(r.body, repeat("b", 300) + "...");
  EXPECT_FALSE(r.default_action_label.empty());
}

TEST(ShowNotification, EscapesTheBodyOnlyWhereTheServerReadsMarkup) {
  for (bool markup : {false, true}) {
    auto server = std::make_shared<FakeServer>();
    if (markup) server->caps.push_back("body-markup");
    Recorder rec;
    auto notes = make(server, rec);
    ASSERT_TRUE(show_notification(notes, "<b>&", "<b>bold</b> & more", ""));
    ASSERT_EQ(server->shown.size(), 1u);
    EXPECT_EQ(server->shown[0].summary, "<b>&");  // the summary is plain text for every server
    EXPECT_EQ(server->shown[0].body, markup ? "&lt;b&gt;bold&lt;/b&gt; &amp; more" : "<b>bold</b> & more");
  }
}

TEST(ShowNotification, FalseWithoutAServerOrWhenRefused) {
  {
    auto server = std::make_shared<FakeServer>();
    server->reachable = false;
    Recorder rec;
    auto notes = make(server, rec);
    EXPECT_FALSE(show_notification(notes, "t", "b", "/x"));
  }
  {
    auto server = std::make_shared<FakeServer>();
    server->refuse_notify = true;
    Recorder rec;
    auto notes = make(server, rec);
    EXPECT_FALSE(show_notification(notes, "t", "b", "/x"));
    // The id the server would have given is not ours: a click on it is nothing to us.
    server->click(server->next_id);
    EXPECT_EQ(rec.shows, 0);
    EXPECT_TRUE(rec.events.empty());
  }
}

TEST(NotificationClick, EachNotificationDeliversItsOwnHref) {
  auto server = std::make_shared<FakeServer>();
  Recorder rec;
  auto notes = make(server, rec);
  const std::string long_href = "/channels/" + repeat("x", 5000);
  ASSERT_TRUE(show_notification(notes, "first", "b", "/channels/1"));  // id 7
  ASSERT_TRUE(show_notification(notes, "second", "b", long_href));     // id 8
  ASSERT_TRUE(show_notification(notes, "third", "b", ""));             // id 9

  server->click(8);
  server->click(7);
  server->click(9);
  server->click(7);  // clicking an older one again still knows its link
  ASSERT_EQ(rec.events.size(), 4u);
  EXPECT_EQ(rec.events[0],
            std::make_pair(std::string("notification-click"), R"({"href":")" + long_href + R"("})"));
  EXPECT_EQ(rec.events[1].second, R"({"href":"/channels/1"})");
  EXPECT_EQ(rec.events[2].second, R"({"href":""})");
  EXPECT_EQ(rec.events[3].second, R"({"href":"/channels/1"})");
  EXPECT_EQ(rec.shows, 4);
}

TEST(NotificationClick, IgnoresIdsNotOursAndOtherActions) {
  auto server = std::make_shared<FakeServer>();
  Recorder rec;
  auto notes = make(server, rec);
  ASSERT_TRUE(show_notification(notes, "t", "b", "/a"));  // id 7
  server->click(99);
  server->click(7, "reply");
  EXPECT_EQ(rec.shows, 0);
  EXPECT_TRUE(rec.events.empty());
}

TEST(NotificationClick, StopsListeningWhenDestroyed) {
  auto server = std::make_shared<FakeServer>();
  Recorder rec;
  {
    auto notes = make(server, rec);
    ASSERT_TRUE(static_cast<bool>(server->handler));
    ASSERT_TRUE(static_cast<bool>(server->closed_handler));
  }
  EXPECT_FALSE(static_cast<bool>(server->handler));
  EXPECT_FALSE(static_cast<bool>(server->closed_handler));
}

TEST(ShowNotification, OneDeadlineCoversBothCallsAndALateAnswerIsFalse) {
  auto server = std::make_shared<FakeServer>();
  server->hold = true;
  Recorder rec;
  auto notes = make(server, rec, std::chrono::milliseconds(50));
  std::optional<bool> answer;
  show_notification(notes, "t", "b", "/x", [&](bool ok) { answer = ok; });
  ASSERT_EQ(server->deadlines, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(50)});
  EXPECT_FALSE(answer.has_value());  // nothing waited for the server

  // The capabilities come after the whole deadline: no notification is even asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  server->held.at(0)();
  EXPECT_EQ(answer, std::optional<bool>(false));
  EXPECT_EQ(server->deadlines.size(), 1u);

  // In time, the notification gets what is left of the deadline.
  answer.reset();
  server->held.clear();
  server->deadlines.clear();
  show_notification(notes, "t", "b", "/y", [&](bool ok) { answer = ok; });
  server->held.at(0)();
  ASSERT_EQ(server->deadlines.size(), 2u);
  EXPECT_LE(server->deadlines[1], std::chrono::milliseconds(50));
  server->held.at(1)();
  EXPECT_EQ(answer, std::optional<bool>(true));
}

TEST(ShowNotification, AnAnswerAfterTheNotificationsAreGoneIsFalse) {
  auto server = std::make_shared<FakeServer>();
  server->hold = true;
  Recorder rec;
  std::optional<bool> answer;
  {
    auto notes = make(server, rec);
    show_notification(notes, "t", "b", "/x", [&](bool ok) { answer = ok; });
  }
  server->held.at(0)();
  EXPECT_EQ(answer, std::optional<bool>(false));
  EXPECT_TRUE(server->shown.empty());
}

TEST(NotificationClick, ALinkIsForgottenOnceItsNotificationCloses) {
  auto server = std::make_shared<FakeServer>();
  Recorder rec;
  auto notes = make(server, rec);
  ASSERT_TRUE(show_notification(notes, "first", "b", "/channels/1"));    // id 7
  ASSERT_TRUE(show_notification(notes, "second", "b", "/channels/22"));  // id 8
  EXPECT_EQ(notes.kept(), std::make_pair(std::size_t{2}, std::size_t{23}));
  server->close(7);
  server->close(7);   // twice, as a server may report
  server->close(99);  // not ours
  EXPECT_EQ(notes.kept(), std::make_pair(std::size_t{1}, std::size_t{12}));
  server->click(7);
  EXPECT_TRUE(rec.events.empty());
  server->click(8);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].second, R"({"href":"/channels/22"})");
}

TEST(NotificationClick, KeepsABoundedNumberAndSizeOfLinksForgettingTheOldest) {
  {
    // More notifications up than links kept: a click on any of ours still up shows the window,
    // and sends its link only while the link is kept.
    auto server = std::make_shared<FakeServer>();
    Recorder rec;
    auto notes = make(server, rec);
    const std::uint32_t shown = Notifications::kMaxKeptLinks + 50;  // ids 7 .. 7 + shown - 1
    for (std::uint32_t i = 0; i < shown; ++i)
      ASSERT_TRUE(show_notification(notes, "t", "b", "/" + std::to_string(i)));
    EXPECT_EQ(notes.kept().first, Notifications::kMaxKeptLinks);
    EXPECT_EQ(notes.open_count(), shown);
    server->close(7 + 10);
    EXPECT_EQ(notes.open_count(), shown - 1);

    struct Case {
      const char* what;
      std::uint32_t id;
      bool shows;
      std::optional<std::string> href;
    } cases[] = {
        {"the 101st newest, link dropped", 7 + shown - 101, true, std::nullopt},
        {"the oldest, link dropped", 7, true, std::nullopt},
        {"the oldest link kept", 7 + 50, true, "/50"},
        {"the newest", 7 + shown - 1, true, "/" + std::to_string(shown - 1)},
        {"closed", 7 + 10, false, std::nullopt},
        {"another program's, older", 3, false, std::nullopt},
        {"another program's, newer", 7 + shown, false, std::nullopt},
    };
    for (const auto& c : cases) {
      rec = Recorder{};
      server->click(c.id);
      EXPECT_EQ(rec.shows, c.shows ? 1 : 0) << c.what;
      if (c.href) {
        ASSERT_EQ(rec.events.size(), 1u) << c.what;
        EXPECT_EQ(rec.events[0],
                  std::make_pair(std::string("notification-click"), R"({"href":")" + *c.href + R"("})"))
            << c.what;
      } else {
        EXPECT_TRUE(rec.events.empty()) << c.what;
      }
    }
  }
  {
    // 900 kB links: the total stays bounded, and the newest is always kept whole.
    auto server = std::make_shared<FakeServer>();
    Recorder rec;
    auto notes = make(server, rec);
    const std::string big(900 * 1000, 'x');
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(show_notification(notes, "t", "b", big + std::to_string(i)));
    EXPECT_LE(notes.kept().second, Notifications::kMaxKeptLinkBytes);
    EXPECT_GT(notes.kept().second, Notifications::kMaxKeptLinkBytes - big.size() - 10);
    const std::string huge(Notifications::kMaxKeptLinkBytes + 1, 'y');
    ASSERT_TRUE(show_notification(notes, "t", "b", huge));
    EXPECT_EQ(notes.kept(), std::make_pair(std::size_t{1}, huge.size()));
    server->click(server->next_id - 1);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].second.size(), huge.size() + 11);  // {"href":"…"}
  }
}

TEST(NotificationClick, RemembersABoundedNumberOfNotificationsStillUp) {
  // A server that never reports closings: past the bound the oldest are forgotten, link and all.
  auto server = std::make_shared<FakeServer>();
  Recorder rec;
  auto notes = make(server, rec, Notifications::kServerDeadline, 3);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(show_notification(notes, "t", "b", "/" + std::to_string(i)));  // 7 .. 11
  EXPECT_EQ(notes.open_count(), 3u);
  EXPECT_EQ(notes.kept().first, 3u);
  server->click(7);
  server->click(8);
  EXPECT_EQ(rec.shows, 0);
  EXPECT_TRUE(rec.events.empty());

  // A closing makes room: the next one forgets nothing.
  server->close(10);
  ASSERT_TRUE(show_notification(notes, "t", "b", "/5"));  // 12
  EXPECT_EQ(notes.open_count(), 3u);
  server->click(9);
  EXPECT_EQ(rec.shows, 1);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].second, R"({"href":"/2"})");
}

// Owners such as the state registry let go in no fixed order: the server must outlive the
// object that set its handlers, even when the server's other owner goes first.
TEST(NotificationsLifetime, TheServerOutlivesItsUserWhicheverOwnerLetsGoFirst) {
  Recorder rec;
  auto server = std::make_shared<FakeServer>();
  const std::weak_ptr<FakeServer> watch = server;
  auto notes = std::make_unique<Notifications>(
      server, "com.velmora.desktop", "", [&rec] { ++rec.shows; },
      [&rec](const std::string& kind, nlohmann::json data) { rec.events.emplace_back(kind, data.dump()); });
  ASSERT_TRUE(show_notification(*notes, "t", "b", "/x"));
  server.reset();
  ASSERT_FALSE(watch.expired());
  watch.lock()->click(7);
  EXPECT_EQ(rec.shows, 1);
  notes.reset();  // clears the server's handlers: under the sanitizers, a write to a freed server fails here
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace palvorn
