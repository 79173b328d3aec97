#pragma once
// What a command is: its call, its answer, its checked arguments and where it runs. Each
// subsystem lists its own commands; the application joins the lists into one table.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "main/base/json.h"
#include "main/base/result.h"

namespace quorvel {

using Headers = std::map<std::string, std::string>;  // names in lower case

struct Call {
  std::string name;
  std::variant<json, std::string> payload = json::object();  // a JSON value, or raw bytes
  Headers headers;
  std::string window = "main";
};

// What a command answers: a JSON value, raw bytes, or an error text.
struct Answer {
  enum class Kind { Value, Bytes, Error } kind = Kind::Value;
  json value;
  std::string data;  // the bytes, or the error text

  static Answer of(json v) { return Answer{Kind::Value, std::move(v), {}}; }
  static Answer none() { return of(nullptr); }
  static Answer bytes(std::string b) { return Answer{Kind::Bytes, nullptr, std::move(b)}; }
  static Answer error(std::string text) { return Answer{Kind::Error, nullptr, std::move(text)}; }
  template <class T>
  static Answer from(const Result<T>& r) {
    if (!r) return error(r.error());
    if constexpr (std::is_void_v<T>) return none(); else return of(r.value());
  }
  bool is_error() const { return kind == Kind::Error; }
};

// Called exactly once per call, from any thread.
using Responder = std::function<void(Answer)>;

enum class ArgKind { Text, OptText, Bool, OptBool, U64, F64, Json, OptJson, Raw };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// The unpacked arguments of one call, each checked against its kind.
class Args {
 public:
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  double f64(std::string_view key) const;
  const json& value(std::string_view key) const;
  std::optional<json> opt_value(std::string_view key) const;
  // The raw-body commands' body and headers.
  const std::string& body() const { return body_; }
  std::optional<std::string> header(std::string_view name) const;

 private:
  friend Result<Args> unpack_args(std::string_view, const std::vector<ArgSpec>&, const Call&);
  json values_ = json::object();
  std::string body_;
  Headers headers_;
};

// Where a command runs: on the caller's thread (quick work only: the caller may be the
// window's main loop), on the task pool (it may wait for minutes), or on the one worker that
// takes the site store's commands one at a time in arrival order.
enum class Runs { Here, Pool, InOrder };

using Body = std::function<Answer(const Call&, const Args&)>;

struct CommandDef {
  std::string_view name;
  Runs runs;
  std::vector<ArgSpec> args;
  Body body;
};

using CommandList = std::vector<CommandDef>;

// The argument error, or the arguments; the error is the whole text the caller receives.
Result<Args> unpack_args(std::string_view command, const std::vector<ArgSpec>& specs, const Call& call);

// Unpacks the arguments and runs the body on this thread. A body that throws answers the
// exception's text as the command's error.
Answer run_command(const CommandDef& def, const Call& call);

// The command of that name in the list, or none.
const CommandDef* find_command(const CommandList& list, std::string_view name);

// The shell's rejection of an unknown name.
std::string not_found_text(std::string_view name);

}  // namespace quorvel
