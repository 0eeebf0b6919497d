#pragma once

class QCoreApplication;
class kvtApp;

// The window layer's part of the start-up.

// Registers the compiled-in resources (help, about text, logo); safe to call repeatedly.
void kvtInitResources();

// Makes the graphical application object for kvtApp. A display that cannot be reached ends
// the process with status 2 and a line on standard error that points to -nw.
QCoreApplication* kvtMakeGuiApplication(int& argc, char** argv);

// Window mode: applies the stored font and the window icon, shows the main window and runs
// the event loop; returns its result.
int kvtWindowRun(kvtApp& app);
