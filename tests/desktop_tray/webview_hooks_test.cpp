// The failure rule against the real web engine's load reports: a local HTTP server answers each
// path with a status, and a web view's outcomes go through load_completion and the hook.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrlQuery>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "support/null_window.hpp"
#include "hooks/page_load.hpp"
#include "hooks/permission_request.hpp"

namespace palvorn {
namespace {

static_assert(static_cast<int>(WebLoadStatus::failed) == QWebEngineLoadingInfo::LoadFailedStatus);
static_assert(static_cast<int>(WebLoadStatus::stopped) == QWebEngineLoadingInfo::LoadStoppedStatus);
static_assert(static_cast<int>(WebErrorDomain::http_status) == QWebEngineLoadingInfo::HttpStatusCodeDomain);
static_assert(static_cast<int>(WebErrorDomain::dns) == QWebEngineLoadingInfo::DnsErrorDomain);
static_assert(static_cast<int>(WebFeature::desktop_audio_video_capture) ==
              QWebEnginePage::DesktopAudioVideoCapture);
static_assert(static_cast<int>(WebFeature::media_audio_video_capture) ==
              QWebEnginePage::MediaAudioVideoCapture);

// A fresh web engine's first load on a loaded machine takes its time: the bound catches a load
// that never ends.
template <class F>
bool wait_until(F done, int ms = 30000) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// Answers "/x/<status>" with that status and a small page; "/hang" never answers.
class StatusServer : public QTcpServer {
 public:
  StatusServer() {
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [this, s] {
          const QByteArray request = s->readAll();
          const QByteArray path = request.split(' ').value(1);
          if (path.startsWith("/hang")) {
            ++hangs;
            return;
          }
          int status = 200;
          const QByteArray last = path.split('?').first().split('/').last();
          if (last.toInt() >= 200) status = last.toInt();
          const QByteArray body = "<html><body>" + QByteArray::number(status) + "</body></html>";
          s->write("HTTP/1.1 " + QByteArray::number(status) +
                   " X\r\nContent-Type: text/html\r\nContent-Length: " + QByteArray::number(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
          s->disconnectFromHost();
        });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
    listen(QHostAddress::LocalHost);
  }
  int hangs = 0;  // requests for "/hang" taken
  QString url(const QString& path) const {
    return QString("http://127.0.0.1:%1%2").arg(serverPort()).arg(path);
  }
};

// The window as the hook sees it, over a bare web view.
class ViewWindow : public palvorn::testing::NullWindow {
 public:
  explicit ViewWindow(QWebEngineView* v) : view(v) {}
  Result<std::string> webview_url() override { return view->url().toString().toStdString(); }
  Result<void> webview_navigate(const std::string& url) override {
    view->load(QUrl(QString::fromStdString(url)));
    return {};
  }
  Result<void> webview_set_zoom(double) override { return {}; }
  QWebEngineView* view;
};

TEST(WebviewHooks, GatewayAnswersAndNetworkFailuresGoOfflineOthersStay) {
  StatusServer server;
  ASSERT_TRUE(server.isListening());
  QWebEngineView view;
  view.settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
  view.resize(400, 300);
  view.show();
  ViewWindow window(&view);
  const QString site = server.url("");

  PageRules services;
  services.is_app_page = [&](std::string_view u) {
    return QString::fromUtf8(u.data(), u.size()).startsWith(site + "/x/");
  };
  services.is_local_page = [&](std::string_view u) {
    return QString::fromUtf8(u.data(), u.size()).startsWith(site + "/splash");
  };
  services.splash_url = [&](std::string_view target, bool offline) {
    QUrlQuery q;
    q.addQueryItem("to", QString::fromUtf8(target.data(), target.size()));
    if (offline) q.addQueryItem("offline", "1");
    return (site + "/splash?" + q.toString(QUrl::FullyEncoded)).toStdString();
  };
  const std::string start = (site + "/x/start").toStdString();
  int completions = 0;
  QObject::connect(view.page(), &QWebEnginePage::loadingChanged, [&](const QWebEngineLoadingInfo& info) {
    auto completion = load_completion(static_cast<WebLoadStatus>(info.status()),
                                      static_cast<WebErrorDomain>(info.errorDomain()), info.errorCode());
    if (!completion) return;
    ++completions;
    const std::string page = info.url().toString().toStdString();
    (void)on_navigation_completed(services, start, window, *completion, page);
  });

  // Loads `url` and answers where the view is once the load is done and, when `expected` is
  // another page, once the replacement navigation got there and ended too. A page that should
  // stay gets a while for a wrong replacement to show.
  auto load_and_settle = [&](const QString& url, const std::string& expected) {
    const int before = completions;
    view.load(QUrl(url));
    EXPECT_TRUE(wait_until([&] { return completions > before; })) << url.toStdString();
    const int loads = expected == url.toStdString() ? 1 : 2;
    wait_until(
        [&] { return view.url().toString().toStdString() == expected && completions >= before + loads; });
    if (loads == 1) {
      QDeadlineTimer extra(1500);
      wait_until([&] { return extra.hasExpired(); }, 2000);
    }
    return view.url().toString().toStdString();
  };
  auto offline_for = [&](const QString& target) { return services.splash_url(target.toStdString(), true); };

  auto at = [&](const char* path) { return server.url(path).toStdString(); };
  struct Case {
    QString load;
    std::string ends_at;
  } cases[] = {
      {server.url("/x/200"), at("/x/200")},
      {server.url("/x/404"), at("/x/404")},
      {server.url("/x/500"), at("/x/500")},
      {server.url("/x/503"), offline_for(server.url("/x/503"))},
      {server.url("/x/502"), offline_for(server.url("/x/502"))},
      // A page outside the app fails over to the start page as the target.
      {server.url("/other/504"), offline_for(QString::fromStdString(start))},
      // The loading page itself failing stays where it is.
      {server.url("/splash/503"), at("/splash/503")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(load_and_settle(c.load, c.ends_at), c.ends_at) << c.load.toStdString();

  // Nobody listening: a network failure.
  QTcpServer closed;
  closed.listen(QHostAddress::LocalHost);
  const QString refused = QString("http://127.0.0.1:%1/x/1").arg(closed.serverPort());
  closed.close();
  services.is_app_page = [&](std::string_view u) {
    const QString s = QString::fromUtf8(u.data(), u.size());
    return s.startsWith(site + "/x/") || s == refused;
  };
  EXPECT_EQ(load_and_settle(refused, offline_for(refused)), offline_for(refused));
  EXPECT_GE(completions, 10);

  // A navigation cut short by a newer one changes nothing.
  view.load(QUrl(server.url("/hang")));
  ASSERT_TRUE(wait_until([&] { return server.hangs > 0; }));
  EXPECT_EQ(load_and_settle(server.url("/x/201"), at("/x/201")), at("/x/201"));
}

}  // namespace
}  // namespace palvorn

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
