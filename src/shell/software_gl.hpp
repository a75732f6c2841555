#pragma once
// Where the system's OpenGL is a software rasterizer (no GPU driver: Xvfb, VNC, many virtual
// machines), the web view's scene is drawn in software instead.

#include <string_view>

namespace palvorn::shell {

// Whether an OpenGL renderer string (GL_RENDERER) names a software rasterizer.
bool is_software_rasterizer(std::string_view gl_renderer);

// Picks the software scene for the web views when OpenGL is a software rasterizer and the user
// chose no scene backend of their own. After QApplication, before the first web view.
void draw_in_software_on_software_gl();

}  // namespace palvorn::shell
