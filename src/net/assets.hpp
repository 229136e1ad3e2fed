#pragma once
// Files a server hands out as they are stored: their media types and the answer that
// carries one.
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace bnk::net {

// By the file's extension (any letter case); text types say "; charset=utf-8".
// `fallback` for extensions not known here.
std::string_view media_type(std::string_view path, std::string_view fallback = "application/octet-stream");

// 200 with the body, its type, the cache rule and "X-Content-Type-Options: nosniff".
HttpResponse file_response(std::string_view content_type, std::string body, std::string_view cache_control);

}  // namespace bnk::net
