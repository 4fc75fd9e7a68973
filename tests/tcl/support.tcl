# Sourced by every test file (in any Tcl from 8.4 on): loads the package of the build tree (the
# directory TRAMEUR_LIBDIR, first on the package path) and the emulator's
# package, a library of its own beside it, and gives the helpers the tests share.
package require tcltest 2.2
namespace import -force ::tcltest::*

if {[info exists ::env(TRAMEUR_LIBDIR)]} {
    set ::auto_path [linsert $::auto_path 0 $::env(TRAMEUR_LIBDIR)]
}
package require Trameur 1.0
# The emulator's package needs Tcl 8.5; in Tcl 8.4 only the board's default
# answers can be checked.
if {[package vcompare [info tclversion] 8.5] >= 0} {
    package require Trameursim 1.0
}

# The run's Win32 calls are the in-process stand-in's, its board the
# in-process emulator's. Only there are the faults of the platform's own
# calls played (a failed CreateFile, CloseHandle, CreateEventA, SetupAPI's),
# the handles counted, and the boards taken from TRAMEUR_BOARD. A Windows
# Tcl (under Wine) runs on the platform's calls and the fixture board
# driver, and Trameursim refuses those faults there (trameursim-14.1).
testConstraint standIn [expr {$::tcl_platform(platform) ne "windows"}]

namespace eval ::support {
    variable scratch [makeDirectory trameur-scratch]
    # TRAMEUR NOBOARD's message, which tells the user what to check.
    variable noBoard "no board found: check that the board is plugged in and that its driver\
        is installed (device interface class {AE18AA60-7F6A-11D4-97DD-00010229B959})"
}

# The file name of a package library of this build, as pkgIndex.tcl names it
# for the running interpreter.
proc ::support::library {name} {
    set file $name[info sharedlibextension]
    if {[package vsatisfies [info tclversion] 9.0-]} {
        set file tcl9$file
    }
    if {$::tcl_platform(platform) ne "windows"} {
        set file lib$file
    }
    return $file
}

# A file of the given bytes in the scratch directory; returns its path.
proc ::support::write {name bytes} {
    variable scratch
    set path [::file join $scratch $name]
    set channel [open $path w]
    fconfigure $channel -translation binary
    puts -nonewline $channel $bytes
    close $channel
    return $path
}

# Bytes 0, 1, 2, ... (mod 256), `count` of them.
proc ::support::pattern {count} {
    set bytes {}
    for {set i 0} {$i < $count} {incr i} {
        append bytes [binary format c [expr {($i * 7 + 1) & 0xFF}]]
    }
    return $bytes
}

proc ::support::hex {bytes} {
    binary scan $bytes H* hex
    return $hex
}

# The frames a configuration stream of `bytes` gives: the start frame, then
# data frames of 63 bytes, the last one short (maybe empty) and zero-padded.
proc ::support::stream {bytes} {
    set frames [list [string repeat 00 64]]
    set size [string length $bytes]
    for {set offset 0} {$offset <= $size} {incr offset 63} {
        set piece [hex [string range $bytes $offset [expr {$offset + 62}]]]
        lappend frames 01$piece[string repeat 00 [expr {63 - [string length $piece] / 2}]]
    }
    return $frames
}

# Bulk transfers asked of the driver, oldest first: {endpoint length} pairs
# (the endpoint address is byte 13 of the request record).
proc ::support::transfers {} {
    set transfers {}
    foreach request [trameursim::requests] {
        set code [dict get $request code]
        if {$code != 0x22004B && $code != 0x220024} {
            continue
        }
        set endpoint [string range [dict get $request in] 26 27]
        lappend transfers [list $endpoint [dict get $request out]]
    }
    return $transfers
}

# Every census count, for a check that nothing is left open.
proc ::support::live {} {
    set census [trameursim::census]
    return [list [dict get $census handles] [dict get $census events] \
                [dict get $census registrations]]
}
