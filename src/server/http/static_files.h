#pragma once

#include <span>
#include <string_view>

#include "server/http/file_tree.h"
#include "server/http/handler.h"

namespace qv::http {

// Serves a single-page application from `files` (static storage, e.g. GuiFiles()).
//
// The request path is cleaned lexically ("." and ".." resolved, repeated "/" collapsed) and one
// leading "/" removed; "" or "/" means "index.html". A path naming a file serves that file; any
// other (a directory such as "_app/", or nothing at all) serves "index.html", so the application's
// own router can show the page. Files carry a Content-Type from their extension and an ETag; an
// If-None-Match that matches answers 304, a single byte range 206 (416 when it cannot be
// satisfied), several ranges the whole file.
Handler EmbeddedSpaHandler(std::span<const EmbeddedFile> files);

// Removes `prefix` from the front of the request's decoded and raw paths and hands the shortened
// request to `next`; a request whose path does not start with it gets 404.
Handler StripPrefix(std::string prefix, Handler next);

namespace detail {
// The lexical clean of a slash-separated path: the shortest equivalent, "." for empty.
std::string cleanPath(std::string_view path);
std::string_view contentTypeFor(std::string_view path);
}  // namespace detail

}  // namespace qv::http
