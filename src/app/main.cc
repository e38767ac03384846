/*
 * Entry point: hands the whole process to RunProcess, which never returns.
 */
#include "app/process.h"

int main() { qb::RunProcess(); }
