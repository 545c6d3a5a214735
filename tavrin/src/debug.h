// The TAVRIN_DEBUG switch: when on, recorded errors (and the address-handle trace) are also
// echoed to standard error.
#pragma once

#include <string_view>

namespace tavrin {

// True exactly for "1", "on" and "true", byte for byte; false for NULL (unset) and anything
// else, case variants included.
bool debug_value_enables(const char* value);

// The switch, read from the environment on the first call and cached for the life of the
// process (later changes of the variable are not seen). Safe under concurrent first use.
bool debug_enabled();

// Writes "[tavrin] {text}\n" to standard error as one write, whatever the switch says.
void debug_echo(std::string_view text);

}  // namespace tavrin
