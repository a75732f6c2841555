#pragma once
// A small web-view harness for the loading page: the page is served from the source tree at the
// client's local origin, gets the same init object text the client injects, and calls a recording
// invoke function. Sites are plain HTTP servers on 127.0.0.1 that the tests start and stop.

#include <QColor>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QWebEngineProfile;

namespace palvorn::splash_test {

// Registers the local scheme; must run before the QApplication exists.
void register_local_scheme();

// The profile shared by every view: serves the local origin and records (and confines to 127.0.0.1)
// every web request the page makes.
QWebEngineProfile* profile();
// Web requests (http and https only) seen since the last clear, as full URLs.
QStringList web_requests();
void clear_web_requests();

// A site on 127.0.0.1 that answers every request with `status`, or never answers when hanging.
class TestSite {
 public:
  enum class Mode { Answer, Hang };

  TestSite();
  ~TestSite();
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;

  // Listens on `port` (0: any free one). Returns false when the port cannot be taken.
  bool start(quint16 port = 0);
  // Closes the listener and every open connection: the port then refuses connections.
  void stop();
  quint16 port() const { return port_; }
  QString origin() const;
  void set_mode(Mode mode) { mode_ = mode; }
  void set_status(int status) { status_ = status; }
  // Request targets ("/", "/channels/@me", ...) in arrival order.
  QStringList paths() const { return paths_; }

  // A port on 127.0.0.1 that nothing listens on (taken briefly, then released).
  static quint16 unused_port();

 private:
  void serve(QTcpSocket* socket);

  std::unique_ptr<QTcpServer> server_;
  std::vector<QTcpSocket*> open_;
  quint16 port_ = 0;
  Mode mode_ = Mode::Answer;
  int status_ = 200;
  QStringList paths_;
};

// How the recording invoke function answers.
enum class InvokeMode { None, Resolve, Reject, Throw };

struct PageSetup {
  bool init_object = true;
  QString chrome = "'windows'";  // written as-is into the init object text
  QString app_url;
  std::optional<QString> fallback_url;
  InvokeMode invoke = InvokeMode::Reject;
  bool allow_navigation = true;
};

// The init object exactly as the client writes it.
QString desktop_object_script(const QString& chrome, const QString& app_url,
                              const std::optional<QString>& fallback_url);

// Form-encodes `text` the way the client builds the loading page's fragment.
QString form_encode(const QString& text);

class SplashPage : public QWebEnginePage {
 public:
  SplashPage(QWebEngineProfile* profile, bool allow_navigation);

  struct Change {
    QString what;  // "status", "countdown" or "view"
    qint64 at;     // ms since the epoch
    QString text;  // the new text; for "view": "offline" or "connecting"
  };

  QList<QUrl> site_navigations;    // main-frame navigations to http(s) pages
  QList<qint64> navigation_times;  // when each of them was asked for, ms since the epoch
  std::vector<Change> changes;     // what the page showed, in order
  QStringList invokes;             // "command {json args}" per invoke call
  QStringList errors;              // console errors and uncaught exceptions

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;

 private:
  bool allow_navigation_;
};

// One frameless top-level window showing the loading page.
class SplashWindow {
 public:
  explicit SplashWindow(const PageSetup& setup);
  ~SplashWindow();

  // Loads the page with the given fragment (without "#") and waits until it has loaded and shows.
  bool open(const QString& fragment);

  SplashPage* page() { return page_; }
  QWebEngineView* view() { return view_.get(); }

  // Evaluates an expression in the page and waits for its value (invalid when the page went away).
  QVariant eval(const QString& js, int timeout_ms = 5000);
  QString text(const QString& selector);
  bool visible(const QString& selector);
  // Bounds of the first element matching `selector`, in page pixels.
  QRect rect(const QString& selector);
  // Screen position of a point of the page.
  QPoint to_screen(QPoint page_point) const;
  // The window's pixels as the X server shows them.
  QImage screenshot();

 private:
  std::unique_ptr<QWebEngineView> view_;
  SplashPage* page_ = nullptr;
};

// Waits, running the event loop, until `condition` holds or `timeout_ms` passes.
bool wait_for(const std::function<bool()>& condition, int timeout_ms);
// Runs the event loop for `ms`.
void pump(int ms);

// Real pointer input on the X server.
bool xdotool(const QStringList& args);

// Whether two colours match within a small rendering tolerance.
bool near(QColor actual, QColor expected, int tolerance = 3);

}  // namespace palvorn::splash_test
