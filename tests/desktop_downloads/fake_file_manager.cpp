// A stand-in file manager on the session bus: owns org.freedesktop.FileManager1 and writes each
// ShowItems call to the file named by its argument, one line: the URIs, then the startup id.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <QTextStream>

class FileManager1 : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
 public:
  explicit FileManager1(QString record) : record_(std::move(record)) {}

 public slots:
  void ShowItems(const QStringList& uris, const QString& startup_id) {
    QFile f(record_);
    f.open(QIODevice::WriteOnly | QIODevice::Append);
    QTextStream(&f) << uris.join(' ') << '\t' << startup_id << '\n';
  }

 private:
  QString record_;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 2;
  FileManager1 fm(QString::fromLocal8Bit(argv[1]));
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/org/freedesktop/FileManager1", &fm, QDBusConnection::ExportAllSlots)) return 1;
  if (!bus.registerService("org.freedesktop.FileManager1")) return 1;
  return app.exec();
}

#include "fake_file_manager.moc"
