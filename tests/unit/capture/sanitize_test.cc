// The last pass over a kept page's HTML: what a hostile page could slip past the capture
// script comes out inert, and an ordinary copy comes out unchanged.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "capture/sanitize.h"

namespace quorvel::capture {
namespace {

TEST(SanitizeKeptHtml, LeavesAnOrdinaryCopyAsItIs) {
  const std::string page =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>A &amp; B</title>"
      "<link rel=\"stylesheet\" href=\"r/0.css\"><style>.a { background: url(\"r/1.png\") }</style></head>"
      "<body style=\"margin: 0\"><h1 class=\"x\">Tom &amp; Jerry &lt;3</h1>"
      "<a href=\"https://news.example/a?x=1&amp;y=2\" rel=\"noopener\">next</a> <a href=\"#top\" rel=\"noopener\">top</a>"
      "<img src=\"data:image/png;base64,AAAA\" width=\"40\" height=\"20\">"
      "<div style=\"background: url(&quot;r/6.png&quot;);\">x</div>"
      "<svg viewBox=\"0 0 10 10\"><use href=\"r/7.svg\"></use><animate attributeName=\"opacity\" values=\"0;1\"></animate></svg>"
      "<input type=\"text\" name=\"q\" value=\"socks\"></body></html>";
  EXPECT_EQ(sanitize_kept_html(page), page);
}

TEST(SanitizeKeptHtml, TakesOutWhatCouldRun) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
      {"<SCRIPT src=x></SCRIPT >a", "a"},
      {"<svg><script>alert(1)</script></svg>", "<svg></svg>"},
      // Script text that hides an end tag in an escaped comment is dropped up to the first.
      {"<script><!--<script></script>alert(1)</script>z", "alert(1)z"},
      {"<img src=x onerror=alert(1)>", "<img src=\"x\">"},
      {"<img/src/onerror=alert(1)>", "<img src=\"\">"},
      {"<div ONCLICK=\"x\" onmouseover='y' data-on=\"1\">", "<div data-on=\"1\">"},
      {"<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"java&#9;script:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"&#1;javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"&#x6A;avascript&#58;alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"JaVaScRiPt:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"data:text/html,hi\">x</a><a href=\"mailto:a@b.example\">y</a><a href=\"r/2.svg\">z</a>",
       "<a>x</a><a>y</a><a>z</a>"},
      // An unknown reference stays literal text, so it can't spell a scheme.
      {"<p title=\"a&scolon;b\">y</p>", "<p title=\"a&amp;scolon;b\">y</p>"},
      {"<form><button formaction=\"javascript:alert(1)\">b</button></form>", "<form><button>b</button></form>"},
      {"<svg><a xlink:href=\"javascript:alert(1)\"><text>t</text></a></svg>", "<svg><a><text>t</text></a></svg>"},
      {"<svg><animate attributeName=\"href\" values=\"javascript:alert(1)\"/></svg>", "<svg></svg>"},
      {"<svg><set attributeName=\"xlink:href\" to=\"https://x.example/\"/></svg>", "<svg></svg>"},
      {"<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>ok", "ok"},
      {"<object data=\"x.swf\"><embed src=\"x.swf\"></object>", ""},
      {"<base href=\"https://evil.example/\"><meta http-equiv=\"refresh\" content=\"0;url=https://x.example/\">", ""},
      {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></p></noscript>", "<img src=\"x\">\"></p>"},
      {"<!-- <script>alert(1)</script> -->a<?php x ?>b<!x>c", "abc"},
      {"a < b <3 </ c>", "a &lt; b &lt;3 "},
      // Inside vector graphics a style or title holds markup: no "<" may stay in them.
      {"<svg><style><img src=x onerror=alert(1)></style></svg>", "<svg><style>\\3c img src=x onerror=alert(1)></style></svg>"},
      {"<svg><title><img src=x onerror=alert(1)></title></svg>", "<svg><title>&lt;img src=x onerror=alert(1)></title></svg>"},
      {"<textarea></textarea><script>alert(1)</script>", "<textarea></textarea>"},
      {"<style><!-- .a { content: \"<\" } --></style>", "<style> .a { content: \"\\3c \" } --></style>"},
      {"<p>a</p><p title=\"a\" <img", "<p>a</p>"},
      {"<img src=\"x\" onerror=\"alert(1)", ""},
      // Handlers that fire with no click: focus given at load, a load, an animation's start.
      {"<input autofocus onfocus=alert(1)>", "<input autofocus=\"\">"},
      {"<body onload=alert(1)><p>x</p></body>", "<body><p>x</p></body>"},
      {"<svg><animate onbegin=alert(1) attributeName=x dur=1s></animate></svg>",
       "<svg><animate attributeName=\"x\" dur=\"1s\"></animate></svg>"},
      {"<svg><set ONBEGIN=\"alert(1)\" attributeName=x to=1 /></svg>", "<svg><set attributeName=\"x\" to=\"1\"/></svg>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_kept_html(in), want) << in;
}

// Only an address that the browser would read as a "javascript:" one is dropped: after its
// references are decoded and the blanks and controls a browser strips are gone, in any case.
// Words that merely mention it stay as they are.
TEST(SanitizeKeptHtml, DropsScriptAddressesAndKeepsWordsAboutThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<img alt=\"javascript: a how-to\" src=\"r/1.png\">", "<img alt=\"javascript: a how-to\" src=\"r/1.png\">"},
      {"<p title=\"Why javascript:void(0) links are bad\">x</p>", "<p title=\"Why javascript:void(0) links are bad\">x</p>"},
      {"<p title=\"javascript&colon;x\">y</p>", "<p title=\"javascript:x\">y</p>"},
      {"<img src=\"r/1.png?javascript:x\">", "<img src=\"r/1.png?javascript:x\">"},
      {"<svg><animate attributeName=\"x\" values=\"1;javascript:alert(1)\"/></svg>",
       "<svg><animate attributeName=\"x\" values=\"1;javascript:alert(1)\"/></svg>"},
      {"<img src=\"jav&#x09;ascript:alert(1)\" alt=\"a\">", "<img alt=\"a\">"},
      {"<img src=\" JAVASCRIPT:alert(1)\">", "<img>"},
      {"<img src=\"java&Tab;script&colon;alert(1)\">", "<img>"},
      {"<img src=\"&NewLine;javascript:alert(1)\">", "<img>"},
      {"<form action=\"&#106;avascript:alert(1)\"></form>", "<form></form>"},
      {"<form><input formaction=\"\x01javascript:alert(1)\"></form>", "<form><input></form>"},
      {"<a href=\"javascript&colon;alert(1)\">x</a>", "<a>x</a>"},
      {"<svg><image xlink:href=\"JavaScript:alert(1)\"/><use href=\"javascript:alert(1)\"/></svg>",
       "<svg><image/><use/></svg>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_kept_html(in), want) << in;
}

}  // namespace
}  // namespace quorvel::capture
