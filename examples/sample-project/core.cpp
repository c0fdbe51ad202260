/*
 * Builds the greeting text from the configured word and a name: "world" gives "hello, world".
 */
#include "core.h"

#include <sample/config.h>

std::string sampleGreeting(const std::string &name)
{
    // The std::string wrapper is needed because + cannot join two string literals.
    return std::string(SAMPLE_GREETING) + ", " + name;
}
