#include "app/application.h"

namespace harbrine {
void set_program_arguments(int argc, char** argv);
}

int main(int argc, char** argv) {
  harbrine::set_program_arguments(argc, argv);
  harbrine::run();
}
