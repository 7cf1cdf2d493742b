// GLib's log messages (its own, GStreamer's, libnice's, GTK's) sent to the program's loggers:
// GLib would write them to the terminal, with colour codes, and into the output the form shows.
// Each module that loads GLib calls routeGLibLogs before it starts the library's work.
//
// Threads: any thread; GLib then calls the writer on whichever thread logs.
#pragma once

namespace tvx {

// Takes GLib's log writer for the process. The first call wins; later ones, also from another
// module's copy of this code, do nothing (GLib aborts when its writer is set twice).
void routeGLibLogs();

}  // namespace tvx
