#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/http/types.h"

namespace keln::ui {

// The Content-Type for a file name, from a fixed table by extension.
std::string_view contentTypeFor(std::string_view name);

// Draws the boundary of a multipart answer.
using BoundarySource = std::function<std::string()>;
std::string randomBoundary();

// Answers a GET for fixed content as a standard content server does: byte ranges (one range
// as 206 with Content-Range, several as multipart/byteranges, none overlapping as 416) and
// preconditions (If-None-Match "*" as 304). There is no validator: no ETag, no modification time.
http::Response serveContent(const http::Request& request, std::string_view content, std::string_view contentType,
                            const BoundarySource& boundary = randomBoundary);

}  // namespace keln::ui
