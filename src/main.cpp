#include "lib/entry.hpp"

int main(int argc, char** argv) { bnk::lib::run(argc, argv); }
