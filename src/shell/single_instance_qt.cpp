#include "shell/single_instance_qt.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <cstring>
#include <system_error>

#include "instance/single_instance.hpp"

namespace palvorn::shell {

namespace {

// Frame: tag and length as 32-bit little-endian, then the message bytes. A large command line
// fits easily; anything bigger is not a hand-over.
constexpr qint64 kHeader = 8;
constexpr std::uint32_t kMaxMessage = 1 << 20;

void put_u32(QByteArray& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint32_t get_u32(const QByteArray& in, int at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return v;
}

// Sends the hand-over and waits (at most the time-out in all) for the running process to take
// it. False when nobody listens; once connected the caller ends whatever happens, so the
// outcome of the send is not looked at.
bool send_hand_over(const QString& socket_path, const std::string& message) {
  QDeadlineTimer deadline(kHandOverTimeoutMs);
  QLocalSocket socket;
  socket.connectToServer(socket_path);
  if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) return false;
  QByteArray frame;
  put_u32(frame, kHandOverTag);
  put_u32(frame, static_cast<std::uint32_t>(message.size()));
  frame.append(message.data(), static_cast<qsizetype>(message.size()));
  socket.write(frame);
  while (socket.bytesToWrite() > 0 && !deadline.hasExpired()) {
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) break;
  }
  if (!deadline.hasExpired()) socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
  socket.abort();
  return true;
}

}  // namespace

std::optional<std::filesystem::path> SingleInstanceGuard::runtime_folder() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/')
    return std::filesystem::path(dir);
  return private_temp_folder();
}

std::optional<std::filesystem::path> SingleInstanceGuard::private_temp_folder() {
  // Under the temp folder, which others can write to: the folder must be ours alone.
  std::filesystem::path dir = QDir::tempPath().toStdString();
  dir /= "palvorn-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return dir;
}

SingleInstanceGuard::~SingleInstanceGuard() { release(); }

SingleInstanceGuard::Outcome SingleInstanceGuard::acquire(std::string_view identifier,
                                                          const std::vector<std::string>& args,
                                                          const std::string& cwd,
                                                          SecondInstance on_second_instance) {
  auto folder = runtime_folder();
  if (!folder) return Outcome::unguarded;
  const SingleInstanceNames names = single_instance_names(identifier);
  // A socket address holds about 108 bytes: a long runtime folder gets a short name.
  const auto socket_path = hand_over_socket_path(
      *folder, private_temp_folder().value_or(std::filesystem::path()), identifier, ::getuid());
  if (!socket_path) {
    error_ = "no folder short enough for the single-instance socket";
    return Outcome::failed;
  }
  const QString qsocket = QString::fromStdString(socket_path->string());
  lock_path_ = *folder / (names.lock + ".lock");

  lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return Outcome::unguarded;
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Another process holds the guard: hand over when it listens.
    ::close(lock_fd_);
    lock_fd_ = -1;
    if (!send_hand_over(qsocket, encode_hand_over(cwd, args))) return Outcome::unguarded;
    return Outcome::handed_over;
  }

  // The guard is ours; a socket left behind by a process that died is stale.
  on_second_instance_ = std::move(on_second_instance);
  QLocalServer::removeServer(qsocket);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(qsocket)) {
    error_ = "single instance: cannot listen on " + socket_path->string() + ": " +
             server_->errorString().toStdString();
    delete server_;
    server_ = nullptr;
    release();
    return Outcome::failed;
  }
  connect(server_, &QLocalServer::newConnection, this, &SingleInstanceGuard::on_connection);
  return Outcome::first;
}

void SingleInstanceGuard::on_connection() {
  while (QLocalSocket* socket = server_ ? server_->nextPendingConnection() : nullptr) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // A sender never gets longer than it would wait itself.
    QTimer::singleShot(kHandOverTimeoutMs, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (socket->bytesAvailable() < kHeader) return;
      const QByteArray header = socket->peek(kHeader);
      const std::uint32_t tag = get_u32(header, 0);
      const std::uint32_t length = get_u32(header, 4);
      if (length > kMaxMessage) {
        socket->abort();
        return;
      }
      if (socket->bytesAvailable() < kHeader + length) return;
      socket->read(kHeader);
      const QByteArray body = socket->read(length);
      // Answer first, as the window message did: the later start may end now.
      socket->write("\1", 1);
      socket->flush();
      auto handed =
          decode_hand_over(tag, std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
      if (handed && on_second_instance_) on_second_instance_(handed->args, handed->cwd);
      socket->disconnectFromServer();
    });
  }
}

void SingleInstanceGuard::release() {
  if (server_) {
    server_->close();
    delete server_;
    server_ = nullptr;
  }
  if (lock_fd_ >= 0) {
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

std::vector<std::string> launch_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::string current_directory() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  return ec ? std::string() : dir.string();
}

}  // namespace palvorn::shell
