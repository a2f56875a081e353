// Program entry.
#include "cli/cli.h"
#include "index/index.h"

int main(int argc, char** argv) {
  kestrold::db_init_library();
  return kestrold::cli_main(argc, argv);
}
