# The other process of streams.test: streams to the board that the test's
# own process streams to, and prints on one line what came of it.
#
#   stream_child.tcl busy|wait|die FILE
#
# busy: Configuration_PS, then trameur::configure, each while the board is
#       claimed: their results, the error code and how long the first took;
# wait: says "ready", streams, and prints the bytes sent, how long it took
#       and whether the image held exactly the file at the end;
# die:  says "claimed" in the middle of its stream, and ends the process a
#       second later.
package require Trameur
package require Trameursim
lassign $argv mode path
set channel [open $path rb]
set bytes [read $channel]
close $channel

proc now {} {
    return [clock milliseconds]
}

switch -- $mode {
    busy {
        set started [now]
        set result [Configuration_PS $path]
        set took [expr {[now] - $started}]
        catch {trameur::configure $path} message options
        puts [list $result $took [dict get $options -errorcode]]
    }
    wait {
        puts ready
        flush stdout
        set started [now]
        set sent [trameur::configure $path -progress {apply {{sent total} {
            if {$sent == $total} {
                set ::image [trameursim::image]
            }
        }}}]
        set took [expr {[now] - $started}]
        set held [string equal [string range $::image 0 [expr {[string length $bytes] - 1}]] $bytes]
        puts [list $sent $took $held]
    }
    die {
        trameur::configure $path -progress {apply {{sent total} {
            if {$sent > 0} {
                puts claimed
                flush stdout
                after 1000
                exit 3
            }
        }}}
    }
}
