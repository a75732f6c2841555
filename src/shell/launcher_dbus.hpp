#pragma once
// The unread count on the launcher entry: the com.canonical.Unity.LauncherEntry "Update"
// signal that docks and task bars listen for, and the overlay badge drawn onto the window icon.

#include <QIcon>
#include <QString>
#include <QWidget>
#include <cstdint>

#include "image/rgba_image.hpp"
#include "util/result.hpp"

namespace palvorn::shell {

// The launcher entry the signal names: "application://" + desktop file name.
QString launcher_app_uri(const QString& identifier);

// Emits Update(app_uri, {"count": count, "count-visible": count > 0}) on the session bus.
Result<void> send_launcher_entry_update(const QString& app_uri, std::uint32_t count);

// `base` with `overlay` drawn over its bottom-right quarter; `base` itself when no overlay.
QIcon icon_with_overlay(const QIcon& base, const RgbaImage* overlay);

// The window's overlay: the launcher count and the badge on its icon; count 0 clears both.
// The window's own icon is kept and restored when the count returns to 0.
Result<void> apply_unread_overlay(QWidget* window, const QString& identifier, std::uint32_t count,
                                  const RgbaImage* overlay);

}  // namespace palvorn::shell
