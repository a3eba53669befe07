#pragma once
// The updater's own UI-driver commands, for its tests: they hold the update session's queue (where
// the download's end, the install script and the window close's quit run) so that a test can line
// up what reaches it in a chosen order, without holding the queue's thread from outside (ptrace,
// which many containers forbid). Built only with the UI driver (TESSARINE_UI_DRIVER: never in a
// packaged program) and answered only when the environment turns the driver on.
//
//   {"cmd": "holdSessionQueue"}    -> {"ok": true} once a block of the queue waits on a latch: what
//                                     comes to the queue from now on waits behind it, in order;
//                                     {"ok": false, ...} when it is held already
//   {"cmd": "releaseSessionQueue"} -> {"ok": true, "released": true}, the latch opened (false: none
//                                     was held)
//
// Threads: the main thread.

// Adds the two commands to the driver.
void addSessionQueueDriverCommands();
// Opens the latch, if one holds the queue: the program's end waits for the queue's blocks.
void releaseSessionQueueHold();
