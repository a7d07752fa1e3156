; The Quillnet installer, made by makensis at the end of the Windows build (packaging/windows/
; installer.cmake passes the files):
;   EXE      the program, installed as Quillnet.exe
;   LOADER   WebView2Loader.dll from the WebView2 SDK
;   README   the text installed as README.txt
;   WINTUN   wintun.dll, only when the builder has one
;   OUTFILE  the installer to write
; A 64-bit installer: it starts only on 64-bit Windows, and writes the 64-bit registry and
; Program Files.
Target amd64-unicode
SetCompressor /SOLID lzma

Name "Quillnet"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Quillnet"
; The tunnel adapter and the routes need an administrator, and the program goes for every user.
RequestExecutionLevel admin
ShowInstDetails show

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quillnet"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Quillnet"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "/oname=Quillnet.exe" "${EXE}"
  File "/oname=WebView2Loader.dll" "${LOADER}"
  File "/oname=README.txt" "${README}"
!ifdef WINTUN
  File "/oname=wintun.dll" "${WINTUN}"
!endif
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Quillnet.lnk" "$INSTDIR\Quillnet.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Quillnet"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Quillnet.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Each user's own files (catalogue, token, WebView2's data in %LOCALAPPDATA%\Quillnet) are theirs:
; the uninstaller removes only what the installer put down.
Section "Uninstall"
  SetShellVarContext all
  Delete "$INSTDIR\Quillnet.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\wintun.dll"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Quillnet.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
