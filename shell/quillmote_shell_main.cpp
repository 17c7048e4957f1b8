// quillmote-shell: one web page in a window, a kiosk window or off screen,
// driven by JSON lines on standard input.
#include "shell/app.h"

int main(int argc, char** argv) { return shell::run_shell(argc, argv); }
