/*
 * Shells out to minisign and openssl for keys and certificates, and forks a node process that
 * serves HTTPS on 127.0.0.1. The test and that process share files in one folder: set_routes
 * writes the answers the server is to give, and requests reads back the log. A signing key turns
 * an installer file into the signature text a manifest carries. A tool that fails, or a server
 * that does not report ready, throws.
 */
#pragma once
// A local HTTPS update server with a CA made for the test, and a minisign key pair made with the
// real minisign tool, both in a fresh temporary folder.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace palvorn::testing {

// A file that cannot be opened reads as an empty string, without an error.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Three bytes become four characters, and a rest of one or two bytes is padded with "=": "a"
// (0x61) gives indexes 24 and 16, so "YQ==". The casts to unsigned char keep bytes above 127 from
// turning negative before the shift.
inline std::string base64_encode(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// The tools' output is dropped, so the exception names only the command.
inline void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + command);
}

// Keeps a path with spaces as one shell word; the path itself must hold no single quote.
inline std::string shq(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A minisign key pair without a password.
struct SigningKey {
  std::filesystem::path pub, sec;
  SigningKey(const std::filesystem::path& dir, const std::string& name)
      : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    run("minisign -G -W -f -p " + shq(pub) + " -s " + shq(sec));
  }
  // The configuration's form: base64 of the whole public-key file.
  std::string pubkey_b64() const { return base64_encode(read_file(pub)); }
  // The manifest's form: base64 of the whole signature file.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy) const {
    // Signing the same file again replaces this signature file, so callers keep the returned text.
    const auto sig = file.string() + ".minisig";
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + shq(sec) + " -m " + shq(file) + " -x " +
        shq(sig) + " -t '" + trusted_comment + "'");
    return base64_encode(read_file(sig));
  }
};

class UpdateServer {
 public:
  UpdateServer(const std::filesystem::path& dir, int port) : dir_(dir), port_(port) {
    // The client connects by IP address, so the certificate has to carry that address as a subject
    // alternative name.
    const auto ext = dir / "san.ext";
    write_file(ext, "subjectAltName=IP:127.0.0.1\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    run("openssl req -x509" + ec + "-keyout " + shq(dir / "ca.key") + " -out " + shq(ca()) +
        " -days 2 -subj /CN=palvorn-test-ca");
    run("openssl req" + ec + "-keyout " + shq(dir / "server.key") + " -out " + shq(dir / "server.csr") +
        " -subj /CN=127.0.0.1");
    run("openssl x509 -req -in " + shq(dir / "server.csr") + " -CA " + shq(ca()) + " -CAkey " +
        shq(dir / "ca.key") + " -CAcreateserial -days 2 -out " + shq(dir / "server.pem") + " -extfile " +
        shq(ext));
    // Routes and log exist before the server process starts.
    set_routes(nlohmann::json::object());
    write_file(log(), "");

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      // These strings must outlive the execlp call, which takes pointers into them.
      const std::string p = std::to_string(port_);
      const std::string cert = (dir / "server.pem").string(), key = (dir / "server.key").string();
      const std::string routes = (dir / "routes.json").string(), lg = log().string();
      execlp("node", "node", PALVORN_UPDATE_SERVER_JS, p.c_str(), cert.c_str(), key.c_str(), routes.c_str(),
             lg.c_str(), nullptr);
      // Reached only if exec fails; leaves without running the parent's exit handlers or flushing
      // its copied buffers.
      _exit(127);
    }
    // With the parent's write end still open, read would never see end of file after the child
    // died.
    close(out[1]);
    // Blocks until the server has bound its port (or died: end of file).
    char buf[16] = {};
    // One byte stays zero, so buf is a terminated string.
    const ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    if (n <= 0 || std::string(buf).rfind("ready", 0) != 0)
      throw std::runtime_error("update server did not start");
  }
  ~UpdateServer() {
    // A pid of -1 passed to kill would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, so the server is gone once the destructor returns.
      waitpid(pid_, nullptr, 0);
    }
  }

  std::filesystem::path ca() const { return dir_ / "ca.pem"; }
  std::filesystem::path log() const { return dir_ / "requests.log"; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  void set_routes(const nlohmann::json& routes) { write_file(dir_ / "routes.json", routes.dump()); }
  // Returns the requests logged since the log was last emptied, one JSON object per line, in
  // order.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(log()));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::filesystem::path dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace palvorn::testing
