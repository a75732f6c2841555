#include "shell/invoke_bridge.hpp"

#include <QFile>
#include <QRandomGenerator>
#include <QWebEnginePage>
#include <atomic>
#include <nlohmann/json.hpp>

#include "commands/invoke.hpp"
#include "shell/qt_window.hpp"

namespace palvorn::shell {
namespace {

QString random_token() {
  quint64 words[4];
  QRandomGenerator::system()->generate(std::begin(words), std::end(words));
  QString out;
  for (quint64 w : words) out += QString::number(w, 16).rightJustified(16, QLatin1Char('0'));
  return out;
}

// Answers once, from any thread; the answer reaches the page on the event loop.
class ChannelResolver final : public Resolver {
 public:
  ChannelResolver(AppHandle app, QPointer<InvokeBridge> bridge, QString id)
      : app_(std::move(app)), bridge_(std::move(bridge)), id_(std::move(id)) {}

  void fulfil(std::string json_text) override { send(true, QString::fromStdString(json_text)); }
  void reject(nlohmann::json value) override {
    send(false, QString::fromStdString(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }

 private:
  void send(bool ok, QString value) {
    if (answered_.exchange(true)) return;
    app_->run_on_main([bridge = bridge_, id = id_, ok, value = std::move(value)] {
      if (bridge) emit bridge->answered(id, ok, value);
    });
  }

  AppHandle app_;
  QPointer<InvokeBridge> bridge_;
  QString id_;
  std::atomic<bool> answered_{false};
};

// The page side. Calls made before the channel is up wait for it. The channel library is
// wrapped in this function so that it adds nothing to the page's globals.
constexpr const char* kInvokeScriptHead = R"JS((function () {
  'use strict';
  var token = '%TOKEN%';
  var objectName = '%OBJECT%';
)JS";

constexpr const char* kInvokeScriptTail = R"JS(
  var parse = JSON.parse, stringify = JSON.stringify;
  var pending = new Map();
  var prefix = Math.random().toString(36).slice(2) + ':';
  var counter = 0;
  var bridge = null;
  var waiting = [];
  var connecting = false;

  function connect() {
    if (connecting) return;
    var qt = window.qt;
    var transport = qt && qt.webChannelTransport;
    if (!transport) return;
    connecting = true;
    new QWebChannel(transport, function (channel) {
      bridge = channel.objects[objectName];
      bridge.answered.connect(function (id, ok, value) {
        var entry = pending.get(id);
        if (!entry) return;
        pending.delete(id);
        var decoded;
        try { decoded = parse(value); } catch (e) { decoded = value; }
        if (ok) entry.resolve(decoded); else entry.reject(decoded);
      });
      var queued = waiting;
      waiting = [];
      queued.forEach(function (send) { send(); });
    });
  }

  connect();
  if (!connecting) {
    // The transport can arrive after the document's first script has run.
    var timer = setInterval(function () {
      connect();
      if (connecting) clearInterval(timer);
    }, 10);
  }

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(String(e));
        return;
      }
      if (text === undefined) text = 'null';
      var id = prefix + (++counter);
      pending.set(id, { resolve: resolve, reject: reject });
      var send = function () { bridge.invoke(token, id, String(command), text); };
      if (bridge) send(); else waiting.push(send);
    });
  }

  Object.defineProperty(window, '__VELMORA_INVOKE__', {
    value: invoke, writable: false, enumerable: false, configurable: false
  });
})();
)JS";

}  // namespace

std::string not_allowed_text(std::string_view command) {
  return "command " + std::string(command) + " not allowed on this page";
}

InvokeBridge::InvokeBridge(AppHandle app, std::weak_ptr<QtWindow> window, QWebEnginePage* page,
                           PermissionCheck check)
    : app_(std::move(app)),
      window_(std::move(window)),
      page_(page),
      check_(std::move(check)),
      token_(random_token()) {
  setObjectName(QString::fromLatin1(kInvokeObjectName));
}

QString InvokeBridge::init_script() const {
  QFile lib(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString library;
  if (lib.open(QIODevice::ReadOnly)) library = QString::fromUtf8(lib.readAll());
  QString head = QString::fromUtf8(kInvokeScriptHead);
  head.replace(QStringLiteral("%TOKEN%"), token_);
  head.replace(QStringLiteral("%OBJECT%"), QString::fromLatin1(kInvokeObjectName));
  return head + library + QString::fromUtf8(kInvokeScriptTail);
}

void InvokeBridge::reject(const QString& id, const std::string& text) {
  emit answered(id, false,
                QString::fromStdString(
                    nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void InvokeBridge::invoke(const QString& token, const QString& id, const QString& command,
                          const QString& args) {
  // Without the token the call did not come from our init script (a subframe, say): it gets
  // no answer at all, so it learns nothing.
  if (token != token_) return;
  auto window = window_.lock();
  if (!window || !page_) return;

  const std::string name = command.toStdString();
  // The URL the engine reports for the page, never one the page names.
  const std::string page_url = page_->url().toString(QUrl::FullyEncoded).toStdString();
  if (!check_(window->label(), page_url, name)) {
    reject(id, not_allowed_text(name));
    return;
  }

  InvokeCall call;
  call.command = name;
  const std::string text = args.toStdString();
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) call.args = std::move(parsed);
  call.window = window;
  call.app = app_;
  call.resolver = std::make_shared<ChannelResolver>(app_, QPointer<InvokeBridge>(this), id);
  if (!invoke_handler(call)) reject(id, command_not_found_text(name));
}

}  // namespace palvorn::shell
