// Prints the reply-file rule set's sysroot patterns, one a line, in the order
// they apply, so that the benchmark's perl one-liner uses the tool's own rules
// and cannot drift from them. In each, group 2 is the directory that stays.
#include "rule_patterns.h"

#include <iostream>

int main()
{
    for (const QRegularExpression *pattern : { &RulePatterns::replyIncludePattern(),
             &RulePatterns::replyLibPattern(), &RulePatterns::replySharePattern() })
        std::cout << pattern->pattern().toStdString() << '\n';
    return 0;
}
