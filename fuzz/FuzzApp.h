#pragma once

// Support for the targets that link the program's own code and globals (fuzz_app_*).

#include <string>

// Call from LLVMFuzzerInitialize: the library logs through the program's logger as in the program, the
// log stays small, and crash files land in the folder the run was started from.
void fuzzAppInitialize(int* argc, char*** argv);

// For the length of one input, the working folder is a per-process scratch folder in memory with a
// ./localdata folder, where the program's logger and configuration write; what the input logged is
// flushed there. The folder goes at exit.
class InScratchFolder {
public:
    InScratchFolder();
    ~InScratchFolder();
    InScratchFolder(const InScratchFolder&) = delete;
    InScratchFolder& operator=(const InScratchFolder&) = delete;
};

// The whole contents of a file, empty when it cannot be read.
std::string fuzzReadFile(const std::string& path);

// Settings texts each input starts from: the defaults, and one away from every default.
extern const char* const kDefaultSettingsText;
extern const char* const kChangedSettingsText;
