// Static files over a FileTree with the behaviour of Go's http.FileServer:
// index.html for folders, a listing otherwise, content types from the file
// name, single byte ranges, HEAD, and Go's redirects and 404 answer.
#pragma once

#include <string>

#include "platform/http/file_tree.h"
#include "platform/http/response_writer.h"

namespace kopa::platform::http {

// Serves the request path from tree. The files carry no modification time,
// so no Last-Modified is sent. A request for several ranges is answered with
// the whole file (allowed by RFC 7233), where Go would send a multipart body.
Handler FileServer(FileTree tree);

// Go's http.StripPrefix: removes prefix from the request path (and its raw
// form) before calling handler; a path without the prefix gets 404.
Handler StripPrefix(std::string prefix, Handler handler);

}  // namespace kopa::platform::http
