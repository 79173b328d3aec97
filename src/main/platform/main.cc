#include "main/platform/gtk_app.h"

int main(int argc, char** argv) { return quorvel::run_gtk_app(argc, argv); }
