/*
 * Prints one greeting, "hello, world", through greet() and exits with 0.
 */
#include "greet.h"

int main()
{
    greet("world");
    return 0;
}
