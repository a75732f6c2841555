#pragma once
// The local origin palvorn://localhost/: the embedded loading page and its fonts.

#include <QWebEngineUrlSchemeHandler>

#include "assets/asset_store.hpp"

namespace palvorn::shell {

// Declares the scheme to the engine. Must run before QApplication exists.
void register_local_scheme();

class LocalSchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  LocalSchemeHandler(const AssetStore& assets, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), assets_(assets) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const AssetStore& assets_;
};

}  // namespace palvorn::shell
