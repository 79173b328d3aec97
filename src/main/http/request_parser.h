#pragma once
// Inside the HTTP layer only: reads a request's parts as spans of the connection's buffer
// (offsets, so that the buffer may move while a body arrives) and its body into a string
// of the connection's.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

namespace quorvel::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  struct Span {
    std::size_t at = 0, size = 0;
  };
  using Fields = std::vector<std::pair<Span, Span>>;

  const char* base = nullptr;   // the start of the buffer handed to put()
  std::size_t base_offset = 0;  // its offset in the connection's buffer
  Span method, target;
  Fields* fields = nullptr;
  std::string* body = nullptr;
  bool head = false;
  int version = 11;
  // Body bytes kept; past them the parse stops with body_limit and `cut` is set.
  std::size_t keep = static_cast<std::size_t>(-1);
  bool cut = false;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  Span span(string_view v) const;
  void on_request_impl(boost::beast::http::verb verb, string_view method_str, string_view target_str, int v,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view piece, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view piece, error_code&) override;
  void on_finish_impl(error_code&) override {}
  std::size_t take(string_view piece, error_code& ec);
};

}  // namespace quorvel::http
