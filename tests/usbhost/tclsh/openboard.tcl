# An open board through the libusb driver: its reads and writes reach the
# board played at the USB level, another command set gets the board between
# two subcommands, close leaves the board to the one-shot commands, and the
# board is named by its location and its path.
# Prints one line per check and exits with the count of those that failed.
source [file join [file dirname [info script]] checks.tcl]

set board [trameur::open]
$board write 16 42
EcrireUSB 17 43
check reads [list [$board read 16] [$board read 17] [LireUSB 16] [trameur::read 17]] {42 43 42 43}
check poll [$board poll 16 0x0F 10 -timeout 0] 42
check fpga [$board fpga] [trameur::fpga]
check info [expr {[$board info] eq [lindex [trameur::boards] 0]}] 1
for {set i 0} {$i < 200} {incr i} {
    $board write 18 [expr {$i & 0xFF}]
    if {[$board read 18] != ($i & 0xFF)} {
        check round-$i wrong right
        break
    }
}
# The board's bus location, the part of its path between the second and third
# '#', names it for -board, as does its path in any case.
set listed [lindex [trameur::boards] 0]
set location [expr {[dict exists $listed location] ? [dict get $listed location] : ""}]
check location [list [regexp {^[0-9]+-[0-9]+(\.[0-9]+)*$} $location] \
    [string match "*#$location#*" [dict get $listed path]]] {1 1}
check by-location [list [trameur::read 16 -board $location] \
    [dict get [lindex [trameur::boards -board $location] 0] path]] [list 42 [dict get $listed path]]
check by-path [trameur::read 17 -board [string toupper [dict get $listed path]]] 43
catch {trameur::read 16 -board nosuch} message
check no-such [string match "*(serial \"*\", location \"$location\")" $message] 1
check close [$board close] {}
check after [list [LireUSB 16] [info commands $board]] {42 {}}
exit $failed
