/*
 * Checks the buying of funds up to the point where a provider would answer: the form's encoding
 * and body, the choice of the provider's base address, the rule for which page may be opened, and
 * the refusals. The pure functions are called directly with tables. The argument checks go through
 * handle_command, as a window's call would, and end before any request. The last test does make a
 * request, to a local port where nothing listens.
 */
#include "main/app/payment.h"

#include <clocale>
#include <cstdlib>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "main/app/config.h"
#include "app/fixture.h"

namespace quorvel {
namespace {

// 42 characters: "0x" and 40 hexadecimal digits. The bad-address rows below are cut from it and
// count on that length.
const std::string kAddr = "0x52908400098527886E0F7030069857D2E4169EE7";

// These are the rules of web forms, not of addresses: a space becomes a plus, the star stays, and
// the tilde is escaped. Escaping goes byte by byte, so é, two bytes in UTF-8, gives two escapes.
TEST(Payment, FormEncode) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wallet_addresses[ethereum]", "wallet_addresses%5Bethereum%5D"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"~+&=/%", "%7E%2B%26%3D%2F%25"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_encode(in), out) << in;
}

TEST(Payment, FormBody) {
  const std::string head = "destination_currency=usdc&destination_network=ethereum&source_amount=";
  const std::string tail = "&wallet_addresses%5Bethereum%5D=" + kAddr;
  // The amount has two decimals, rounded: 12.3456 gives 12.35, 10.004 gives 10.00, and 299.999
  // gives 300.00.
  const std::vector<std::tuple<double, Currency, std::string>> cases = {
      {25, Currency::Usd, "25.00&source_currency=usd"},
      {2, Currency::Eur, "2.00&source_currency=eur"},
      {300, Currency::Usd, "300.00&source_currency=usd"},
      {12.3456, Currency::Eur, "12.35&source_currency=eur"},
      {10.004, Currency::Usd, "10.00&source_currency=usd"},
      {299.999, Currency::Usd, "300.00&source_currency=usd"},
  };
  for (const auto& [amount, currency, middle] : cases) {
    EXPECT_EQ(payment_form(kAddr, currency, amount), head + middle + tail) << amount;
  }
  // A locale with a decimal comma changes nothing in the form.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    EXPECT_EQ(payment_form(kAddr, Currency::Usd, 25.5), head + "25.50&source_currency=usd" + tail);
    // The locale belongs to the whole process, so it is put back for the tests that follow. Where
    // neither locale is installed, this check is skipped.
    std::setlocale(LC_NUMERIC, "C");
  }
}

TEST(Payment, BaseIsTheSettingUnlessATestPointsElsewhere) {
  // A value inherited from the shell that started the tests would otherwise decide the result.
  unsetenv("QUORVEL_PAYMENT_BASE");
  EXPECT_EQ(payment_base(), config::kPaymentBase);
  EXPECT_TRUE(payment_base().starts_with("https://"));
  setenv("QUORVEL_PAYMENT_BASE", "http://127.0.0.1:9/", 1);
  // The trailing slash is dropped, so a path can be appended without doubling it.
  EXPECT_EQ(payment_base(), "http://127.0.0.1:9");
  unsetenv("QUORVEL_PAYMENT_BASE");
}

// The page the window opens: https from any provider; a plain page only from a stand-in on
// this computer, and only on this computer, however its address dresses up another host.
TEST(Payment, PageAllowed) {
  const std::string local = "http://127.0.0.1:8969";
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"https://onramp.payments.example", "https://pay.example/r", true},
      {"https://onramp.payments.example", "http://127.0.0.1:8969/pay/1", false},
      {"https://onramp.payments.example", "http://pay.example/r", false},
      {local, "https://pay.example/r", true},
      {local, "http://127.0.0.1:8969/pay/1", true},
      {local, "http://localhost/pay", true},
      {local, "http://[::1]:9/", true},
      {local, "http://pay.example/r", false},
      {local, "http://127.0.0.1:80@pay.example/r", false},
      {local, "http://127.0.0.1@pay.example/r", false},
      {local, "http://127.0.0.1.pay.example/r", false},
      {local, "http://localhost.pay.example/", false},
      {local, "http://127.0.0.1:/x", false},
      {local, "javascript:alert(1)", false},
      {"http://pay.example", "http://127.0.0.1:8969/pay/1", false},
  };
  for (const auto& [base, page, allowed] : cases) EXPECT_EQ(payment_page_allowed(base, page), allowed) << base << " " << page;
}

// Refusals happen before any request, so no provider is needed here; what is accepted
// goes to a fake provider in the end-to-end tests.
TEST(Payment, ArgumentChecks) {
  testing::Fixture f;
  struct Case {
    json args;
    std::string error;
  };
  // The first row swaps the leading 0 for a space and keeps 42 characters, so only a look at the
  // characters catches it; the next two are one too long and one too short. 1.99 and 300.01 lie
  // just outside the limits. The last two rows fail while the arguments are unpacked, before the
  // command's own checks.
  const std::vector<Case> cases = {
      {{{"address", " " + kAddr.substr(1)}, {"amount", 10}, {"currency", "usd"}}, "bad address"},
      {{{"address", kAddr + " "}, {"amount", 10}, {"currency", "usd"}}, "bad address"},
      {{{"address", kAddr.substr(0, 41)}, {"amount", 10}, {"currency", "usd"}}, "bad address"},
      {{{"address", "0X" + kAddr.substr(2)}, {"amount", 10}, {"currency", "usd"}}, "bad address"},
      {{{"address", "0x" + std::string(39, 'a') + "g"}, {"amount", 10}, {"currency", "usd"}}, "bad address"},
      {{{"address", kAddr}, {"amount", 1.99}, {"currency", "usd"}}, "The amount is 2 to 300."},
      {{{"address", kAddr}, {"amount", 300.01}, {"currency", "eur"}}, "The amount is 2 to 300."},
      {{{"address", kAddr}, {"amount", -5}, {"currency", "eur"}}, "The amount is 2 to 300."},
      {{{"address", kAddr}, {"amount", "10"}, {"currency", "eur"}},
       "invalid args `amount` for command `buy_link`: invalid type: string \"10\", expected f64"},
      {{{"address", kAddr}, {"amount", 10}},
       "invalid args `currency` for command `buy_link`: command buy_link missing required key currency"},
  };
  for (const auto& c : cases) {
    std::promise<Answer> got;
    Call call;
    call.name = "buy_link";
    call.payload = c.args;
    // If the call were not handled, nothing would set the promise and the get below would wait
    // forever, hence ASSERT.
    ASSERT_TRUE(handle_command(f.ctx, call, [&](Answer a) { got.set_value(std::move(a)); }));
    // buy_link answers from the pool, so this waits for the other thread while got is still in
    // scope.
    Answer a = got.get_future().get();
    EXPECT_TRUE(a.is_error());
    EXPECT_EQ(a.data, c.error) << c.args.dump();
  }
}

// A loopback port that was just free: connecting to it is refused.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the system choose a free one; getsockname then reads it
  // back. The socket never listens.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  // The port is stored in network byte order.
  return ntohs(a.sin_port);
}

TEST(Payment, RefusedConnection) {
  auto r = request_payment_page("http://127.0.0.1:" + std::to_string(closed_port()), kAddr, Currency::Usd, 10);
  ASSERT_FALSE(r.ok());
  // Only the start is compared, since the reason after it isn't fixed here.
  EXPECT_TRUE(r.error().starts_with("Couldn't reach Stripe: ")) << r.error();
}

}  // namespace
}  // namespace quorvel
