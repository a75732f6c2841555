/*
 * Runs a table of renderer strings through is_software_rasterizer, which has to find a CPU
 * rasterizer's name wherever it stands in the string.
 */
#include <gtest/gtest.h>

#include "shell/software_gl.hpp"

namespace palvorn::shell {
namespace {

TEST(SoftwareGl, RendererNamesOfSoftwareRasterizers) {
  struct Case {
    const char* renderer;
    bool software;
  };
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"Gallium 0.4 on llvmpipe (LLVM 3.4, 256 bits)", true},
      {"softpipe", true},
      {"Mesa X11 Software Rasterizer", true},
      {"SWR (LLVM 10.0.0, 256 bits)", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.7, DRM 3.49, 6.1.0)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"SVGA3D; build: RELEASE;  LLVM;", false},
      {"virgl (Intel(R) Iris(R) Xe Graphics (TGL GT2))", false},
      {"zink (Mesa Intel(R) Xe Graphics)", false},
      {"", false},
  };
  // LLVM alone proves nothing: the AMD and SVGA3D rows name it and are hardware all the same. An
  // empty name counts as hardware too.
  for (const auto& c : cases) EXPECT_EQ(is_software_rasterizer(c.renderer), c.software) << c.renderer;
}

}  // namespace
}  // namespace palvorn::shell
