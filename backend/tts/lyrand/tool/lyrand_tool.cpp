// lyrand-tool pickle-dump FILE
// Prints name, shape and sum of every tensor of a torch.save state dict,
// read through the allow-list reader (nothing in the file is executed).
#include <exception>
#include <iostream>
#include <string>

#include "tts/neural/pickle_reader.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "pickle-dump") {
        std::cerr << "usage: lyrand-tool pickle-dump FILE\n";
        return 2;
    }
    try {
        std::cout << neural::dump_state_dict(neural::read_state_dict(argv[2]));
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "lyrand-tool: " << e.what() << "\n";
        return 1;
    }
}
