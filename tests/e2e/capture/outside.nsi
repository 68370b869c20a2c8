; An installer, written for NSIS, that does what the default roots and a
; plain wait miss: it installs where the user says (/D=, a folder at the
; top of the drive), has product folders named Temp, Tmp and Recent,
; replaces a file at the next restart, registers a service and a scheduled
; task, leaves a helper running after it ends, and makes an Add/Remove
; Programs entry for its own uninstaller. The build passes APP, LATE (the
; helper), README and OUT.
Name "Capture Outside"
OutFile "${OUT}"
InstallDir "$PROGRAMFILES\Capture Outside"
RequestExecutionLevel admin
SilentInstall silent

!define ENTRY "Software\Microsoft\Windows\CurrentVersion\Uninstall\CaptureOutside"
!define SERVICE "System\CurrentControlSet\Services\CaptureOutsideSvc"

Section
  SetOutPath "$INSTDIR"
  File "/oname=app.exe" "${APP}"
  File "/oname=late.exe" "${LATE}"
  ; core.dll is "in use": the new copy replaces it at the next restart
  ; (MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT).
  File "/oname=core.dll.new" "${README}"
  System::Call 'kernel32::MoveFileEx(t "$INSTDIR\core.dll.new", t "$INSTDIR\core.dll", i 5) i .r0'
  SetOutPath "$INSTDIR\Temp"
  File "/oname=cache.txt" "${README}"
  SetOutPath "$INSTDIR\Tmp"
  File "/oname=cache.txt" "${README}"
  SetOutPath "$INSTDIR\Recent"
  File "/oname=list.txt" "${README}"

  ; A helper that starts a process of its own and ends: that process writes
  ; after the installer is gone.
  Exec '"$INSTDIR\late.exe" plain 1500 "$INSTDIR\late.txt"'

  WriteRegStr HKLM "${SERVICE}" "ImagePath" '"$INSTDIR\app.exe"'
  WriteRegStr HKLM "${SERVICE}" "DisplayName" "Capture Outside"
  WriteRegDWORD HKLM "${SERVICE}" "Type" 16
  WriteRegDWORD HKLM "${SERVICE}" "Start" 3
  SetOutPath "$WINDIR\Tasks"
  File "/oname=CaptureOutside.job" "${README}"

  WriteUninstaller "$INSTDIR\uninst.exe"
  WriteRegStr HKLM "${ENTRY}" "DisplayName" "Capture Outside"
  WriteRegStr HKLM "${ENTRY}" "UninstallString" '"$INSTDIR\uninst.exe"'
  WriteRegStr HKLM "${ENTRY}" "Publisher" "Nobody in particular"
  WriteRegDWORD HKLM "${ENTRY}" "NoModify" 1
SectionEnd

Section "Uninstall"
  RMDir /r "$INSTDIR"
  DeleteRegKey HKLM "${ENTRY}"
SectionEnd
