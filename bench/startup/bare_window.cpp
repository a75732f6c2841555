// The reference for the start-up benchmark: the least a program needs to show a page in a web
// engine window of the client's size and background.
//   bare_webengine_window URL
#include <QApplication>
#include <QColor>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

int main(int argc, char** argv) {
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  const QColor background(16, 19, 21);
  QWebEngineView view;
  view.setWindowFlag(Qt::FramelessWindowHint);
  view.resize(1280, 800);
  view.page()->setBackgroundColor(background);
  QPalette palette = view.palette();
  palette.setColor(QPalette::Window, background);
  view.setPalette(palette);
  view.load(QUrl(QString::fromLocal8Bit(argv[1])));
  view.show();
  return QApplication::exec();
}
