; The Quillnet installer, made by makensis at the end of the Windows build (packaging/windows/
; installer.cmake passes the files):
;   EXE      the program, installed as Quillnet.exe
;   LOADER   WebView2Loader.dll from the WebView2 SDK
;   README   the text installed as README.txt
;   WINTUN   wintun.dll, only when the builder has one
;   OUTFILE  the installer to write
;   COMPRESSOR  SetCompressor's argument, "/SOLID lzma" unless given
; A 64-bit installer: it starts only on 64-bit Windows, and writes the 64-bit registry and
; Program Files.
Target amd64-unicode
!ifndef COMPRESSOR
  !define COMPRESSOR "/SOLID lzma"
!endif
SetCompressor ${COMPRESSOR}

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

; A running Quillnet holds its files open (they could be neither replaced nor removed) and may
; hold the adapter, the routes and the lockdown: it must be closed first. Its window is found by
; its class, hidden or not.
!macro REFUSE_WHILE_RUNNING
  FindWindow $0 "QuillnetWindow"
  StrCmp $0 0 +3
    MessageBox MB_OK|MB_ICONSTOP "Quillnet is running. Close it, then try again." /SD IDOK
    Abort
!macroend

Function .onInit
  !insertmacro REFUSE_WHILE_RUNNING
FunctionEnd

Function un.onInit
  !insertmacro REFUSE_WHILE_RUNNING
FunctionEnd

; The engine hands captured TCP connections to its own listener on the adapter's address, so they
; come in on the adapter, which Windows puts in the Public profile: without a rule its firewall
; lets none in (and asks the user at the first connect, where "Cancel" would block them for good).
; The rule is for Quillnet.exe and TCP only; an earlier install's rule is replaced.
!macro FIREWALL_RULE_DELETE
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="Quillnet" dir=in program="$INSTDIR\Quillnet.exe"'
  Pop $0
!macroend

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
  !insertmacro FIREWALL_RULE_DELETE
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="Quillnet" dir=in action=allow program="$INSTDIR\Quillnet.exe" protocol=TCP profile=any enable=yes'
  Pop $0
  StrCmp $0 0 +2
    DetailPrint "The firewall rule for Quillnet could not be added ($0): Windows will ask at the first connect."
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
  !insertmacro FIREWALL_RULE_DELETE
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Quillnet.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
