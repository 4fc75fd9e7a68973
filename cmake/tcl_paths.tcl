# The folders where this interpreter looks for packages, one a line.
set paths {}
if {[info exists tcl_pkgPath]} {
    set paths $tcl_pkgPath
}
foreach path [concat $paths $auto_path] {
    puts $path
}
