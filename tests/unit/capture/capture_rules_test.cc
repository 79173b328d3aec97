// The pure rules of page keeping: private hosts, extensions, style-sheet rewriting, the
// placeholder swap, reading the capture script's value and the bundle's layout.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "capture/bundle.h"
#include "capture/keep.h"
#include "capture/resources.h"
#include "capture/web_address.h"
#include "main/base/text.h"

namespace quorvel::capture {
namespace {

TEST(HostIsPrivate, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://0.0.0.0/", true},         {"http://10.1.2.3/", true},          {"http://127.0.0.1/", true},
      {"http://127.9.9.9:8080/", true},  {"http://169.254.1.1/", true},       {"http://172.16.0.1/", true},
      {"http://172.31.255.255/", true},  {"http://192.168.0.1/", true},       {"http://100.64.0.1/", true},
      {"http://100.127.255.255/", true}, {"http://[::]/", true},              {"http://[::1]/", true},
      {"http://[fd00::1]/", true},       {"http://[fe80::1]/", true},         {"http://localhost/", true},
      {"http://LocalHost:8000/", true},  {"http://app.localhost/", true},     {"http://printer.local/", true},
      {"http://db.internal/", true},     {"http://intranet/", true},
      // IPv4-mapped IPv6 and trailing dots reach the same hosts.
      {"http://[::ffff:127.0.0.1]/", true}, {"http://[::ffff:192.168.1.5]/", true}, {"http://[::ffff:7f00:1]/", true},
      {"http://localhost./", true},      {"http://app.localhost./", true},    {"http://intranet./", true},
      {"http://printer.local../", true},
      // Benchmarking, protocol and reserved ranges, the old site-local one, and IPv4
      // addresses inside NAT64 and 6to4 addresses, judged as themselves.
      {"http://198.18.0.1/", true},      {"http://198.19.255.255/", true},    {"http://192.0.0.8/", true},
      {"http://240.0.0.1/", true},       {"http://255.255.255.255/", true},   {"http://[fec0::1]/", true},
      {"http://[64:ff9b::7f00:1]/", true}, {"http://[64:ff9b::10.0.0.1]/", true}, {"http://[2002:7f00:1::]/", true},
      {"http://[2002:c0a8:101::1]/", true}, {"http://[64:ff9b::203.0.113.5]/", false}, {"http://[2002:cb00:7105::]/", false},
      {"http://198.20.0.1/", false},     {"http://192.0.1.255/", false},      {"http://239.255.255.255/", false},
      // Other spellings of loopback addresses and names.
      {"http://0x7f.0.0.1/", true},      {"http://2130706433/", true},        {"http://127.1/", true},
      {"http://%6c%6fcalhost/", true},
      // Public, documentation ranges included.
      {"http://0.1.2.3/", false},        {"http://172.32.0.1/", false},       {"http://100.128.0.1/", false},
      {"http://203.0.113.5/", false},    {"http://198.51.100.7/", false},     {"http://192.0.2.1/", false},
      {"http://[2001:db8::1]/", false},  {"http://[::ffff:203.0.113.5]/", false}, {"https://example.com/", false},
      {"https://example.com./", false},  {"https://www.Example.ORG/a", false},
  };
  for (const auto& [url, want] : cases) {
    auto a = parse_address(url);
    ASSERT_TRUE(a) << url;
    EXPECT_EQ(host_is_private(*a), want) << url;
  }
  auto file = parse_address("file:///etc/passwd");
  ASSERT_TRUE(file);
  EXPECT_TRUE(host_is_private(*file));  // no host
}

// A service listening on every address is reached through this computer's own public
// addresses too: each address of each interface counts as this computer, however spelt.
TEST(HostIsPrivate, EveryAddressOfThisComputer) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  int seen = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may have no address at all, and the list can carry entries of other families,
    // which inet_ntop can't print.
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      EXPECT_TRUE(host_is_private(std::string(text))) << text;
      // The mapped and the NAT64 spelling wrap the same IPv4 address, so a comparison with the
      // plain form alone would miss them.
      EXPECT_TRUE(host_is_private("::ffff:" + std::string(text))) << text;
      EXPECT_TRUE(host_is_private("64:ff9b::" + std::string(text))) << text;
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
      EXPECT_TRUE(host_is_private(std::string(text))) << text;
    }
    // The same judgement on the binary address, without going through text.
    EXPECT_TRUE(socket_address_is_private(i->ifa_addr)) << text;
    ++seen;
  }
  ::freeifaddrs(list);
  // Without this an empty interface list would pass with nothing checked.
  EXPECT_GT(seen, 0);
}

TEST(Addresses, ParseResolveAndKeepable) {
  // An address needs a scheme; a bare host and path isn't taken as a web address.
  EXPECT_FALSE(parse_address("not an address"));
  EXPECT_FALSE(parse_address("example.com/page"));
  EXPECT_EQ(parse_address("HTTPS://example.com/a")->scheme, "https");
  EXPECT_EQ(parse_address("about:blank")->scheme, "about");
  EXPECT_EQ(parse_address("ftp://example.com/")->scheme, "ftp");
  // References resolve against the folder of the style sheet: ../ climbs from /css/ to the root,
  // blanks around b.css are dropped, and //cdn.example takes over the sheet's https.
  EXPECT_EQ(resolve_address("https://a.example/css/site.css", "../img/x.png")->text, "https://a.example/img/x.png");
  EXPECT_EQ(resolve_address("https://a.example/css/site.css", " b.css ")->text, "https://a.example/css/b.css");
  EXPECT_EQ(resolve_address("https://a.example/css/site.css", "//cdn.example/f.woff2")->text,
            "https://cdn.example/f.woff2");
  EXPECT_EQ(resolve_address("https://a.example/", "ftp://files.example/x")->scheme, "ftp");
  // Keepable takes both a web scheme and a host that isn't private, so localhost fails in spite of
  // its https.
  EXPECT_TRUE(url_is_keepable("https://example.com/"));
  EXPECT_FALSE(url_is_keepable("https://localhost/"));
  EXPECT_FALSE(url_is_keepable("file:///etc/passwd"));
  EXPECT_FALSE(url_is_keepable("about:blank"));
}

// The content type, the ending of the path or the first bytes of the body can each settle the
// extension, and bin is left when none of them tells. In the photo.JPEG row octet-stream says
// nothing, the query and fragment are ignored, and the ending becomes jpg.
TEST(Extension, ByTypeAddressAndBytes) {
  struct Case {
    std::string type, address, body, want;
  };
  const std::string png_sig = "\x89PNG\r\n";
  // The length is given because the size field holds NULs, which would end a plain C string after
  // five bytes.
  const std::string webp_sig("RIFF\x10\0\0\0WEBPVP8 ", 16);
  // The search for the svg tag covers only the start of the body: behind an XML declaration it is
  // found, behind 260 blanks it is not.
  const std::vector<Case> cases = {
      {"image/png; charset=binary", "https://a.example/x", "", "png"},
      {"Image/JPEG", "https://a.example/x", "", "jpg"},
      {" text/css ", "https://a.example/x", "", "css"},
      {"font/woff2", "https://a.example/x", "", "woff2"},
      {"application/x-font-ttf", "https://a.example/x", "", "ttf"},
      {"image/vnd.microsoft.icon", "https://a.example/x", "", "ico"},
      {"application/octet-stream", "https://a.example/p/photo.JPEG?w=3#top", "", "jpg"},
      {"", "https://a.example/s.css?v=2", "", "css"},
      {"", "https://a.example/f.woff", "", "woff"},
      {"application/octet-stream", "https://a.example/x", "\xFF\xD8\xFF", "jpg"},
      {"", "https://a.example/x", "GIF89a", "gif"},
      {"", "https://a.example/x", png_sig, "png"},
      {"", "https://a.example/x", "wOF2....", "woff2"},
      {"", "https://a.example/x", "wOFF....", "woff"},
      {"", "https://a.example/x", webp_sig, "webp"},
      {"text/plain", "https://a.example/icon", "<?xml version=\"1.0\"?>\n<svg xmlns=\"x\"/>", "svg"},
      {"text/plain", "https://a.example/icon", std::string(260, ' ') + "<svg>", "bin"},
      {"text/html", "https://a.example/x", "hello", "bin"},
      {"", "https://a.example/x", "\xFF", "bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(extension_for(c.type, c.address, c.body), c.want) << c.type << " " << c.address;
}

// Numbers handed out as the rewriting meets new addresses, as the real address list does.
struct Numbering {
  std::string base;
  std::vector<std::string> list;
  // Returns nothing for a reference that doesn't resolve to a web address, and the rewriter then
  // leaves the text as it is. An address met before gets its old number, so two spellings that
  // resolve alike share one placeholder.
  std::optional<std::size_t> operator()(std::string_view raw) {
    auto a = resolve_address(base, raw);
    if (!a || !is_web_scheme(*a)) return std::nullopt;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i] == a->text) return i;
    }
    list.push_back(a->text);
    return list.size() - 1;
  }
};

TEST(StyleSheet, RewritesReferencesAndImports) {
  struct Case {
    std::string in, out;
    std::vector<std::string> listed;
  };
  // Data addresses, fragments, ftp, an empty url() and anything not closed before the end stay as
  // they are. The rest come out in double quotes with a lower-case url, while @IMPORT keeps its
  // spelling. The empty lists show that skipped references take no number, though #a and the empty
  // one would resolve to the sheet's own address.
  const std::vector<Case> cases = {
      {"a{background:url(data:image/png;base64,AAA=)}", "a{background:url(data:image/png;base64,AAA=)}", {}},
      {"a{fill:url(#a)}", "a{fill:url(#a)}", {}},
      {"a{b:url( 'a.png' )}", "a{b:url(\"__zelkeep_0__\")}", {"https://s.example/css/a.png"}},
      {"a{b:URL(\"../i/b.gif\")} c{d:url(a.png)}", "a{b:url(\"__zelkeep_0__\")} c{d:url(\"__zelkeep_1__\")}",
       {"https://s.example/i/b.gif", "https://s.example/css/a.png"}},
      {"@import 'b.css';", "@import \"__zelkeep_0__\";", {"https://s.example/css/b.css"}},
      {"@IMPORT url(b.css) screen;", "@IMPORT url(\"__zelkeep_0__\") screen;", {"https://s.example/css/b.css"}},
      {"@import \"b.css\"; @import url('b.css');", "@import \"__zelkeep_0__\"; @import url(\"__zelkeep_0__\");",
       {"https://s.example/css/b.css"}},
      {"a{b:url(ftp://f.example/x.png)}", "a{b:url(ftp://f.example/x.png)}", {}},
      {"a{b:url()}", "a{b:url()}", {}},
      {"a{b:url(x.png", "a{b:url(x.png", {}},
      {"@import 'never closed", "@import 'never closed", {}},
      {"@import;", "@import;", {}},
  };
  for (const auto& c : cases) {
    Numbering n{"https://s.example/css/site.css", {}};
    // Passed by reference so that the addresses numbered during the rewriting are in n.list
    // afterwards; a copy would leave it empty.
    EXPECT_EQ(rewrite_style_sheet(c.in, std::ref(n)), c.out) << c.in;
    EXPECT_EQ(n.list, c.listed) << c.in;
  }
}

TEST(Placeholders, SwapTable) {
  // Numbers absent from this map have no saved file; their placeholders turn into an empty data
  // address, which causes no request.
  const std::map<std::size_t, std::string> names = {{0, "0.css"}, {7, "7.png"}, {12, "12.woff2"}};
  // A placeholder is the prefix, digits and two closing underscores; anything short of that stays
  // as text. In the row with two prefixes the first has no digits, so it is kept and the search
  // still finds number 7 behind it. The 26-digit number overflows and counts as one with no file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<img src=\"__zelkeep_7__\">", "<img src=\"r/7.png\">"},
      {"__zelkeep_0____zelkeep_12__", "r/0.cssr/12.woff2"},
      {"<img src=\"__zelkeep_3__\">", "<img src=\"data:,\">"},
      {"__zelkeep_x__", "__zelkeep_x__"},
      {"__zelkeep_7_ end", "__zelkeep_7_ end"},
      {"__zelkeep_", "__zelkeep_"},
      {"__zelkeep___zelkeep_7__", "__zelkeep_r/7.png"},
      {"__zelkeep_99999999999999999999999999__", "data:,"},
      {"no markers", "no markers"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(swap_placeholders(in, names, "r/"), out) << in;
  // In a style sheet the saved files lie beside it.
  EXPECT_EQ(swap_placeholders("url(\"__zelkeep_7__\") url(\"__zelkeep_8__\")", names, ""),
            "url(\"7.png\") url(\"data:,\")");
}

TEST(CaptureResult, ReadsTheScriptsValue) {
  const std::string ok = R"({"ok":true,"url":"https://a.example/","title":"T","html":"<!doctype html>\n<html></html>","res":["https://a.example/x.png",3,"https://a.example/y.css"]})";
  auto page = read_capture_result(ok, 10485760);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->url, "https://a.example/");
  EXPECT_EQ(page->res, (std::vector<std::string>{"https://a.example/x.png", "https://a.example/y.css"}));
  // Handed over as a JSON string holding the object: the same.
  auto wrapped = read_capture_result(json(ok).dump(), 10485760);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->html, page->html);

  // Text that isn't JSON gives the bare message. JSON without ok set to the boolean true gives the
  // page's own error, or a fixed phrase when there is none, so the string "true" is not enough.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"not json", "The page couldn't be saved."},
      {"", "The page couldn't be saved."},
      {R"({"ok":false})", "The page couldn't be saved: it gave nothing back"},
      {R"({"ok":false,"error":"document.head is null"})", "The page couldn't be saved: document.head is null"},
      {R"({"ok":"true","html":""})", "The page couldn't be saved: it gave nothing back"},
      {R"("not json inside")", "The page couldn't be saved: it gave nothing back"},
      {"null", "The page couldn't be saved: it gave nothing back"},
  };
  for (const auto& [text, want] : failures) {
    auto r = read_capture_result(text, 10485760);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), want) << text;
  }

  json big{{"ok", true}, {"html", std::string(64, 'h')}};
  // The limit applies to the html alone and is inclusive: 64 characters pass at 64 though the
  // whole message is longer.
  EXPECT_TRUE(read_capture_result(big.dump(), 64));
  auto over = read_capture_result(big.dump(), 63);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "That page is too large to keep.");

  // No url: empty. A title of 500 characters keeps its first 300, counted as characters.
  std::string title;
  for (int i = 0; i < 500; ++i) title += "é";
  auto cut = read_capture_result(json{{"ok", true}, {"title", title}}.dump(), 100);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->url, "");
  // Each é is two bytes, so 300 characters are 600 bytes; the limit of 100 doesn't touch the
  // title.
  EXPECT_EQ(cut->title.size(), 600u);
  EXPECT_EQ(utf8_prefix("a€b", 2), "a€");
}

// Reads the bundle's first four bytes as a little-endian number. Without the cast through unsigned
// char a byte above 0x7f could be sign-extended and spoil the higher bits.
std::uint32_t header_length(const std::string& bundle) {
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bundle[i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

TEST(Bundle, LayoutAndHeaderOrder) {
  CapturedPage page{"https://a.example/", "Ünïcode \"title\"", "<img src=\"__zelkeep_1__\"><link href=\"__zelkeep_0__\">"
                    "<img src=\"__zelkeep_2__\">", {}};
  SavedResources saved;
  saved.files = {{"0.css", "b{c:d}"}, {"1.png", "PNGDATA"}};
  saved.names = {{0, "0.css"}, {1, "1.png"}};
  saved.missing = 1;
  std::string bundle = pack_kept_page(page, saved);

  std::uint32_t n = header_length(bundle);
  std::string header = bundle.substr(4, n);
  // The placeholders are swapped before the size is taken, so the header gives the length of this
  // text, not of the page as captured.
  std::string html = "<img src=\"r/1.png\"><link href=\"r/0.css\"><img src=\"data:,\">";
  // index.html comes first, then the saved files in their order under r/, with the header's keys
  // in alphabetical order. The contents follow in the same order with nothing between them, so a
  // reader finds each one by adding up the sizes.
  EXPECT_EQ(header, "{\"files\":[{\"path\":\"index.html\",\"size\":" + std::to_string(html.size()) +
                        "},{\"path\":\"r/0.css\",\"size\":6},{\"path\":\"r/1.png\",\"size\":7}],\"missing\":1,"
                        "\"title\":\"Ünïcode \\\"title\\\"\",\"url\":\"https://a.example/\"}");
  EXPECT_EQ(bundle.substr(4 + n), html + "b{c:d}" + "PNGDATA");

  std::string alone = pack_kept_page(CapturedPage{"", "", "<p>hi</p>", {}}, SavedResources{});
  EXPECT_EQ(alone.substr(4, header_length(alone)),
            R"({"files":[{"path":"index.html","size":9}],"missing":0,"title":"","url":""})");
}

}  // namespace
}  // namespace quorvel::capture
