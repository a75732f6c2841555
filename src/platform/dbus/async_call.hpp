#pragma once
// A method call on the session bus that never blocks: the reply, an error, or the deadline's
// "no answer" comes to `done` on the thread of `context` (which runs a Qt event loop). A
// service that owns its name and never answers would otherwise hold the caller for the bus's
// default of 25 s.

#include <QDBusMessage>
#include <QObject>
#include <chrono>
#include <functional>

#include "util/result.hpp"

namespace palvorn::dbus {

// The error text for a call that got no reply in time: "no answer from <service> in <n> s".
std::string no_answer_text(const QString& service, std::chrono::milliseconds deadline);

// Sends `message` and hands its reply (or the error's text) to `done`, never before this returns.
// `done` is dropped unrun when `context` is destroyed first.
void call_async(const QDBusMessage& message, std::chrono::milliseconds deadline, QObject* context,
                std::function<void(Result<QDBusMessage>)> done);

}  // namespace palvorn::dbus
