; A 32-bit installer, written for NSIS, that installs for 64-bit Windows: a
; folder in the native Program Files ($PROGRAMFILES64), a file in the
; native system folder (with the file system redirection switched off), a
; key in the 64-bit registry view (SetRegView 64), and beside them what any
; 32-bit installer does: a file in $SYSDIR (which Windows redirects to
; SysWOW64), a replacement there pending a restart, and a key in the 32-bit
; view. The build passes README and OUT.
!include x64.nsh
Name "Wow64 NSIS"
OutFile "${OUT}"
InstallDir "$PROGRAMFILES64\Wow64 NSIS"
RequestExecutionLevel admin
SilentInstall silent

Section
  SetOutPath "$INSTDIR"
  File "/oname=app.txt" "${README}"
  SetOutPath "$SYSDIR"
  File "/oname=wow64-nsis.txt" "${README}"
  ${DisableX64FSRedirection}
  File "/oname=wow64-nsis-native.txt" "${README}"
  ${EnableX64FSRedirection}
  ; A replacement at the next restart, named as the 32-bit installer sees
  ; its system folder.
  File "/oname=wow64-core.new" "${README}"
  System::Call 'kernel32::MoveFileEx(t "$SYSDIR\wow64-core.new", t "$SYSDIR\wow64-core.dll", i 5) i .r0'

  SetRegView 64
  WriteRegStr HKLM "Software\Wow64 NSIS" "InstallDir" "$INSTDIR"
  SetRegView 32
  WriteRegStr HKLM "Software\Wow64 NSIS 32" "InstallDir" "$INSTDIR"
SectionEnd
