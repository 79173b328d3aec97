#pragma once
// The card-payment link: asks the payment provider's onramp for a card-payment page that
// pays USDC on Ethereum to the person's address, and hands its address to the main window.
#include <chrono>
#include <string>
#include <string_view>

#include "main/app/state.h"
#include "main/shell/commands.h"

namespace quorvel {

enum class Currency { Eur, Usd };

// The provider's base address: the `payment.base` setting, or, for tests only, the
// environment variable QUORVEL_PAYMENT_BASE.
std::string payment_base();

// application/x-www-form-urlencoded: letters, digits, "*", "-", ".", "_" stay, a space is
// "+", every other byte "%XX" in upper case.
std::string form_encode(std::string_view text);

// The form body of the request, its fields in the provider's order.
std::string payment_form(std::string_view address, Currency currency, double amount);

// Whether the main window may open `page`, the provider's answer, in the browser: a secure
// (https) page; or, when the provider at `base` is itself a stand-in on this computer (the
// local network, tests), a plain page on this computer too.
bool payment_page_allowed(std::string_view base, std::string_view page);

// The blocking request: POST <base>/agents/create_session. The page's address, or the
// sentence that tells the person what went wrong.
Result<std::string> request_payment_page(std::string_view base, std::string_view address, Currency currency,
                                         double amount, std::chrono::milliseconds limit = std::chrono::seconds(30));

Answer buy_link(Context& ctx, const Call&, const Args& args);

}  // namespace quorvel
