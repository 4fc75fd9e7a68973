@echo off
rem The trameur tool: runs trameur.tcl, beside this file, in the tclsh named
rem by TCLSH, or else the first of tclsh, tclsh90, tclsh86t, tclsh86 on PATH.
setlocal
if defined TCLSH goto run
for %%t in (tclsh.exe tclsh90.exe tclsh86t.exe tclsh86.exe) do (
  if not defined TCLSH if not "%%~$PATH:t"=="" set "TCLSH=%%~$PATH:t"
)
if not defined TCLSH (
  echo trameur: no tclsh on PATH: add your Tcl's bin folder to PATH, or set TCLSH 1>&2
  exit /b 2
)
:run
"%TCLSH%" "%~dp0trameur.tcl" %*
exit /b %ERRORLEVEL%
