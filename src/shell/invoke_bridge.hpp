#pragma once
// The invoke bridge: window.__VELMORA_INVOKE__(command, args) in every page of a window,
// backed by a QWebChannel object. The permission check runs natively on the URL the web view
// reports for its page and on the window's label; nothing the page sends can widen it.

#include <QObject>
#include <QPointer>
#include <QString>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "util/result.hpp"

class QWebEnginePage;

namespace palvorn::shell {

class QtWindow;

// Whether the window `label` showing the page at `page_url` may call `command`.
using PermissionCheck =
    std::function<bool(std::string_view label, std::string_view page_url, std::string_view command)>;

// The text a refused call rejects with.
std::string not_allowed_text(std::string_view command);

// Limits on a call's argument text. The commands take a few short texts and numbers; anything
// near these is no honest call.
inline constexpr std::size_t kMaxArgsBytes = std::size_t{1} << 20;
inline constexpr int kMaxArgsDepth = 128;

// The reason in the argument-error text of an argument over kMaxArgsBytes.
std::string args_too_large_reason();

// The argument value of a call to `command` from its JSON text: none when the text is no JSON;
// the argument-error text ("invalid args `args` for command ...") when it is longer than
// kMaxArgsBytes or nests objects and arrays deeper than kMaxArgsDepth.
Result<std::optional<nlohmann::json>> parse_call_args(std::string_view command, const std::string& text);

// The object a page talks to through the channel. One per window.
class InvokeBridge final : public QObject {
  Q_OBJECT
 public:
  InvokeBridge(AppHandle app, std::weak_ptr<QtWindow> window, QWebEnginePage* page, PermissionCheck check);

  // The init script that defines the invoke function; it must be added to the page before
  // the web view loads anything.
  QString init_script() const;

  // One call from the page. `id` names the call's promise; `args` is the argument value as
  // JSON text. Only the main frame gets the channel's transport, and the permission check reads
  // the URL the engine reports, so no token from the page is asked for: any script of the main
  // frame could read one, and it would prove nothing the URL does not.
  Q_INVOKABLE void invoke(const QString& id, const QString& command, const QString& args);

 signals:
  // The answer of call `id`: `ok` fulfils with the JSON text `value`, otherwise it rejects
  // with the JSON value `value`.
  void answered(const QString& id, bool ok, const QString& value);

 private:
  void reject(const QString& id, const std::string& text);

  AppHandle app_;
  std::weak_ptr<QtWindow> window_;
  QPointer<QWebEnginePage> page_;
  PermissionCheck check_;
};

// The name of the channel object in the page.
inline constexpr const char* kInvokeObjectName = "palvornInvoke";

}  // namespace palvorn::shell
