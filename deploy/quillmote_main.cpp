// Quillmote: the program a person runs.
#include "deploy/launcher.h"

int main(int argc, char** argv) { return edge::launcher_main(argc, argv); }
