#include "main/http/request_parser.h"

#include <algorithm>

namespace quorvel::http {

RequestParser::Span RequestParser::span(string_view v) const {
  return Span{base_offset + static_cast<std::size_t>(v.data() - base), v.size()};
}

void RequestParser::on_request_impl(boost::beast::http::verb verb, string_view method_str, string_view target_str,
                                    int v, error_code&) {
  method = span(method_str);
  target = span(target_str);
  head = verb == boost::beast::http::verb::head;
  version = v;
}

void RequestParser::on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) {
  fields->emplace_back(span(name), span(value));
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (length) body->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, keep)));
}

std::size_t RequestParser::take(string_view piece, error_code& ec) {
  if (piece.size() > keep - body->size()) {
    body->append(piece.data(), keep - body->size());
    cut = true;
    ec = boost::beast::http::error::body_limit;
    return piece.size();
  }
  body->append(piece.data(), piece.size());
  return piece.size();
}

std::size_t RequestParser::on_body_impl(string_view piece, error_code& ec) { return take(piece, ec); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view piece, error_code& ec) {
  return take(piece, ec);
}

}  // namespace quorvel::http
