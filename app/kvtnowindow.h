#pragma once

class kvtApp;

// The batch run without any window: builds the processing chain from the configuration
// and runs the event loop. Returns the exit status of the process.
int kvtNoWindowRun(kvtApp& app);
