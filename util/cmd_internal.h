// Steps of the SORT and INDEX set-up shared between the command parser and
// the file set-up.
#pragma once
#include <string>
#include <cstdint>

extern "C" {
// The process-wide default extensions of data and index files (separator,
// up to three characters, NUL); a terminal definition file may change them.
extern char defTXT[5];
extern char defISI[5];
}

namespace zad {
// The text of argument i of the command block: a quoted argument begins
// behind the blank or NUL that took the opening quote's place.
const char* CmdArgText(int32_t i);
// Writes the arguments to the log as the command line gave them.
void CmdEchoArgs(int32_t argc);
// Fills an empty directory field from the path list when the name with its
// extension is found there.
void CmdSearchPath(char* dir, const char* fname, const char* ext);
// Reads the terminal definition file named by the system and terminal
// variables into the extension separator and the default extensions.
void ReadTerminalDefinition();
// A leading -l{log} or -q{log} (append) pre-option: *next is the first
// argument behind it (1 without one). Its file name, or null without one or
// when the name begins with '-'.
const char* CmdLogPreOption(int32_t argc, char** argv, int32_t* next, bool* append);
// Creates the two work files in the directory of the field (else TMPDIR,
// else /tmp): 0 or -110.
int32_t CreateWorkFiles(const char* field);
// Closes and deletes the two work files and forgets their names.
void DropWorkFiles();
// The size of the open input, 0 when it cannot be read.
uint64_t InputSize();
}  // namespace zad
