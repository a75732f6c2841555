#include "shell/invoke_bridge.hpp"

#include <QFile>
#include <QWebEnginePage>
#include <atomic>
#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "commands/invoke.hpp"
#include "shell/qt_window.hpp"

namespace palvorn::shell {
namespace {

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
  var objectName = '%OBJECT%';
  var maxArgsBytes = %MAX_ARGS_BYTES%;
  var tooLargeText = %TOO_LARGE_TEXT%;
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
      // The channel carries a call as one message that the window's thread parses whole before
      // the size check there can see it: tens of megabytes freeze the window for seconds. A text
      // of more UTF-16 units than the limit has at least as many UTF-8 bytes.
      if (text.length > maxArgsBytes) {
        reject(tooLargeText.split('\u0000').join(String(command)));
        return;
      }
      var id = prefix + (++counter);
      pending.set(id, { resolve: resolve, reject: reject });
      var send = function () { bridge.invoke(id, String(command), text); };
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
    : app_(std::move(app)), window_(std::move(window)), page_(page), check_(std::move(check)) {
  setObjectName(QString::fromLatin1(kInvokeObjectName));
}

QString InvokeBridge::init_script() const {
  QFile lib(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString library;
  if (lib.open(QIODevice::ReadOnly)) library = QString::fromUtf8(lib.readAll());
  QString head = QString::fromUtf8(kInvokeScriptHead);
  head.replace(QStringLiteral("%OBJECT%"), QString::fromLatin1(kInvokeObjectName));
  head.replace(QStringLiteral("%MAX_ARGS_BYTES%"), QString::number(kMaxArgsBytes));
  // The native refusal's text, the command's name left as a NUL to fill in.
  head.replace(QStringLiteral("%TOO_LARGE_TEXT%"),
               QString::fromStdString(
                   nlohmann::json(invalid_args_text(std::string(1, '\0'), "args", args_too_large_reason())).dump()));
  return head + library + QString::fromUtf8(kInvokeScriptTail);
}

void InvokeBridge::reject(const QString& id, const std::string& text) {
  emit answered(id, false,
                QString::fromStdString(
                    nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

void InvokeBridge::invoke(const QString& id, const QString& command, const QString& args) {
  auto window = window_.lock();
  if (!window || !page_) return;

  const std::string name = command.toStdString();
  // The URL the engine reports for the page, never one the page names. Only the main frame
  // has the channel's transport, and the URL decides what its document may call.
  const std::string page_url = page_->url().toString(QUrl::FullyEncoded).toStdString();
  if (!check_(window->label(), page_url, name)) {
    reject(id, not_allowed_text(name));
    return;
  }

  // A UTF-16 unit is at least one UTF-8 byte: an oversized argument is refused before it is
  // converted at all.
  if (static_cast<std::size_t>(args.size()) > kMaxArgsBytes) {
    reject(id, invalid_args_text(name, "args", args_too_large_reason()));
    return;
  }
  auto parsed = parse_call_args(name, args.toStdString());
  if (!parsed) {
    reject(id, parsed.error());
    return;
  }

  InvokeCall call;
  call.command = name;
  call.args = std::move(parsed).value();
  call.window = window;
  call.app = app_;
  call.resolver = std::make_shared<ChannelResolver>(app_, QPointer<InvokeBridge>(this), id);
  if (!invoke_handler(std::move(call))) reject(id, command_not_found_text(name));
}

std::string args_too_large_reason() { return "larger than " + std::to_string(kMaxArgsBytes) + " bytes"; }

Result<std::optional<nlohmann::json>> parse_call_args(std::string_view command, const std::string& text) {
  if (text.size() > kMaxArgsBytes) return Error{invalid_args_text(command, "args", args_too_large_reason())};
  // The parser itself keeps its nesting on the heap; the limit keeps every later copy, walk and
  // destruction of the value shallow enough for the stack.
  bool too_deep = false;
  auto limit_depth = [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxArgsDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text, limit_depth, false);
  if (too_deep)
    return Error{invalid_args_text(command, "args",
                                   "nested deeper than " + std::to_string(kMaxArgsDepth) + " levels")};
  // Text that is no JSON at all carries no argument object.
  if (value.is_discarded()) return std::optional<nlohmann::json>{};
  return std::optional<nlohmann::json>{std::move(value)};
}

}  // namespace palvorn::shell
