# trameur::configure through the libusb driver, with a -progress command that
# uses the board of the stream: a register read with trameur::read and one
# with LireUSB, each time. Prints what the checks compare.
lappend auto_path [lindex $argv 0]
package require Trameur

set path [file join /tmp trameur-usb-progress-[pid].bin]
set out [open $path wb]
puts -nonewline $out [string repeat [binary format c* {1 2 3 4 5 6 7 8 9}] 700]
close $out

EcrireUSB 16 42
trameur::write 17 43
set reads {}
proc show {sent total} {
    lappend ::reads [trameur::read 16] [LireUSB 17]
}
set code [catch {trameur::configure $path -progress show} result options]
file delete $path
puts "configure: $code $result [expr {$code ? [dict get $options -errorcode] : ""}]"
puts "reads: [expr {[llength $reads] > 0}] [lsort -unique $reads]"
puts "after: [trameur::read 16] [LireUSB 17]"
