
/*
 * Checks a call's arguments against a command's specs, then runs the command's body with them.
 * Running a command unpacks first, and the body is reached only when every spec was met; the
 * getters on Args rely on those checks and don't repeat them. Argument errors and exceptions both
 * come back as error answers, so neither leaves as a throw.
 */
#include <exception>

#include "main/shell/commands.h"


namespace quorvel {

namespace {

std::string arg_error(std::string_view key, std::string_view command, const std::string& inner) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + inner;
}

// How the JSON reader names a value it did not expect.
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // Replacing invalid UTF-8 matters here: the default dump would throw on it instead of giving
    // the error text.
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    default: return "value";
  }
}

// For the number 5 where text is wanted: "invalid type: integer `5`, expected a string".
std::string type_error(const json& v, std::string_view expected) {
  return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

// The inner text for a value of the wrong kind; empty when the value fits.
std::string check_kind(ArgKind kind, const json& v) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptText: return v.is_string() ? "" : type_error(v, "a string");
    case ArgKind::Bool:
    case ArgKind::OptBool: return v.is_boolean() ? "" : type_error(v, "a boolean");
    case ArgKind::U64:
      // A 7 fits whether stored signed or unsigned. A -1 is an integer out of range and gets
      // "invalid value", while 7.0 is stored as floating point and gets "invalid type", though it
      // is whole.
      if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) return "";
      if (v.is_number_integer()) return "invalid value: " + unexpected(v) + ", expected u64";
      return type_error(v, "u64");
    case ArgKind::F64: return v.is_number() ? "" : type_error(v, "f64");
    default: return "";
  }
}

bool optional_kind(ArgKind k) { return k == ArgKind::OptText || k == ArgKind::OptBool || k == ArgKind::OptJson; }

}  // namespace

const CommandDef* find_command(const CommandList& list, std::string_view name) {
  // The first match wins, and the pointer is into the list, so it holds only while the list is
  // unchanged.
  for (const auto& def : list) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Result<Args> unpack_args(std::string_view command, const std::vector<ArgSpec>& specs, const Call& call) {
  Args args;
  const json* object = nullptr;
  const std::string* raw = std::get_if<std::string>(&call.payload);
  // A JSON payload that isn't an object leaves this null, so it counts as a call without any keys.
  if (const json* j = std::get_if<json>(&call.payload); j && j->is_object()) object = j;

  for (const ArgSpec& spec : specs) {
    if (spec.kind == ArgKind::Raw) {
      if (raw) args.body_ = *raw;
      args.headers_ = call.headers;
      continue;
    }
    std::string cmd(command), key(spec.key);
    // A bytes payload has no keys, so any spec other than Raw fails here, even an optional one.
    if (raw) {
      return err(arg_error(key, cmd, "command " + cmd + " expected a value for key " + key +
                                         " but the IPC call used a bytes payload"));
    }
    auto it = object ? object->find(key) : json::const_iterator{};
    bool present = object && it != object->end();
    // Null counts as absent for optional kinds, but a Json argument keeps it as its value. For the
    // other required kinds a null goes on to check_kind, which rejects it as the wrong type. The
    // iterator is read only when the key is present.
    if (!present || (it->is_null() && spec.kind != ArgKind::Json)) {
      if (optional_kind(spec.kind)) continue;
      if (!present) return err(arg_error(key, cmd, "command " + cmd + " missing required key " + key));
    }
    if (std::string inner = check_kind(spec.kind, *it); !inner.empty()) return err(arg_error(key, cmd, inner));
    args.values_[key] = *it;
  }
  return args;
}

// The reference lives as long as this Args. A key that was never stored makes at() throw, so
// optional arguments need the opt_ getters.
const std::string& Args::text(std::string_view key) const { return values_.at(std::string(key)).get_ref<const std::string&>(); }

std::optional<std::string> Args::opt_text(std::string_view key) const {
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->get<std::string>();
}

bool Args::boolean(std::string_view key) const { return values_.at(std::string(key)).get<bool>(); }

std::optional<bool> Args::opt_bool(std::string_view key) const {
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return it->get<bool>();
}

std::uint64_t Args::u64(std::string_view key) const { return values_.at(std::string(key)).get<std::uint64_t>(); }

double Args::f64(std::string_view key) const { return values_.at(std::string(key)).get<double>(); }

const json& Args::value(std::string_view key) const { return values_.at(std::string(key)); }

std::optional<json> Args::opt_value(std::string_view key) const {
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  return *it;
}

// The lookup is exact, so the name must be given in lower case; without a Raw spec no headers were
// copied and the answer is none.
std::optional<std::string> Args::header(std::string_view name) const {
  auto it = headers_.find(std::string(name));
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

Answer run_command(const CommandDef& def, const Call& call) {
  try {
    Result<Args> args = unpack_args(def.name, def.args, call);
    if (!args) return Answer::error(args.error());
    // The arguments are a local here, so a body that finishes its work later must copy what it
    // needs before returning.
    return def.body(call, args.value());
  } catch (const std::exception& e) {
    return Answer::error(e.what());
  } catch (...) {
    return Answer::error("The command " + std::string(def.name) + " stopped unexpectedly.");
  }
}

}  // namespace quorvel
