// The benchmark's look inside the application, active only when QUORVEL_BENCH_HEARTBEAT
// is set: a 10 ms heartbeat on the main loop that reports every late beat, the moment the
// main window is first drawn and the name server's port once it listens. Lines go to
// standard error as they happen ("[bench] drawn", "[bench] name-port <port>",
// "[bench] gap <ms>", and "[bench] at <step>" for the steps of the start); the benchmark
// notes when each arrives.
#include <cstdio>
#include <cstdlib>

#include "main/platform/gtk_shell.h"

namespace quorvel {
namespace {

constexpr gint64 kBeatUs = 10'000;
// A beat this much later than due is reported; the benchmark takes the longest.
constexpr gint64 kReportUs = 2'000;

struct Heartbeat {
  gint64 last = 0;
  bool port_told = false;
};

gboolean beat(gpointer data) {
  auto* h = static_cast<Heartbeat*>(data);
  gint64 now = g_get_monotonic_time();
  gint64 gap = now - h->last;
  if (gap > kBeatUs + kReportUs) std::fprintf(stderr, "[bench] gap %.1f\n", static_cast<double>(gap) / 1000.0);
  if (!h->port_told) {
    if (auto port = the_app().state.sites.name_port()) {
      h->port_told = true;
      std::fprintf(stderr, "[bench] name-port %u\n", unsigned(*port));
    }
  }
  h->last = now;
  return G_SOURCE_CONTINUE;
}

gboolean drawn(GtkWidget* widget, cairo_t*, gpointer data) {
  std::fprintf(stderr, "[bench] drawn\n");
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(drawn), data);
  return FALSE;
}

void load_step(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static const char* const steps[] = {"load-started", "load-redirected", "load-committed", "load-finished"};
  std::fprintf(stderr, "[bench] at %s\n", steps[event]);
}

}  // namespace

void bench_mark(const char* step) {
  static const bool on = std::getenv("QUORVEL_BENCH_HEARTBEAT") != nullptr;
  if (on) std::fprintf(stderr, "[bench] at %s\n", step);
}

void start_heartbeat(GtkWidget* main_window) {
  if (!std::getenv("QUORVEL_BENCH_HEARTBEAT")) return;
  auto* h = new Heartbeat;  // for the process's whole life
  h->last = g_get_monotonic_time();
  g_signal_connect(main_window, "draw", G_CALLBACK(drawn), h);
  g_signal_connect(the_app().shell->windows()["main"]->view, "load-changed", G_CALLBACK(load_step), nullptr);
  g_timeout_add(10, beat, h);
}

}  // namespace quorvel
