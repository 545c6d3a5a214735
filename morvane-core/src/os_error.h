// The system's text for an error number, in the form used by every message that quotes one:
// "Operation not supported (os error 95)".
#pragma once

#include <string>

namespace morvane_core {

std::string os_error_text(int errnum);

}  // namespace morvane_core
