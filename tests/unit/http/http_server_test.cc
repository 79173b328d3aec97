#include "main/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/test_support.h"

namespace quorvel::http {
namespace {
using namespace std::chrono_literals;

// A plain blocking socket, so the tests see exactly the bytes on the wire.
struct Client {
  int fd = -1;
  // `rcvbuf`: a receive buffer this small, set before connecting (0: the system's).
  explicit Client(std::uint16_t port, bool v6 = false, int rcvbuf = 0) {
    if (v6) {
      fd = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
    }
  }
  ~Client() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `n` responses are complete (by Content-Length; the answer number `head`
  // has no body), the peer closes, or 5 s pass.
  std::string read_responses(int n = 1, int head = -1) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline && complete(got, head) < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
  // Whether the peer has closed (reads to the end, up to 5 s).
  bool closed_by_peer() {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }
  static int complete(const std::string& s, int head_index) {
    int count = 0;
    std::size_t pos = 0;
    while (true) {
      auto end = s.find("\r\n\r\n", pos);
      if (end == std::string::npos) return count;
      auto cl = s.find("Content-Length: ", pos);
      std::size_t len = (cl != std::string::npos && cl < end) ? std::stoul(s.substr(cl + 16)) : 0;
      bool head = count == head_index;
      std::size_t next = end + 4 + (head ? 0 : len);
      if (s.size() < next) return count;
      ++count;
      pos = next;
    }
  }
};

std::string get(const std::string& target, const std::string& method = "GET") {
  return method + " " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// Answers every request with its method and target, on the server's loop.
void echo_loop(Server& s) {
  s.run([](Incoming& in) {
    in.respond.send(Response::text(200, std::string(in.request.method) + " " + std::string(in.request.target)));
  });
}

// The server's loop on a thread of its own, closed and joined at the end of the test.
struct Running {
  Server& s;
  std::thread loop;
  Running(Server& server, Handler h) : s(server), loop([this, h = std::move(h)] { s.run(h); }) {}
  ~Running() {
    s.close();
    loop.join();
  }
};

TEST(HttpServer, RawTargetPeerAndHeaders) {
  Server s;
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error();
  std::string method, target, thing, body, peer;
  bool v6 = true;
  Running run(s, [&](Incoming& in) {
    method = in.request.method;
    target = in.request.target;
    thing = in.request.header("x-thing").value_or("");
    body = in.request.body;
    peer = in.request.peer ? in.request.peer->address() : "";
    v6 = in.request.peer && in.request.peer->v6;
    in.respond.send(Response{201, {{"X-A", "1"}, {"Content-Type", "text/plain"}}, "made", {}});
  });
  Client c(*port);
  c.send("POST /a%2Fb/%2e%2e?q=%20#x HTTP/1.1\r\nHost: h\r\nX-Thing: One\r\nContent-Length: 3\r\n\r\nabc");
  std::string r = c.read_responses();
  EXPECT_EQ(r, "HTTP/1.1 201 Created\r\nX-A: 1\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nmade");
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(target, "/a%2Fb/%2e%2e?q=%20#x");
  EXPECT_EQ(thing, "One");
  EXPECT_EQ(body, "abc");
  EXPECT_EQ(peer, "127.0.0.1");
  EXPECT_FALSE(v6);
}

TEST(HttpServer, ABodyInPiecesAndChunkedBodiesArriveWhole) {
  Server s;
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  Running run(s, [](Incoming& in) {
    in.respond.send(Response::text(200, std::string(in.request.header("x-n").value_or("")) + ":" + std::string(in.request.body)));
  });
  Client c(*port);
  c.send("POST /a HTTP/1.1\r\nHost: h\r\nX-N: one\r\nContent-Length: 10\r\n\r\n01234");
  std::this_thread::sleep_for(50ms);
  c.send("56789");
  EXPECT_NE(c.read_responses().find("\r\n\r\none:0123456789"), std::string::npos);
  c.send("POST /b HTTP/1.1\r\nHost: h\r\nX-N: two\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_NE(c.read_responses().find("\r\n\r\ntwo:abcde"), std::string::npos);
}

TEST(HttpServer, DroppedResponderAnswers500Empty) {
  Server s;
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  Running run(s, [](Incoming&) {});
  Client c(*port);
  c.send(get("/x"));
  EXPECT_EQ(c.read_responses(), "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
}

TEST(HttpServer, ParkedRequestIsAnsweredLaterFromAnotherThreadWhileOthersGoOn) {
  Server s({.idle = 200ms});
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  std::promise<Responder> parked;
  Running run(s, [&](Incoming& in) {
    if (in.request.target == "/wait") parked.set_value(std::move(in.respond));
    else in.respond.send(Response::text(200, "now"));
  });
  Client waiting(*port);
  waiting.send(get("/wait"));
  Responder first = parked.get_future().get();
  std::promise<void> go;
  std::thread later([r = std::move(first), f = go.get_future()]() mutable {
    f.wait();
    r.send(Response::text(200, "late"));
  });
  // Longer than the idle timeout and a sweep: a parked request is not cut by it.
  std::this_thread::sleep_for(1300ms);
  Client other(*port);
  other.send(get("/now"));
  EXPECT_NE(other.read_responses().find("\r\n\r\nnow"), std::string::npos);
  go.set_value();
  later.join();
  EXPECT_NE(waiting.read_responses().find("\r\n\r\nlate"), std::string::npos);
}

TEST(HttpServer, KeepAliveAnswersStayInOrder) {
  Server s;
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  std::thread loop([&] { echo_loop(s); });
  Client c(*port);
  c.send(get("/1") + get("/2") + get("/3", "HEAD") + get("/4"));
  std::string r = c.read_responses(4, 2);
  auto a = r.find("GET /1"), b = r.find("GET /2"), d = r.find("GET /4");
  EXPECT_TRUE(a < b && b < d && d != std::string::npos) << r;
  EXPECT_EQ(r.find("HEAD /3"), std::string::npos) << "a HEAD answer has no body";
  EXPECT_NE(r.find("Content-Length: 7\r\n\r\nHTTP/1.1 200"), std::string::npos) << r;
  s.close();
  loop.join();
}

TEST(HttpServer, IdleAndSlowConnectionsDelayNobodyAndAreClosed) {
  Server s({.first_byte = 300ms, .idle = 300ms, .header = 300ms});
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  std::thread loop([&] { echo_loop(s); });
  Client idle(*port), slow(*port);
  slow.send("GET /half");  // a request that never finishes its header
  Client c(*port);
  c.send(get("/ok"));
  EXPECT_NE(c.read_responses().find("GET /ok"), std::string::npos);
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(slow.closed_by_peer());
  s.close();
  loop.join();
}

TEST(HttpServer, OversizedBodyAndHeaderAreRefusedWithoutHarm) {
  Server s({.max_body = 1024, .max_header = 512});
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  std::thread loop([&] { echo_loop(s); });
  {
    Client c(*port);
    c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n" + std::string(1 << 20, 'x'));
    EXPECT_EQ(c.read_responses().substr(0, 12), "HTTP/1.1 413");
  }
  {
    Client c(*port);
    c.send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'y') + "\r\n\r\n");
    EXPECT_EQ(c.read_responses().substr(0, 12), "HTTP/1.1 431");
  }
  Client c(*port);
  c.send(get("/after"));
  EXPECT_NE(c.read_responses().find("GET /after"), std::string::npos);
  s.close();
  loop.join();
}

TEST(HttpServer, AtTheCapTheLongestIdleConnectionMakesRoom) {
  Server s({.max_connections = 3});
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  std::promise<Responder> parked;
  Running run(s, [&](Incoming& in) {
    if (in.request.target == "/park") parked.set_value(std::move(in.respond));
    else in.respond.send(Response::text(200, std::string(in.request.method) + " " + std::string(in.request.target)));
  });
  // The oldest connection waits for its answer: it is never the one closed.
  Client waiting(*port);
  waiting.send(get("/park"));
  Responder answer = parked.get_future().get();
  Client idle(*port);
  std::this_thread::sleep_for(20ms);
  Client active(*port);
  active.send(get("/a"));
  EXPECT_NE(active.read_responses().find("GET /a"), std::string::npos);
  Client newcomer(*port);
  newcomer.send(get("/n"));
  EXPECT_NE(newcomer.read_responses().find("GET /n"), std::string::npos);
  EXPECT_TRUE(idle.closed_by_peer());
  answer.send(Response::text(200, "late"));
  EXPECT_NE(waiting.read_responses().find("\r\n\r\nlate"), std::string::npos);
  active.send(get("/b"));
  EXPECT_NE(active.read_responses().find("GET /b"), std::string::npos);
}

TEST(HttpServer, OnePeerAtItsCapMakesRoomFromItsOwnConnections) {
  Server s({.max_connections = 100, .max_per_peer = 2});
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  std::thread loop([&] { echo_loop(s); });
  Client first(*port);
  std::this_thread::sleep_for(20ms);
  Client second(*port);
  Client third(*port);
  third.send(get("/3"));
  EXPECT_NE(third.read_responses().find("GET /3"), std::string::npos);
  EXPECT_TRUE(first.closed_by_peer());
  second.send(get("/2"));
  EXPECT_NE(second.read_responses().find("GET /2"), std::string::npos);
  s.close();
  loop.join();
}

// One local program parks as many requests as it can, on every connection it may hold.
TEST(HttpServer, ParkedRequestsLeaveAReserveForPlainOnes) {
  Server s({.max_connections = 8, .max_per_peer = 8, .max_parked = 4});
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  std::vector<Responder> held;  // only touched on the loop
  Running run(s, [&](Incoming& in) {
    if (in.request.target == "/park" && in.respond.park()) return held.push_back(std::move(in.respond));
    in.respond.send(Response::text(in.request.target == "/park" ? 503 : 200, std::string(in.request.target)));
  });
  std::vector<std::unique_ptr<Client>> parkers;
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    parkers.push_back(std::make_unique<Client>(*port));
    parkers.back()->send(get("/park"));
    pollfd p{parkers.back()->fd, POLLIN, 0};
    if (::poll(&p, 1, 300) > 0) refused += parkers.back()->read_responses().starts_with("HTTP/1.1 503");
  }
  EXPECT_EQ(refused, 4);
  Client plain(*port);
  plain.send(get("/"));
  EXPECT_NE(plain.read_responses().find("\r\n\r\n/"), std::string::npos);
}

TEST(HttpServer, AParkedRequestWhoseClientHasGoneIsForgottenAndFreesItsPlace) {
  Server s({.max_connections = 8, .max_per_peer = 8, .max_parked = 2});
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  std::atomic<int> gone{0};
  std::vector<Responder> held;
  Running run(s, [&](Incoming& in) {
    if (in.respond.park([&] { ++gone; })) return held.push_back(std::move(in.respond));
    in.respond.send(Response::text(503, ""));
  });
  {
    Client a(*port), b(*port);
    a.send(get("/park"));
    b.send(get("/park"));
    Client c(*port);
    c.send(get("/park"));
    EXPECT_TRUE(c.read_responses().starts_with("HTTP/1.1 503"));
  }
  ASSERT_TRUE(testing::eventually([&] { return gone == 2; }));
  // Their places are free again for new parked requests.
  Client d(*port);
  d.send(get("/park"));
  pollfd p{d.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "parked, not refused";
  EXPECT_EQ(gone, 2);
}

// Clients that ask for a large answer and never read it, on every connection they may hold.
TEST(HttpServer, WritersWhoseClientsReadNothingGiveWayAfterAShortGrace) {
  Server s({.max_connections = 100, .max_per_peer = 4, .stall = 200ms});
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  testing::TempDir dir;
  std::string big(24 << 20, 'x');
  { std::ofstream(dir.path / "big", std::ios::binary) << big; }
  Running run(s, [&](Incoming& in) {
    Response r;
    if (in.request.target == "/big") r.file = dir.path / "big";
    else r.body = "small";
    in.respond.send(std::move(r));
  });
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Client>(*port, false, 4096));
    slow.back()->send(get("/big"));
    // Its answer has begun: the connection is writing.
    pollfd p{slow.back()->fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
  }
  bool answered = testing::eventually([&] {
    Client plain(*port);
    plain.send(get("/"));
    return plain.read_responses().find("\r\n\r\nsmall") != std::string::npos;
  });
  EXPECT_TRUE(answered);
}

TEST(HttpServer, AConnectionThatSendsNothingIsClosedSoon) {
  Server s({.first_byte = 200ms, .idle = 60s});
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  std::thread loop([&] { echo_loop(s); });
  Client silent(*port), talking(*port);
  talking.send(get("/t"));
  EXPECT_NE(talking.read_responses().find("GET /t"), std::string::npos);
  EXPECT_TRUE(silent.closed_by_peer());
  // Once it has spoken, a connection waits the idle time for its next request.
  talking.send(get("/again"));
  EXPECT_NE(talking.read_responses().find("GET /again"), std::string::npos);
  s.close();
  loop.join();
}

TEST(HttpServer, FilesAndHeadAnswers) {
  testing::TempDir t;
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  std::ofstream(t.path / "big.bin", std::ios::binary) << big;
  std::string small(5000, 's');
  std::ofstream(t.path / "small.bin", std::ios::binary) << small;
  Server s;
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  Running run(s, [&](Incoming& in) {
    Response r;
    if (in.request.target == "/small") {
      int fd = ::open((t.path / "small.bin").c_str(), O_RDONLY | O_CLOEXEC);
      r.open_file = OpenFile(fd, small.size());
    } else {
      r.file = t.path / (in.request.target == "/gone" ? "gone.bin" : "big.bin");
    }
    in.respond.send(std::move(r));
  });
  Client c(*port);
  for (const auto& [target, bytes] : {std::pair{"/big", &big}, {"/small", &small}}) {
    c.send(get(target));
    std::string r = c.read_responses();
    auto end = r.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(r.substr(end + 4), *bytes) << target;
    c.send(get(target, "HEAD"));
    r = c.read_responses(1, 0);
    EXPECT_NE(r.find("Content-Length: " + std::to_string(bytes->size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "");
  }
  c.send(get("/gone"));
  EXPECT_EQ(c.read_responses(), "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
}

TEST(HttpServer, PortsAreFoundByBindingAndTheIpv6TwinIsV6Only) {
  Server a;
  auto port = a.listen("0.0.0.0", 0);
  ASSERT_TRUE(port.ok());
  Server b;
  EXPECT_FALSE(b.listen("127.0.0.1", *port).ok()) << "a port in use is refused, never shared";
  // Only an IPv6-only socket can take the same port on "::" beside an IPv4 listener.
  auto twin = a.listen("::", *port);
  if (!twin.ok()) GTEST_SKIP() << "no IPv6 here: " << twin.error();
  EXPECT_EQ(*twin, *port);
  EXPECT_EQ(a.port(), *port);
  std::thread loop([&] { echo_loop(a); });
  Client c6(*port, true);
  c6.send(get("/six"));
  EXPECT_NE(c6.read_responses().find("GET /six"), std::string::npos);
  a.close();
  loop.join();
}

TEST(HttpServer, RunningOutOfFileDescriptorsDoesNotEndTheServer) {
  Server s;
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  std::thread loop([&] { echo_loop(s); });
  // Use up every descriptor but one, which the client takes: the server's accept then
  // fails with EMFILE until some are given back.
  std::vector<int> hog;
  for (int fd; (fd = ::dup(0)) >= 0;) hog.push_back(fd);
  ASSERT_FALSE(hog.empty());
  ::close(hog.back());
  hog.pop_back();
  Client c(*port);
  ASSERT_GE(c.fd, 0);
  c.send(get("/later"));
  std::this_thread::sleep_for(300ms);
  for (int fd : hog) ::close(fd);
  EXPECT_NE(c.read_responses().find("GET /later"), std::string::npos);
  s.close();
  loop.join();
}

TEST(HttpServer, ProgramsStartedLaterHoldNoListenerAndNoConnection) {
  Server s;
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  std::thread loop([&] { echo_loop(s); });
  Client c(*port);
  ::fcntl(c.fd, F_SETFD, FD_CLOEXEC);
  c.send(get("/x"));
  EXPECT_NE(c.read_responses().find("GET /x"), std::string::npos);
  // A child started now (as the node and the web engine's helpers are) gets no socket.
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  int sockets = -1;
  EXPECT_TRUE(testing::eventually([&] {
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
    if (exe.find("sleep") == std::string::npos) return false;
    sockets = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec)) {
      sockets += std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:");
    }
    return true;
  }));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(sockets, 0);
  s.close();
  loop.join();
}

// Answers with the user that owns the other end of each request's connection.
void owner_loop(Server& s) {
  s.run([](Incoming& in) {
    auto owner = in.respond.peer_owner();
    in.respond.send(Response::text(200, owner ? std::to_string(*owner) : "unknown"));
  });
}

std::string body_of(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

TEST(HttpServer, TheOwnerOfTheOtherEndIsThisUserOnBothFamilies) {
  Server s;
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  bool six = s.listen("::1", *port).ok();
  std::thread loop([&] { owner_loop(s); });
  const std::string me = std::to_string(::geteuid());
  Client c(*port);
  c.send(get("/who"));
  EXPECT_EQ(body_of(c.read_responses()), me);
  c.send(get("/again"));  // the same connection: the same owner
  EXPECT_EQ(body_of(c.read_responses()), me);
  if (six) {
    Client c6(*port, true);
    c6.send(get("/who"));
    EXPECT_EQ(body_of(c6.read_responses()), me);
  }
  // An IPv6 socket that reaches the IPv4 listener through a mapped address.
  Client mapped(0);
  mapped.fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  ::setsockopt(mapped.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(*port);
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr), 1);
  if (::connect(mapped.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    mapped.send(get("/who"));
    EXPECT_EQ(body_of(mapped.read_responses()), me);
  }
  s.close();
  loop.join();
}

TEST(HttpServer, TheOwnerOfAnotherUsersConnectionIsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Server s;
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  std::thread loop([&] { owner_loop(s); });
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // Plain system calls only, in a child of a threaded process.
    ::close(out[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(*port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    const char req[] = "GET /who HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    if (::send(fd, req, sizeof req - 1, 0) != static_cast<ssize_t>(sizeof req - 1)) ::_exit(4);
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) (void)!::write(out[1], buf, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(body_of(got), "65534");
  s.close();
  loop.join();
}

TEST(HttpServer, ACutBodyIsHandedOverAndItsAnswerArrivesWhole) {
  Server s({.max_body = 100, .cut_bodies = true});
  auto port = s.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  std::vector<std::pair<std::size_t, bool>> seen;
  std::mutex mu;
  std::thread loop([&] {
    s.run([&](Incoming& in) {
      {
        std::lock_guard lock(mu);
        seen.emplace_back(in.request.body.size(), in.request.body_cut);
      }
      in.respond.send(Response::text(400, std::string(in.request.body.substr(0, 3))));
    });
  });
  struct Case {
    std::string head;
    std::string body;
    std::string start;  // of the body as the handler sees it
    std::size_t kept;
    bool cut;
  };
  const std::string big(4 << 20, 'x');
  const std::vector<Case> cases = {
      {"Content-Length: 100", std::string(100, 'a'), "aaa", 100, false},
      {"Content-Length: " + std::to_string(big.size() + 3), "abc" + big, "abc", 100, true},
      {"Transfer-Encoding: chunked", "2000\r\n" + std::string(0x2000, 'c') + "\r\n0\r\n\r\n", "ccc", 100, true},
  };
  for (const auto& c : cases) {
    Client client(*port);
    // Sent while the answer is read: the server answers before the body has all come.
    std::thread sender([&] { client.send("POST / HTTP/1.1\r\nHost: t\r\n" + c.head + "\r\n\r\n" + c.body); });
    std::string r = client.read_responses();
    sender.join();
    EXPECT_EQ(r.substr(0, 12), "HTTP/1.1 400") << c.head;
    EXPECT_EQ(body_of(r), c.start) << c.head;
    EXPECT_EQ(r.find("Connection: close") != std::string::npos, c.cut) << c.head;
    if (c.cut) EXPECT_TRUE(client.closed_by_peer()) << c.head;
  }
  s.close();
  loop.join();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i], (std::pair<std::size_t, bool>{cases[i].kept, cases[i].cut})) << i;
  }
}

TEST(HttpServer, RunEndsWhenClosed) {
  Server s;
  ASSERT_TRUE(s.listen("127.0.0.1", 0).ok());
  auto done = std::async(std::launch::async, [&] {
    s.run([](Incoming&) {});
    return true;
  });
  std::this_thread::sleep_for(50ms);
  s.close();
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(s.listen("127.0.0.1", 0).ok());
}

}  // namespace
}  // namespace quorvel::http
