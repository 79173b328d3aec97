#pragma once
// The keep window in a child process of its own, so that the web engine aborting while it
// starts or shows a page ends that one keeping, never the application.
//
// The child reads JSON lines on its standard input: first the window, {"label", "url",
// "title", "width", "height"}, then scripts, {"run": script, "id": n} (id 0: no value
// wanted). It writes JSON lines on its standard output: {"load": true} per finished load,
// {"value": n, "text": value} per script value, {"failed": kind, "detail": text}. The end
// of its input destroys the window and ends it.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "main/base/json.h"
#include "main/base/result.h"
#include "main/shell/keep_window.h"

namespace quorvel::capture {

// Starts `program` with `args` as the keep process for this window. Its navigation filter
// is the keepable-address rule, applied in the child.
Result<std::unique_ptr<KeepWindow>> open_keep_process(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const KeepWindowSpec& spec);

// The protocol's messages, for the child's side.
json keep_window_message(const KeepWindowSpec& spec);
KeepWindowSpec read_keep_window_message(const json& message);
json failure_message(const KeepFailure& f);

}  // namespace quorvel::capture
