#include "shell/software_gl.hpp"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>

namespace palvorn::shell {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The renderer of the OpenGL the toolkit would use, or nothing when no context can be made. The
// toolkit's application-wide context, made at start-up for the web engine to share, answers when
// there is one: made current for a moment, it costs ~1 ms where a context of our own costs ~5.
std::optional<std::string> gl_renderer() {
  std::unique_ptr<QOpenGLContext> own;
  QOpenGLContext* context = QOpenGLContext::globalShareContext();
  if (!context) {
    own = std::make_unique<QOpenGLContext>();
    if (!own->create()) return std::nullopt;
    context = own.get();
  }
  QOffscreenSurface surface;
  surface.setFormat(context->format());
  surface.create();
  if (!surface.isValid() || !context->makeCurrent(&surface)) return std::nullopt;
  const auto* name = reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER));
  std::optional<std::string> renderer;
  if (name) renderer = name;
  context->doneCurrent();
  return renderer;
}

}  // namespace

bool is_software_rasterizer(std::string_view gl_renderer) {
  const std::string name = lower(gl_renderer);
  // Mesa's rasterizers ("llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", older "Gallium 0.4 on
  // llvmpipe", the classic "Software Rasterizer") and OpenSWR ("SWR (LLVM ...)").
  return name.find("llvmpipe") != std::string::npos || name.find("softpipe") != std::string::npos ||
         name.find("software rasterizer") != std::string::npos || name.rfind("swr ", 0) == 0;
}

void draw_in_software_on_software_gl() {
  // The user's own choice of scene backend stands.
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) return;
  // There, every frame the web engine composites on the GPU path is rasterized in software and
  // copied again for the window: several times the work of drawing it in software directly, which
  // slows every page load while anything on the page moves (the loading page's spinner).
  // Unknown or absent OpenGL leaves the toolkit's own choice.
  const auto renderer = gl_renderer();
  if (renderer && is_software_rasterizer(*renderer)) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

}  // namespace palvorn::shell
