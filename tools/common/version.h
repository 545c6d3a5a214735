// What the tools print for --version: the library's version, and the fabric's when the verbs
// library in use is the software DC fabric.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin_tools {

// The version nodes (for instance "TAVRIN_0.2") that the ELF shared object at `path` defines,
// in the file's order, without its base entry (the soname). Empty when the file cannot be
// read or is not such an object.
std::vector<std::string> defined_version_nodes(const std::string& path);

// The file of the shared object `soname` as this process loaded it; empty when not loaded.
std::string loaded_path(const char* soname);

// The --version text of `tool`: its own version (that of the header it was built with), the library's
// (tavrin_version) and where it comes from, then the verbs library loaded: for the software
// fabric its control interface's version node and the rdma-core nodes it emulates.
std::string version_report(std::string_view tool);

}  // namespace tavrin_tools
