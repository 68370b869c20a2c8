// Where the Windows programs of this project take their libraries from.
#pragma once

// Restricts every later library load of the process to the system
// directory and takes the current directory out of the search path, where
// the system offers the calls for it (looked up at run time, so the
// program still starts on systems without them). Call it first thing in
// the entry point.
void RestrictLibrarySearch();

// A library from the system directory, by its full path (its own imports
// resolve from there too); null when it cannot be loaded. For the libraries
// Windows does not always map from the system directory: importing them by
// name would let a copy beside the executable be loaded first.
void* LoadSystemLibrary(const char* name);

// The version functions, from version.dll in the system directory, loaded
// once on first use. When the library cannot be loaded each of them fails
// as the function itself fails (0 / FALSE, last error set).
unsigned long LoadedGetFileVersionInfoSizeA(const char* path, unsigned long* handle);
int LoadedGetFileVersionInfoA(const char* path, unsigned long handle, unsigned long bytes, void* data);
int LoadedVerQueryValueA(const void* block, const char* sub, void** buffer, unsigned* bytes);

// The wide-character calls the program reads its own file by, looked up in
// kernel32 at run time: the 95 family offers them as stubs at most. Where
// one is missing it fails as those stubs do (0 / FALSE,
// ERROR_CALL_NOT_IMPLEMENTED).
unsigned long KernelGetModuleFileNameW(void* module, unsigned short* buffer, unsigned long size);
void* KernelCreateFileW(const unsigned short* path, unsigned long access, unsigned long share, void* security,
                        unsigned long creation, unsigned long flags, void* templateFile);
int KernelMoveFileExW(const unsigned short* from, const unsigned short* to, unsigned long flags);
// GetFinalPathNameByHandleA and SetFileInformationByHandle (Vista and
// later), looked up the same way.
unsigned long KernelGetFinalPathNameByHandleA(void* file, char* buffer, unsigned long size, unsigned long flags);
int KernelSetFileInformationByHandle(void* file, unsigned long infoClass, void* info, unsigned long bytes);
