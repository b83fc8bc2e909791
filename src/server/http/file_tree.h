#pragma once

#include <span>
#include <string_view>

namespace qv::http {

// One file of a file tree compiled into the program. Both views point at static storage.
struct EmbeddedFile {
  std::string_view path;  // relative to the tree's root, "/"-separated: "_app/app.js"
  std::string_view bytes;
};

// The built-in GUI files (generated at build time from the GUI's output folder), sorted by path.
std::span<const EmbeddedFile> GuiFiles();

}  // namespace qv::http
