#include "main/shell/commands.h"

#include <cmath>

#include "main/app/approval.h"
#include "capture/keep.h"
#include "main/node/doors.h"
#include "main/sites/kept_sites.h"
#include "main/app/markers.h"
#include "main/sites/names_server.h"
#include "main/node/node.h"
#include "main/sites/page.h"
#include "main/app/payment.h"
#include "main/base/tasks.h"
#include "main/shell/shell.h"
#include "main/app/site_urls.h"
#include "main/app/wallet.h"
#include "main/sites/site_commands.h"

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
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    default: return "value";
  }
}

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
      if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) return "";
      if (v.is_number_integer()) return "invalid value: " + unexpected(v) + ", expected u64";
      return type_error(v, "u64");
    case ArgKind::F64: return v.is_number() ? "" : type_error(v, "f64");
    default: return "";
  }
}

bool optional_kind(ArgKind k) { return k == ArgKind::OptText || k == ArgKind::OptBool || k == ArgKind::OptJson; }

Answer pending(Context&, const Call& call, const Args&) {
  return Answer::error("The command " + call.name + " isn't available in this build yet.");
}

Answer quit_app(Context& ctx, const Call&, const Args&) {
  request_quit(ctx);
  return Answer::none();
}

constexpr ArgKind T = ArgKind::Text, OT = ArgKind::OptText, B = ArgKind::Bool, OB = ArgKind::OptBool,
                  U = ArgKind::U64, F = ArgKind::F64, J = ArgKind::Json, OJ = ArgKind::OptJson, R = ArgKind::Raw;

}  // namespace

const std::vector<CommandDef>& command_table() {
  static const std::vector<CommandDef> table = {
      {"quit_app", false, {}, quit_app},
      {"open_data_folder", false, {}, open_data_folder},
      {"tray_shown", false, {}, tray_shown},
      {"set_tray", false, {{"on", B}}, set_tray},
      {"first_run", false, {}, first_run},
      {"wallet_get", false, {}, wallet_get},
      {"wallet_set", false, {{"key", T}, {"address", T}, {"secret", OT}}, wallet_set},
      {"buy_link", true, {{"address", T}, {"amount", F}, {"currency", T}}, buy_link},
      {"name_url", false, {{"name", T}}, name_url},
      {"address_url", false, {{"cid", T}}, address_url},
      {"site_url", false, {{"node", OT}}, site_url},
      {"tolm_url", false, {{"node", OT}, {"id", OT}}, tolm_url},
      {"site_put", false, {{"request", R}}, site_put},
      {"site_keep_car", false, {{"request", R}}, site_keep_car},
      {"site_ready", false, {{"cid", T}}, site_ready},
      {"site_open", false, {{"name", T}, {"cid", T}}, site_open},
      {"site_kept", false, {{"cid", T}}, site_kept},
      {"site_car", true, {{"cid", T}}, site_car},
      {"set_helping", false, {{"cid", T}, {"on", B}}, set_helping},
      {"forget_site", false, {{"cid", T}}, forget_site},
      {"kept_sites", false, {}, kept_sites},
      {"name_answer", false, {{"name", T}, {"go", OT}, {"why", OT}, {"again", OB}, {"detail", OT}}, name_answer},
      {"outside_reports", false, {}, outside_reports},
      {"answer_ask", false, {{"id", U}, {"ok", OJ}, {"error", OT}}, answer_ask},
      {"show_ask", true, {{"ask", J}}, show_ask},
      {"ask_current", false, {}, ask_current},
      {"ask_reply", false, {{"reply", J}}, ask_reply},
      {"node_state", false, {}, node_state},
      {"restart", true, {}, restart},
      {"doors", false, {}, doors},
      {"add_peer", true, {{"addr", T}}, add_peer},
      {"page_capture", true, {{"url", T}}, capture::page_capture},
  };
  return table;
}

const CommandDef* find_command(std::string_view name) {
  for (const auto& def : command_table()) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Result<Args> unpack_args(std::string_view command, const std::vector<ArgSpec>& specs, const Call& call) {
  Args args;
  const json* object = nullptr;
  const std::string* raw = std::get_if<std::string>(&call.payload);
  if (const json* j = std::get_if<json>(&call.payload); j && j->is_object()) object = j;

  for (const ArgSpec& spec : specs) {
    if (spec.kind == ArgKind::Raw) {
      if (raw) args.body_ = *raw;
      args.headers_ = call.headers;
      continue;
    }
    std::string cmd(command), key(spec.key);
    if (raw) {
      return err(arg_error(key, cmd, "command " + cmd + " expected a value for key " + key +
                                         " but the IPC call used a bytes payload"));
    }
    auto it = object ? object->find(key) : json::const_iterator{};
    bool present = object && it != object->end();
    if (!present || (it->is_null() && spec.kind != ArgKind::Json)) {
      if (optional_kind(spec.kind)) continue;
      if (!present) return err(arg_error(key, cmd, "command " + cmd + " missing required key " + key));
    }
    if (std::string inner = check_kind(spec.kind, *it); !inner.empty()) return err(arg_error(key, cmd, inner));
    args.values_[key] = *it;
  }
  return args;
}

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

std::optional<std::string> Args::header(std::string_view name) const {
  auto it = headers_.find(std::string(name));
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

bool handle_command(Context& ctx, Call call, Responder respond) {
  const CommandDef* def = find_command(call.name);
  if (!def) return false;
  auto run = [&ctx, def](const Call& c, const Responder& answer) {
    Result<Args> args = unpack_args(def->name, def->args, c);
    if (!args) return answer(Answer::error(args.error()));
    answer(def->body(ctx, c, args.value()));
  };
  if (!def->async) {
    run(call, respond);
    return true;
  }
  ctx.runtime.tasks.spawn([run, call = std::move(call), respond = std::move(respond)] { run(call, respond); });
  return true;
}

}  // namespace quorvel
