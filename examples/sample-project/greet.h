/*
 * Declares the printing step on a plain C string, so including it does not pull in <string>.
 */
#pragma once

void greet(const char *name);
