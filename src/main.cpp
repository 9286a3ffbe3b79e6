#include "lib/run.hpp"

int main() { tessary::run(); }
