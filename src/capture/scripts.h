#pragma once
// The two scripts run inside a page being kept, each one expression evaluated unchanged.
namespace quorvel::capture {

// Scrolls down the page in steps of 800 pixels (to at most 40,000) so that what loads
// only in view loads, then back to the top; its value is true.
extern const char* const kScrollScript;

// Flattens the page as shown into one HTML text without scripts, with every resource it
// keeps replaced by a numbered placeholder; its value is {ok, url, title, html, res} or
// {ok: false, error}. It never throws.
extern const char* const kCaptureScript;

}  // namespace quorvel::capture
