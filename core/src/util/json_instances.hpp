// nlohmann::json's heavy machinery, compiled once for the whole program.
//
// Every file that parses or dumps JSON used to compile its own copy of the parser, the lexer, the
// serializer and basic_json's members (about a megabyte of instrumented code per file in the
// sanitizer build, half of it the same code again). Declared extern here, they are compiled only
// in json_instances.cpp and linked from vesk_sync_core; the behaviour is the library's own.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vesk::json_instances {

using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using CharsInput = nlohmann::detail::iterator_input_adapter<const char*>;

}  // namespace vesk::json_instances

extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;
extern template class nlohmann::detail::lexer<nlohmann::json, vesk::json_instances::StringInput>;
extern template class nlohmann::detail::parser<nlohmann::json, vesk::json_instances::StringInput>;
extern template class nlohmann::detail::lexer<nlohmann::json, vesk::json_instances::CharsInput>;
extern template class nlohmann::detail::parser<nlohmann::json, vesk::json_instances::CharsInput>;
extern template class nlohmann::detail::lexer<nlohmann::ordered_json, vesk::json_instances::StringInput>;
extern template class nlohmann::detail::parser<nlohmann::ordered_json, vesk::json_instances::StringInput>;
