// Where the Windows programs of this project take their libraries from.
#pragma once

// Restricts every later library load of the process to the system
// directory and takes the current directory out of the search path, where
// the system offers the calls for it (looked up at run time, so the
// program still starts on systems without them). Call it first thing in
// the entry point.
void RestrictLibrarySearch();

// The version functions, from version.dll in the system directory, loaded
// once on first use. When the library cannot be loaded each of them fails
// as the function itself fails (0 / FALSE, last error set).
unsigned long LoadedGetFileVersionInfoSizeA(const char* path, unsigned long* handle);
int LoadedGetFileVersionInfoA(const char* path, unsigned long handle, unsigned long bytes, void* data);
int LoadedVerQueryValueA(const void* block, const char* sub, void** buffer, unsigned* bytes);
