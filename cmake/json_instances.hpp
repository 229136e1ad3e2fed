// nlohmann's json type with its parser, lexer and serializer is generated and optimised
// once, in bnk_json_instances (json_instances.cpp), instead of in every source that reads
// or writes JSON: the shared precompiled headers carry these declarations.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#ifndef BNK_JSON_INSTANCE
#define BNK_JSON_INSTANCE extern template
#endif

BNK_JSON_INSTANCE class nlohmann::basic_json<>;
BNK_JSON_INSTANCE class nlohmann::detail::serializer<nlohmann::json>;
BNK_JSON_INSTANCE class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
BNK_JSON_INSTANCE class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
// Text in a std::string and in a character range (std::string_view, const char*).
BNK_JSON_INSTANCE class nlohmann::detail::lexer<nlohmann::json,
    nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
BNK_JSON_INSTANCE class nlohmann::detail::parser<nlohmann::json,
    nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
BNK_JSON_INSTANCE class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
BNK_JSON_INSTANCE class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
