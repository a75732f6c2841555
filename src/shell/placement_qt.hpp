#pragma once
// The placement store applied to Qt top-level widgets: the window operations in physical
// pixels, and a listener for moves and close requests.

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>
#include <utility>

#include "placement/placement.hpp"

namespace palvorn::shell {

class QtPlacementWindow final : public PlacementWindow {
 public:
  QtPlacementWindow(std::string label, QWidget* widget) : label_(std::move(label)), widget_(widget) {}

  std::string label() const override { return label_; }
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<bool> is_maximized() override;
  Result<bool> is_minimized() override;
  Result<bool> is_visible() override;
  Result<bool> is_decorated() override;
  Result<bool> is_fullscreen() override;
  std::vector<MonitorRect> monitors() override;
  PhysicalSize minimum_size() override;
  Result<void> set_decorations(bool on) override;
  Result<void> set_outer_position(PhysicalPosition pos) override;
  Result<void> set_inner_size(PhysicalSize size) override;
  Result<void> maximize() override;
  Result<void> set_fullscreen(bool on) override;
  Result<void> show_and_focus() override;

  QWidget* widget() const { return widget_; }
  // Whether a maximize asked for while the window was hidden still waits for its first show.
  bool take_maximize_on_show() { return std::exchange(maximize_on_show_, false); }

 private:
  double scale() const;
  std::string label_;
  QPointer<QWidget> widget_;
  bool maximize_on_show_ = false;
};

// Restores `widget` from the store and records its moves and close requests from then on.
// Owned by the widget (deleted with it). Call right after the window exists.
class PlacementTracker final : public QObject {
  Q_OBJECT
 public:
  PlacementTracker(WindowPlacementStore& store, std::string label, QWidget* widget);
  QtPlacementWindow& window() { return window_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  WindowPlacementStore& store_;
  QtPlacementWindow window_;
};

// The store's whole life on Qt: loaded at the shell's build, windows tracked as they are
// created, written at the exit event.
class QtPlacementStore {
 public:
  // Reads `folder`/.window-state.json (no folder: starts empty).
  void load(const std::optional<std::filesystem::path>& folder);
  // For the window `label` just created.
  void track(const std::string& label, QWidget* widget);
  // At the exit event; nothing is written without a folder or when a window query fails.
  Result<void> save(const std::optional<std::filesystem::path>& folder);

  WindowPlacementStore& store() { return store_; }

 private:
  WindowPlacementStore store_;
  std::vector<QPointer<PlacementTracker>> trackers_;
};

}  // namespace palvorn::shell
