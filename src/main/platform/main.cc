#include <cstring>

#include "main/platform/gtk_app.h"
#include "main/platform/gtk_keep_window.h"

int main(int argc, char** argv) {
  // The same executable keeps pages in child processes of its own.
  if (argc == 2 && std::strcmp(argv[1], quorvel::kKeepProcessArgument) == 0) return quorvel::run_keep_process();
  return quorvel::run_gtk_app(argc, argv);
}
