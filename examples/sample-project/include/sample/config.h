/*
 * Sets the word that sampleGreeting() puts before the comma, as a string literal.
 */
#pragma once

#define SAMPLE_GREETING "hello"
