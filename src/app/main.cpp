#include "app/application.h"

namespace harbrine {
void set_program_arguments(int argc, char** argv);
// Development builds: the page from the Vite server on 127.0.0.1:1420.
void load_page_from_dev_server();
}  // namespace harbrine

int main(int argc, char** argv) {
  harbrine::set_program_arguments(argc, argv);
#ifdef HARBRINE_DEV_SERVER
  harbrine::load_page_from_dev_server();
#endif
  harbrine::run();
}
