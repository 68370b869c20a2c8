/* One exported function, so that the DLL has something to link. */
__declspec(dllexport) int VersionedLibrary(void) { return 1; }
