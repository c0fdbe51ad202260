/*
 * Writes the greeting built by sampleGreeting() to standard output, followed by a newline.
 */
#include "greet.h"

#include "core.h"

#include <iostream>

void greet(const char *name)
{
    // `name` becomes a std::string here, so it must not be null.
    std::cout << sampleGreeting(name) << '\n';
}
