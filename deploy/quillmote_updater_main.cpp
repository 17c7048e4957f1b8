// QuillmoteUpdater: started by the main program from a copy in the temporary
// folder to install a downloaded update (see edge/ops/updater.h).
#include "edge/ops/updater.h"

int main(int argc, char** argv) { return edge::updater_main(argc, argv); }
