/*
 * Shows an application indicator with a two-item GTK menu and passes clicks to a handler. Building
 * goes in order: the menu and its items, the icon file, then the indicator that takes both. The
 * heap-allocated Impl holds the handler, and its address is also the click signal's data, so it
 * must outlive the menu items' use of it. Showing and hiding later only change the indicator's
 * status.
 */
#include "main/platform/tray.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "main/app/config.h"

namespace quorvel {

extern const unsigned char kTrayPng[];
extern const std::size_t kTrayPngSize;

namespace fs = std::filesystem;

struct Tray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  MenuHandler on_menu;
  bool visible = true;
};

namespace {

// The indicator takes its image from a file; the PNG stored in the program is written
// to the runtime folder, and only used when it decodes.
std::string place_icon() {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return {};
  // The pixbuf is asked for only after the close, when the loader has seen the end of the data and
  // can report a truncated image. It belongs to the loader, so only the loader is released.
  bool decodes = gdk_pixbuf_loader_write(loader, kTrayPng, kTrayPngSize, nullptr) &&
                 gdk_pixbuf_loader_close(loader, nullptr) && gdk_pixbuf_loader_get_pixbuf(loader);
  g_object_unref(loader);
  if (!decodes) return {};
  fs::path dir = fs::path(g_get_user_runtime_dir()) / config::kIdentifier;
  std::error_code ec;
  // The error code keeps this from throwing; if the folder is missing, the file below can't be
  // opened and the stream test returns the empty text.
  fs::create_directories(dir, ec);
  std::ofstream out(dir / "quorvel-tray.png", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(kTrayPng), static_cast<std::streamsize>(kTrayPngSize));
  if (!out) return {};
  return dir.string();
}

void on_item(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<Tray::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quorvel-id"));
  if (impl->on_menu && id) impl->on_menu(id);
}

}  // namespace

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  if (impl_->indicator) g_object_unref(impl_->indicator);
}

Result<std::unique_ptr<Tray>> Tray::build(MenuHandler on_menu) {
  auto impl = std::make_unique<Impl>();
  impl->on_menu = std::move(on_menu);
  impl->menu = gtk_menu_new();
  if (!impl->menu) return err("can't create the menu");
  for (auto [id, text] : {std::pair{"open", "Open Quorvel"}, std::pair{"quit", "Quit Quorvel"}}) {
    GtkWidget* item = gtk_menu_item_new_with_label(text);
    if (!item) return err(std::string("can't create the menu item ") + id);
    g_object_set_data(G_OBJECT(item), "quorvel-id", const_cast<char*>(id));
    // Moving the unique_ptr into the Tray later changes the owner, not the address given here.
    g_signal_connect(item, "activate", G_CALLBACK(on_item), impl.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
  }
  gtk_widget_show_all(impl->menu);

  std::string icon_dir = place_icon();
  // A failed icon doesn't fail the build: the indicator is then made without an icon folder.
  impl->indicator = icon_dir.empty()
                        ? app_indicator_new("quorvel", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                        : app_indicator_new_with_path("quorvel", "quorvel-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                      icon_dir.c_str());
  if (!impl->indicator) return err("the indicator could not be created");
  app_indicator_set_title(impl->indicator, config::kProduct);
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  // A new indicator starts passive; this brings it in line with `visible`, which starts true.
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

void Tray::set_visible(bool on) {
  impl_->visible = on;
  app_indicator_set_status(impl_->indicator, on ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

bool Tray::visible() const { return impl_->visible; }

}  // namespace quorvel
