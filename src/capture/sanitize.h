#pragma once
// The last pass over a kept page's HTML before it is packed: whatever the page did to the
// capture, the copy carries nothing that could run when it is opened.
#include <string>
#include <string_view>

namespace quorvel::capture {

// The page rewritten tag by tag into markup that the browser reads exactly as it is
// checked here: no script elements, frames, plug-ins or base address; no event-handler
// attribute; no address that reads "javascript:" in any spelling; links only to http,
// https or within the page; no vector-graphics animation of a link's address; comments
// gone. Text between tags is kept as it is.
std::string sanitize_kept_html(std::string_view html);

}  // namespace quorvel::capture
