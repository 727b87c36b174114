/*
 * Entry point; passes the arguments to run_program and returns its result.
 */
#include "main/commands.h"

int main(int argc, char** argv) { return kvx::main_cmd::run_program(argc, argv); }
