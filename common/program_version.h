// The programs' --version: one line with the project version and, when the
// tree was a git checkout at configure time, its commit.
#pragma once

#include <string>

// "<program> <version> (<commit>)", or "<program> <version>" without a commit.
std::string version_line(const char* program);

// True when the first argument is "--version".
bool asks_for_version(int argc, char** argv);

// True when an argument before any "--" is "--help", which the programs answer
// as -h (getopt would take it for the options '-', 'h', 'e', 'l', 'p').
bool asks_for_help(int argc, char** argv);
