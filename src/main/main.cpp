#include "main/shell.h"

int main(int argc, char** argv) { return korvanel::main::main(argc, argv); }
