#pragma once
// The id a client's message carries, by the one rule of every message protocol the
// servers speak (the page's bridge, the local API, the phone remote): a text that is a
// JSON object with a member "id" carries that member's value; anything else (no JSON,
// JSON that is no object, an object without "id") carries none and is answered with id
// null.
#include <optional>
#include <string_view>

namespace bnk::net {

// The text of the top-level "id" member's value, as it was sent (the first, should the
// object name it twice); none as above. Steps over the other members without building
// them, however deep they nest.
std::optional<std::string_view> message_id_text(std::string_view text);

}  // namespace bnk::net
