#pragma once
// The invoke bridge: window.__VELMORA_INVOKE__(command, args) in every page of a window,
// backed by a QWebChannel object. The permission check runs natively on the URL the web view
// reports for its page and on the window's label; nothing the page sends can widen it.

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/app.hpp"

class QWebEnginePage;

namespace palvorn::shell {

class QtWindow;

// Whether the window `label` showing the page at `page_url` may call `command`.
using PermissionCheck =
    std::function<bool(std::string_view label, std::string_view page_url, std::string_view command)>;

// The text a refused call rejects with.
std::string not_allowed_text(std::string_view command);

// The object a page talks to through the channel. One per window.
class InvokeBridge final : public QObject {
  Q_OBJECT
 public:
  InvokeBridge(AppHandle app, std::weak_ptr<QtWindow> window, QWebEnginePage* page, PermissionCheck check);

  // The init script that defines the invoke function; it must be added to the page before
  // the web view loads anything.
  QString init_script() const;

  // One call from the page. `token` proves that the call came through the init script of the
  // main frame; `id` names the call's promise; `args` is the argument value as JSON text.
  Q_INVOKABLE void invoke(const QString& token, const QString& id, const QString& command,
                          const QString& args);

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
  QString token_;
};

// The name of the channel object in the page.
inline constexpr const char* kInvokeObjectName = "palvornInvoke";

}  // namespace palvorn::shell
