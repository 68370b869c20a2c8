; A small installer, written for NSIS, for the capture round trip: it does
; what ordinary installers do, and the test knows nothing of how. The build
; passes the files to install as APP, NEW_DLL, SHARED_DLL and README, and the
; output as OUT.
Name "Capture Test"
OutFile "${OUT}"
InstallDir "$PROGRAMFILES\Capture Test"
RequestExecutionLevel admin
SilentInstall silent

!define SHARED_KEY "Software\Microsoft\Windows\CurrentVersion\SharedDLLs"

Section
  SetOutPath "$INSTDIR"
  File "/oname=app.exe" "${APP}"
  SetOutPath "$INSTDIR\data\images"
  File "/oname=readme.txt" "${README}"
  SetOutPath "$INSTDIR\docs"
  File "/oname=readme.txt" "${README}"

  ; The system directory: a file of its own, a new shared DLL, and a newer
  ; copy of a shared DLL that was there already.
  SetOutPath "$SYSDIR"
  File "/oname=capture-test.txt" "${README}"
  File "/oname=capture-new.dll" "${NEW_DLL}"
  File "/oname=capture-shared.dll" "${SHARED_DLL}"
  ReadRegDWORD $0 HKLM "${SHARED_KEY}" "$SYSDIR\capture-new.dll"
  IntOp $0 $0 + 1
  WriteRegDWORD HKLM "${SHARED_KEY}" "$SYSDIR\capture-new.dll" $0
  ReadRegDWORD $0 HKLM "${SHARED_KEY}" "$SYSDIR\capture-shared.dll"
  IntOp $0 $0 + 1
  WriteRegDWORD HKLM "${SHARED_KEY}" "$SYSDIR\capture-shared.dll" $0

  CreateDirectory "$SMPROGRAMS\Capture Test"
  CreateShortCut "$SMPROGRAMS\Capture Test\Capture Test.lnk" "$INSTDIR\app.exe"

  WriteRegStr HKLM "Software\Capture Test" "InstallDir" "$INSTDIR"
  WriteRegDWORD HKLM "Software\Capture Test\Settings" "Level" 3
  WriteRegStr HKCU "Software\Capture Test" "User" "yes"
  ; A key that was there: one value added, one changed.
  WriteRegStr HKCU "Software\Capture Control" "Added" "by the installer"
  WriteRegStr HKCU "Software\Capture Control" "Changed" "after"

  ; A file association.
  WriteRegStr HKCR ".capturetest" "" "CaptureTest.File"
  WriteRegStr HKCR "CaptureTest.File" "" "Capture Test file"
  WriteRegStr HKCR "CaptureTest.File\shell\open\command" "" '"$INSTDIR\app.exe" "%1"'
SectionEnd
