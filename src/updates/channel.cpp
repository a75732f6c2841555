#include "updates/channel.hpp"

#include <fstream>
#include <iterator>

#include "updates/manifest.hpp"

namespace palvorn {

std::string installed_bundle_kind(const std::filesystem::path& program) {
  std::ifstream in(program.parent_path() / kInstallerKindMarker, std::ios::binary);
  if (!in) return "unknown";
  std::string text(std::istreambuf_iterator<char>(in), {});
  // A text file: its closing line break is not part of the kind.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return bundle_kind_from_marker(text);
}

}  // namespace palvorn
