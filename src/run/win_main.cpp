#include <windows.h>

#include "run/uninstaller_main.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) { return UninstallerMain(instance); }
