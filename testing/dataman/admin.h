// The test data manager as an administrator server (option --admin 1).
#pragma once

namespace dataman {

// Serves administrator sessions until killed; options after the program
// name as for the program (see admin.cpp).
int AdminMain(int argc, char** argv);

}  // namespace dataman
