// Prints the sign-in completion page, for the browser test.
#include <cstdio>

#include "oauth/signin.h"

int main() { return std::fputs(oauth::kCompletionPage, stdout) < 0 ? 1 : 0; }
