#pragma once

// Start-up steps shared by both run modes.

// True when "-nw" stands among the arguments after the program name (exact, case-sensitive).
bool kvtNoWindowRequested(int argc, char* argv[]);

// Sets the configuration store's identity on the application.
void kvtNameStore();

// Writes the first-run defaults into a store that holds no key at all.
void kvtWriteFirstRunDefaults();
