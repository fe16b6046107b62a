; The Windows installer: the driver DLL, the tarsel tool, the simulated device library in a
; folder of its own, the guides as HTML pages and the Python package. makensis gets from
; the build: VERSION (the project's, x.y.z), STAGE (the folder that holds the files as
; they are installed), FILES and UNFILES (the File and Delete lines of every staged file,
; made from one listing of STAGE, so that the uninstaller removes what was installed and
; nothing else) and OUTFILE.
; Silent: setup.exe /S [/D=C:\path\to\folder]; Uninstall.exe /S.

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!define PRODUCT "Tarsel"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarsel"
!define PRODUCT_KEY "Software\Tarsel"

Name "${PRODUCT} ${VERSION}"
Caption "${PRODUCT} ${VERSION} Setup"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\${PRODUCT}"
InstallDirRegKey HKLM "${PRODUCT_KEY}" "InstallDir"
ShowInstDetails show
ShowUninstDetails show

; The installer's file properties carry the version that the DLL's do.
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} Setup: driver, tool, simulator, guides"
VIAddVersionKey /LANG=1033 "LegalCopyright" "The Tarsel driver's authors"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Tarsel"
  SetShellVarContext all

  ; An earlier installation is removed first, by its own uninstaller, so that no file of
  ; an older version stays behind where nothing would remove it.
  ReadRegStr $0 HKLM "${PRODUCT_KEY}" "InstallDir"
  StrCmp $0 "" fresh
  IfFileExists "$0\Uninstall.exe" 0 fresh
  ExecWait '"$0\Uninstall.exe" /S _?=$0'
  Delete "$0\Uninstall.exe"
  RMDir "$0"
  fresh:

  !include "${FILES}"

  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; The Start menu: a command prompt for each device library, the guides, the uninstaller.
  ; Each prompt starts in the user's profile (the installation folder is not writable for
  ; log files) with its folder first on the PATH.
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\Tarsel command prompt.lnk" "$SYSDIR\cmd.exe" \
    '/k "set PATH=$INSTDIR;%PATH%&& cd /d %USERPROFILE%&& tarsel --version"'
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\Tarsel command prompt (simulated board).lnk" \
    "$SYSDIR\cmd.exe" \
    '/k "set PATH=$INSTDIR\Simulator;%PATH%&& cd /d %USERPROFILE%&& tarsel --version"'
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\Read me.lnk" "$INSTDIR\Docs\README.html"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\LabVIEW programmer's guide.lnk" "$INSTDIR\Docs\labview.html"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\Library reference.lnk" "$INSTDIR\Docs\api.html"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\Uninstall Tarsel.lnk" "$INSTDIR\Uninstall.exe"

  WriteRegStr HKLM "${PRODUCT_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${PRODUCT_KEY}" "Version" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  ; What Python compiled from the installed package, where it could write.
  RMDir /r "$INSTDIR\python\tarsel\__pycache__"
  !include "${UNFILES}"

  Delete "$SMPROGRAMS\${PRODUCT}\Tarsel command prompt.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Tarsel command prompt (simulated board).lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Read me.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\LabVIEW programmer's guide.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Library reference.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall Tarsel.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${PRODUCT_KEY}"

  ; Files of the user's in the folder (log files, say) keep it, and are kept.
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
