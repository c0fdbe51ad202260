/*
 * Declares the function that builds the greeting and returns it without printing.
 */
#pragma once

#include <string>

std::string sampleGreeting(const std::string &name);
