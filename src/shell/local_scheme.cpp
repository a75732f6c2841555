#include "shell/local_scheme.hpp"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "site/url_rules.hpp"

namespace palvorn::shell {

void register_local_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(kLocalScheme.data(), static_cast<int>(kLocalScheme.size())));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // A secure origin of its own from which the loading page may fetch the site (no-cors probe).
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void LocalSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(kLocalSchemeHost.data(), static_cast<qsizetype>(kLocalSchemeHost.size()))) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  if (job->requestMethod() != QByteArrayLiteral("GET")) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  QString path = url.path(QUrl::FullyDecoded);
  if (path.isEmpty()) path = QStringLiteral("/");
  auto asset = assets_.get(path.toStdString());
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* buffer = new QBuffer(job);
  buffer->setData(asset->bytes.data(), static_cast<qsizetype>(asset->bytes.size()));
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray(asset->mime_type.data(), static_cast<qsizetype>(asset->mime_type.size())), buffer);
}

}  // namespace palvorn::shell
