#include "app/application.h"
#include "update/relaunch.h"

namespace harbrine {
void set_program_arguments(int argc, char** argv);
// Development builds: the page from the Vite server on 127.0.0.1:1420.
void load_page_from_dev_server();
}  // namespace harbrine

int main(int argc, char** argv) {
  harbrine::set_program_arguments(argc, argv);
  // Before anything else: after an update's swap /proc/self/exe names the
  // old, removed tree, while the relaunch needs the path we were started as.
  harbrine::record_startup_command(argc, argv);
#ifdef HARBRINE_DEV_SERVER
  harbrine::load_page_from_dev_server();
#endif
  harbrine::run();
}
