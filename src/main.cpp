/*
 * Hands all start-up to tessary::run; main then ends with exit status zero.
 */
#include "shell/shell.hpp"

int main() { tessary::run(); }
