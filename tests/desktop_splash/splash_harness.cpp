/*
 * Shows the loading page in a real web engine view and records what it does, so that tests can
 * judge it from outside. The page comes from the source tree over a custom scheme, while TestSite
 * plays the web site on the loopback interface. Scripts injected before the page's own give it the
 * desktop object and the invoke function, and they report through console messages that SplashPage
 * sorts into lists. The scheme has to be registered before the application object exists, and the
 * shared profile created after it. Everything waits by running the event loop, since the engine
 * needs this thread to make progress.
 */
#include "splash_harness.hpp"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <algorithm>
#include <cstdio>

namespace palvorn::splash_test {
namespace {

// With SPLASH_TEST_TRACE set, what the page, the sites and the web view do goes to stderr with times,
// to see where a slow run spends its time.
void trace(const QString& what) {
  // The variable is read once, at the first call; setting it later has no effect here.
  static const bool on = qEnvironmentVariableIsSet("SPLASH_TEST_TRACE");
  // The last six digits of the millisecond clock are printed, so the times wrap about every 17
  // minutes and serve for differences only.
  if (on) fprintf(stderr, "trace %lld %s\n", QDateTime::currentMSecsSinceEpoch() % 1000000, qPrintable(what));
}

constexpr char kScheme[] = "palvorn";

// Serves the page from the source tree and its fonts from the npm packages, as the client's embedded
// assets hold them.
class LocalOrigin : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    QString file;
    QByteArray type;
    if (url.host() == "localhost" && url.path() == "/index.html") {
      file = QStringLiteral(PALVORN_SPLASH_DIR "/index.html");
      type = "text/html";
    } else if (url.host() == "localhost" && url.path() == "/fonts/figtree-latin-wght-normal.woff2") {
      file = QStringLiteral(PALVORN_FONTS_DIR "/figtree/files/figtree-latin-wght-normal.woff2");
      type = "font/woff2";
    } else if (url.host() == "localhost" && url.path() == "/fonts/fredoka-latin-wght-normal.woff2") {
      file = QStringLiteral(PALVORN_FONTS_DIR "/fredoka/files/fredoka-latin-wght-normal.woff2");
      type = "font/woff2";
    } else {
      // Any other path fails like a missing file, so an asset the page newly needs has to be added
      // above.
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    QFile source(file);
    if (!source.open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // The engine reads the body after this function has returned. As a child of the job the buffer
    // lives exactly as long as it is needed.
    auto* body = new QBuffer(job);
    body->setData(source.readAll());
    job->reply(type, body);
  }
};

// Keeps the page on the loopback interface and records what it asks for.
class Recorder : public QWebEngineUrlRequestInterceptor {
 public:
  void interceptRequest(QWebEngineUrlRequestInfo& info) override {
    const QUrl url = info.requestUrl();
    trace("request " + url.toString());
    // The page's own files come over the custom scheme and stay out of the list, which holds web
    // requests alone.
    if (url.scheme() != "http" && url.scheme() != "https") return;
    {
      QMutexLocker lock(&mutex_);
      seen_.push_back(url.toString());
    }
    // The request was recorded before this point, so a test also sees the blocked ones. The host
    // is compared as text: "localhost" is blocked as well.
    if (url.host() != "127.0.0.1") info.block(true);
  }
  QStringList seen() {
    QMutexLocker lock(&mutex_);
    return seen_;
  }
  void clear() {
    QMutexLocker lock(&mutex_);
    seen_.clear();
  }

 private:
  QMutex mutex_;
  QStringList seen_;
};

Recorder* recorder() {
  // Never deleted, so the pointer the profile holds stays valid through shutdown.
  static auto* instance = new Recorder;
  return instance;
}

// Reports every change of the status line, the countdown line and the view, with the page's clock,
// so that a test sees each text even when the next one replaces it at once.
const char kObserverScript[] = R"js((() => {
  const report = (what, text) => console.info('change ' + what + ' ' + Date.now() + ' ' + text);
  new MutationObserver((records) => {
    for (const r of records) {
      const el = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
      if (!el || !el.classList) continue;
      if (r.type === 'attributes') {
        if (el.tagName === 'MAIN') report('view', el.classList.contains('offline') ? 'offline' : 'connecting');
        continue;
      }
      const what = el.classList.contains('status') ? 'status'
                 : el.classList.contains('countdown') ? 'countdown' : null;
      if (!what) continue;
      report(what, r.type === 'childList' ? [...r.addedNodes].map((n) => n.textContent).join('') : r.target.data);
    }
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true,
                         attributeFilter: ['class'] });
})();)js";

QString invoke_script(InvokeMode mode) {
  // Each call is reported on the console, where the native side collects it.
  const QString record = "console.info('invoke ' + command + ' ' + JSON.stringify(args));";
  // Reject and Throw differ in when the call fails: Reject hands back a promise that fails later,
  // Throw raises before there is any promise. The page has to survive both, and the call is
  // recorded first in either case.
  switch (mode) {
    case InvokeMode::None:
      return {};
    case InvokeMode::Resolve:
      return "window.__VELMORA_INVOKE__ = (command, args) => { " + record +
             " return Promise.resolve({ maximized: false, focused: true }); };";
    case InvokeMode::Reject:
      return "window.__VELMORA_INVOKE__ = (command, args) => { " + record +
             " return Promise.reject('refused'); };";
    case InvokeMode::Throw:
      return "window.__VELMORA_INVOKE__ = (command, args) => { " + record +
             " throw new Error('bridge gone'); };";
  }
  return {};
}

// A JavaScript string literal holding `text`.
QString js_string(const QString& text) {
  // A JSON document needs an array or object at its top, so the text is wrapped in a list and the
  // brackets are cut off again: a"b becomes ["a\"b"] and then "a\"b". JSON does the escaping of
  // quotes, backslashes and line breaks.
  return QString::fromUtf8(
      QJsonDocument::fromVariant(QVariantList{text}).toJson(QJsonDocument::Compact).mid(1).chopped(1));
}

QWebEngineScript document_script(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  // At document creation the script runs before the page's own scripts, which may look for the
  // injected objects at once.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // In the main world the script shares its globals with the page; in an isolated one the page
  // would not see window.__VELMORA_DESKTOP__.
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

}  // namespace

// Call this before the application object is created; the web engine takes no new schemes once it
// has started.
void register_local_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  // Host syntax gives the URLs a host but no port, which is what LocalOrigin compares with
  // "localhost".
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

// One profile serves all windows of the process, and with it one request list. The first call
// needs a living application object, which becomes the owner.
QWebEngineProfile* profile() {
  static QWebEngineProfile* instance = [] {
    auto* p = new QWebEngineProfile(QCoreApplication::instance());  // off the record
    p->installUrlSchemeHandler(kScheme, new LocalOrigin(p));
    p->setUrlRequestInterceptor(recorder());
    return p;
  }();
  return instance;
}

// The list runs on across windows and tests; clear it before counting.
QStringList web_requests() { return recorder()->seen(); }
void clear_web_requests() { recorder()->clear(); }

// --- TestSite -------------------------------------------------------------------------------------

TestSite::TestSite() = default;
TestSite::~TestSite() { stop(); }

// Port 0 lets the system choose, and port_ then holds the real number. It survives stop(), so
// origin() still names the dead site and a test can bring it back by passing the same port.
// Returns false when the port cannot be bound.
bool TestSite::start(quint16 port) {
  stop();
  server_ = std::make_unique<QTcpServer>();
  if (!server_->listen(QHostAddress::LocalHost, port)) {
    server_.reset();
    return false;
  }
  port_ = server_->serverPort();
  QObject::connect(server_.get(), &QTcpServer::newConnection, [this] {
    while (QTcpSocket* socket = server_->nextPendingConnection()) serve(socket);
  });
  return true;
}

void TestSite::stop() {
  if (!server_) return;
  server_->close();
  for (QTcpSocket* socket : open_) {
    socket->abort();
    socket->deleteLater();
  }
  open_.clear();
  server_.reset();
}

QString TestSite::origin() const { return QString("http://127.0.0.1:%1").arg(port_); }

// Lets the system pick a port and gives it up again, for an address where nothing listens. Nothing
// reserves the number after the return; 0 means that no port could be bound.
quint16 TestSite::unused_port() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
  const quint16 port = probe.serverPort();
  probe.close();
  return port;
}

void TestSite::serve(QTcpSocket* socket) {
  open_.push_back(socket);
  // A request can arrive in several pieces. The buffer is owned by the handler below and collects
  // them for as long as the connection lives.
  auto buffer = std::make_shared<QByteArray>();
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
    buffer->append(socket->readAll());
    const qsizetype end = buffer->indexOf("\r\n\r\n");
    // Wait for the blank line that ends the headers.
    if (end < 0) return;
    // "GET /app HTTP/1.1" splits into three parts, and the second is the path. A malformed line is
    // recorded as an empty path, so the number of requests stays right.
    const QList<QByteArray> request_line = buffer->left(buffer->indexOf("\r\n")).split(' ');
    paths_.push_back(request_line.size() > 1 ? QString::fromLatin1(request_line[1]) : QString());
    const QByteArray buffer_copy = *buffer;
    buffer->clear();
    trace(QString("site %1 got %2")
              .arg(port_)
              .arg(QString::fromLatin1(buffer_copy.left(buffer_copy.indexOf("\r\n\r\n")))));
    // The request counts as received, but the socket stays open without an answer, so the page has
    // to give up by its own timeout.
    if (mode_ == Mode::Hang) return;
    const QByteArray body = "<!doctype html><title>site</title><p>site</p>";
    // The status is read for each request, so a test can change it while the site runs. The reply
    // has no CORS header: a script from the page's origin can learn that the site answered, but
    // not with what status.
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(status_) + " Test\r\n";
    reply += "Content-Type: text/html\r\nContent-Length: " + QByteArray::number(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
    socket->write(reply);
    // Closes once the pending reply has been written; abort() would drop it.
    socket->disconnectFromHost();
  });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
    open_.erase(std::remove(open_.begin(), open_.end(), socket), open_.end());
    socket->deleteLater();
  });
}

// --- page -----------------------------------------------------------------------------------------

QString desktop_object_script(const QString& chrome, const QString& app_url,
                              const std::optional<QString>& fallback_url) {
  // `chrome` is inserted as a JavaScript expression, and the URLs go between single quotes as they
  // are, so they must hold no quote or backslash. Without a fallback URL the field is null, not
  // missing.
  return "window.__VELMORA_DESKTOP__ = Object.freeze({ platform: 'windows', version: '1.4.4', "
         "bridge: 3, share: false, chrome: " +
         chrome + ", appUrl: '" + app_url +
         "', fallbackUrl: " + (fallback_url ? "'" + *fallback_url + "'" : QString("null")) + " });";
}

// Encodes as an HTML form does, byte by byte over the UTF-8 text: "a b/é" becomes "a+b%2F%C3%A9".
QString form_encode(const QString& text) {
  QString out;
  for (const char c : text.toUtf8()) {
    // char may be signed; without the cast the bytes above 127 would be negative and give wrong
    // hex digits.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
        byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out += QChar(byte);
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += QString("%%1").arg(byte, 2, 16, QChar('0')).toUpper();
    }
  }
  return out;
}

SplashPage::SplashPage(QWebEngineProfile* profile, bool allow_navigation)
    : QWebEnginePage(profile), allow_navigation_(allow_navigation) {}

// Records each attempt of the main frame to leave for a web address, refused or not. Refusing
// keeps the loading page in place, so a test can go on examining it.
bool SplashPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (!is_main_frame || (url.scheme() != "http" && url.scheme() != "https")) return true;
  trace("navigation " + url.toString());
  site_navigations.push_back(url);
  // Same index as in site_navigations, and the same clock as Date.now() in the page, so these
  // times compare with those in `changes`.
  navigation_times.push_back(QDateTime::currentMSecsSinceEpoch());
  return allow_navigation_;
}

void SplashPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int,
                                          const QString&) {
  trace("console " + message);
  if (message.startsWith("invoke ")) {
    // Both prefixes are seven characters long.
    invokes.push_back(message.mid(7));
  } else if (message.startsWith("change ")) {
    // "change <what> <ms> <text>"
    const QString rest = message.mid(7);
    // Only the first two spaces separate fields, so the text may hold spaces or be empty. In
    // "status 1700 Try again" they are at 6 and 11, which gives "status", 1700 and "Try again".
    const qsizetype a = rest.indexOf(' ');
    const qsizetype b = rest.indexOf(' ', a + 1);
    changes.push_back({rest.left(a), rest.mid(a + 1, b - a - 1).toLongLong(), rest.mid(b + 1)});
  } else if (level == ErrorMessageLevel) {
    errors.push_back(message);
  }
}

SplashWindow::SplashWindow(const PageSetup& setup) : view_(std::make_unique<QWebEngineView>()) {
  page_ = new SplashPage(profile(), setup.allow_navigation);
  // The view deletes the page with itself, while the profile they use lives on.
  page_->setParent(view_.get());
  // Scripts take effect at the next document creation, so all of them are inserted here, before
  // open() loads anything.
  if (setup.init_object) {
    page_->scripts().insert(
        document_script("desktop", desktop_object_script(setup.chrome, setup.app_url, setup.fallback_url)));
  }
  page_->scripts().insert(document_script("observer", kObserverScript));
  if (qEnvironmentVariableIsSet("SPLASH_TEST_TRACE")) {
    // Wraps fetch without changing the outcome: the response is passed on and the error thrown
    // again.
    page_->scripts().insert(document_script("fetch-trace", R"js((() => {
      const original = window.fetch;
      window.fetch = (url, options) => original(url, options).then(
          (r) => { console.log('fetch ' + url + ' answered ' + r.type + ' ' + r.status); return r; },
          (e) => { console.log('fetch ' + url + ' failed ' + e); throw e; });
    })();)js"));
  }
  if (setup.invoke != InvokeMode::None) {
    page_->scripts().insert(document_script("invoke", invoke_script(setup.invoke)));
  }
  view_->setPage(page_);
  view_->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  view_->resize(560, 480);
  view_->move(100, 80);
}

SplashWindow::~SplashWindow() {
  view_->close();
  view_.reset();
}

bool SplashWindow::open(const QString& fragment) {
  // The loading page counts as open once its own load succeeded or once its script asked for the
  // site: that navigation may end first (refused, as a failed load), or take over the loading
  // page's load before it reports success, so neither the first loadFinished nor the page's own
  // success alone says it. Shared, since a load that outlasts the wait still reports when it ends.
  struct Load {
    bool finished = false;
    bool ok = false;
  };
  auto load = std::make_shared<Load>();
  QUrl url(QString("%1://localhost/index.html").arg(kScheme));
  // Strict mode takes the fragment as already encoded, so values with special characters go
  // through form_encode first.
  url.setFragment(fragment, QUrl::StrictMode);
  const QUrl page_url = url.adjusted(QUrl::RemoveFragment);
  // The context object of the connection: deleting it after the first end of the load keeps later
  // loads from overwriting the result.
  auto* watch = new QObject(view_.get());
  QObject::connect(page_, &QWebEnginePage::loadingChanged, watch,
                   [load, page_url, watch](const QWebEngineLoadingInfo& info) {
                     // Loads of the site are reported here too and say nothing about the loading
                     // page.
                     if (info.url().adjusted(QUrl::RemoveFragment) != page_url) return;
                     if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) return;
                     load->finished = true;
                     load->ok = info.status() == QWebEngineLoadingInfo::LoadSucceededStatus;
                     watch->deleteLater();
                   });
  // Navigations from an earlier open() must not count for this one.
  const qsizetype navigations_before = page_->site_navigations.size();
  view_->show();
  if (!QTest::qWaitForWindowExposed(view_.get())) return false;
  trace("load " + url.toString());
  page_->load(url);
  const auto site_asked = [&] { return page_->site_navigations.size() > navigations_before; };
  const bool done = wait_for([&] { return load->finished || site_asked(); }, 30000);
  // A navigation to the site proves that the page's script ran, even if the load itself was
  // reported as failed.
  const bool ok = site_asked() || load->ok;
  trace(QString("load finished %1").arg(ok));
  return done && ok;
}

// Runs the script and waits for its answer in the event loop. On a timeout, as for a script that
// throws, the value is an invalid QVariant. The result is shared because the callback may still
// come after this function has returned.
QVariant SplashWindow::eval(const QString& js, int timeout_ms) {
  struct Result {
    bool done = false;
    QVariant value;
  };
  auto result = std::make_shared<Result>();
  page_->runJavaScript(js, [result](const QVariant& value) {
    result->done = true;
    result->value = value;
  });
  wait_for([&] { return result->done; }, timeout_ms);
  return result->value;
}

// A missing element makes the script throw, so it reads as an empty string, just like an element
// without text.
QString SplashWindow::text(const QString& selector) {
  return eval(QString("document.querySelector(%1).textContent").arg(js_string(selector))).toString();
}

// Judges by the box alone: display: none and a missing element give no size, but an element that
// is merely transparent still counts as visible.
bool SplashWindow::visible(const QString& selector) {
  const QRect r = rect(selector);
  return r.width() > 0 && r.height() > 0;
}

QRect SplashWindow::rect(const QString& selector) {
  const QVariantList v = eval(QString("(() => { const r = document.querySelector(%1).getBoundingClientRect();"
                                      " return [r.left, r.top, r.width, r.height]; })()")
                                  .arg(js_string(selector)))
                             .toList();
  // A timeout or a missing element leaves no list, hence the null rectangle.
  if (v.size() != 4) return {};
  return QRect(qRound(v[0].toDouble()), qRound(v[1].toDouble()), qRound(v[2].toDouble()),
               qRound(v[3].toDouble()));
}

QPoint SplashWindow::to_screen(QPoint page_point) const { return view_->mapToGlobal(page_point); }

// Grabs the screen rather than the widget, so the image shows what is really displayed there,
// including any window lying on top.
QImage SplashWindow::screenshot() {
  const QPoint origin = view_->mapToGlobal(QPoint(0, 0));
  QScreen* screen = view_->screen();
  // grabWindow counts from the corner of its screen: with the screen at 1920,0 and the view at
  // 2020,80 the offset is 100,80.
  const QPoint local = origin - screen->geometry().topLeft();
  return screen->grabWindow(0, local.x(), local.y(), view_->width(), view_->height()).toImage();
}

// --- helpers --------------------------------------------------------------------------------------

// The event loop sleeps until there is work, so the web engine's tasks on this thread run at once;
// the condition is polled on a timer beside them.
bool wait_for(const std::function<bool()>& condition, int timeout_ms) {
  // A condition that already holds returns without running any events.
  if (condition()) return true;
  QEventLoop loop;
  QTimer poll;
  QElapsedTimer clock;
  clock.start();
  bool met = false;
  bool checking = false;  // a condition that evaluates script runs a nested loop of its own
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    // The timer also fires inside such a nested loop; without the flag the condition would be
    // entered again before it had finished.
    if (checking) return;
    checking = true;
    met = condition();
    checking = false;
    // The condition is checked before the clock, so one that comes true on the last tick still
    // counts as met.
    if (met || clock.elapsed() >= timeout_ms) loop.quit();
  });
  poll.start(20);
  loop.exec();
  return met;
}

// Runs events for a fixed time, for tests that must show that something does not happen. A plain
// sleep would stall the web engine's work on this thread.
void pump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Blocks without running this thread's event loop, so the input shows its effect in the page only
// after a later wait_for or pump. False also covers a program that cannot be started.
bool xdotool(const QStringList& args) {
  QProcess process;
  process.start("xdotool", args);
  if (!process.waitForFinished(10000)) {
    process.kill();
    process.waitForFinished();
    return false;
  }
  // The exit code means something only after a normal exit, so a crash is ruled out first.
  return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool near(QColor actual, QColor expected, int tolerance) {
  // Each channel is compared on its own and the bound is inclusive: with tolerance 8, 100 matches
  // 108 but not 109. Alpha is ignored.
  return std::abs(actual.red() - expected.red()) <= tolerance &&
         std::abs(actual.green() - expected.green()) <= tolerance &&
         std::abs(actual.blue() - expected.blue()) <= tolerance;
}

}  // namespace palvorn::splash_test
