// Files dropped on the window reach the page as HTML drag and drop; the web view never
// navigates to a dropped file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QMimeData>
#include <QWebEngineProfile>
#include <memory>

#include "startup/setup.hpp"
#include "shell/qt_window.hpp"

namespace palvorn::shell {
namespace {

// Runs the event loop until `done` holds or `ms` pass: a bound on a hang, for a web engine that
// starts its renderer on a machine busy with other work.
template <class F>
bool wait_for(F done, int ms = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

// A page whose drop target reports through the title; `cancel` decides whether it accepts drops.
QString drop_page(bool cancel) {
  return QStringLiteral(
             "<html><body style='margin:0;height:100vh'><script>"
             "addEventListener('dragover', function (e) { %1 document.title = 'over'; });"
             "addEventListener('drop', function (e) { e.preventDefault();"
             "  var f = e.dataTransfer.files; document.title = 'drop ' + f.length + ' ' + (f[0] ? f[0].name "
             ": ''); });"
             "</script></body></html>")
      .arg(cancel ? QStringLiteral("e.preventDefault();") : QString());
}

class FileDrop : public ::testing::TestWithParam<bool> {};

TEST_P(FileDrop, ReachesThePageAndNeverNavigates) {
  const bool page_accepts = GetParam();
  MainWindowSpec spec;
  auto widget = std::make_unique<WindowWidget>(spec);
  auto* page = new WindowPage(QWebEngineProfile::defaultProfile(), widget->view());
  widget->view()->setPage(page);
  const QUrl base(QStringLiteral("http://127.0.0.1:9/app"));
  bool loaded = false;
  QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool) { loaded = true; });
  page->setHtml(drop_page(page_accepts), base);
  widget->show();
  ASSERT_TRUE(wait_for([&] { return loaded && widget->view()->focusProxy(); }));

  QWidget* target = widget->view()->focusProxy();
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QStringLiteral("/etc/hostname"))});
  const QPoint pos(300, 300);
  QDragEnterEvent enter(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  QDragMoveEvent move(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &move);
  ASSERT_TRUE(wait_for([&] { return page->title() == QLatin1String("over"); }));
  QDropEvent drop(QPointF(pos), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);

  if (page_accepts) {
    EXPECT_TRUE(wait_for([&] { return page->title().startsWith(QLatin1String("drop")); }));
    EXPECT_EQ(page->title(), QStringLiteral("drop 1 hostname"));
  } else {
    // Give a navigation time to start; none may.
    wait_for([] { return false; }, 1500);
    EXPECT_EQ(page->title(), QStringLiteral("over"));
  }
  EXPECT_EQ(page->url(), base);
}

INSTANTIATE_TEST_SUITE_P(PageAcceptsOrNot, FileDrop, ::testing::Bool());

TEST(WindowPage, RefusesFileNavigations) {
  MainWindowSpec spec;
  auto widget = std::make_unique<WindowWidget>(spec);
  auto* page = new WindowPage(QWebEngineProfile::defaultProfile(), widget->view());
  widget->view()->setPage(page);
  QStringList asked;
  page->set_navigation_hook([&](const QUrl& url, QWebEnginePage::NavigationType, bool) {
    asked << url.scheme();
    return true;
  });
  bool done = false;
  QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool) { done = true; });
  page->load(QUrl::fromLocalFile(QStringLiteral("/etc/hostname")));
  // The refused load ends too; until then the page may still name the file.
  EXPECT_TRUE(wait_for([&] { return done; }));
  EXPECT_NE(page->url().scheme(), QLatin1String("file"));
  EXPECT_FALSE(asked.contains(QLatin1String("file")));  // refused before the hook is asked
}

}  // namespace
}  // namespace palvorn::shell

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
