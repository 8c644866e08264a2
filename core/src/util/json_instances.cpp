// The one copy of the nlohmann::json instances declared extern in json_instances.hpp.
#include "util/json_instances.hpp"

// Explicit instantiation definitions: they emit the serializer, the two SAX handlers that build
// the document tree, the lexer and the parser, for both json and ordered_json. Keep them in step
// with the extern list in the header, since an instance declared extern but defined nowhere can
// fail at link time.
template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::serializer<nlohmann::ordered_json>;
template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;
template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;
// A lexer or parser type also depends on its input adapter, so each JSON type needs a pair for
// each adapter.
template class nlohmann::detail::lexer<nlohmann::json, vesk::json_instances::StringInput>;
template class nlohmann::detail::parser<nlohmann::json, vesk::json_instances::StringInput>;
template class nlohmann::detail::lexer<nlohmann::json, vesk::json_instances::CharsInput>;
template class nlohmann::detail::parser<nlohmann::json, vesk::json_instances::CharsInput>;
template class nlohmann::detail::lexer<nlohmann::ordered_json, vesk::json_instances::StringInput>;
template class nlohmann::detail::parser<nlohmann::ordered_json, vesk::json_instances::StringInput>;
