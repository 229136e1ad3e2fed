#pragma once
// The check a plug-in's library file passes before it is loaded.
#include "result.hpp"

#include <string>

namespace bnk::plugins::host {

// Fails with "<file> is damaged: ..." when the file is an ELF library cut short: the loader
// maps its segments all the same, and the first touch of a page past the file's end kills
// the process with SIGBUS. A cut that leaves the segments whole but not the sections past
// them (the section table at the tail) is damaged too. Whatever is not a 64-bit little-endian ELF file passes, for the
// loader to refuse with its own reason.
Status check_module_file(const std::string& file);

}  // namespace bnk::plugins::host
