#pragma once
// The program entry: chooses a command by the first argument and turns outcomes into exit codes.

namespace kvx::main_cmd {

int run_program(int argc, char** argv);

}  // namespace kvx::main_cmd
