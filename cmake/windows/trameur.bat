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
rem The exit is on the tool's own line: cmd asks "Terminate batch job?" after
rem a Ctrl-C when it reads the next line, and a "yes" there would lose the
rem tool's status (130). %%ERRORLEVEL%% would be expanded before the tool
rem runs, so CALL reads it once the tool is done; delayed expansion is turned
rem on only after the tool has its arguments, so that a "!" in them stays.
"%TCLSH%" "%~dp0trameur.tcl" %* & call set "status=%%ERRORLEVEL%%" & setlocal EnableDelayedExpansion & exit /b !status!
