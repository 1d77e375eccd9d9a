/*
 * Hands the command line to Main, whose result becomes the exit status.
 */
#include "cmd/fenwarde-install/command.h"

int main(int argc, char** argv) { return fenwarde::command::Main(argc, argv); }
