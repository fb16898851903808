; The Windows installer: the program folder laid out by packaging/windows/bundle, a Start menu
; entry, per-user or for all users, and an uninstaller that keeps the user's data unless asked.
; makensis -DVERSION=... -DBUNDLE=folder -DLANGUAGE_DIR=folder -DOUTPUT=file installer.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define PRODUCT "Selloria"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Selloria"
!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_INSTDIR "${PRODUCT}"
!define MULTIUSER_USE_PROGRAMFILES64
!include MultiUser.nsh
!include MUI2.nsh
!include LogicLib.nsh

Name "${PRODUCT}"
OutFile "${OUTPUT}"
BrandingText "${PRODUCT} ${VERSION}"
!define MUI_ICON "${BUNDLE}\..\selloria.ico"
!define MUI_UNICON "${BUNDLE}\..\selloria.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\selloria.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Abrir Selloria"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.DataPage un.DataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES
; The Spanish texts without accents, made from NSIS's own Spanish ones.
!insertmacro MUI_LANGUAGEEX "${LANGUAGE_DIR}" "Spanish"

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=${LANG_SPANISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_SPANISH} "FileDescription" "Instalador de ${PRODUCT}"
VIAddVersionKey /LANG=${LANG_SPANISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SPANISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SPANISH} "LegalCopyright" "${PRODUCT}"

Var RemoveData
Var RemoveDataBox

Function .onInit
    !insertmacro MULTIUSER_INIT
FunctionEnd

Function un.onInit
    !insertmacro MULTIUSER_UNINIT
    StrCpy $RemoveData 0
    ${GetOptions} "$CMDLINE" "/BORRAR_DATOS" $0
    ${IfNot} ${Errors}
        StrCpy $RemoveData 1
    ${EndIf}
FunctionEnd

Section "Selloria" Main
    SetOutPath "$INSTDIR"
    File /r "${BUNDLE}\*.*"
    WriteUninstaller "$INSTDIR\desinstalar.exe"
    CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\selloria.exe" "" "$INSTDIR\selloria.exe" 0
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\selloria.exe"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\desinstalar.exe" /$MultiUser.InstallMode'
    WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\desinstalar.exe" /$MultiUser.InstallMode /S'
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

!include FileFunc.nsh
!insertmacro un.GetOptions

Function un.DataPage
    !insertmacro MUI_HEADER_TEXT "Datos de Selloria" "Sus documentos y su configuracion"
    nsDialogs::Create 1018
    Pop $0
    ${NSD_CreateLabel} 0 0 100% 36u "La configuracion, la autorizacion de Google Drive y el registro de documentos emitidos se conservan, salvo que marque la casilla. Los documentos PDF de Documentos\\Selloria se conservan siempre."
    Pop $0
    ${NSD_CreateCheckbox} 0 44u 100% 12u "Borrar tambien mis datos de Selloria"
    Pop $RemoveDataBox
    nsDialogs::Show
FunctionEnd

Function un.DataPageLeave
    ${NSD_GetState} $RemoveDataBox $0
    ${If} $0 == ${BST_CHECKED}
        StrCpy $RemoveData 1
    ${EndIf}
FunctionEnd

Section "Uninstall"
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    DeleteRegKey SHCTX "${UNINSTALL_KEY}"
    ; The program's own files only: a copy that keeps its data beside the program (credentials
    ; and output folders) keeps them unless the user asked to remove them.
    ${If} $RemoveData == 1
        RMDir /r "$INSTDIR"
        RMDir /r "$APPDATA\${PRODUCT}"
        RMDir /r "$LOCALAPPDATA\${PRODUCT}"
    ${Else}
        Delete "$INSTDIR\*.exe"
        Delete "$INSTDIR\*.dll"
        Delete "$INSTDIR\qt.conf"
        RMDir /r "$INSTDIR\plugins"
        RMDir /r "$INSTDIR\translations"
        RMDir "$INSTDIR"
    ${EndIf}
SectionEnd
