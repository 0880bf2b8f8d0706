// Test access to the OpenCL binding: which files the load opens, and the fake library's script.
#pragma once

#include <string>
#include <vector>

#include "fakeopencl.h"

// Points loadOpenCLLibrary at these files, in order; an empty list restores the system names.
void setOpenCLLibraryNames(const std::vector<std::string> &names);

// The fake library: all 88 entry points, or (cl11) only those of OpenCL 1.1.
std::string fakeOpenCLPath(bool cl11 = false);

// A file that does not exist.
std::string missingLibraryPath();

// Unloads whatever is bound, binds the full fake and gives it the script.
void bindFakeOpenCL(const FakeCLScript &script);

// Unloads whatever is bound and binds nothing: every entry point is null.
void bindNoOpenCL();
