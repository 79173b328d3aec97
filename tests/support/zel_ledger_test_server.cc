// Serves the stand-in node's ledger alone over HTTP on 127.0.0.1, in test mode, so the
// network client's tests can talk to it. Prints "listening <port>" once bound; runs until
// its standard input closes. Usage: zel-ledger-test-server [port]
#include <utility>  // before Boost 1.74, whose coroutine header needs it under C++20

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "ledger.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

void serve(tcp::socket socket, zel::Ledger& ledger) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    auto& req = parser.get();
    auto got = ledger.handle(std::string(req.method_string()), std::string(req.target()), req.body());
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (got) {
      res.result(got->status);
      res.set(http::field::content_type, got->content_type);
      res.body() = std::move(got->body);
    } else {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"ok":false,"error":"no such route"})";
    }
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = argc > 1 ? static_cast<unsigned short>(std::stoi(argv[1])) : 0;
  zel::Ledger ledger(true);
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::printf("listening %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  // The test that started us closes our standard input when it is done, or dies.
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    std::_Exit(0);
  }).detach();
  for (;;) {
    tcp::socket socket(io);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(serve, std::move(socket), std::ref(ledger)).detach();
  }
}
