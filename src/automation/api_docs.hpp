#pragma once
// The local API's own page (GET /v1/docs): how to reach it, its routes, the WebSocket
// messages, every action the dispatcher lists with its arguments, the events and
// examples, written from the program's own tables so that it never says more or less
// than the program does.
#include <cstdint>
#include <string>

namespace bnk::automation {

// HTML for the API listening on 127.0.0.1:`port`.
std::string local_api_docs_page(std::uint16_t port);

}  // namespace bnk::automation
