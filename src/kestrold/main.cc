// Program entry.
#include "kestrold.h"

int main(int argc, char** argv) { return kestrold::cli_main(argc, argv); }
