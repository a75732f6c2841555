// The loading and offline page in a real web view under X: it must reach the site, fall back to the
// backup site, show the offline view and retry, and drive the frameless window through window_control.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QImage>
#include <QWebEngineHistory>

#include "splash_harness.hpp"

// Readable failure messages for Qt strings.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

using namespace palvorn::splash_test;

namespace {

const QColor kBackground("#101315");
const QColor kAccent("#2ec4b6");
const QColor kAccentHover("#4dd4c7");
const QColor kOfflineMascot("#4a555b");
const QColor kButtonHover("#262c30");
const QColor kCloseHover("#c42b1c");
const QColor kWhite("#ffffff");

const char kOfflineHeading[] = "Can't reach Palvorn";
const char kOfflineText[] =
    "Check your internet connection. If it's working, Palvorn may be restarting for an update.";

QString fragment(const QString& to, bool offline = false) {
  QString out = "to=" + form_encode(to);
  if (offline) out += "&offline=1";
  return out;
}

bool in_offline_view(SplashWindow& w) {
  return w.eval("document.querySelector('main').classList.contains('offline')").toBool();
}

// The texts a line showed, in order.
QStringList shown(SplashWindow& w, const QString& what) {
  QStringList out;
  for (const auto& c : w.page()->changes) {
    if (c.what == what) out.push_back(c.text);
  }
  return out;
}

// When a line (or the view) first showed `text`; -1 when it never did.
qint64 first_shown(SplashWindow& w, const QString& what, const QString& text) {
  for (const auto& c : w.page()->changes) {
    if (c.what == what && c.text == text) return c.at;
  }
  return -1;
}

bool navigated(SplashWindow& w) { return !w.page()->site_navigations.isEmpty(); }

QString down_site() { return QString("http://127.0.0.1:%1").arg(TestSite::unused_port()); }

// Generous waits: a fresh web view needs seconds for its renderer, and far more on a busy machine.
// Timings that matter are checked on the page's own clock instead.
constexpr int kStartup = 30000;

QString artifact(const QString& name) {
  QDir().mkpath(PALVORN_ARTIFACT_DIR);
  return QString(PALVORN_ARTIFACT_DIR "/") + name;
}

QColor pixel(const QImage& image, QPoint at) { return QColor(image.pixel(at)); }

// Moves the pointer somewhere no test element lies, so no hover colour shows.
void park_pointer() { xdotool({"mousemove", "5", "795"}); }

void click_at(SplashWindow& w, QPoint page_point, const QStringList& click = {"1"}) {
  const QPoint at = w.to_screen(page_point);
  ASSERT_TRUE(xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())}));
  pump(100);
  ASSERT_TRUE(xdotool(QStringList{"click"} + click));
}

QString describe(const QStringList& list) { return list.join(" | "); }

class SplashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_web_requests();
    park_pointer();
  }
};

// --- reaching the site ----------------------------------------------------------------------------

struct TargetCase {
  const char* name;
  std::function<QString(const TestSite& site, const TestSite& backup, const TestSite& foreign)> to;
  int status;
  const char* expected_path;  // on the site's origin
};

TEST_F(SplashTest, OpensTheTargetOnTheSiteWhenItAnswers) {
  TestSite site, backup, foreign;
  ASSERT_TRUE(site.start());
  ASSERT_TRUE(backup.start());
  ASSERT_TRUE(foreign.start());

  const std::vector<TargetCase> cases = {
      {"target on the site keeps path, query and fragment",
       [](auto& s, auto&, auto&) { return s.origin() + "/channels/42/7?jump=1#m9"; }, 200,
       "/channels/42/7?jump=1#m9"},
      {"target on the backup site opens on the site first",
       [](auto&, auto& b, auto&) { return b.origin() + "/invite/abc?ref=x"; }, 200, "/invite/abc?ref=x"},
      {"same host, other port is foreign", [](auto&, auto&, auto& f) { return f.origin() + "/steal"; }, 200,
       "/channels/@me"},
      {"no target", [](auto&, auto&, auto&) { return QString(); }, 200, "/channels/@me"},
      {"relative target", [](auto&, auto&, auto&) { return QString("/channels/1"); }, 200, "/channels/@me"},
      {"script target", [](auto&, auto&, auto&) { return QString("javascript:alert(1)"); }, 200,
       "/channels/@me"},
      {"an error status still counts as an answer",
       [](auto& s, auto&, auto&) { return s.origin() + "/channels/5"; }, 503, "/channels/5"},
  };

  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    site.set_status(c.status);
    PageSetup setup;
    setup.app_url = site.origin() + "/channels/@me";
    setup.fallback_url = backup.origin();
    SplashWindow w(setup);
    const QString to = c.to(site, backup, foreign);
    ASSERT_TRUE(w.open(to.isEmpty() ? QString() : fragment(to)));
    ASSERT_TRUE(wait_for([&] { return navigated(w); }, kStartup));
    EXPECT_EQ(w.page()->site_navigations.first().toString(), site.origin() + c.expected_path);
    // The site is asked for that page (the fragment stays in the browser).
    const QString asked = QString(c.expected_path).section('#', 0, 0);
    EXPECT_TRUE(wait_for([&] { return site.paths().contains(asked); }, kStartup))
        << site.paths().join(" | ").toStdString();
    // The loading page replaced itself: going back cannot return to it.
    EXPECT_TRUE(
        wait_for([&] { return w.page()->url().toString() == site.origin() + c.expected_path; }, kStartup))
        << w.page()->url().toString().toStdString();
    EXPECT_FALSE(w.page()->history()->canGoBack());
    EXPECT_EQ(backup.paths(), QStringList{});
    EXPECT_EQ(foreign.paths(), QStringList{});
  }
  // Every case probed the site's root before opening the page.
  EXPECT_EQ(site.paths().count("/"), static_cast<qsizetype>(cases.size()));
}

TEST_F(SplashTest, StatusNoticeOnlyWhenTheAnswerTakesLong) {
  TestSite site;
  ASSERT_TRUE(site.start());
  PageSetup setup;
  setup.app_url = site.origin() + "/channels/@me";
  setup.allow_navigation = false;  // keep the page, to see that no notice comes later
  SplashWindow w(setup);
  ASSERT_TRUE(w.open(fragment(site.origin() + "/channels/@me")));
  ASSERT_TRUE(wait_for([&] { return navigated(w); }, kStartup));
  pump(3000);  // past the notice's delay, had its timer survived the answer

  // The site answers at once, but a busy machine can still hold the answer back past 2.5 s; the
  // notice must then have come 2.5 s into the attempt, and otherwise never.
  const qint64 started = first_shown(w, "countdown", "Connecting...");
  const qint64 answered = w.page()->navigation_times.first();
  ASSERT_GT(started, 0);
  const qint64 notice = first_shown(w, "status", "Connecting to Palvorn...");
  if (answered - started < 2400) {
    EXPECT_EQ(shown(w, "status"), QStringList{});
    EXPECT_EQ(w.text(".status"), "");
  } else if (answered - started > 2700) {
    EXPECT_GE(notice - started, 2450);
    EXPECT_LT(notice, answered);
  }
  EXPECT_FALSE(in_offline_view(w));
  EXPECT_EQ(w.page()->site_navigations.size(), 1);
}

TEST_F(SplashTest, WithoutInitObjectUsesTheProductionSite) {
  // Only loopback is reachable here, so the page goes offline after probing the production site;
  // what matters is what it probed and that it drew no window buttons.
  PageSetup setup;
  setup.init_object = false;
  setup.invoke = InvokeMode::None;
  SplashWindow w(setup);
  ASSERT_TRUE(w.open(QString()));
  ASSERT_TRUE(wait_for([&] { return in_offline_view(w); }, kStartup + 10000));
  EXPECT_EQ(web_requests(), QStringList{"https://palvorn.app/"});
  EXPECT_FALSE(w.visible(".controls"));
  EXPECT_FALSE(w.eval("document.documentElement.hasAttribute('data-chrome')").toBool());

  // With no invoke function the drag area does nothing, and nothing throws.
  click_at(w, QPoint(200, 16));
  pump(300);
  EXPECT_EQ(w.page()->errors, QStringList{});
}

// --- backup site ----------------------------------------------------------------------------------

TEST_F(SplashTest, OpensTheBackupSiteWhenTheSiteIsDown) {
  const QString site = down_site();
  TestSite backup;
  ASSERT_TRUE(backup.start());
  PageSetup setup;
  setup.app_url = site + "/channels/@me";
  setup.fallback_url = backup.origin();
  SplashWindow w(setup);
  ASSERT_TRUE(w.open(fragment(backup.origin() + "/channels/9?q=1#x")));
  ASSERT_TRUE(wait_for([&] { return navigated(w); }, kStartup));

  EXPECT_EQ(w.page()->site_navigations.first().toString(), backup.origin() + "/channels/9?q=1#x");
  EXPECT_TRUE(wait_for(
      [&] { return shown(w, "status").contains("Palvorn is busy. Opening the backup site..."); }, kStartup))
      << shown(w, "status").join(" | ").toStdString();
  EXPECT_EQ(first_shown(w, "view", "offline"), -1);
  // The site first, then the backup site, then the page on the backup site.
  const QStringList expected{site + "/", backup.origin() + "/", backup.origin() + "/channels/9?q=1#x"};
  EXPECT_TRUE(wait_for([&] { return web_requests().size() >= expected.size(); }, kStartup));
  EXPECT_EQ(web_requests(), expected);
}

TEST_F(SplashTest, GoesOfflineWhenNoSiteAnswers) {
  const QString site = down_site();
  const QString backup = down_site();
  {
    SCOPED_TRACE("backup site down too");
    clear_web_requests();
    PageSetup setup;
    setup.app_url = site + "/channels/@me";
    setup.fallback_url = backup;
    SplashWindow w(setup);
    ASSERT_TRUE(w.open(fragment(site + "/channels/@me")));
    ASSERT_TRUE(wait_for([&] { return in_offline_view(w); }, kStartup));
    EXPECT_EQ(web_requests(), (QStringList{site + "/", backup + "/"}));
    EXPECT_FALSE(navigated(w));
  }
  {
    SCOPED_TRACE("no backup site: no second probe");
    clear_web_requests();
    PageSetup setup;
    setup.app_url = site + "/channels/@me";
    SplashWindow w(setup);
    ASSERT_TRUE(w.open(fragment(site + "/channels/@me")));
    ASSERT_TRUE(wait_for([&] { return in_offline_view(w); }, kStartup));
    EXPECT_EQ(web_requests(), QStringList{site + "/"});
  }
}

// --- slow site, offline view, retries -------------------------------------------------------------

TEST_F(SplashTest, SlowSiteShowsNoticeThenTimesOut) {
  TestSite site;
  ASSERT_TRUE(site.start());
  site.set_mode(TestSite::Mode::Hang);
  PageSetup setup;
  setup.app_url = site.origin() + "/channels/@me";
  SplashWindow w(setup);
  ASSERT_TRUE(w.open(fragment(site.origin() + "/channels/@me")));
  ASSERT_TRUE(wait_for([&] { return w.text(".status") == "Connecting to Palvorn..."; }, kStartup));

  const qint64 started = first_shown(w, "countdown", "Connecting...");
  const qint64 notice = first_shown(w, "status", "Connecting to Palvorn...");
  ASSERT_GT(started, 0);
  EXPECT_GE(notice - started, 2450);
  EXPECT_LT(notice - started, 6000);

  EXPECT_TRUE(w.visible(".spinner"));
  // Its layout box: the bounding rectangle turns with the ring.
  EXPECT_EQ(w.eval("(s => [s.offsetWidth, s.offsetHeight])(document.querySelector('.spinner'))").toList(),
            (QVariantList{28, 28}));
  EXPECT_EQ(w.rect(".mascot").size(), QSize(104, 106));
  EXPECT_FALSE(w.visible(".problem"));

  // The connecting view, as the X server shows it once the engine has drawn it.
  const QPoint mascot = w.rect(".mascot").topLeft();
  QImage shot;
  wait_for(
      [&] {
        shot = w.screenshot();
        return near(pixel(shot, QPoint(20, 300)), kBackground) &&
               near(pixel(shot, mascot + QPoint(52, 40)), kAccent) &&
               near(pixel(shot, mascot + QPoint(37, 60)), kWhite);
      },
      kStartup);
  shot.save(artifact("splash-connecting.png"));
  EXPECT_TRUE(near(pixel(shot, QPoint(20, 300)), kBackground))
      << pixel(shot, QPoint(20, 300)).name().toStdString();
  EXPECT_TRUE(near(pixel(shot, mascot + QPoint(52, 40)), kAccent))
      << pixel(shot, mascot + QPoint(52, 40)).name().toStdString();
  EXPECT_TRUE(near(pixel(shot, mascot + QPoint(37, 60)), kWhite))
      << pixel(shot, mascot + QPoint(37, 60)).name().toStdString();

  // The probe gives up after 10 s and the offline view takes over.
  ASSERT_TRUE(wait_for([&] { return in_offline_view(w); }, kStartup));
  const qint64 offline = first_shown(w, "view", "offline");
  EXPECT_GE(offline - started, 9950);
  EXPECT_LE(offline - started, 16000);
  EXPECT_EQ(shown(w, "countdown").last(), "Trying again in 5s");
  EXPECT_FALSE(navigated(w));
}

TEST_F(SplashTest, OfflineViewRetriesAndReachesTheSiteOnceItIsUp) {
  const quint16 port = TestSite::unused_port();
  const QString origin = QString("http://127.0.0.1:%1").arg(port);
  TestSite site;
  PageSetup setup;
  setup.app_url = origin + "/channels/@me";
  SplashWindow w(setup);
  ASSERT_TRUE(w.open(fragment(origin + "/channels/3")));
  ASSERT_TRUE(wait_for([&] { return in_offline_view(w); }, kStartup));

  EXPECT_EQ(w.text(".problem h1"), kOfflineHeading);
  EXPECT_EQ(w.text(".problem p"), kOfflineText);
  EXPECT_EQ(w.text(".retry"), "Try Again");
  EXPECT_FALSE(w.eval("document.querySelector('.retry').disabled").toBool());
  EXPECT_FALSE(w.visible(".spinner"));
  EXPECT_FALSE(w.visible(".status"));
  EXPECT_TRUE(w.visible(".problem"));

  // The offline view, as the X server shows it once the engine has drawn it.
  const QPoint mascot = w.rect(".mascot").topLeft();
  const QRect button = w.rect(".retry");
  QImage shot;
  wait_for(
      [&] {
        shot = w.screenshot();
        return near(pixel(shot, QPoint(20, 300)), kBackground) &&
               near(pixel(shot, mascot + QPoint(52, 40)), kOfflineMascot) &&
               near(pixel(shot, mascot + QPoint(67, 60)), kWhite) &&
               near(pixel(shot, button.topLeft() + QPoint(5, button.height() / 2)), kAccent);
      },
      kStartup);
  shot.save(artifact("splash-offline.png"));
  EXPECT_TRUE(near(pixel(shot, QPoint(20, 300)), kBackground));
  EXPECT_TRUE(near(pixel(shot, mascot + QPoint(52, 40)), kOfflineMascot))
      << pixel(shot, mascot + QPoint(52, 40)).name().toStdString();
  EXPECT_TRUE(near(pixel(shot, mascot + QPoint(67, 60)), kWhite));
  EXPECT_TRUE(near(pixel(shot, button.topLeft() + QPoint(5, button.height() / 2)), kAccent))
      << pixel(shot, button.topLeft() + QPoint(5, button.height() / 2)).name().toStdString();
  EXPECT_EQ(button.height(), 40);

  ASSERT_TRUE(site.start(port));
  ASSERT_TRUE(wait_for([&] { return navigated(w); }, kStartup));
  EXPECT_EQ(w.page()->site_navigations.first().toString(), origin + "/channels/3");
  // One full pause, counted down second by second, then the attempt.
  const qint64 offline = first_shown(w, "view", "offline");
  EXPECT_GE(w.page()->navigation_times.first() - offline, 4900);
  EXPECT_LE(w.page()->navigation_times.first() - offline, 10000);
  const QStringList countdown = shown(w, "countdown");
  const qsizetype from = countdown.indexOf("Trying again in 5s");
  ASSERT_GE(from, 0);
  EXPECT_EQ(countdown.mid(from),
            (QStringList{"Trying again in 5s", "Trying again in 4s", "Trying again in 3s",
                         "Trying again in 2s", "Trying again in 1s", "Trying again in 0s", "Connecting..."}));
  EXPECT_EQ(site.paths().first(), "/");
}

TEST_F(SplashTest, EachFailedRetryLengthensThePause) {
  PageSetup setup;
  setup.app_url = down_site() + "/channels/@me";
  SplashWindow w(setup);
  ASSERT_TRUE(w.open(QString()));
  ASSERT_TRUE(wait_for([&] { return in_offline_view(w); }, kStartup));
  EXPECT_EQ(w.text(".countdown"), "Trying again in 5s");

  const QRect button = w.rect(".retry");
  for (const int pause : {10, 20, 30, 30}) {
    const QString expected = QString("Trying again in %1s").arg(pause);
    // What the line showed since the click, not what it shows when looked at: the pause counts
    // down each second, which a busy machine's slow look can miss.
    const qsizetype from = shown(w, "countdown").size();
    click_at(w, button.center());
    EXPECT_TRUE(wait_for([&] { return shown(w, "countdown").mid(from).contains(expected); }, kStartup))
        << "expected " << expected.toStdString() << ", got "
        << describe(shown(w, "countdown").mid(from)).toStdString();
  }
  EXPECT_FALSE(navigated(w));
}

TEST_F(SplashTest, OfflineFlagWaitsBeforeTheFirstAttempt) {
  TestSite site;
  ASSERT_TRUE(site.start());
  PageSetup setup;
  setup.app_url = site.origin() + "/channels/@me";
  SplashWindow w(setup);
  ASSERT_TRUE(w.open(fragment(site.origin() + "/channels/8", true)));

  EXPECT_TRUE(in_offline_view(w));
  ASSERT_FALSE(shown(w, "countdown").isEmpty());
  EXPECT_EQ(shown(w, "countdown").first(), "Trying again in 5s");
  const qint64 paused = first_shown(w, "countdown", "Trying again in 5s");
  pump(2000);
  // Only a look taken well inside the pause can tell: a busy machine may have let it run out.
  const QStringList probed = site.paths();
  const QStringList countdown = shown(w, "countdown");
  if (QDateTime::currentMSecsSinceEpoch() < paused + 4500) {
    EXPECT_EQ(probed, QStringList{}) << "probed before the pause ended";
    EXPECT_FALSE(countdown.contains("Connecting..."));
  }

  // Back on the network: no need to wait out the pause. The event is handled within the call,
  // and the page's clock says when.
  const qint64 online = w.eval("window.dispatchEvent(new Event('online')), Date.now()").toLongLong();
  ASSERT_TRUE(wait_for([&] { return navigated(w); }, kStartup));
  EXPECT_EQ(w.page()->site_navigations.first().toString(), site.origin() + "/channels/8");
  // Had the pause run on after it, its last second would show; unless it ran out before it.
  const qint64 last_second = first_shown(w, "countdown", "Trying again in 0s");
  EXPECT_TRUE(last_second == -1 || last_second <= online)
      << "the pause ran out " << last_second - online << " ms after the page came back online";
}

// --- title bar ------------------------------------------------------------------------------------

TEST_F(SplashTest, WindowButtonsOnlyForWindowsChrome) {
  struct Case {
    const char* chrome;
    bool shown;
  };
  for (const Case c : {Case{"'windows'", true}, Case{"'linux'", false}, Case{"undefined", false},
                       Case{"'Windows'", false}}) {
    SCOPED_TRACE(c.chrome);
    PageSetup setup;
    setup.chrome = c.chrome;
    setup.app_url = down_site() + "/channels/@me";
    SplashWindow w(setup);
    ASSERT_TRUE(w.open(QString("offline=1")));
    EXPECT_EQ(w.visible(".controls"), c.shown);
    if (c.shown) {
      EXPECT_EQ(w.eval("[...document.querySelectorAll('.controls button')].map(b => "
                       "b.getAttribute('aria-label')).join()")
                    .toString(),
                "Minimize,Maximize,Close");
      for (const char* b : {".minimize", ".maximize", ".close"}) {
        EXPECT_EQ(w.rect(b).size(), QSize(46, 32)) << b;
      }
      // The drag area runs from the left edge up to the buttons.
      EXPECT_EQ(w.rect(".drag").right() + 1, w.rect(".minimize").left());
      EXPECT_EQ(w.rect(".close").right() + 1, w.view()->width());
    }
  }
}

TEST_F(SplashTest, TitleBarDrivesTheWindow) {
  PageSetup setup;
  setup.app_url = down_site() + "/channels/@me";
  SplashWindow w(setup);  // the invoke function rejects every call
  ASSERT_TRUE(w.open(QString("offline=1")));
  const QPoint drag(300, 16);

  struct Case {
    const char* name;
    QPoint at;
    QStringList click;
    QStringList expected;
  };
  const QString d = "window_control {\"action\":\"drag\"}";
  const QString tm = "window_control {\"action\":\"toggle_maximize\"}";
  const std::vector<Case> cases = {
      {"single press", drag, {"1"}, {d}},
      {"double click", drag, {"--repeat", "2", "--delay", "60", "1"}, {d, tm}},
      {"triple click", drag, {"--repeat", "3", "--delay", "60", "1"}, {d, tm, d}},
      {"right button", drag, {"3"}, {}},
      {"middle button", drag, {"2"}, {}},
      {"minimize", w.rect(".minimize").center(), {"1"}, {"window_control {\"action\":\"minimize\"}"}},
      {"maximize", w.rect(".maximize").center(), {"1"}, {tm}},
      {"close", w.rect(".close").center(), {"1"}, {"window_control {\"action\":\"close\"}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.page()->invokes.clear();
    click_at(w, c.at, c.click);
    // The calls come in the page's own time; then any further one would follow at once.
    wait_for([&] { return w.page()->invokes.size() >= c.expected.size(); }, kStartup);
    pump(700);  // also lets the next case's first press start a new click sequence
    EXPECT_EQ(w.page()->invokes, c.expected) << describe(w.page()->invokes).toStdString();
  }
  EXPECT_EQ(w.page()->errors, QStringList{});
}

// Whatever the bridge does with a call (answers, or throws at once), the page goes on working and
// shows nothing; a refusal is covered above.
TEST_F(SplashTest, BridgeOutcomesAreSwallowed) {
  for (const InvokeMode mode : {InvokeMode::Resolve, InvokeMode::Throw}) {
    SCOPED_TRACE(mode == InvokeMode::Resolve ? "resolves" : "throws");
    PageSetup setup;
    setup.invoke = mode;
    setup.app_url = down_site() + "/channels/@me";
    SplashWindow w(setup);
    ASSERT_TRUE(w.open(QString("offline=1")));
    click_at(w, QPoint(300, 16));
    wait_for([&] { return w.page()->invokes.size() >= 1; }, kStartup);
    pump(300);
    click_at(w, w.rect(".close").center());
    wait_for([&] { return w.page()->invokes.size() >= 2; }, kStartup);
    pump(300);
    EXPECT_EQ(w.page()->invokes,
              (QStringList{"window_control {\"action\":\"drag\"}", "window_control {\"action\":\"close\"}"}));
    EXPECT_EQ(w.page()->errors, QStringList{});
  }
}

TEST_F(SplashTest, HoverColours) {
  PageSetup setup;
  setup.app_url = down_site() + "/channels/@me";
  SplashWindow w(setup);
  ASSERT_TRUE(w.open(QString("offline=1")));

  struct Case {
    const char* selector;
    QColor colour;
  };
  for (const Case c : {Case{".minimize", kButtonHover}, Case{".maximize", kButtonHover},
                       Case{".close", kCloseHover}, Case{".retry", kAccentHover}}) {
    SCOPED_TRACE(c.selector);
    const QRect r = w.rect(c.selector);
    const QPoint at = w.to_screen(r.center());
    ASSERT_TRUE(xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())}));
    // Drawn once the engine has handled the move and painted, in a busy machine's own time.
    QColor seen;
    wait_for(
        [&] {
          seen = pixel(w.screenshot(), r.topLeft() + QPoint(3, r.height() / 2));
          return near(seen, c.colour);
        },
        kStartup);
    EXPECT_TRUE(near(seen, c.colour)) << seen.name().toStdString();
  }
}

// --- static content -------------------------------------------------------------------------------

TEST_F(SplashTest, DocumentTextsRolesAndFonts) {
  PageSetup setup;
  setup.app_url = down_site() + "/channels/@me";
  SplashWindow w(setup);
  ASSERT_TRUE(w.open(QString("offline=1")));

  EXPECT_EQ(w.eval("document.title").toString(), "Palvorn");
  EXPECT_EQ(w.eval("document.documentElement.lang").toString(), "en");
  EXPECT_EQ(w.eval("document.querySelector('.mascot').getAttribute('role')").toString(), "img");
  EXPECT_FALSE(w.eval("document.querySelector('.mascot').getAttribute('aria-label')").toString().isEmpty());
  EXPECT_EQ(w.eval("document.querySelector('.spinner').getAttribute('role')").toString(), "progressbar");
  EXPECT_EQ(w.eval("document.querySelector('.spinner').getAttribute('aria-label')").toString(), "Loading");
  EXPECT_EQ(w.eval("document.querySelector('.status').getAttribute('aria-live')").toString(), "polite");
  EXPECT_EQ(w.eval("document.querySelector('.problem').getAttribute('role')").toString(), "alert");
  EXPECT_EQ(w.eval("getComputedStyle(document.body).userSelect").toString(), "none");
  EXPECT_EQ(w.eval("document.scrollingElement.scrollHeight <= innerHeight").toBool(), true);

  // The offline block's spacing: heading, 8 px, paragraph, 20 px, button, 12 px, countdown line.
  const QRect heading = w.rect(".problem h1");
  const QRect text = w.rect(".problem p");
  const QRect button = w.rect(".retry");
  const QRect countdown = w.rect(".countdown");
  EXPECT_EQ(text.top() - (heading.bottom() + 1), 8);
  EXPECT_EQ(button.top() - (text.bottom() + 1), 20);
  EXPECT_EQ(countdown.top() - (button.bottom() + 1), 12);
  EXPECT_EQ(button.center().x(), heading.center().x());
  EXPECT_LE(w.rect(".problem").width(), 380);

  // Both embedded fonts load from the local origin.
  w.eval(
      "document.fonts.load('600 24px Fredoka').then(() => document.fonts.load('15px Figtree'))"
      ".then(() => { window.fontsDone = true; })");
  ASSERT_TRUE(wait_for([&] { return w.eval("window.fontsDone === true").toBool(); }, kStartup));
  EXPECT_TRUE(w.eval("document.fonts.check('600 24px Fredoka') && document.fonts.check('15px Figtree')"
                     " && [...document.fonts].every(f => f.status === 'loaded')")
                  .toBool());
}

// Run once as is and once with the system asking for reduced motion (see CMakeLists.txt).
TEST_F(SplashTest, SpinnerSpeedFollowsReducedMotion) {
  const bool reduced =
      qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").contains("--force-prefers-reduced-motion");
  PageSetup setup;
  setup.app_url = down_site() + "/channels/@me";
  SplashWindow w(setup);
  ASSERT_TRUE(w.open(QString()));
  EXPECT_EQ(w.eval("matchMedia('(prefers-reduced-motion: reduce)').matches").toBool(), reduced);
  const QVariantList spin =
      w.eval(
           "(() => { const s = getComputedStyle(document.querySelector('.spinner'));"
           " return [s.animationDuration, s.animationIterationCount, s.animationTimingFunction]; })()")
          .toList();
  ASSERT_EQ(spin.size(), 3);
  EXPECT_EQ(spin[0].toString(), reduced ? "2.4s" : "0.9s");
  EXPECT_EQ(spin[1].toString(), "infinite");
  EXPECT_EQ(spin[2].toString(), "linear");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  register_local_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
