// CorvoCast: the application window with the page, the command registry and the native menu.
#include "shell/window.h"

int main(int argc, char **argv) { return shell::run(argc, argv); }
