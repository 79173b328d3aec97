#include "main/base/json.h"

namespace quorvel {

std::string to_file_text(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string to_compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<json> parse_json(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace quorvel
