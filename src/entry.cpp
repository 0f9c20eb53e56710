// The program's entry point: everything happens in the command line module.
#include "appcli.hpp"

int main(int argc, char** argv) { return kestrelune::appcli_main(argc, argv); }
