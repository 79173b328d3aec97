/*
 * Gets the address of a card-payment page from the payment provider. buy_link checks the page's
 * arguments, hands request_payment_page to the blocking pool and waits for its result. The request
 * posts the body built by payment_form, gathers the answer through collect, and gives back an
 * address only if payment_page_allowed accepts it. Failures travel as sentences in the Result and
 * become the command's error answer.
 */
#include "main/app/payment.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <future>
#include <memory>

#include <curl/curl.h>

#include "main/app/config.h"
#include "main/base/curl.h"
#include "main/base/tasks.h"
#include "main/base/text.h"

namespace quorvel {

namespace {

// An answer bigger than this is no session the provider makes; stop reading.
constexpr std::size_t kMaxAnswer = 1 << 20;

// libcurl calls this for each piece of the answer as it arrives, and takes any return other than
// the piece's length as an error. A body of exactly 1048576 bytes still fits; one byte more stops
// the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t n = size * count;
  if (body->size() + n > kMaxAnswer) return 0;  // makes the transfer fail
  body->append(data, n);
  return n;
}

// Parsing with exceptions off turns a body that isn't JSON into a non-object, and then only the
// status is told. Status 400 with {"error":{"message":"Bad amount"}} ends in "(400: Bad amount).".
std::string refused(long status, const std::string& body) {
  std::string message;
  json answer = json::parse(body, nullptr, false);
  if (answer.is_object()) {
    auto e = answer.find("error");
    if (e != answer.end() && e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string()) message = ": " + m->get<std::string>();
    }
  }
  return "Stripe didn't make a payment page (" + std::to_string(status) + message + ").";
}

bool is_text(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// `http://` with a loopback host and nothing else in its authority (no user part that would
// make the host another one).
bool plain_on_this_computer(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!authority.starts_with(host)) continue;
    std::string_view port = authority.substr(host.size());
    if (port.empty()) return true;
    // The size includes the colon, so 2 to 6 means one to five digits.
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
    port.remove_prefix(1);
    return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

}  // namespace

bool payment_page_allowed(std::string_view base, std::string_view page) {
  return page.starts_with("https://") || (plain_on_this_computer(base) && plain_on_this_computer(page));
}

// An empty variable counts as unset. Trailing slashes are dropped because the request appends a
// path that begins with one.
std::string payment_base() {
  const char* test_base = std::getenv("QUORVEL_PAYMENT_BASE");
  std::string base = test_base && *test_base ? test_base : config::kPaymentBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// "wallet_addresses[ethereum]" becomes "wallet_addresses%5Bethereum%5D".
std::string form_encode(std::string_view text) { return percent_escape(text, "*-._", true); }

std::string payment_form(std::string_view address, Currency currency, double amount) {
  // Not printf: under the person's locale it may write a decimal comma.
  char digits[64];
  // Always two decimals: 25 becomes "25.00". The amounts buy_link lets through need at most six
  // characters.
  auto end = std::to_chars(digits, digits + sizeof digits, amount, std::chars_format::fixed, 2).ptr;
  const std::string amount_text(digits, end);
  // These are views, so amount_text must live until the body is built.
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"destination_currency", "usdc"},
      {"destination_network", "ethereum"},
      {"source_amount", amount_text},
      {"source_currency", currency == Currency::Eur ? "eur" : "usd"},
      {"wallet_addresses[ethereum]", address},
  };
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += form_encode(name) + "=" + form_encode(value);
  }
  return body;
}

Result<std::string> request_payment_page(std::string_view base, std::string_view address, Currency currency,
                                         double amount, std::chrono::milliseconds limit) {
  if (!init_curl()) return err("Couldn't reach Stripe: the HTTP client didn't start");
  // The owning pointers release the handle and the header list on every return below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return err("Couldn't reach Stripe: the HTTP client didn't start");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"), curl_slist_free_all);

  const std::string url = std::string(base) + "/agents/create_session";
  // libcurl doesn't copy the POSTFIELDS data, so form must stay alive and unchanged until the
  // transfer ends. The same goes for body and error_text, which it writes to.
  const std::string form = payment_form(address, currency, amount);
  std::string body;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps the transfer to these two protocols, whatever scheme the base address has.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // Stops libcurl from using signals for its timeouts, which don't suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // The buffer starts zeroed, so an empty one means libcurl left no detail and its general text
    // is used.
    return err("Couldn't reach Stripe: " + std::string(error_text[0] ? error_text : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // An HTTP error status is still CURLE_OK to libcurl by default, so it has to be checked
  // separately.
  if (status >= 400) return err(refused(status, body));

  json answer;
  try {
    answer = json::parse(body);
  } catch (const json::exception& e) {
    return err(e.what());
  }
  std::string page;
  // redirect_url is preferred. If it is missing, null or not text, url is tried.
  if (answer.is_object() && is_text(answer, "redirect_url")) {
    page = answer["redirect_url"].get<std::string>();
  } else if (answer.is_object() && is_text(answer, "url")) {
    page = answer["url"].get<std::string>();
  } else {
    return err("Stripe didn't make a payment page.");
  }
  // The main window opens this address in the browser: only ever a secure page, but for a
  // stand-in's page on this computer.
  if (!payment_page_allowed(base, page)) return err("Stripe's payment page isn't on a secure (https) address.");
  return page;
}

Answer buy_link(Context& ctx, const Call&, const Args& args) {
  const std::string& address = args.text("address");
  // 42 is "0x" and 40 hex digits. The length is tested first, so substr(2) can't run past the end.
  if (address.size() != 42 || !address.starts_with("0x") || !is_hex_digits(address.substr(2))) {
    return Answer::error("bad address");
  }
  double amount = args.f64("amount");
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
  if (!(amount >= 2 && amount <= 300)) return Answer::error("The amount is 2 to 300.");
  // Any text other than "eur" means US dollars.
  Currency currency = args.text("currency") == "eur" ? Currency::Eur : Currency::Usd;

  // The request blocks for up to 30 seconds: it runs on the blocking pool, and this task
  // waits for it holding nothing shared.
  auto job = std::make_shared<std::packaged_task<Result<std::string>()>>(
      [base = payment_base(), address, currency, amount] { return request_payment_page(base, address, currency, amount); });
  std::future<Result<std::string>> done = job->get_future();
  // A packaged_task can't be copied; sharing it lets the lambda be copied and keeps the task alive
  // until it has run.
  ctx.runtime.blocking.spawn([job] { (*job)(); });
  // get() rethrows here what the request threw on the pool's thread, so the page gets a sentence
  // instead of the exception leaving the handler.
  try {
    return Answer::from(done.get());
  } catch (const std::exception& e) {
    return Answer::error(std::string("The payment request ended unexpectedly: ") + e.what());
  }
}

}  // namespace quorvel
